// The maintainers' publishing: releases and launcher manifests written into a site folder that
// a loopback HTTPS server serves, read back by the launcher's own engine and transport.
#include "publish/publisher.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <future>
#include <thread>

#include "base/sha256.h"
#include "launcher_update/launcher_update_checker.h"
#include "net/news_feed.h"
#include "p2p/torrent_transport.h"
#include "patcher/patcher.h"
#include "platform/system.h"
#include "publish/channel_seeder.h"
#include "support/https_fixture.h"
#include "support/temp_dir.h"
#include "support/torrents.h"

namespace kestrane {
namespace {

using testing::HttpsServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// Every path below a folder with its content, to show that a failure changed nothing.
std::map<std::string, std::string> listing(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        files[name] = entry.is_regular_file() ? read_text(entry.path()) : "(folder)";
    }
    return files;
}

class PublishTest : public ::testing::Test {
  protected:
    PublishTest() {
        fs::create_directories(site);  // a mount needs an existing folder
        server.mount("/", site);
    }

    ReleaseOptions options(const std::string& version) const {
        ReleaseOptions o;
        o.source = source;
        o.site = site;
        o.origin = "https://" + server.host();
        o.version = version;
        o.executable = "Vantrel.sh";
        o.torrent_threshold = 40000;
        return o;
    }
    UpdateResult update(const fs::path& install) {
        Patcher patcher(install);
        return patcher.update_from_distribution(
            "https://" + server.host() + "/api/patcher/dev/latest/manifest.json", "linux");
    }

