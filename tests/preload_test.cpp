// Pre-loading with the real publisher, a loopback HTTPS site and signed releases: a release
// published ahead of its hour is held by launchers before it goes live, installed by rename when
// the channel names it, and never installed on anyone's clock but the channel's.
#include <gtest/gtest.h>

#include "patcher/patcher.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
#include "publish/schedule.h"
#include "signing/release_verifier.h"
#include "support/https_fixture.h"
#include "support/small_disk.h"
#include "support/studio_keys.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::HttpsServer;
using testing::random_bytes;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;

class Preload : public ::testing::Test {
  protected:
    Preload() {
        testing::make_studio_keys_and_trust_root(site, dir / "keys");
        pinned = read_text(trust_root_path(site, 1));
        server.mount("/", site);
    }

    std::string origin() const { return "https://" + server.host(); }
    std::string root_url() const { return origin() + "/api/patcher/dev/latest/manifest.json"; }

    // A game of a large file (changed a little from release to release) and a small one.
    void publish(const std::string& version, std::optional<std::string> live_at = std::nullopt,
                 const std::string& data = "") {
        const fs::path source = dir / ("game-" + version);
        write_text(source / "Vantrel.sh", "#!/bin/sh\n");
        std::string big = random_bytes(3 * kMiB, 1);
        big.replace(0, version.size(), version);
        write_text(source / "Content" / "big.pak", big);
        write_text(source / "Content" / "data.pak", data.empty() ? "data of " + version : data);
        ReleaseOptions options;
        options.source = source;
        options.site = site;
        options.origin = origin();
        options.version = version;
        options.executable = "Vantrel.sh";
        options.patch_threshold = std::nullopt;
        options.live_at = std::move(live_at);
        options.signing.keys = {dir / "keys" / "game.key"};
        publish_release(options);
    }
    ScheduleOptions schedule() const {
        ScheduleOptions options;
        options.site = site;
        options.signing.keys = {dir / "keys" / "game.key"};
        return options;
    }
    Patcher launcher(const fs::path& folder, CancelledQuery cancelled = nullptr) {
        PatcherOptions options;
        options.release_verifier = std::make_shared<ReleaseVerifier>(
            VerifierSettings{pinned, origin(), dir / "home" / "signed-releases.json", {}});
        options.channel = "dev";
        options.cancelled = std::move(cancelled);
        options.observer = log_lines([this](const std::string& line) { said.push_back(line); });
        return Patcher(folder, options);
    }
    // A check that pre-loads what it finds.
    PreloadResult preload(const fs::path& folder) {
        Patcher patcher = launcher(folder);
        const auto upcoming = patcher.fetch_upcoming(root_url(), "linux");
        if (!upcoming) {
            patcher.drop_preloaded(nullptr);
            return {};
        }
        return patcher.preload(*upcoming);
    }
    std::string installed(const fs::path& folder, const std::string& file) const {
        return read_text(folder / "Content" / file);
    }
    std::size_t game_file_requests(const std::string& version) const {
        std::size_t count = 0;
        for (const char* name : {"Vantrel.sh", "Content/big.pak", "Content/data.pak"}) {
            count += server.request_count("/releases/dev/" + version + "/linux/files/" + name);
        }
        return count;
    }
    std::size_t held(const fs::path& folder) const {
        std::error_code error;
        const fs::path store = folder / kPreloadFolderName;
        return fs::exists(store) ? static_cast<std::size_t>(
                                       std::distance(fs::directory_iterator(store, error), {}))
                                 : 0;
    }

    TempDir dir;
    fs::path site = dir / "site";
    HttpsServer server;
    std::string pinned;
    std::vector<std::string> said;
};

