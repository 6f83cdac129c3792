// Publishing into an S3 bucket of a real single-node Ceph cluster (scripts/object_store.sh),
// with nginx caching it over HTTPS as a CDN would (scripts/local_distribution.sh), and
// launchers installing through that cache.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/sha256.h"
#include "net/http_client.h"
#include "p2p/torrent_transport.h"
#include "patcher/patcher.h"
#include "publish/channel_seeder.h"
#include "publish/prune.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
#include "publish/schedule.h"
#include "publish/site.h"
#include "publish/site_verification.h"
#include "signing/release_verifier.h"
#include "support/local_servers.h"
#include "support/studio_keys.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// One cluster for the process; each test publishes under a prefix of its own, behind a cache
// of its own.
testing::ObjectStore& store() {
    static testing::ObjectStore cluster;
    return cluster;
}

class BucketPublish : public ::testing::Test {
  protected:
    BucketPublish()
        : prefix_("studio-" + testing::random_suffix()),
          credentials_("AWS_SHARED_CREDENTIALS_FILE", store().credentials_file().c_str()),
          port_(testing::free_port()),
          distribution_(dir_ / "edge", port_,
                        {"", store().endpoint() + "/" + store().bucket() + "/" + prefix_}),
          trust_("SSL_CERT_FILE", distribution_.ca.c_str()) {}

    std::string site_name() const { return "s3://" + store().bucket() + "/" + prefix_; }
    std::unique_ptr<Site> open(std::function<void(site::Place)> before = nullptr) {
        SiteOptions options;
        options.site = site_name();
        options.s3_endpoint = store().endpoint();
        options.document_cache_seconds = 0;  // every look through the cache sees the bucket
        options.before_placing = std::move(before);
        return open_site(options);
    }
    const std::string& origin() const { return distribution_.origin; }
    std::string root_url() const { return origin() + "/api/patcher/dev/latest/manifest.json"; }

    // A game whose files say their version; `big` a file large enough for parts and a torrent.
    fs::path game(const std::string& version, std::size_t big = 0) {
        const fs::path source = dir_ / ("game-" + version);
        write_text(source / "Vantrel.sh", "#!/bin/sh\n# " + version + "\n");
        write_text(source / "Content" / "data.pak", "data of " + version);
        if (big > 0) {
            std::string bytes = testing::random_bytes(big, 7);
            bytes.replace(0, version.size(), version);  // a small change from one to the next
            write_text(source / "Content" / "big.pak", bytes);
        }
        return source;
    }
    ReleaseOptions release(Site& site, const std::string& version, std::size_t big = 0) {
        ReleaseOptions options;
        options.source = game(version, big);
        options.site = site.folder();
        options.origin = origin();
        options.version = version;
        options.executable = "Vantrel.sh";
        options.torrent_threshold = 1 << 20;
        options.fetch = [&site](const std::string& relative) { return site.fetch(relative); };
        if (!keys_.empty()) options.signing.keys = {keys_ / "game.key"};
        return options;
    }
    void publish(const std::string& version, std::size_t big = 0) {
        const auto site = open();
        publish_release(release(*site, version, big));
        site->commit();
    }
    // The studio's keys and trust root 1, in the bucket.
    void sign() {
        keys_ = dir_ / "keys";
        const auto site = open();
        testing::make_studio_keys_and_trust_root(site->folder(), keys_);
        pinned_ = read_text(trust_root_path(site->folder(), 1));
        site->commit();
    }
    PatcherOptions launcher() {
        PatcherOptions options;
        if (!pinned_.empty()) {
            options.release_verifier = std::make_shared<ReleaseVerifier>(
                VerifierSettings{pinned_, origin(), dir_ / "home" / "signed-releases.json", {}});
        }
        options.channel = "dev";
        return options;
    }
    // What a launcher installing through the cache ends with: the release, its files whole.
    std::string install(const fs::path& folder) {
        const UpdateResult result =
            Patcher(folder, launcher()).update_from_distribution(root_url(), "linux");
        EXPECT_EQ(read_text(folder / "Content" / "data.pak"), "data of " + result.release_version);
        return result.release_version;
    }

    TempDir dir_;
    std::string prefix_;
    testing::ScopedEnv credentials_;
    int port_;
    testing::Distribution distribution_;
    testing::ScopedEnv trust_;
    fs::path keys_;
    std::string pinned_;
};

