/*
 * Keeps the login session that launcher and game share as a JSON file. Writing builds the members
 * from an AuthSession and replaces the file as a whole, and reading takes back just the refresh
 * token and the user id. All operations find the file through game_auth_session_path, so they must
 * be given the same install folder to meet the same session.
 */
#include "game/game_session.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/text_util.h"
#include "settings/config.h"

namespace kestrane {

namespace fs = std::filesystem;

fs::path game_auth_session_path(const std::optional<fs::path>& install_dir) {
    const fs::path root = install_dir ? *install_dir : CONFIG().install_dir;
    return root / "Vantrel" / "Saved" / "Auth" / "session.json";
}

// Five seconds past 18:00 on 20 January 2027 reads "2027.01.20-18.00.05".
std::string game_session_timestamp_now() {
    return format_local_time(std::time(nullptr), "%Y.%m.%d-%H.%M.%S");
}

// Replaces the whole permission set with read and write for the owner. A failure is not reported
// to the caller.
void _protect_user_only(const fs::path& path) {
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ignored);
}

bool write_game_auth_session(const AuthSession& session,
                             const std::optional<fs::path>& install_dir) {
    // Tested before any folder is created, so a refused session leaves no trace on disk.
    if (session.refresh_token.empty()) return false;
    const fs::path path = game_auth_session_path(install_dir);
    try {
        // The folder must exist first, because the temporary sibling is created in it.
        fs::create_directories(path.parent_path());
    } catch (const fs::filesystem_error& error) {
        throw FileSystemError(error);
    }
    // The user id is preferred and the email stands in for it; with neither, "userId" is written
    // as an empty string.
    std::string user_id;
    if (session.user_id && !session.user_id->empty()) {
        user_id = *session.user_id;
    } else if (session.email && !session.email->empty()) {
        user_id = *session.email;
    }
    nlohmann::ordered_json content;
    content["key"] = "";
    content["token"] = session.id_token;
    content["refreshToken"] = session.refresh_token;
    content["userId"] = user_id;
    content["updated"] = game_session_timestamp_now();
    // The sibling is owner-only before the first byte of a token reaches it.
    write_file_atomically(path, dump_launcher_json(content),
                          fs::perms::owner_read | fs::perms::owner_write);
    _protect_user_only(path);
    return true;
}

std::optional<GameAuthCredentials> read_game_auth_credentials(
    const std::optional<fs::path>& install_dir) {
    const SmallFileRead file =
        read_small_file(game_auth_session_path(install_dir), kSmallFileMaxBytes);
    // Missing, unreadable and oversized files all end here.
    if (file.status != SmallFileRead::Status::ok) return std::nullopt;
    const nlohmann::json data = parse_outside_json_or_discarded(file.text);
    // Also needed for the lookups below: value() throws on JSON that is not an object.
    if (!data.is_object()) return std::nullopt;
    const auto refresh = data.find("refreshToken");
    // The type is tested before get_ref, which throws for a value that is not a string.
    if (refresh == data.end() || !refresh->is_string() ||
        refresh->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    GameAuthCredentials credentials{refresh->get<std::string>(), std::nullopt};
    const auto user_id = data.find("userId");
    // Falls back to the spelling "userID": {"refreshToken": "r1", "userID": "u7"} gives r1 and u7.
    // If neither member is there, chosen is null and the credentials come back without a user id.
    const nlohmann::json chosen = user_id != data.end() && json_truthy(*user_id)
                                      ? *user_id
                                      : data.value("userID", nlohmann::json());
    if (chosen.is_string() && !chosen.get_ref<const std::string&>().empty()) {
        credentials.user_id = chosen.get<std::string>();
    }
    return credentials;
}

void clear_game_auth_session(const std::optional<fs::path>& install_dir) {
    const fs::path path = game_auth_session_path(install_dir);
    std::error_code error;
    // Removing a file that does not exist sets no error, so clearing twice is fine.
    fs::remove(path, error);
    if (error) throw FileSystemError(error, path);
}

}  // namespace kestrane