    TempDir dir;
    fs::path source = dir / "source";
    fs::path site = dir / "site";
    HttpsServer server;
};

TEST_F(PublishTest, TwoReleasesMoveOnlyWhatChangedAndKeepTheOldOneServed) {
    write_text(source / "Vantrel.sh", "#!/bin/sh\n");
    write_text(source / "Content" / "big.pak", std::string(100000, 'b'));
    write_text(source / "Content" / "gone.pak", "gone");
    const PublishedRelease first = publish_release(options("1.0.0"));
    EXPECT_EQ(first.files, 3u);
    EXPECT_EQ(first.torrents, 1u);
    ASSERT_EQ(first.info_hashes.size(), 1u);
    EXPECT_EQ(read_text(tracker_whitelist_path(site)), first.info_hashes[0] + "\n");

    const fs::path install = dir / "install";
    UpdateResult result = update(install);
    EXPECT_EQ(result.release_version, "1.0.0");
    EXPECT_EQ(result.files_downloaded, 3);
    EXPECT_TRUE(fs::status(install / "Vantrel.sh").permissions() != fs::perms::none);
    const Manifest planned_before = result.manifest;  // a launcher half-way through 1.0.0

    write_text(source / "Content" / "big.pak", std::string(100000, 'c'));  // changed
    write_text(source / "Content" / "new.pak", "new");                     // added
    fs::remove(source / "Content" / "gone.pak");                           // removed
    const PublishedRelease second = publish_release(options("1.1.0"));
    EXPECT_EQ(second.files, 3u);
    result = update(install);
    EXPECT_EQ(result.release_version, "1.1.0");
    EXPECT_EQ(result.files_downloaded, 2);  // big.pak and new.pak
    EXPECT_EQ(read_text(install / "Content" / "big.pak"), std::string(100000, 'c'));
    EXPECT_EQ(read_text(install / "Content" / "new.pak"), "new");
    // The whitelist keeps the first release's torrent for players still on it.
    EXPECT_EQ(read_text(tracker_whitelist_path(site)),
              first.info_hashes[0] + "\n" + second.info_hashes[0] + "\n");

    // The previous release's files are still served under its own path, so a launcher that
    // planned against it completes with exactly its bytes.
    const fs::path late = dir / "late";
    Patcher late_patcher(late);
    late_patcher.download(planned_before, planned_before.files);
    EXPECT_EQ(read_text(late / "Content" / "big.pak"), std::string(100000, 'b'));
    EXPECT_EQ(read_text(late / "Content" / "gone.pak"), "gone");
}

// The published torrent is one the launcher's transport admits: private, v1, the channel's
// tracker, the manifest's size, no web seeds.
TEST_F(PublishTest, PublishedTorrentsPassTheLaunchersAdmission) {
    write_text(source / "Vantrel.sh", "#!/bin/sh\n");
    write_text(source / "big.pak", std::string(65536, 't'));
    publish_release(options("2.0.0"));
    const fs::path install = dir / "install";
    const Manifest manifest = update(install).manifest;
    TorrentTransport::Options transport_options;
    transport_options.session_settings = testing::loopback_session_settings();
    transport_options.distribution_host = server.host();
    TorrentTransport transport(transport_options);
    for (const ManifestFile& file : manifest.files) {
        if (file.has_torrent()) transport.seed(file, install / file.path);
    }
    EXPECT_EQ(transport.seed_count(), 1u);
    transport.close();
}

TEST_F(PublishTest, BadInputIsRefusedAndNothingIsHalfPublished) {
    write_text(source / "Vantrel.sh", "#!/bin/sh\n");
    write_text(source / "big.pak", std::string(50000, 'x'));
    publish_release(options("1.0.0"));
    const auto before = listing(site);

    struct Case {
        const char* name;
        std::function<void(ReleaseOptions&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"missing folder", [&](ReleaseOptions& o) { o.source = dir / "nowhere"; },
         "Release folder not found: " + (dir / "nowhere").string()},
        {"same version", [](ReleaseOptions& o) { o.version = "1.0.0"; },
         "Release 1.0.0 is not newer than the published 1.0.0"},
        {"older version", [](ReleaseOptions& o) { o.version = "0.9.0"; },
         "Release 0.9.0 is not newer than the published 1.0.0"},
        {"not a version", [](ReleaseOptions& o) { o.version = "latest"; },
         "Release version is not a semantic version: latest"},
        {"file changes while published",
         [&](ReleaseOptions& o) {
             o.after_hash = [&](const fs::path& file) {
                 if (file.filename() == "big.pak") write_text(file, std::string(50001, 'y'));
             };
         },
         "File changed while it was published: " + (source / "big.pak").string()},
        // Rewritten in place with the same size and its modification time put back: only the
        // change time tells.
        {"file rewritten with its time put back",
         [&](ReleaseOptions& o) {
             o.after_hash = [&](const fs::path& file) {
                 if (file.filename() != "big.pak") return;
                 const auto time = fs::last_write_time(file);
                 write_text(file, std::string(50000, 'z'));
                 fs::last_write_time(file, time);
             };
         },
         "File changed while it was published: " + (source / "big.pak").string()},
        {"executable outside the release", [](ReleaseOptions& o) { o.executable = "../../bin/sh"; },
         "--executable ../../bin/sh is not a file of the release folder"},
        {"executable elsewhere", [](ReleaseOptions& o) { o.executable = "/bin/sh"; },
         "--executable /bin/sh is not a file of the release folder"},
        {"executable missing", [](ReleaseOptions& o) { o.executable = "Game.sh"; },
         "--executable Game.sh is not a file of the release folder"},
        {"version with a blank", [](ReleaseOptions& o) { o.version = "1.1.0 beta"; },
         "--version must be one word such as 1.2.0, not '1.1.0 beta'"},
        {"version with a line break", [](ReleaseOptions& o) { o.version = "1.1.0\n"; },
         "--version must be one word such as 1.2.0, not '1.1.0\\x0a'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseOptions o = options("1.1.0");
        c.change(o);
        EXPECT_EQ(testing::failure_message([&] { publish_release(o); }), c.message);
        EXPECT_EQ(listing(site), before);
    }

    // Origins that would put credentials into public manifests, or send launchers to plain HTTP.
    for (const std::string origin :
         {"http://localhost:1", "https://localhost:1/path", "https://localhost:1?x=1",
          "https://localhost:1#top", "https://user:secret@localhost:1", "localhost:8443",
          "https://"}) {
        SCOPED_TRACE(origin);
        ReleaseOptions o = options("1.1.0");
        o.origin = origin;
        EXPECT_EQ(
            testing::failure_message([&] { publish_release(o); }),
            "--origin must be https://HOST[:PORT] with nothing after it, not '" + origin + "'");
        EXPECT_EQ(listing(site), before);
    }

    // Names every launcher refuses or mangles, and files that are no files.
    struct Name {
        std::string name;
        std::string message;
    };
    const Name names[] = {
        {"line\nbreak.pak", "File name has a control character: line\\x0abreak.pak"},
        {"tab\t.pak", "File name has a control character: tab\\x09.pak"},
        {"esc\x1b.pak", "File name has a control character: esc\\x1b.pak"},
        {"cr\r.pak", "File name has a control character: cr\\x0d.pak"},
        {"del\x7f.pak", "File name has a control character: del\\x7f.pak"},
        {"back\\slash.pak",
         "File name has a backslash, which launchers read as a folder: back\\x5cslash.pak"},
        {"big.pak ", "File name ends in a blank: 'big.pak '"},
        {"bad\xff.pak", "File name is not valid UTF-8: bad\\xff.pak"},
        {".download-0123.part",
         "File name is kept for the launcher's staging files: "
         ".download-0123.part"},
        {".p2p-abc/x.pak", "File name is kept for the launcher's staging files: .p2p-abc"},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.name);
        // Names Windows' files cannot have: control characters, a backslash (a folder there),
        // a trailing blank (dropped there, which would overwrite "big.pak"), text not UTF-8.
        if (platform::current_system() == platform::System::windows &&
            n.name.find_first_of(std::string("\\ \xff\x7f\x1b\t\r\n", 8)) != std::string::npos) {
            continue;
        }
        write_text(source / n.name, "odd");
        EXPECT_EQ(testing::failure_message([&] { publish_release(options("1.1.0")); }), n.message);
        EXPECT_EQ(listing(site), before);
        fs::remove_all(source / fs::path(n.name).begin()->string());
    }
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(testing::failure_message([&] { publish_release(options("1.1.0")); }),
              "Not a regular file (a FIFO, socket or device): " + (source / "pipe").string());
    fs::remove(source / "pipe");
#endif

    // A site inside the release folder would publish itself; links in the site would carry
    // the publish elsewhere.
    ReleaseOptions inside = options("1.1.0");
    inside.site = source / "site";
    EXPECT_EQ(testing::failure_message([&] { publish_release(inside); }),
              "The site " + inside.site.string() + " lies inside the release folder " +
                  source.string() + ", which would publish the site itself");
    EXPECT_FALSE(fs::exists(source / "site"));
    if (testing::can_make_links()) {
        fs::create_directories(dir / "elsewhere");
        fs::rename(site / "releases", dir / "moved-releases");
        fs::create_directory_symlink(dir / "elsewhere", site / "releases");
        EXPECT_EQ(testing::failure_message([&] { publish_release(options("1.1.0")); }),
                  "The site's releases is a link; publishing writes only into the site itself");
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        fs::remove(site / "releases");
        fs::rename(dir / "moved-releases", site / "releases");
    }

    write_text(dir / "a-file", "");
    ReleaseOptions unwritable = options("1.1.0");
    unwritable.site = dir / "a-file" / "site";
    EXPECT_EQ(testing::failure_message([&] { publish_release(unwritable); }),
              "Site folder is not writable: " + unwritable.site.string());
}

TEST_F(PublishTest, LauncherManifestNamesVerifiedBuilds) {
    write_text(dir / "Kestrane.AppImage", "#!/bin/sh\necho launcher\n");
    LauncherOptions o;
    o.site = site;
    o.origin = "https://" + server.host();
    o.version = "0.2.0";
    o.builds = {{current_os_name(), current_arch(), dir / "Kestrane.AppImage"}};
    const std::string url = publish_launcher(o);
    LauncherUpdateChecker checker;
    const auto update = checker.check(url, "0.1.41");
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->manifest.version, "0.2.0");
    const fs::path downloaded = checker.download_artifact(update->artifact, dir / "cache");
    EXPECT_EQ(read_text(downloaded), "#!/bin/sh\necho launcher\n");
    EXPECT_EQ(testing::failure_message([&] { publish_launcher(o); }),
              "Launcher 0.2.0 is not newer than the published 0.2.0");
}

