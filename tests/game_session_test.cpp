#include "game/game_session.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/file_util.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

AuthSession session_of(std::optional<std::string> user_id, std::optional<std::string> email) {
    return AuthSession{"id.token.value", "refresh-\xc3\xa9", 0, std::move(email),
                       std::move(user_id)};
}

// POSIX modes; on Windows the file takes the access list of the user's own folders.
void expect_owner_only(const fs::path& path) {
    if (platform::current_system() == platform::System::windows) return;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(GameSessionFile, WrittenExactlyWithOwnerOnlyMode) {
    TempDir dir;
    ASSERT_TRUE(
        write_game_auth_session(session_of(std::nullopt, "p\xc3\xa9@example.test"), dir.path()));
    const fs::path path = dir / "Vantrel/Saved/Auth/session.json";
    EXPECT_EQ(game_auth_session_path(dir.path()), path);
    const std::string text = read_text(path);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        text, match, std::regex(R"re("updated": "(\d{4}\.\d\d\.\d\d-\d\d\.\d\d\.\d\d)")re")));
    const std::string br(kNativeLineBreak);
    EXPECT_EQ(text, "{" + br + "  \"key\": \"\"," + br + "  \"token\": \"id.token.value\"," + br +
                        "  \"refreshToken\": \"refresh-\\u00e9\"," + br +
                        "  \"userId\": \"p\\u00e9@example.test\"," + br + "  \"updated\": \"" +
                        match[1].str() + "\"" + br + "}");
    expect_owner_only(path);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

    // The user id wins over the email; without both it is empty. A second write replaces all.
    write_game_auth_session(session_of("uid-7", "x@example.test"), dir.path());
    EXPECT_NE(read_text(path).find("\"userId\": \"uid-7\""), std::string::npos);
    write_game_auth_session(session_of(std::nullopt, std::nullopt), dir.path());
    EXPECT_NE(read_text(path).find("\"userId\": \"\""), std::string::npos);
    expect_owner_only(path);
}

TEST(GameSessionFile, DevelopmentSessionWritesNothing) {
    TempDir dir;
    AuthSession dev{"token", "", 0, "dev-token", "dev-token"};
    EXPECT_FALSE(write_game_auth_session(dev, dir.path()));
    EXPECT_FALSE(fs::exists(dir / "Vantrel"));
}

TEST(GameSessionFile, ReadRules) {
    struct Case {
        std::string file;  // empty: no file
        std::optional<std::string> refresh;
        std::optional<std::string> user_id;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, std::nullopt},
        {R"({"refreshToken": "r", "userId": "u", "userID": "U"})", "r", "u"},
        {R"({"refreshToken": "r", "userID": "U"})", "r", "U"},
        {R"({"refreshToken": "r", "userId": "", "userID": "U"})", "r", "U"},
        {R"({"refreshToken": "r", "userId": null, "userID": "U"})", "r", "U"},
        {R"({"refreshToken": "r", "userId": 0, "userID": 5})", "r", std::nullopt},
        {R"({"refreshToken": "r", "userId": 7})", "r", std::nullopt},
        {R"({"refreshToken": "r"})", "r", std::nullopt},
        {R"({"refreshToken": "", "userId": "u"})", std::nullopt, std::nullopt},
        {R"({"refreshToken": 12, "userId": "u"})", std::nullopt, std::nullopt},
        {R"(["refreshToken"])", std::nullopt, std::nullopt},
        {R"({"refreshToken": )", std::nullopt, std::nullopt},
        {"{\"refreshToken\": \"r\xff\"}", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        if (!c.file.empty()) write_text(game_auth_session_path(dir.path()), c.file);
        const auto credentials = read_game_auth_credentials(dir.path());
        ASSERT_EQ(credentials.has_value(), c.refresh.has_value());
        if (credentials) {
            EXPECT_EQ(credentials->refresh_token, *c.refresh);
            EXPECT_EQ(credentials->user_id, c.user_id);
        }
    }
}

TEST(GameSessionFile, WrittenFileReadsBackAndClears) {
    TempDir dir;
    write_game_auth_session(session_of("uid-1", std::nullopt), dir.path());
    const auto credentials = read_game_auth_credentials(dir.path());
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->refresh_token, "refresh-\xc3\xa9");
    EXPECT_EQ(credentials->user_id, "uid-1");
    clear_game_auth_session(dir.path());
    EXPECT_FALSE(fs::exists(game_auth_session_path(dir.path())));
    EXPECT_TRUE(fs::exists(dir / "Vantrel/Saved/Auth"));
    EXPECT_NO_THROW(clear_game_auth_session(dir.path()));
}

TEST(GameSessionFile, WriteFailureReachesTheCaller) {
    TempDir dir;
    write_text(dir / "Vantrel", "a file where a folder should be");
    EXPECT_THROW(write_game_auth_session(session_of("u", std::nullopt), dir.path()),
                 std::exception);
}

}  // namespace
}  // namespace kestrane