TEST_F(Preload, AReleaseHeldAheadGoesLiveByRenameWithoutAGameFileRequest) {
    publish("1.0.0");
    const fs::path game = dir / "game";
    launcher(game).update_from_distribution(root_url(), "linux");
    publish("1.1.0", "2027-01-20T18:00:00Z");

    // The channel's release is still 1.0.0: a check fetches nothing, and the game stays it.
    {
        Patcher patcher = launcher(game);
        const Manifest current = patcher.fetch_platform_manifest(root_url(), "linux");
        EXPECT_EQ(current.release_version, "1.0.0");
        EXPECT_TRUE(patcher.plan_update(current).files.empty());
    }
    const PreloadResult result = preload(game);
    EXPECT_EQ(result.release, "1.1.0");
    EXPECT_EQ(result.live_at, "2027-01-20T18:00:00Z");
    EXPECT_EQ(result.files, 2);  // the large file and the small one differ, not the script
    EXPECT_EQ(result.fetched_files, 2);
    EXPECT_EQ(result.bytes, 3 * kMiB + 13);
    EXPECT_EQ(result.skipped, std::nullopt);
    EXPECT_TRUE(
        preload_done_line(result).starts_with("Release 1.1.0 pre-loaded (3.0 MB); it goes "
                                              "live on 20 January at "))
        << preload_done_line(result);
    EXPECT_EQ(installed(game, "big.pak").substr(0, 5), "1.0.0");  // untouched
    EXPECT_EQ(installed(game, "data.pak"), "data of 1.0.0");
    EXPECT_EQ(preload(game).fetched_files, 0);  // held: nothing more to fetch

    // Going live: the channel names it, and the update moves what the pre-load holds.
    EXPECT_EQ(go_live(schedule()), "1.1.0");
    const std::size_t before = game_file_requests("1.1.0");
    said.clear();
    const UpdateResult update = launcher(game).update_from_distribution(root_url(), "linux");
    EXPECT_EQ(update.release_version, "1.1.0");
    EXPECT_EQ(installed(game, "big.pak").substr(0, 5), "1.1.0");
    EXPECT_EQ(installed(game, "data.pak"), "data of 1.1.0");
    EXPECT_EQ(game_file_requests("1.1.0") - before, 0u);
    EXPECT_NE(std::find(said.begin(), said.end(), "Pre-loaded: 2 files (3.0 MB) go in by rename."),
              said.end());
    EXPECT_EQ(held(game), 0u);
}

TEST_F(Preload, APreloadStoppedHalfWayGoesOnAfterARestart) {
    publish("1.0.0");
    const fs::path game = dir / "game";
    launcher(game).update_from_distribution(root_url(), "linux");
    publish("1.1.0", "2027-01-20T18:00:00Z", "other data of 1.1.0");
    // Stopped once the first file is held, the other one on its way.
    said.clear();
    {
        Patcher patcher = launcher(game, [&] {
            return std::any_of(said.begin(), said.end(), [](const std::string& line) {
                return line.starts_with("Verified ");
            });
        });
        const auto upcoming = patcher.fetch_upcoming(root_url(), "linux");
        ASSERT_TRUE(upcoming);
        EXPECT_ANY_THROW(patcher.preload(*upcoming));
    }
    EXPECT_EQ(installed(game, "big.pak").substr(0, 5), "1.0.0");
    const PreloadResult again = preload(game);  // a new launcher: what was held stays held
    EXPECT_EQ(again.files, 2);
    EXPECT_LT(again.fetched_files, 2);
    // Each file once, and the one on its way once more, from where it stopped.
    EXPECT_LE(game_file_requests("1.1.0"), 3u);
}