// The studio's seeder notices a new release without a restart and seeds its files, so that a
// player gets a file of the new release from it; the replaced release stays seeded for the time
// the seeder states, then goes.
TEST_F(PublishTest, TheSeederFollowsTheChannelAndKeepsTheReplacedReleaseAWhile) {
    testing::Tracker tracker(server);
    write_text(source / "Vantrel.sh", "#!/bin/sh\n");
    write_text(source / "Content" / "big.pak", testing::random_bytes(100000, 1));
    write_text(source / "Content" / "same.pak", testing::random_bytes(60000, 2));
    publish_release(options("1.0.0"));

    SeederOptions seeding;
    seeding.site = site;
    seeding.origin = "https://" + server.host();
    seeding.keep_previous = std::chrono::seconds(120);
    seeding.transport.session_settings = testing::loopback_session_settings();
    ChannelSeeder seeder(seeding);
    const auto start = ChannelSeeder::Clock::now();
    EXPECT_EQ(seeder.refresh(start), std::vector<std::string>{"seeding 2 files of dev 1.0.0"});
    EXPECT_TRUE(seeder.refresh(start).empty());  // nothing new

    const std::string changed = testing::random_bytes(100000, 3);
    write_text(source / "Content" / "big.pak", changed);
    publish_release(options("1.1.0"));
    EXPECT_EQ(seeder.refresh(start + std::chrono::seconds(2)),
              (std::vector<std::string>{
                  "seeding 2 files of dev 1.1.0",
                  "keeping 1 file of 1.0.0 seeded for 2 minutes, for launchers still fetching "
                  "them"}));
    EXPECT_EQ(seeder.release(), "1.1.0");
    EXPECT_EQ(seeder.seeding(), 3u);  // the unchanged file is seeded once

    // A player with no web seed gets the changed file of 1.1.0 from the seeder.
    const Manifest manifest =
        Patcher(dir / "probe")
            .fetch_platform_manifest(
                "https://" + server.host() + "/api/patcher/dev/latest/manifest.json", "linux");
    const auto big =
        std::find_if(manifest.files.begin(), manifest.files.end(),
                     [](const ManifestFile& f) { return f.path == "Content/big.pak"; });
    ASSERT_NE(big, manifest.files.end());
    ASSERT_TRUE(big->has_torrent());
    TorrentTransport::Options player_options;
    player_options.session_settings = testing::loopback_session_settings();
    player_options.distribution_host = server.host();
    TorrentTransport player(player_options);
    const fs::path staged = dir / "player" / "big.pak.part";
    fs::create_directories(staged.parent_path());
    bool received = false;
    const std::string failure =
        testing::failure_message([&] { received = player.download(*big, staged, {}, ""); });
    ASSERT_TRUE(received) << failure;
    EXPECT_EQ(read_text(staged), changed);
    player.close();

    // Its time up, the replaced release's own file goes; the unchanged one stays.
    EXPECT_TRUE(seeder.refresh(start + std::chrono::seconds(60)).empty());
    EXPECT_EQ(seeder.refresh(start + std::chrono::seconds(123)),
              std::vector<std::string>{"stopped seeding 1 file of 1.0.0"});
    EXPECT_EQ(seeder.seeding(), 2u);
    seeder.transport().close();
}

