// Publishing against the real servers of the local distribution: nginx serving the site over
// HTTPS and opentracker behind the channel's announce path (scripts/local_distribution.sh).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "p2p/torrent_transport.h"
#include "patcher/patcher.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
#include "signing/release_verifier.h"
#include "support/local_servers.h"
#include "support/studio_keys.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::random_bytes;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

using testing::Distribution;
using testing::free_port;

TEST(Distribution, ReleasesTravelOverNginxAndTheOpentrackerSwarm) {
    TempDir dir;
    const fs::path source = dir / "source";
    const fs::path site = dir / "site";
    write_text(source / "Vantrel.sh", "#!/bin/sh\n");
    write_text(source / "Content" / "big.pak", random_bytes(2 << 20, 1));
    write_text(source / "Content" / "gone.pak", "gone");
    const int port = free_port();
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    ReleaseOptions options;
    options.source = source;
    options.site = site;
    options.origin = origin;
    options.version = "1.0.0";
    options.executable = "Vantrel.sh";
    options.torrent_threshold = 1 << 20;
    publish_release(options);

    Distribution distribution(site, port);
    ASSERT_EQ(distribution.origin, origin);
    testing::ScopedEnv trust("SSL_CERT_FILE", distribution.ca.c_str());
    const std::string root = origin + "/api/patcher/dev/latest/manifest.json";

    // A seeder on the published copy, and a player who gets the file from it alone: no web
    // seed, so every byte comes through the swarm that opentracker brokers.
    TorrentTransport::Options transport_options;
    transport_options.distribution_host = "127.0.0.1:" + std::to_string(port);
    // The development build's own peer settings, as the launcher and the seeder use them.
    transport_options.session_settings = {{"stop_tracker_timeout", 1}};
    const Manifest first = Patcher(dir / "probe").fetch_platform_manifest(root, "linux");
    const auto big = std::find_if(first.files.begin(), first.files.end(),
                                  [](const ManifestFile& f) { return f.has_torrent(); });
    ASSERT_NE(big, first.files.end());
    TorrentTransport seeder(transport_options);
    seeder.seed(*big, site / "releases" / "dev" / "1.0.0" / "linux" / "files" / big->path);
    TorrentTransport player(transport_options);
    const fs::path staged = dir / "player" / "big.pak.part";
    fs::create_directories(staged.parent_path());
    const auto tracker_state = [&] {
        const auto seeding = seeder.snapshot();
        const auto playing = player.snapshot();
        return "seeder: " + std::to_string(seeding ? seeding->tracker_replies : -1) +
               " tracker replies, last error '" + (seeding ? seeding->last_tracker_error : "") +
               "'; player: " + std::to_string(playing ? playing->tracker_replies : -1) +
               " replies, last error '" + (playing ? playing->last_tracker_error : "") + "'";
    };
    bool downloaded = false;
    const std::string failure =
        testing::failure_message([&] { downloaded = player.download(*big, staged, {}, ""); });
    ASSERT_TRUE(downloaded) << failure << "; " << tracker_state();
    EXPECT_EQ(read_text(staged), read_text(source / "Content" / "big.pak"));
    EXPECT_GT(seeder.snapshot()->uploaded + player.snapshot()->downloaded, 0);
    player.close();

    // The engine over HTTPS from nginx: a whole release, then only what the next one changes.
    const fs::path install = dir / "install";
    EXPECT_EQ(Patcher(install).update_from_distribution(root, "linux").files_downloaded, 3);
    write_text(source / "Content" / "big.pak", random_bytes(2 << 20, 2));
    write_text(source / "Content" / "new.pak", "new");
    fs::remove(source / "Content" / "gone.pak");
    options.version = "1.1.0";
    publish_release(options);
    const UpdateResult second = Patcher(install).update_from_distribution(root, "linux");
    EXPECT_EQ(second.release_version, "1.1.0");
    EXPECT_EQ(second.files_downloaded, 2);
    EXPECT_EQ(read_text(install / "Content" / "big.pak"),
              read_text(source / "Content" / "big.pak"));
    seeder.close();
}

