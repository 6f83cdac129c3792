/*
 * Checks how launcher settings are read from a JSON file, how they are changed and written back,
 * and which URLs and site paths belong to an update channel. A typical test puts a settings file
 * into its own TempDir, builds a Config from it with Config::load and compares the fields. The
 * setter tests go on to compare the record in memory, the text on disk and often what a second
 * load makes of it. Loading is expected to forgive: unusable values fall back to a usable setting
 * and the file stays untouched. Setters are expected to refuse: they throw, and both record and
 * file stay as they were.
 */
#include "settings/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file_util.h"
#include "net/site_layout.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

// The settings file is written with the system's line breaks.
std::string native_lines(std::string text) {
    // Needed only for text a setter has written. Text a test wrote itself with write_text is
    // compared as given. With a break of "\r\n", "{\n}" becomes "{\r\n}".
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += kNativeLineBreak;
        } else {
            out += c;
        }
    }
    return out;
}

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// Rows fill this by position, so the order of the fields matters. The defaults are what a file
// silent on those settings must give, so a row stops at the last field it cares about: "limit 16"
// ends at upload_limit and still expects preload to be on.
struct LoadCase {
    const char* name;
    std::string file;  // empty: no settings file at all
    std::string channel;
    std::string manifest_url;  // "" means "the channel's URL"
    bool p2p_enabled = true;
    int upload_limit = 1024;
    bool auto_update = false;
    bool preload = true;
};

TEST(ConfigLoad, SettingsFilesTable) {
    // An address that belongs to no channel. Load must keep it even beside a known channel, where
    // a retired or current channel URL gives way to the channel's own.
    const std::string custom = "https://mirror.example.test/custom/manifest.json";
    // A file that cannot be used as a whole (broken, not an object, not UTF-8) counts as absent.
    // With no channel key the URL picks the channel, but a channel key that is present decides
    // even when unknown: "beta" with the prod URL gives dev. The upload limit takes integers from
    // 16 to 102400, so 2048.0 is refused though it is whole. Wrong types do not all fall back to
    // the default: p2p_enabled given as "true" or 1 turns sharing off, while preload_upcoming
    // given as 0 stays on.
    const std::vector<LoadCase> cases = {
        {"missing file", "", "dev", ""},
        {"array", "[]", "dev", ""},
        {"broken json", "{", "dev", ""},
        {"not utf-8", "{\"update_channel\": \"\xff\xfe\"}", "dev", ""},
        {"channel trimmed and lowered", R"({"update_channel": " PROD "})", "prod", ""},
        {"retired prod url only", R"({"manifest_url": ")" + LEGACY_PROD_MANIFEST_URL + "/\"}",
         "prod", ""},
        {"retired dev url only", R"({"manifest_url": ")" + RETIRED_DEV_MANIFEST_URLS[3] + "\"}",
         "dev", ""},
        {"unknown channel beats prod url",
         R"({"update_channel": "beta", "manifest_url": ")" + PROD_MANIFEST_URL + "\"}", "dev", ""},
        {"unrecognised url kept",
         R"({"update_channel": "prod", "manifest_url": ")" + custom + "\"}", "prod", custom},
        {"limit 15", R"({"p2p_upload_limit_kib": 15})", "dev", "", true, 1024},
        {"limit 102401", R"({"p2p_upload_limit_kib": 102401})", "dev", "", true, 1024},
        {"limit float", R"({"p2p_upload_limit_kib": 2048.0})", "dev", "", true, 1024},
        {"limit bool", R"({"p2p_upload_limit_kib": true})", "dev", "", true, 1024},
        {"limit string", R"({"p2p_upload_limit_kib": "2048"})", "dev", "", true, 1024},
        {"limit 16", R"({"p2p_upload_limit_kib": 16})", "dev", "", true, 16},
        {"limit 102400", R"({"p2p_upload_limit_kib": 102400})", "dev", "", true, 102400},
        {"p2p string true", R"({"p2p_enabled": "true"})", "dev", "", false},
        {"p2p one", R"({"p2p_enabled": 1})", "dev", "", false},
        {"p2p false", R"({"p2p_enabled": false})", "dev", "", false},
        {"auto update", R"({"auto_update_game": true})", "dev", "", true, 1024, true},
        {"auto update string", R"({"auto_update_game": "true"})", "dev", "", true, 1024, false},
        {"preload off", R"({"preload_upcoming": false})", "dev", "", true, 1024, false, false},
        {"preload not a bool", R"({"preload_upcoming": 0})", "dev", "", true, 1024, false, true},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, so that a file from the row before cannot turn up in the
        // "missing file" case.
        TempDir dir;
        const fs::path settings = dir / "settings.json";
        if (!c.file.empty()) write_text(settings, c.file);
        const Config config = Config::load(settings);
        EXPECT_EQ(config.update_channel, c.channel);
        // In the rows with a retired URL this shows the replacement: the file names the old
        // address, and the current one of the channel is expected.
        EXPECT_EQ(config.manifest_url,
                  c.manifest_url.empty() ? manifest_url_for_channel(c.channel) : c.manifest_url);
        EXPECT_EQ(config.p2p_enabled, c.p2p_enabled);
        EXPECT_EQ(config.p2p_upload_limit_kib, c.upload_limit);
        EXPECT_EQ(config.auto_update_game, c.auto_update);
        EXPECT_EQ(config.preload_upcoming, c.preload);
        // No row sets these two, so they must hold their defaults whatever else is wrong with the
        // file.
        EXPECT_EQ(config.install_dir, DEFAULT_INSTALL_DIR());
        EXPECT_EQ(config.launcher_manifest_url, DEFAULT_LAUNCHER_MANIFEST_URL);
        // Loading never writes.
        EXPECT_EQ(fs::exists(settings), !c.file.empty());
        // Values are tidied in memory alone: " PROD " loads as "prod", yet the file still says "
        // PROD ".
        if (!c.file.empty()) {
            EXPECT_EQ(read_text(settings), c.file);
        }
    }
}