TEST_F(BucketPublish, ASignedReleaseInstallsThroughTheCacheWithItsLifetimes) {
    sign();
    publish("1.0.0", 12 << 20);  // a big file in parts
    publish("1.1.0", 12 << 20);
    EXPECT_EQ(install(dir_ / "install"), "1.1.0");
    EXPECT_EQ(read_text(dir_ / "install" / "Content" / "big.pak").substr(0, 5), "1.1.0");

    // Written-once objects are kept a year, what changes for the setting.
    S3Client s3 = store().client();
    const std::string root_key = prefix_ + "/api/patcher/dev/latest/manifest.json";
    EXPECT_EQ(s3.head(root_key)->cache_control, "public, max-age=0");
    EXPECT_EQ(s3.head(root_key + ".sig")->cache_control, "public, max-age=0");
    EXPECT_EQ(s3.head(prefix_ + "/trust/root/1.json")->cache_control, "public, max-age=0");
    const auto big = s3.head(prefix_ + "/releases/dev/1.1.0/linux/files/Content/big.pak");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->cache_control, "public, max-age=31536000, immutable");
    EXPECT_EQ(big->sha256, sha256_file(dir_ / "game-1.1.0" / "Content" / "big.pak"));

    // Ranges come through the cache, from its slices, the second time from the cache alone.
    const std::string url = origin() + "/releases/dev/1.1.0/linux/files/Content/big.pak";
    const std::string whole = read_text(dir_ / "game-1.1.0" / "Content" / "big.pak");
    for (int look = 0; look < 2; ++look) {
        HttpOptions from;
        from.range_from = (5 << 20) + 3;
        const HttpResponse part = default_http_client().get(url, from);
        EXPECT_EQ(part.status, 206);
        EXPECT_EQ(part.body, whole.substr((5 << 20) + 3)) << "look " << look;
    }
    // A missing object is a 404 to a launcher, not the bucket's 403.
    EXPECT_EQ(default_http_client().get(origin() + "/api/patcher/dev/news.json", {}).status, 404);

    // The checks and the renewal work on the bucket as on a folder: verify reads the files it
    // compares from the bucket, resign signs again what is there, and launchers take it.
    {
        const auto site = open();
        const std::vector<std::string> said =
            verify_site(site->folder(), origin(), pinned_,
                        [&site](const std::string& relative) { return site->fetch(relative); });
        ASSERT_FALSE(said.empty());
        EXPECT_TRUE(said.front().starts_with("dev linux: Signed release 1.1.0: key ")) << said[0];
        EXPECT_TRUE(said.front().ends_with(" 3 files match.")) << said.front();
        SigningOptions signing;
        signing.keys = {keys_ / "game.key"};
        resign(site->folder(), "dev", signing);
        site->commit();
    }
    EXPECT_EQ(install(dir_ / "install"), "1.1.0");
    EXPECT_NE(s3.get(root_key + ".sig").find("payload"), std::string::npos);
}

TEST_F(BucketPublish, TwoPublishersRacingNeverMoveTheChannelBackNorLoseARelease) {
    sign();
    publish("1.0.0");
    // Both read the channel at 1.0.0. The newer release finishes first; the older one must not
    // replace it.
    {
        const auto late = open();
        const auto early = open();
        publish_release(release(*early, "1.2.0"));
        publish_release(release(*late, "1.1.0"));
        early->commit();
        try {
            late->commit();
            ADD_FAILURE() << "a stale publish replaced a newer release";
        } catch (const PublishError& refused) {
            EXPECT_NE(std::string(refused.what()).find("Another publish changed"),
                      std::string::npos)
                << refused.what();
        }
    }
    EXPECT_EQ(install(dir_ / "a"), "1.2.0");
    // The other way round: the older one finishes first, and the newer one, refused, is
    // published by running it again, from the files it left in place.
    {
        const auto slow = open();
        const auto quick = open();
        publish_release(release(*slow, "1.4.0"));
        publish_release(release(*quick, "1.3.0"));
        quick->commit();
        EXPECT_THROW(slow->commit(), PublishError);
    }
    EXPECT_EQ(install(dir_ / "a"), "1.3.0");
    const auto again = open();
    publish_release(release(*again, "1.4.0"));
    const std::vector<std::string> said = again->commit();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].find("0 already in place"), std::string::npos) << said[0];
    EXPECT_EQ(install(dir_ / "a"), "1.4.0");
}