// The news feed: newest first, the newest ten kept; refusals name what is wrong and write
// nothing.
TEST_F(PublishTest, NewsGoesOnTopOfTheChannelsFeedAndBadItemsAreRefused) {
    NewsOptions news;
    news.site = site;
    news.title = "Welcome to the demo";
    news.date = "2026-12-01";
    news.link = "https://kestrane.example/news/welcome";
    publish_news(news);
    news.title = "Patch 1.1.0 is out";
    news.date = "2026-12-14";
    news.link = "https://kestrane.example/news/1.1.0";
    publish_news(news);
    const auto feed = parse_news_feed(read_text(news_feed_path(site, "dev")));
    ASSERT_TRUE(feed.has_value());
    ASSERT_EQ(feed->size(), 2u);
    EXPECT_EQ(feed->at(0).title, "Patch 1.1.0 is out");
    EXPECT_EQ(feed->at(1).link, "https://kestrane.example/news/welcome");

    const std::string before = read_text(news_feed_path(site, "dev"));
    struct Case {
        std::function<void(NewsOptions&)> spoil;
        std::string message;
    };
    const Case cases[] = {
        {[](NewsOptions& o) { o.title = "two\nlines"; }, "A news title is one line of text"},
        {[](NewsOptions& o) { o.title = ""; }, "A news title has 1 to 160 bytes"},
        {[](NewsOptions& o) { o.date = "14.12.2026"; }, "A news date is YYYY-MM-DD: 14.12.2026"},
        {[](NewsOptions& o) { o.link = "http://kestrane.example/x"; },
         "A news link is an https:// address without credentials: http://kestrane.example/x"},
        {[](NewsOptions& o) { o.link = "https://me:pw@kestrane.example/x"; },
         "A news link is an https:// address without credentials: "
         "https://me:pw@kestrane.example/x"},
        {[](NewsOptions& o) { o.channel = "beta"; }, "Unknown channel: beta"},
    };
    for (const Case& c : cases) {
        NewsOptions bad = news;
        c.spoil(bad);
        EXPECT_EQ(testing::failure_message([&] { publish_news(bad); }), c.message);
    }
    EXPECT_EQ(read_text(news_feed_path(site, "dev")), before);
}