TEST(ConfigLoad, PathsAndLauncherManifest) {
    TempDir dir;
    const fs::path settings = dir / "settings.json";
    // Three clean-ups at once: the folder is trimmed and its ~ expanded, an executable path of
    // spaces counts as unset, and a legacy launcher URL is recognised despite its trailing
    // slashes.
    write_text(settings, R"({"install_dir": " ~/Games/Other ", "game_executable_path": "   ",
        "launcher_manifest_url": ")" +
                             LEGACY_LAUNCHER_MANIFEST_URL + "//\"}");
    Config config = Config::load(settings);
    EXPECT_EQ(config.install_dir, home_dir() / "Games/Other");
    EXPECT_FALSE(config.game_executable_path);
    // Without an explicit executable, the path is built from the install folder and the platform's
    // file name.
    EXPECT_EQ(config.resolved_game_executable_path(),
              home_dir() / "Games/Other" / platform_game_executable_name());
    EXPECT_EQ(config.launcher_manifest_url, DEFAULT_LAUNCHER_MANIFEST_URL);

    // Load accepts a relative install folder as it stands, although set_install_dir refuses one.
    // An explicit executable wins over the install folder.
    write_text(settings, R"({"install_dir": "relative/dir", "game_executable_path": "/opt/g.sh",
        "launcher_manifest_url": "https://other.example.test/m.json"})");
    config = Config::load(settings);
    EXPECT_EQ(config.install_dir, fs::path("relative/dir"));
    EXPECT_EQ(config.resolved_game_executable_path(), fs::path("/opt/g.sh"));
    EXPECT_EQ(config.launcher_manifest_url, "https://other.example.test/m.json");
}