// A publish killed (SIGKILL) before each kind of object: launchers keep the previous release,
// whole, and the next publish goes on from what is in place. Launchers read a signed channel's
// root manifest from its signature file, so once that is written they take the new release,
// whole, though the root manifest itself still names the old one.
TEST_F(BucketPublish, APublishKilledAtAnyPointLeavesThePreviousReleaseWhole) {
    sign();
    publish("1.0.0");
    EXPECT_EQ(install(dir_ / "player"), "1.0.0");
    for (const site::Place stop : {site::Place::platform_manifest, site::Place::document,
                                   site::Place::signature, site::Place::live}) {
        SCOPED_TRACE(static_cast<int>(stop));
        const pid_t child = ::fork();
        if (child == 0) {
            try {
                const auto site = open([stop](site::Place place) {
                    if (place == stop) ::raise(SIGKILL);
                });
                publish_release(release(*site, "1.1.0", 6 << 20));
                site->commit();
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const std::string seen = stop == site::Place::live ? "1.1.0" : "1.0.0";
        EXPECT_EQ(install(dir_ / ("new-player-" + std::to_string(static_cast<int>(stop)))), seen);
        EXPECT_EQ(install(dir_ / "player"), seen);
    }
    EXPECT_NE(store().client().get(prefix_ + "/api/patcher/dev/latest/manifest.json").find("1.0.0"),
              std::string::npos);
    const auto site = open();
    publish_release(release(*site, "1.1.0", 6 << 20));
    const std::vector<std::string> said = site->commit();
    EXPECT_NE(said.at(0).find(" already in place"), std::string::npos);
    EXPECT_EQ(said.at(0).find(" 0 already in place"), std::string::npos) << said[0];
    EXPECT_EQ(install(dir_ / "player"), "1.1.0");
}

TEST_F(BucketPublish, PruneKeepsWhatTheLastReleasesNeedAndWhatWasJustNamed) {
    publish("1.0.0", 3 << 20);
    publish("1.1.0", 3 << 20);  // patches from 1.0.0
    publish("1.2.0", 3 << 20);  // patches from 1.1.0 and 1.0.0
    // A publish of 1.3.0 stopped before its manifests: content no release names.
    {
        const auto site = open([](site::Place place) {
            if (place == site::Place::platform_manifest) throw PublishError("stopped");
        });
        publish_release(release(*site, "1.3.0", 3 << 20));
        EXPECT_THROW(site->commit(), PublishError);
    }
    S3Client s3 = store().client();
    const auto keys = [&] {
        std::vector<std::string> found;
        for (const S3Listed& object : s3.list(prefix_ + "/")) {
            found.push_back(object.key.substr(prefix_.size() + 1));
        }
        return found;
    };
    const auto has = [&](const std::string& start) {
        const auto all = keys();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& k) { return k.starts_with(start); });
    };
    const auto site = open();
    // Everything was named a moment ago: within the grace, nothing goes.
    EXPECT_EQ(prune_site(*site, {1, 7}).objects, 0u);

    PruneOptions now;
    now.keep = 2;
    now.grace_days = 0;
    const PruneResult pruned = prune_site(*site, now);
    EXPECT_GT(pruned.bytes, 3 << 20);
    EXPECT_FALSE(has("releases/dev/1.0.0/"));
    EXPECT_FALSE(has("releases/dev/1.3.0/"));
    EXPECT_TRUE(has("releases/dev/1.1.0/linux/files/Content/big.pak"));
    EXPECT_TRUE(has("releases/dev/1.2.0/linux/files/Content/big.pak"));
    EXPECT_TRUE(has("api/patcher/dev/latest/manifest.json"));
    // What 1.1.0 and 1.2.0 name stays, so both install and update as before.
    const std::string live = read_text(site->folder() / "releases/dev/1.2.0/linux.json");
    for (const std::string kind : {"torrents/", "patches/"}) {
        for (std::size_t at = live.find(kind); at != std::string::npos;
             at = live.find(kind, at + 1)) {
            const std::size_t end = live.find('"', at);
            EXPECT_TRUE(has("api/patcher/dev/" + live.substr(at, end - at)))
                << live.substr(at, end - at);
        }
    }
    EXPECT_EQ(install(dir_ / "player"), "1.2.0");
    EXPECT_EQ(prune_site(*open(), now).objects, 0u);  // nothing more to give back
}

// A release scheduled in the bucket: pre-loaded through the cache, live by go-live.
TEST_F(BucketPublish, AReleaseScheduledInTheBucketIsPreloadedAndGoesLive) {
    sign();
    publish("1.0.0");
    EXPECT_EQ(install(dir_ / "player"), "1.0.0");
    {
        const auto site = open();
        ReleaseOptions ahead = release(*site, "1.1.0");
        ahead.live_at = "2027-01-20T18:00:00Z";
        publish_release(ahead);
        site->commit();
    }
    {
        Patcher patcher(dir_ / "player", launcher());
        const auto upcoming = patcher.fetch_upcoming(root_url(), "linux");
        ASSERT_TRUE(upcoming);
        EXPECT_EQ(patcher.preload(*upcoming).fetched_files, 2);
    }
    EXPECT_EQ(install(dir_ / "player"), "1.0.0");  // still the channel's release
    {
        const auto site = open();
        ScheduleOptions live{site->folder(), "dev", {}};
        live.signing.keys = {keys_ / "game.key"};
        EXPECT_EQ(go_live(live), "1.1.0");
        site->commit();
    }
    EXPECT_EQ(install(dir_ / "player"), "1.1.0");
}