TEST_F(Preload, AWithdrawnOrRepublishedReleaseDropsWhatNoLongerMatches) {
    publish("1.0.0");
    const fs::path game = dir / "game";
    launcher(game).update_from_distribution(root_url(), "linux");
    publish("1.1.0", "2027-01-20T18:00:00Z");
    EXPECT_EQ(preload(game).fetched_files, 2);
    EXPECT_EQ(held(game), 2u);
    EXPECT_EQ(withdraw_upcoming(schedule()), "1.1.0");
    EXPECT_EQ(preload(game).release, "");
    EXPECT_EQ(held(game), 0u);  // nothing the channel names any longer

    // Published again as 1.1.1, with another small file: the large one is fetched anew (its
    // first bytes name the version), and only what 1.1.1 names is held.
    publish("1.1.1", "2027-01-21T18:00:00Z", "fixed data");
    const PreloadResult republished = preload(game);
    EXPECT_EQ(republished.files, 2);
    EXPECT_EQ(held(game), 2u);
    move_upcoming(schedule(), "2027-01-22T18:00:00Z");
    EXPECT_EQ(preload(game).live_at, "2027-01-22T18:00:00Z");
    EXPECT_EQ(preload(game).fetched_files, 0);
    go_live(schedule());
    launcher(game).update_from_distribution(root_url(), "linux");
    EXPECT_EQ(installed(game, "data.pak"), "fixed data");
    EXPECT_EQ(game_file_requests("1.1.1"), 2u);  // the pre-load's, none at go-live
}

TEST_F(Preload, APlayerWithoutRoomSkipsItAndKeepsTheGame) {
    const fs::path small = dir / "small-disk";
    if (!testing::mount_small_tmpfs(small, 5 * kMiB)) GTEST_SKIP() << "cannot mount a tmpfs";
    publish("1.0.0");
    const fs::path game = small / "game";
    launcher(game).update_from_distribution(root_url(), "linux");  // 3 MiB of 5
    publish("1.1.0", "2027-01-20T18:00:00Z");
    const PreloadResult result = preload(game);
    ASSERT_TRUE(result.skipped);
    EXPECT_TRUE(
        result.skipped->starts_with("Not enough free space to pre-load 1.1.0: 3.0 MB "
                                    "needed, "))
        << *result.skipped;
    EXPECT_EQ(result.fetched_files, 0);
    EXPECT_EQ(game_file_requests("1.1.0"), 0u);
    EXPECT_EQ(installed(game, "data.pak"), "data of 1.0.0");
}

TEST_F(Preload, ALauncherWithoutPreloadIgnoresTheUpcomingRelease) {
    publish("1.0.0");
    publish("1.1.0", "2027-01-20T18:00:00Z");
    const fs::path game = dir / "game";
    // The update engine as it was: the channel's release, nothing of the upcoming one.
    EXPECT_EQ(launcher(game).update_from_distribution(root_url(), "linux").release_version,
              "1.0.0");
    EXPECT_EQ(installed(game, "data.pak"), "data of 1.0.0");
    EXPECT_EQ(game_file_requests("1.1.0"), 0u);
    EXPECT_EQ(held(game), 0u);
}

TEST_F(Preload, OnlyTheUpcomingReleaseTheStudioSignedIsFetched) {
    publish("1.0.0");
    publish("1.1.0", "2027-01-20T18:00:00Z");
    const fs::path game = dir / "game";
    const fs::path root = root_manifest_path(site, "dev");
    const auto root_json = nlohmann::json::parse(read_text(root));
    const std::string url = root_json["upcoming"]["platforms"]["linux"]["manifestUrl"];
    const fs::path manifest = site / url.substr(origin().size() + 1);

    // Someone who can write the site but holds no key puts another file in the manifest.
    const std::string original = read_text(manifest);
    auto changed = nlohmann::json::parse(original);
    changed["files"][0]["sha256"] = std::string(64, 'a');
    write_text(manifest, changed.dump());
    EXPECT_THROW(launcher(game).fetch_upcoming(root_url(), "linux"), SignatureError);
    write_text(manifest, original);

    // Or names an upcoming release of their own in the plain root manifest: launchers read the
    // root manifest the signature carries, which names none.
    publish("1.2.0");  // a live release again: no upcoming
    auto forged = nlohmann::json::parse(read_text(root));
    forged["upcoming"] = root_json["upcoming"];
    write_text(root, forged.dump());
    EXPECT_EQ(launcher(game).fetch_upcoming(root_url(), "linux"), std::nullopt);
    EXPECT_EQ(game_file_requests("1.1.0"), 0u);
}

}  // namespace
}  // namespace kestrane