TEST(ConfigChannels, TableAndHelpers) {
    // Stops the test here on a wrong size, since the next lines index into the list.
    ASSERT_EQ(update_channel_choices().size(), 2u);
    EXPECT_EQ(update_channel_choices()[0].key, "dev");
    EXPECT_EQ(update_channel_choices()[1].button_label, "PROD");
    // Normalizing never fails: no channel and an unknown one both become dev. The lookup by URL
    // further down answers nullopt instead, so that a custom address is not mistaken for a
    // channel.
    EXPECT_EQ(normalize_update_channel(std::nullopt), "dev");
    EXPECT_EQ(normalize_update_channel(std::string("  pRoD\t")), "prod");
    EXPECT_EQ(normalize_update_channel(std::string("beta")), "dev");
    EXPECT_EQ(update_channel_label(std::string("prod")), "Prod");
    EXPECT_EQ(update_channel_button_label(std::string("dev")), "DEVSERVER");
    EXPECT_TRUE(DEV_MANIFEST_URL.ends_with("/api/patcher/dev/latest/manifest.json"));
    EXPECT_TRUE(PROD_MANIFEST_URL.ends_with("/api/patcher/prod/latest/manifest.json"));
    // A space in front and slashes at the end are dropped before comparing.
    EXPECT_EQ(update_channel_for_manifest_url(" " + PROD_MANIFEST_URL + "///"), "prod");
    EXPECT_EQ(update_channel_for_manifest_url(LEGACY_DEV_MANIFEST_URL), "dev");
    EXPECT_EQ(update_channel_for_manifest_url(RETIRED_PROD_MANIFEST_URLS[2]), "prod");
    EXPECT_EQ(update_channel_for_manifest_url(std::string("")), std::nullopt);
    // Comparisons are exact and case-sensitive.
    std::string upper = PROD_MANIFEST_URL;
    upper[0] = 'H';
    EXPECT_EQ(update_channel_for_manifest_url(upper), std::nullopt);
    // The expected names follow the system the test runs on; whatever is not Windows counts as
    // linux here.
    const bool windows = platform::current_system() == platform::System::windows;
    EXPECT_EQ(platform_key(), windows ? "windows" : "linux");
    EXPECT_EQ(platform_game_executable_name(), windows ? "Vantrel.exe" : "Vantrel.sh");
}

// The site's layout is an interface with every server, cache and bucket a studio runs: each
// place as the launcher asks for it and the publisher writes it.
TEST(SiteLayout, EveryPlaceAsServed) {
    // The places are relative, with no slash in front, so the same string can be appended to an
    // origin by site::url or to a folder by site::file. A signature sits beside its manifest, with
    // ".sig" added to the name.
    const std::pair<std::string, std::string> places[] = {
        {site::root_manifest("dev"), "api/patcher/dev/latest/manifest.json"},
        {site::signature_of(site::root_manifest("prod")),
         "api/patcher/prod/latest/manifest.json.sig"},
        {site::news_feed("dev"), "api/patcher/dev/news.json"},
        {site::torrents_folder("dev"), "api/patcher/dev/torrents"},
        {site::patches_folder("prod"), "api/patcher/prod/patches"},
        {site::announce("dev"), "api/patcher/dev/announce"},
        {site::release_folder("dev", "1.2.0"), "releases/dev/1.2.0"},
        {site::launcher_manifest(), "launcher/latest/launcher-manifest.json"},
        {site::launcher_release_folder("0.1.41"), "launcher/0.1.41"},
        {site::trust_root(2), "trust/root/2.json"},
        {site::tracker_whitelist(), "tracker/whitelist"},
        {site::url("https://cdn.example:8443", site::root_manifest("dev")),
         "https://cdn.example:8443/api/patcher/dev/latest/manifest.json"},
    };
    for (const auto& [place, expected] : places) EXPECT_EQ(place, expected);
    EXPECT_EQ(site::file("/srv/site", site::trust_root(1)),
              std::filesystem::path("/srv/site/trust/root/1.json").lexically_normal());
    // The launcher's own addresses follow the same layout.
    EXPECT_TRUE(DEV_MANIFEST_URL.ends_with("/" + site::root_manifest("dev"))) << DEV_MANIFEST_URL;
    // Only the end is compared, so the host is free; the slash in front makes the match begin at a
    // whole path segment.
    EXPECT_TRUE(DEFAULT_LAUNCHER_MANIFEST_URL.ends_with("/" + site::launcher_manifest()));
}