// The studio's seeder for a bucket reads the channel through the cache, fetches the release's
// files, and a player gets a file from it through the swarm alone.
TEST_F(BucketPublish, TheSeederReadsTheChannelThroughTheCache) {
    publish("1.0.0", 2 << 20);
    const std::string whole = read_text(dir_ / "game-1.0.0" / "Content" / "big.pak");
    const Manifest manifest = Patcher(dir_ / "probe").fetch_platform_manifest(root_url(), "linux");
    const auto big = std::find_if(manifest.files.begin(), manifest.files.end(),
                                  [](const ManifestFile& f) { return f.has_torrent(); });
    ASSERT_NE(big, manifest.files.end());
    // The edge follows the bucket's tracker whitelist within a second or two.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fs::file_size(dir_ / "edge" / "tracker" / "whitelist") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GT(fs::file_size(dir_ / "edge" / "tracker" / "whitelist"), 0u);

    SeederOptions options;
    options.files = dir_ / "seeded";
    options.origin = origin();
    options.transport.distribution_host = origin().substr(8);
    options.transport.session_settings = {{"stop_tracker_timeout", 1}};
    ChannelSeeder seeder(options);
    const std::vector<std::string> said = seeder.refresh();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "seeding 1 file of dev 1.0.0");
    EXPECT_EQ(read_text(options.files / "1.0.0" / "linux" / "Content" / "big.pak"), whole);

    TorrentTransport player(options.transport);
    const fs::path staged = dir_ / "player" / "big.pak.part";
    fs::create_directories(staged.parent_path());
    bool downloaded = false;
    const std::string failure =
        testing::failure_message([&] { downloaded = player.download(*big, staged, {}, ""); });
    ASSERT_TRUE(downloaded) << failure;
    EXPECT_EQ(read_text(staged), whole);
    player.close();
    seeder.transport().close();
}

// The secret key never shows: not in what the publisher says, not in its failures, not in the
// process list while it runs.
TEST_F(BucketPublish, CredentialsAppearInNoOutputMessageOrProcessList) {
    const S3Credentials credentials = *S3Credentials::from_file(store().credentials_file());
    const fs::path source = game("1.0.0", 12 << 20);
    const std::string publish = std::string(KESTRANE_PUBLISH) + " release --site " + site_name() +
                                " --s3-endpoint " + store().endpoint() + " --origin " + origin() +
                                " --version 1.0.0 --executable Vantrel.sh \"" + source.string() +
                                "\"";
    const testing::ScopedEnv access("AWS_ACCESS_KEY_ID", credentials.access_key.c_str());
    const testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", credentials.secret_key.c_str());
    const auto run = [&](const std::string& command, bool watch) {
        const fs::path out = dir_ / "out.txt";
        FILE* running = ::popen((command + " > \"" + out.string() + "\" 2>&1").c_str(), "r");
        std::string processes;
        if (watch) {
            // The process list while it runs: the publisher's arguments, and its children's.
            for (int i = 0; i < 20; ++i) {
                FILE* ps = ::popen("ps -eo args", "r");
                char line[4096];
                while (std::fgets(line, sizeof line, ps) != nullptr) processes += line;
                ::pclose(ps);
            }
            EXPECT_NE(processes.find(std::string(KESTRANE_PUBLISH) + " release"),
                      std::string::npos);
        }
        ::pclose(running);
        return std::make_pair(read_text(out), processes);
    };
    const auto [said, processes] = run(publish, true);
    EXPECT_NE(said.find("published dev 1.0.0"), std::string::npos) << said;
    const auto [refused, ignored] = run(publish + " --version 0.9.0", false);  // refused: not newer
    const auto [wrong, ignored_too] =
        run(std::string(KESTRANE_PUBLISH) + " news --site s3://no-such-bucket --s3-endpoint " +
                store().endpoint() + " --title t --date 2027-01-05 --link https://example.org/",
            false);
    EXPECT_NE(wrong.find("kestrane-publish:"), std::string::npos) << wrong;
    for (const std::string& text : {said, processes, refused, wrong}) {
        EXPECT_EQ(text.find(credentials.secret_key), std::string::npos) << text;
        EXPECT_EQ(text.find(credentials.access_key), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace kestrane