// Two publishes at once: the larger, older release started first must not finish last and put
// the channel back. The site is held for a whole publish.
TEST_F(PublishTest, TwoPublishesAtOnceNeverMoveTheChannelBackwards) {
    write_text(source / "Vantrel.sh", "#!/bin/sh\n");
    write_text(source / "big.pak", std::string(50000, 'b'));
    publish_release(options("1.0.0"));
    const fs::path small_source = dir / "small";
    write_text(small_source / "Vantrel.sh", "#!/bin/sh\n# small\n");
    std::promise<void> hashing;
    std::atomic<bool> signalled{false};
    ReleaseOptions large = options("1.1.0");
    large.after_hash = [&](const fs::path&) {
        // The large release is half-way when the small one starts.
        if (!signalled.exchange(true)) hashing.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    std::string large_failure;
    std::thread first(
        [&] { large_failure = testing::failure_message([&] { publish_release(large); }); });
    hashing.get_future().wait();
    ReleaseOptions small = options("1.2.0");
    small.source = small_source;
    const std::string small_failure = testing::failure_message([&] { publish_release(small); });
    first.join();
    EXPECT_EQ(large_failure, "(no failure)");
    EXPECT_EQ(small_failure, "(no failure)");
    const auto root = nlohmann::json::parse(read_text(root_manifest_path(site, "dev")));
    EXPECT_EQ(root["releaseVersion"], "1.2.0");
}

}  // namespace
}  // namespace kestrane