TEST(ConfigSetters, RewriteKeepsUnknownKeysOrderAndExactFormat) {
    TempDir dir;
    const fs::path settings = dir / "nested/settings.json";
    write_text(settings, "{\"zeta\": \"caf\xc3\xa9\", \"auto_update_game\": false, \"n\": [1, 2]}");
    Config config = Config::load(settings);
    // This key is already in the file, so its value changes in place, between "zeta" and "n". The
    // two p2p keys are new and go to the end.
    config.set_auto_update_game(true);
    config.set_p2p(false, 16);
    EXPECT_EQ(
        read_text(settings),
        native_lines("{\n  \"zeta\": \"caf\\u00e9\",\n  \"auto_update_game\": true,\n  \"n\": "
                     "[\n    1,\n    2\n  ],\n  \"p2p_enabled\": false,\n  "
                     "\"p2p_upload_limit_kib\": 16\n}"));
    EXPECT_TRUE(config.auto_update_game);
    EXPECT_FALSE(config.p2p_enabled);
    EXPECT_EQ(config.p2p_upload_limit_kib, 16);
    // A finished write must leave no temporary file next to the settings.
    EXPECT_FALSE(fs::exists(settings.string() + ".tmp"));
}

TEST(ConfigSetters, DownloadLimitAndPauseWhilePlaying) {
    TempDir dir;
    const fs::path settings = dir / "settings.json";
    // Defaults: unlimited, sharing goes on while playing; odd stored values count as absent.
    for (const std::string& file :
         {std::string(""), std::string(R"({"download_limit_kib": -1})"),
          std::string(R"({"download_limit_kib": 1048577, "pause_sharing_while_playing": 1})"),
          std::string(R"({"download_limit_kib": "512", "pause_sharing_while_playing": "true"})")}) {
        SCOPED_TRACE(file);
        // The rows share one path, so the row without a file has to remove it. Removing a file
        // that is not there is no error.
        if (file.empty()) {
            fs::remove(settings);
        } else {
            write_text(settings, file);
        }
        const Config config = Config::load(settings);
        EXPECT_EQ(config.download_limit_kib, 0);
        EXPECT_FALSE(config.pause_sharing_while_playing);
    }
    write_text(settings, R"({"p2p_upload_limit_kib": 64})");
    Config config = Config::load(settings);
    // One below the range and one above it. The pause flag passed along is valid, but the call
    // must be refused as a whole.
    for (const long long bad : {-1LL, MAX_DOWNLOAD_LIMIT_KIB + 1}) {
        EXPECT_THROW(config.set_transfer_preferences(bad, true), InvalidSettingError);
    }
    // The compact one-line text also proves that nothing was rewritten, since a rewrite would have
    // indented it.
    EXPECT_EQ(read_text(settings), R"({"p2p_upload_limit_kib": 64})");
    config.set_transfer_preferences(2048, true);
    EXPECT_EQ(read_text(settings),
              native_lines("{\n  \"p2p_upload_limit_kib\": 64,\n  \"download_limit_kib\": 2048,\n"
                           "  \"pause_sharing_while_playing\": true\n}"));
    const Config reloaded = Config::load(settings);
    EXPECT_EQ(reloaded.download_limit_kib, 2048);
    EXPECT_TRUE(reloaded.pause_sharing_while_playing);
    EXPECT_EQ(reloaded.p2p_upload_limit_kib, 64);
}

TEST(ConfigSetters, UpdateChannel) {
    TempDir dir;
    const fs::path settings = dir / "settings.json";
    const std::string custom = R"({"manifest_url": "https://mirror.example.test/m.json"})";
    write_text(settings, custom);
    Config config = Config::load(settings);

    // Load turns "beta" into dev, but a setter must not guess: it throws, naming the value as it
    // was given.
    for (const std::string bad : {"beta", ""}) {
        try {
            config.set_update_channel(bad);
            FAIL() << "accepted " << bad;
        } catch (const InvalidSettingError& error) {
            EXPECT_EQ(std::string(error.what()), "Unknown update channel: " + bad);
        }
        EXPECT_EQ(read_text(settings), custom);
        EXPECT_EQ(config.manifest_url, "https://mirror.example.test/m.json");
    }

    // Choosing a channel gives up the custom manifest address.
    config.set_update_channel(" Prod ");
    EXPECT_EQ(config.update_channel, "prod");
    EXPECT_EQ(config.manifest_url, PROD_MANIFEST_URL);
    // The reload shows that the custom address is gone from the file too: had it stayed, load
    // would have kept it even beside "prod".
    const Config reloaded = Config::load(settings);
    EXPECT_EQ(reloaded.update_channel, "prod");
    EXPECT_EQ(reloaded.manifest_url, PROD_MANIFEST_URL);
}

