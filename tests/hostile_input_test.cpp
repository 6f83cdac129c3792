// What a hostile distribution server, a crafted manifest or a file planted on the machine can
// make the core do: nothing beyond a clear refusal.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <regex>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/sha256.h"
#include "base/text_util.h"
#include "game/game_session.h"
#include "patcher/patcher.h"
#include "settings/config.h"
#include "support/https_fixture.h"
#include "support/release.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using nlohmann::json;
using testing::HttpsServer;
using testing::read_text;
using testing::Release;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

constexpr auto failure = testing::failure_message;

std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

TEST(HostileFiles, ALinkPlantedAtATemporaryNameIsNeverFollowed) {
    TempDir dir;
    const fs::path victim = dir / "victim.txt";
    write_text(victim, "the player's own file");
    const fs::path settings = dir / "settings.json";
    const fs::path session = game_auth_session_path(dir / "game");
    fs::create_directories(session.parent_path());
    std::error_code no_link;
    fs::create_symlink(victim, settings.string() + ".tmp", no_link);
    if (no_link) GTEST_SKIP() << "no symbolic links here (Wine makes none)";
    fs::create_symlink(victim, session.string() + ".tmp");

    Config config = Config::load(settings);
    config.set_auto_update_game(true);
    write_game_auth_session(AuthSession{"id", "refresh", 0, std::nullopt, "uid"}, dir / "game");

    EXPECT_EQ(read_text(victim), "the player's own file");
    EXPECT_NE(read_text(settings).find("auto_update_game"), std::string::npos);
    EXPECT_NE(read_text(session).find("refresh"), std::string::npos);
    // Nothing but the files themselves and the planted links is left.
    EXPECT_EQ(entries_of(session.parent_path()),
              (std::vector<fs::path>{session, session.string() + ".tmp"}));
    if (testing::has_posix_modes()) {
        EXPECT_EQ(fs::status(session).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST(HostileFiles, SettingsAndSessionFilesThatNeverEndReadAsAbsent) {
    TempDir dir;
    const fs::path settings = dir / "settings.json";
    const fs::path session = game_auth_session_path(dir.path());
    fs::create_directories(session.parent_path());
    // A FIFO nobody writes to would block; /dev/zero would never end; a huge file is not ours.
    const std::vector<std::function<void(const fs::path&)>> plants = {
#ifndef _WIN32
        [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
        [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
#endif
        [](const fs::path& path) {
            write_text(path, "{\"refreshToken\": \"r\", \"pad\": \"" +
                                 std::string(kSmallFileMaxBytes, ' ') + "\"}");
        },
    };
    for (const auto& plant : plants) {
        fs::remove(settings);
        fs::remove(session);
        plant(settings);
        plant(session);
        const Config config = Config::load(settings);
        EXPECT_EQ(config.update_channel, DEFAULT_UPDATE_CHANNEL);
        EXPECT_FALSE(read_game_auth_credentials(dir.path()));
    }
}

TEST(HostileFiles, ASettingsFileThatCannotBeReadIsMovedAsideBeforeTheFirstWrite) {
    for (const std::string& unreadable :
         {std::string("{\"install_dir\": \"/games\", "), std::string("[1, 2]"),
          "{\"a\": " + nested_arrays(100) + "}"}) {
        SCOPED_TRACE(unreadable.substr(0, 40));
        TempDir dir;
        const fs::path settings = dir / "settings.json";
        write_text(settings, unreadable);
        Config config = Config::load(settings);
        EXPECT_EQ(entries_of(dir.path()), std::vector<fs::path>{settings});  // loading never writes
        config.set_auto_update_game(true);
        const std::string br(kNativeLineBreak);
        EXPECT_EQ(read_text(settings), "{" + br + "  \"auto_update_game\": true" + br + "}");
        const std::vector<fs::path> entries = entries_of(dir.path());
        ASSERT_EQ(entries.size(), 2u);
        const fs::path aside = entries[0] == settings ? entries[1] : entries[0];
        EXPECT_TRUE(std::regex_match(aside.filename().string(),
                                     std::regex(R"(settings\.json\.unreadable-\d{8}-\d{6})")))
            << aside;
        EXPECT_EQ(read_text(aside), unreadable);
        // A readable file is updated in place and nothing more is moved.
        config.set_p2p(false, 64);
        EXPECT_EQ(entries_of(dir.path()).size(), 2u);
    }
}

// Times from outside (a store's listing, a root manifest's go-live hour) read only as real
// instants.
TEST(HostileText, TimesParseOnlyAsRealUtcInstants) {
    EXPECT_EQ(parse_utc_time("1970-01-01T00:00:00Z"), std::optional<std::time_t>(0));
    EXPECT_EQ(parse_utc_time("2027-01-20T18:00:00Z"), std::optional<std::time_t>(1800468000));
    EXPECT_EQ(parse_utc_time("2027-01-05T04:50:12.345Z"), std::optional<std::time_t>(1799124612));
    for (const char* bad :
         {"", "2027-01-20T18:00:00", "2027-01-20T18:00:00+01:00", "2027-02-30T18:00:00Z",
          "2027-01-20T24:00:00Z", "2027-01-20T18:00:00Zjunk", "2027-01-20 18:00:00Z"}) {
        EXPECT_EQ(parse_utc_time(bad), std::nullopt) << bad;
    }
}

TEST(HostileJson, NestingIsLimitedWhereverJsonComesFromOutside) {
    EXPECT_FALSE(json_nesting_exceeds(nested_arrays(kMaxJsonDepth)));
    EXPECT_TRUE(json_nesting_exceeds(nested_arrays(kMaxJsonDepth + 1)));
    EXPECT_FALSE(json_nesting_exceeds("{\"s\": \"" + std::string(100, '[') + "\"}"));
    EXPECT_FALSE(json_nesting_exceeds("[\"\\\"[[[[\"]"));  // an escaped quote stays in the string

    TempDir dir;
    HttpsServer server;
    // 140 KB of nested arrays: copying or printing it would overflow the stack.
    const std::string deep = "{\"files\": " + nested_arrays(70000) + "}";
    server.serve_body("/root.json", deep);
    Patcher patcher(dir / "install");
    EXPECT_EQ(failure([&] { patcher.fetch_platform_manifest(server.url("/root.json"), "linux"); }),
              "JSON is nested too deeply");
    write_text(game_auth_session_path(dir.path()),
               "{\"refreshToken\": \"r\", \"x\": " + nested_arrays(70000) + "}");
    EXPECT_FALSE(read_game_auth_credentials(dir.path()));
}

class HostileServer : public ::testing::Test {
  protected:
    Patcher make_patcher() { return Patcher(dir / "install"); }
    std::vector<fs::path> staging_files() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "install")) {
            if (entry.path().filename().string().starts_with(".download-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    TempDir dir;
    HttpsServer server;
    Release release{server};
};

TEST_F(HostileServer, BodiesStopAtTheirLimit) {
    // Endless bodies: without the limits, these would fill the disk or the memory.
    server.serve_generated("/root.json", std::uint64_t{1} << 40, [](std::uint64_t) { return ' '; });
    Patcher patcher = make_patcher();
    EXPECT_EQ(failure([&] { patcher.fetch_platform_manifest(server.url("/root.json"), "linux"); }),
              "Response from " + server.url("/root.json") + " is larger than 64 MiB");

    release.add("big.pak", std::string(1000, 'x'));
    const std::string root = release.publish();
    server.serve_generated(release.file_url_path("big.pak"), std::uint64_t{1} << 40,
                           [](std::uint64_t) { return 'x'; });
    EXPECT_EQ(failure([&] { patcher.update_from_distribution(root, "linux"); }),
              "Hash mismatch for big.pak");
    EXPECT_FALSE(fs::exists(dir / "install/big.pak"));
    EXPECT_TRUE(staging_files().empty());
}

TEST_F(HostileServer, ManifestPathsWithControlCharactersAreRefused) {
    const std::string nul_name("x\0.txt", 6);
    for (const std::string& path :
         {nul_name, std::string("a\nb"), std::string("..\x01"), std::string("dir/\x7f")}) {
        Patcher patcher = make_patcher();
        EXPECT_EQ(failure([&] { patcher._target_path(path); }),
                  "Unsafe manifest path: " + escape_control_characters(path));
    }
    // "x" and "x\0.txt" would otherwise both land on "x" and flip it on every update.
    release.add("x", "one");
    json manifest = release.manifest_json();
    manifest["files"].push_back({{"path", nul_name}, {"size", 3}, {"sha256", sha256_hex("two")}});
    server.serve_body("/root.json", manifest.dump());
    Patcher patcher = make_patcher();
    EXPECT_EQ(failure([&] { patcher.update_from_distribution(server.url("/root.json"), "linux"); }),
              "Unsafe manifest path: x\\u0000.txt");
    EXPECT_FALSE(fs::exists(dir / "install/x"));
    // Nor can the executable bit reach the install folder's parent.
    manifest = release.manifest_json();
    manifest["executable"] = std::string("..\0", 3);
    server.serve_body("/root.json", manifest.dump());
    const auto parent_mode = fs::status(dir.path()).permissions();
    EXPECT_EQ(failure([&] { patcher.update_from_distribution(server.url("/root.json"), "linux"); }),
              "Unsafe manifest path: ..\\u0000");
    EXPECT_EQ(fs::status(dir.path()).permissions(), parent_mode);
}

TEST_F(HostileServer, SizesThatCannotBeRealAreRefused) {
    const auto size_failure = [](json size) {
        return failure([&] {
            Manifest::from_dict(
                {{"files", {{{"path", "a"}, {"size", size}, {"sha256", std::string(64, 'a')}}}}});
        });
    };
    EXPECT_EQ(size_failure(std::numeric_limits<std::int64_t>::max()),
              "Manifest file size is out of range: 9223372036854775807");
    EXPECT_EQ(size_failure(std::numeric_limits<std::uint64_t>::max()),
              "Manifest file size is out of range: 18446744073709551615");
    EXPECT_EQ(size_failure(-1), "Manifest file size is out of range: -1");
    EXPECT_EQ(size_failure(1e300), "Manifest file size is out of range: 1e+300");
    EXPECT_EQ(size_failure((std::int64_t{1} << 53) + 1),
              "Manifest file size is out of range: 9007199254740993");
    EXPECT_EQ(size_failure(std::int64_t{1} << 53), "(no failure)");
    // Sizes set by a caller rather than read from JSON: the plan's totals must not overflow.
    Manifest manifest;
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2 + 1;
    manifest.files = {ManifestFile{"a", huge, std::string(64, 'a'), {}, nullptr, {}, {}},
                      ManifestFile{"b", huge, std::string(64, 'a'), {}, nullptr, {}, {}}};
    Patcher patcher = make_patcher();
    EXPECT_EQ(failure([&] { patcher.plan_update(manifest); }),
              "Manifest file sizes are out of range");
}

TEST_F(HostileServer, AnHttpsReleaseNeverNamesPlainHttp) {
    const std::string refused = "Refusing plain HTTP address in an HTTPS release: ";
    Patcher patcher = make_patcher();
    const std::string plain = "http://127.0.0.1:9/linux.json";
    server.serve_body(
        "/root.json",
        json{{"releaseVersion", "1"}, {"platforms", {{"linux", {{"manifestUrl", plain}}}}}}.dump());
    EXPECT_EQ(failure([&] { patcher.fetch_platform_manifest(server.url("/root.json"), "linux"); }),
              refused + plain);
    server.serve_body("/root.json", json{{"releaseVersion", "1"},
                                         {"baseUrl", "HTTP://127.0.0.1:9/"},
                                         {"platforms", {{"linux", {{"path", "linux.json"}}}}}}
                                        .dump());
    EXPECT_EQ(failure([&] { patcher.fetch_platform_manifest(server.url("/root.json"), "linux"); }),
              refused + "http://127.0.0.1:9/linux.json");
    // A platform manifest (or a single-level root) whose base or file URL is plain HTTP.
    release.add("a.pak", "a");
    json manifest = release.manifest_json();
    manifest["baseUrl"] = "http://127.0.0.1:9/files";
    server.serve_body("/root.json", manifest.dump());
    EXPECT_EQ(failure([&] { patcher.fetch_platform_manifest(server.url("/root.json"), "linux"); }),
              refused + "http://127.0.0.1:9/files");
    manifest = release.manifest_json();
    manifest["files"][0]["url"] = " http://user:secret@127.0.0.1:9/a.pak?token=t";
    server.serve_body("/root.json", manifest.dump());
    EXPECT_EQ(failure([&] { patcher.fetch_platform_manifest(server.url("/root.json"), "linux"); }),
              refused + " http://127.0.0.1:9/a.pak");

    // Without a scheme an address would be fetched over plain HTTP: the scheme is the parsed
    // one, and none counts as plain. Nothing is asked of the plain HTTP address.
    const std::string schemeless = "127.0.0.1:" + std::to_string(server.port()) + "/plat.json";
    server.serve_body("/root.json", json{{"releaseVersion", "1"},
                                         {"platforms", {{"linux", {{"manifestUrl", schemeless}}}}}}
                                        .dump());
    const auto requests = server.total_requests();
    EXPECT_EQ(failure([&] { patcher.fetch_platform_manifest(server.url("/root.json"), "linux"); }),
              refused + schemeless);
    EXPECT_EQ(server.total_requests(), requests + 1);  // the root manifest alone
    manifest = release.manifest_json();
    manifest["baseUrl"] = "127.0.0.1:9/files";
    server.serve_body("/root.json", manifest.dump());
    EXPECT_EQ(failure([&] { patcher.fetch_platform_manifest(server.url("/root.json"), "linux"); }),
              refused + "127.0.0.1:9/files");
    manifest = release.manifest_json();
    manifest["files"][0]["url"] = "localhost:9/a.pak";
    server.serve_body("/root.json", manifest.dump());
    EXPECT_EQ(failure([&] { patcher.fetch_platform_manifest(server.url("/root.json"), "linux"); }),
              refused + "localhost:9/a.pak");
}

#ifndef _WIN32
TEST(HostileLocalFiles, AFifoInTheInstallationIsReplacedNotRead) {
    TempDir dir;
    Patcher patcher(dir / "install");
    const fs::path fifo = dir / "install/empty.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(failure([&] { patcher.local_sha256(fifo); }), "Not a regular file: " + fifo.string());
    Manifest manifest;
    manifest.files = {ManifestFile{"empty.dat", 0, sha256_hex(""), {}, nullptr, {}, {}}};
    const UpdatePlan plan = patcher.plan_update(manifest);
    EXPECT_EQ(plan.changed_files, 1);
    EXPECT_EQ(plan.files.size(), 1u);
}
#endif

}  // namespace
}  // namespace kestrane