// A CDN in front of the host: nginx caches keeping every answer, one for 2 s and a lagging one
// for 10 minutes. Checks through them while releases are published see one whole signed release
// each, never a mix; a node that still serves the older release never makes a game that is
// the newest release this launcher accepted anything but current.
TEST(Distribution, ACdnCacheShowsWholeReleasesAndALaggingNodeLocksNobodyOut) {
    TempDir dir;
    const fs::path site = dir / "site";
    const fs::path keys = dir / "keys";
    testing::make_studio_keys_and_trust_root(site, keys);
    const int port = free_port();
    const std::string host_origin = "https://127.0.0.1:" + std::to_string(port);
    auto publish = [&](const std::string& version) {
        const fs::path source = dir / ("game-" + version);
        write_text(source / "Vantrel.sh", "#!/bin/sh\n# " + version + "\n");
        write_text(source / "Content" / "data.pak", "data of " + version);
        ReleaseOptions options;
        options.source = source;
        options.site = site;
        options.origin = host_origin;
        options.version = version;
        options.signing.keys = {keys / "game.key"};
        publish_release(options);
    };
    publish("1.0.0");
    const int fresh_port = port + 1;
    const int lagging_port = port + 2;
    Distribution distribution(
        site, port,
        {std::to_string(fresh_port) + ":2 " + std::to_string(lagging_port) + ":600", ""});
    testing::ScopedEnv trust("SSL_CERT_FILE", distribution.ca.c_str());
    const fs::path install = dir / "install";
    const fs::path state = dir / "home" / "signed-releases.json";
    // One launcher, reaching the CDN through either node.
    auto options_for = [&](int node) {
        PatcherOptions options;
        options.release_verifier = std::make_shared<ReleaseVerifier>(
            VerifierSettings{read_text(trust_root_path(site, 1)),
                             "https://127.0.0.1:" + std::to_string(node),
                             state,
                             {}});
        options.channel = "dev";
        return options;
    };
    auto root_of = [](int node) {
        return "https://127.0.0.1:" + std::to_string(node) +
               "/api/patcher/dev/latest/manifest.json";
    };
    // "{release}, {n} to fetch" and the stale notice, or the refusal.
    auto look = [&](int node, std::string* notice = nullptr) {
        try {
            Patcher patcher(install, options_for(node));
            const Manifest manifest = patcher.fetch_platform_manifest(root_of(node), "linux");
            if (notice != nullptr) *notice = manifest.stale_notice.value_or("");
            return *manifest.release_version + ", " +
                   std::to_string(patcher.plan_update(manifest).files.size()) + " to fetch";
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    };

    EXPECT_EQ(Patcher(install, options_for(fresh_port))
                  .update_from_distribution(root_of(fresh_port), "linux")
                  .release_version,
              "1.0.0");
    EXPECT_EQ(look(lagging_port), "1.0.0, 0 to fetch");  // the lagging node holds 1.0.0 now

    // Checks through the fresh node while 1.1.0 is published: 1.0.0 (current) until the cache
    // lets go, then 1.1.0 whole; never a refusal for a mixed pair.
    std::vector<std::string> seen;
    std::atomic<bool> published{false};
    std::thread checks([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < give_up) {
            const bool was_published = published.load();
            seen.push_back(look(fresh_port));
            if (was_published && seen.back().rfind("1.1.0", 0) == 0) break;
        }
    });
    publish("1.1.0");
    published = true;
    checks.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "1.1.0, 2 to fetch");
    for (const std::string& answer : seen) {
        EXPECT_TRUE(answer == "1.0.0, 0 to fetch" || answer == "1.1.0, 2 to fetch") << answer;
    }
    EXPECT_EQ(Patcher(install, options_for(fresh_port))
                  .update_from_distribution(root_of(fresh_port), "linux")
                  .files_downloaded,
              2);

    // The lagging node still offers 1.0.0, which this launcher may no longer take: the game,
    // exactly 1.1.0, stays current, and nothing is fetched.
    std::string notice;
    EXPECT_EQ(look(lagging_port, &notice), "1.1.0, 0 to fetch");
    EXPECT_EQ(notice,
              "The update server offered an older release than 1.1.0; your game is up to date.");
    EXPECT_EQ(Patcher(install, options_for(lagging_port))
                  .update_from_distribution(root_of(lagging_port), "linux")
                  .files_downloaded,
              0);
    EXPECT_EQ(read_text(install / "Content" / "data.pak"), "data of 1.1.0");
}

}  // namespace
}  // namespace kestrane