TEST(ConfigSetters, UploadLimitBoundsAreCheckedBeforeAnythingIsWritten) {
    TempDir dir;
    const fs::path settings = dir / "settings.json";
    Config config = Config::load(settings);
    for (long long bad : {15LL, 102401LL, -1LL}) {
        try {
            config.set_p2p(true, bad);
            FAIL() << bad;
        } catch (const InvalidSettingError& error) {
            EXPECT_STREQ(error.what(), "Upload limit must be between 16 and 102400 KiB/s");
        }
    }
    // Loading made no file, and three refused calls must not have made one either. A limit checked
    // after writing would show up here.
    EXPECT_FALSE(fs::exists(settings));
    // The upper bound itself is allowed, and the first accepted call creates the file.
    config.set_p2p(true, 102400);
    EXPECT_EQ(Config::load(settings).p2p_upload_limit_kib, 102400);
}

TEST(ConfigSetters, InstallDir) {
    TempDir dir;
    const fs::path settings = dir / "settings.json";
    write_text(settings, R"({"game_executable_path": "/somewhere/else.sh", "custom": 1})");
    Config config = Config::load(settings);
    // Without an explicit executable to begin with, the later checks that it is kept or dropped
    // would prove nothing.
    ASSERT_TRUE(config.game_executable_path);

    // The inner catch checks the message, then throws the same error on, so that EXPECT_THROW can
    // still check its type.
    EXPECT_THROW(
        {
            try {
                config.set_install_dir("relative/games");
            } catch (const InvalidSettingError& error) {
                EXPECT_STREQ(
                    error.what(),
                    "Choose an absolute folder path, such as a folder on your game drive.");
                throw;
            }
        },
        InvalidSettingError);

    // A folder that cannot be created (a regular file stands in the way; root ignores modes).
    write_text(dir / "blocker", "x");
    const fs::path old_dir = config.install_dir;
    // The path is absolute and passes the first check, so the failure comes from creating the
    // folder and has another type. Neither the folder nor the executable in the record may have
    // changed by then.
    EXPECT_THROW(config.set_install_dir((dir / "blocker/games").string()), FileSystemError);
    EXPECT_EQ(config.install_dir, old_dir);
    EXPECT_TRUE(config.game_executable_path);

    // Links are resolved; the explicit executable is dropped from file and record.
    if (!testing::can_make_links()) return;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // "Vantrel" does not exist yet and only its parent is a link. The setter must create the
    // folder and store it under "real", not under "link".
    config.set_install_dir((dir / "link/Vantrel").string());
    EXPECT_EQ(config.install_dir, dir / "real/Vantrel");
    EXPECT_TRUE(fs::is_directory(dir / "real/Vantrel"));
    EXPECT_FALSE(config.game_executable_path);
    // With the old executable dropped, the path follows the new folder instead of
    // /somewhere/else.sh.
    EXPECT_EQ(config.resolved_game_executable_path(), dir / "real/Vantrel/Vantrel.sh");
    const Config reloaded = Config::load(settings);
    EXPECT_EQ(reloaded.install_dir, dir / "real/Vantrel");
    EXPECT_FALSE(reloaded.game_executable_path);
    // A key the launcher does not know survives the rewrite.
    EXPECT_NE(read_text(settings).find("\"custom\": 1"), std::string::npos);
}

TEST(ConfigSetters, FailedWriteLeavesRecordUnchanged) {
    TempDir dir;
    write_text(dir / "blocker", "x");
    // A regular file stands where the parent folder should be. Loading from there still gives
    // defaults; only writing fails.
    Config config = Config::load(dir / "blocker/settings.json");
    EXPECT_THROW(config.set_auto_update_game(true), FileSystemError);
    // The record may take the new value only once the write has succeeded, or the launcher would
    // run with a setting that is lost at the next start.
    EXPECT_FALSE(config.auto_update_game);
    EXPECT_THROW(config.set_update_channel("prod"), FileSystemError);
    EXPECT_EQ(config.update_channel, "dev");
}

}  // namespace
}  // namespace kestrane
