// Real libtorrent sessions on 127.0.0.1 with a loopback HTTPS tracker and web seed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <libtorrent/entry.hpp>
#include <libtorrent/extensions.hpp>

#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/sha256.h"
#include "build_settings.h"
#include "p2p/torrent_transport.h"
#include "p2p/transport_state.h"
#include "patcher/patcher.h"
#include "platform/system.h"
#include "support/https_fixture.h"
#include "support/release.h"
#include "support/temp_dir.h"
#include "support/torrents.h"

namespace kestrane {
namespace {

constexpr auto failure = testing::failure_message;

using nlohmann::json;
using testing::HttpsServer;
using testing::make_torrent;
using testing::random_bytes;
using testing::read_text;
using testing::Route;
using testing::TempDir;
using testing::Tracker;
using testing::write_text;
namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace std::chrono_literals;

// Polls for up to ten seconds.
bool eventually(const std::function<bool()>& condition) {
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        if (condition()) return true;
    }
    return condition();
}

class P2PTest : public ::testing::Test {
  protected:
    std::unique_ptr<TorrentTransport> make_transport(
        double stall_timeout = 15, std::chrono::milliseconds close_timeout = 10000ms) {
        TorrentTransport::Options options;
        options.close_timeout = close_timeout;
        options.session_settings = testing::loopback_session_settings();
        options.distribution_host = server.host();
        options.stall_timeout = stall_timeout;
        return std::make_unique<TorrentTransport>(options);
    }
    std::string metadata_path(const std::string& name) const {
        return "/api/patcher/dev/torrents/" + name;
    }
    // Serves the metadata and returns the manifest entry of the file that it describes.
    ManifestFile publish(const std::string& manifest_path, const std::string& content,
                         const std::string& torrent, const std::string& name) {
        server.serve_body(metadata_path(name), torrent);
        ManifestFile file;
        file.path = manifest_path;
        file.size = static_cast<std::int64_t>(content.size());
        file.sha256 = sha256_hex(content);
        file.torrent =
            json{{"url", server.url(metadata_path(name))}, {"sha256", sha256_hex(torrent)}};
        return file;
    }
    // The installed game file and its torrent.
    std::pair<fs::path, std::string> installed(const std::string& name, const std::string& content,
                                               const std::function<void(lt::entry&)>& edit = {}) {
        const fs::path path = dir / "seed-install" / name;
        write_text(path, content);
        return {path, make_torrent(path, tracker.url(), edit)};
    }

    TempDir dir;
    HttpsServer server;
    Tracker tracker{server};
};

TEST_F(P2PTest, UrlRules) {
    const std::string host = "patch.example.test";
    EXPECT_EQ(TRACKER_URLS(host).at("prod"),
              "https://patch.example.test/api/patcher/prod/announce");
    EXPECT_EQ(https_url("HTTPS://a.example.test/x"), "HTTPS://a.example.test/x");
    for (const std::string bad :
         {"http://a.example.test/x", "https://user@a.example.test/x",
          "https://u:p@a.example.test/x", "ftp://a.example.test/x", "https://", "not a url"}) {
        EXPECT_EQ(failure([&] { https_url(bad); }),
                  "Torrent metadata and tracker URLs must use HTTPS")
            << bad;
    }
    EXPECT_EQ(failure([&] {
                  torrent_metadata_url("https://patch.example.test/api/patcher/prod/torrents/x",
                                       "dev", host);
              }),
              "Torrent metadata URL does not match the dev channel on patch.example.test");
    EXPECT_EQ(failure([] {
                  TorrentTransport::Options options;
                  options.channel = "beta";
                  TorrentTransport transport(options);
              }),
              "Unknown P2P channel: beta");
}

TEST_F(P2PTest, EveryAdmissionRefusalHasItsMessage) {
    // Whole pieces: a v2 torrent of this file needs no tail pad file.
    const std::string content = random_bytes(3 * 16384, 1);
    struct Case {
        std::string name;
        std::function<std::string()> torrent;  // metadata bytes
        std::string message;
        std::function<void(ManifestFile&)> entry = {};
    };
    const fs::path folder = dir / "multi";
    write_text(folder / "a.pak", content);
    write_text(folder / "b.pak", content);
    const fs::path single_folder = dir / "single/folder";
    write_text(single_folder / "game.pak", content);
    auto plain = [&](std::function<void(lt::entry&)> edit) {
        return [&, edit] { return installed("game.pak", content, edit).second; };
    };
    const std::vector<Case> cases = {
        {"two files", [&] { return testing::make_torrent_in_folder(folder, tracker.url()); },
         "Torrent must contain exactly the declared game file"},
        {"folder", [&] { return testing::make_torrent_in_folder(dir / "single", tracker.url()); },
         "Unsafe torrent file layout"},
        {"pad file", plain([](lt::entry& e) { e["info"]["attr"] = "p"; }),
         "Unsafe torrent file layout"},
        {"symbolic link", plain([](lt::entry& e) {
             e["info"]["attr"] = "l";
             e["info"]["symlink path"] = lt::entry::list_type{lt::entry("target.pak")};
             e["info"]["length"] = 0;
             e["info"]["pieces"] = "";
         }),
         // libtorrent 2.0.8 gives a symbolic link no length and refuses an empty torrent while
         // parsing, before the layout rule is reached; refused either way.
         "invalid length of torrent", [](ManifestFile& f) { f.size = 0; }},
        {"not private", plain([](lt::entry& e) { e["info"].dict().erase("private"); }),
         "Only private v1 torrents are supported"},
        {"v2 only",
         [&] {
             return testing::make_torrent_v2_only(installed("game.pak", content).first,
                                                  tracker.url());
         },
         "Only private v1 torrents are supported"},
        {"no tracker", plain([](lt::entry& e) {
             e.dict().erase("announce");
             e.dict().erase("announce-list");
         }),
         "Torrent has no tracker"},
        {"tracker with trailing slash", plain([&](lt::entry& e) {
             e["announce"] = tracker.url() + "/";
             e.dict().erase("announce-list");
         }),
         "Torrent tracker does not match the dev channel"},
        {"http tracker", plain([&](lt::entry& e) {
             std::string url = tracker.url();
             e["announce"] = "http" + url.substr(5);
             e.dict().erase("announce-list");
         }),
         "Torrent metadata and tracker URLs must use HTTPS"},
        {"web seed in torrent",
         plain([&](lt::entry& e) { e["url-list"] = server.url("/files/game.pak"); }),
         "Use manifest HTTP fallback instead of torrent web seeds"},
        {"entry not an object", plain({}), "Invalid torrent manifest entry",
         [](ManifestFile& f) { f.torrent = "https://x"; }},
        {"http metadata URL", plain({}), "Torrent metadata and tracker URLs must use HTTPS",
         [&](ManifestFile& f) {
             f.torrent["url"] = "http://" + server.host() + "/api/patcher/dev/torrents/x";
         }},
        {"user info", plain({}), "Torrent metadata and tracker URLs must use HTTPS",
         [&](ManifestFile& f) {
             f.torrent["url"] = "https://u:p@" + server.host() + "/api/patcher/dev/torrents/x";
         }},
        {"other channel", plain({}),
         "Torrent metadata URL does not match the dev channel on " + server.host(),
         [&](ManifestFile& f) { f.torrent["url"] = server.url("/api/patcher/prod/torrents/x"); }},
    };
    auto transport = make_transport();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestFile file =
            publish("game.pak", content, c.torrent(), "case" + std::to_string(index++));
        if (c.entry) c.entry(file);
        EXPECT_EQ(failure([&] { transport->seed(file, dir / "seed-install/game.pak"); }),
                  c.message);
    }
    EXPECT_EQ(transport->seed_count(), 0u);
}

TEST_F(P2PTest, MetadataResponsesAreCheckedAndCachedOnlyWhenRight) {
    const std::string content = random_bytes(20000, 2);
    const auto [path, torrent] = installed("game.pak", content);
    auto transport = make_transport();

    ManifestFile file = publish("game.pak", content, torrent, "redirect");
    Route redirect;
    redirect.redirect_to = server.url(metadata_path("elsewhere"));
    server.serve(metadata_path("redirect"), redirect);
    server.serve_body(metadata_path("elsewhere"), torrent);
    EXPECT_EQ(failure([&] { transport->seed(file, path); }),
              "Torrent metadata must return HTTP 200 without redirects");
    EXPECT_EQ(server.request_count(metadata_path("elsewhere")), 0u);

    file = publish("game.pak", content, torrent, "empty");
    server.serve_body(metadata_path("empty"), "", 204);
    EXPECT_EQ(failure([&] { transport->seed(file, path); }),
              "Torrent metadata must return HTTP 200 without redirects");

    file = publish("game.pak", content, torrent, "wrong-digest");
    file.torrent["sha256"] = std::string(64, 'f');
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(failure([&] { transport->seed(file, path); }),
                  "Torrent metadata SHA256 mismatch");
    }
    EXPECT_EQ(server.request_count(metadata_path("wrong-digest")), 2u);  // nothing was cached

    file = publish("game.pak", content, torrent, "gone");
    server.serve_body(metadata_path("gone"), "no", 404);
    EXPECT_EQ(failure([&] { transport->seed(file, path); }),
              "404 Client Error: Not Found for url: " + server.url(metadata_path("gone")));

    // A right answer is fetched once per (URL, digest): the second seed and a download use it.
    file = publish("game.pak", content, torrent, "good");
    transport->seed(file, path);
    transport->seed(file, path);
    EXPECT_EQ(transport->seed_count(), 1u);
    EXPECT_EQ(server.request_count(metadata_path("good")), 1u);
    // The same path under a new digest (a new release of the file): a second torrent.
    const std::string newer = random_bytes(20000, 9);
    write_text(dir / "newer/game.pak", newer);
    const ManifestFile next =
        publish("game.pak", newer, make_torrent(dir / "newer/game.pak", tracker.url()), "next");
    transport->seed(next, path);
    EXPECT_EQ(transport->seed_count(), 2u);
}

TEST_F(P2PTest, MetadataOfExactlyFourMebibytesIsTheLimit) {
    const std::string content = random_bytes(20000, 3);
    auto sized = [&](std::size_t total) {
        std::size_t comment = 0;
        std::string torrent;
        for (int round = 0; round < 4; ++round) {
            torrent = installed("game.pak", content, [&](lt::entry& e) {
                          e["comment"] = std::string(comment, 'c');
                      }).second;
            comment += total - torrent.size();
        }
        EXPECT_EQ(torrent.size(), total);
        return torrent;
    };
    // Both made before any seeding: on Windows a seeded file cannot be written again.
    const ManifestFile at_limit = publish("game.pak", content, sized(MAX_METADATA_BYTES), "limit");
    const ManifestFile over = publish("game.pak", content, sized(MAX_METADATA_BYTES + 1), "over");
    auto transport = make_transport();
    EXPECT_EQ(failure([&] { transport->seed(at_limit, dir / "seed-install/game.pak"); }),
              "(no failure)");
    auto fresh = make_transport();  // the first transport already seeds this file
    EXPECT_EQ(failure([&] { fresh->seed(over, dir / "seed-install/game.pak"); }),
              "Torrent metadata exceeds 4 MiB");
}

// Waits until the transport reports its seeds verified (the library checks the installed file).
void wait_until_seeding(TorrentTransport& transport, int seeds) {
    for (int i = 0; i < 200; ++i) {
        if (auto snap = transport.snapshot(); snap && snap->seeds == seeds) return;
        std::this_thread::sleep_for(50ms);
    }
    FAIL() << "seeds never became ready";
}

TEST_F(P2PTest, SwarmDownloadWebSeedAndAWholeUpdateRun) {
    const std::string content = random_bytes(3 << 20, 4);
    const auto [seed_path, torrent] = installed("game.pak", content);
    ManifestFile file = publish("Content/game.pak", content, torrent, "game.torrent");

    ::umask(022);  // the permissions below are the user's usual ones for this mask
    // 1. Peers only: one transport seeds, another downloads while the web seed is unreachable.
    auto seeder = make_transport();
    seeder->seed(file, seed_path);
    wait_until_seeding(*seeder, 1);
    auto downloader = make_transport();
    std::vector<std::string> statuses;
    PatcherOptions options;
    options.torrent_transport = std::shared_ptr<TorrentTransport>(downloader.get(), [](auto*) {});
    // Status lines come from up to four transfer threads at once.
    std::mutex statuses_lock;
    auto record_status = [&](const std::string& text) {
        std::lock_guard lock(statuses_lock);
        statuses.push_back(text);
    };
    options.observer = log_lines(record_status);
    Patcher peers_only(dir / "peer-install", options);
    Manifest manifest;
    file.url = "https://127.0.0.1:1/unreachable/game.pak";
    manifest.files = {file};
    peers_only.download(manifest, manifest.files);
    EXPECT_EQ(read_text(dir / "peer-install/Content/game.pak"), content);
    EXPECT_EQ(statuses.at(1),
              "Verified Content/game.pak: torrent (CDN/peers), 3145728 payload bytes.");
    EXPECT_GT(tracker.announces(), 0u);
    // From peers too, an installed file has the user's usual permissions (umask 022 here).
    if (testing::has_posix_modes()) {
        EXPECT_EQ(fs::status(dir / "peer-install/Content/game.pak").permissions() & fs::perms::all,
                  fs::perms(0644));
    }
    // The reports follow the library's own, a report behind.
    const auto size = static_cast<std::int64_t>(content.size());
    EXPECT_TRUE(eventually([&] {
        const auto snap = seeder->snapshot();
        return snap && snap->uploaded >= size;
    }));
    const auto downloader_snapshot = downloader->snapshot();
    ASSERT_TRUE(downloader_snapshot);
    EXPECT_GE(downloader_snapshot->downloaded, size);
    EXPECT_EQ(downloader->seed_count(), 1u);  // the installed file is offered at once
    EXPECT_TRUE(fs::is_empty(dir / "peer-install/Content") == false);
    for (const auto& entry : fs::directory_iterator(dir / "peer-install/Content")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".p2p-")) << entry.path();
    }
    seeder->close();
    downloader->close();

    // 2. The web seed alone, no peer at all.
    server.serve_body("/files/Content/game.pak", content);
    auto web_only = make_transport();
    file.url = server.url("/files/Content/game.pak");
    const fs::path target = dir / "web-install/staging.part";
    fs::create_directories(target.parent_path());
    EXPECT_TRUE(web_only->download(file, target, {}, *file.url));
    EXPECT_EQ(read_text(target), content);
    EXPECT_GT(server.request_count("/files/Content/game.pak"), 0u);
    web_only->close();

    // 3. A whole update run: torrents for some files, plain HTTP for others.
    testing::Release release(server);
    const std::string second = random_bytes(200000, 5);
    release.add("Content/game.pak", content)
        .add("Content/second.pak", second)
        .add("readme.txt", "hello");
    const fs::path second_source = dir / "seed-install/second.pak";
    write_text(second_source, second);
    const std::string second_torrent = make_torrent(second_source, tracker.url());
    server.serve_body(metadata_path("second.torrent"), second_torrent);
    release.torrent("Content/game.pak", file.torrent)
        .torrent("Content/second.pak", {{"url", server.url(metadata_path("second.torrent"))},
                                        {"sha256", sha256_hex(second_torrent)}});
    const std::string root = release.publish();
    auto run_transport = std::make_shared<TorrentTransport>([&] {
        TorrentTransport::Options o;
        o.session_settings = testing::loopback_session_settings();
        o.distribution_host = server.host();
        return o;
    }());
    statuses.clear();
    PatcherOptions run_options;
    run_options.torrent_transport = run_transport;
    run_options.observer = log_lines(record_status);
    Patcher updater(dir / "run-install", run_options);
    run_transport->prepare({(dir / "run-install").string(), root}, true);
    const UpdateResult result = updater.update_from_distribution(root, "linux");
    EXPECT_EQ(result.files_downloaded, 3);
    EXPECT_EQ(read_text(dir / "run-install/Content/second.pak"), second);
    EXPECT_EQ(read_text(dir / "run-install/readme.txt"), "hello");
    auto has = [&](const std::string& text) {
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    };
    EXPECT_TRUE(has("Verified Content/game.pak: torrent (CDN/peers), 3145728 payload bytes."));
    EXPECT_TRUE(has("Verified Content/second.pak: torrent (CDN/peers), 200000 payload bytes."));
    EXPECT_TRUE(has("Using HTTP for readme.txt: no torrent in manifest."));
    EXPECT_EQ(run_transport->seed_count(), 2u);
    run_transport->close();
}

TEST_F(P2PTest, StallSuspendsPeerDownloadsUntilTheNextReset) {
    const std::string content = random_bytes(100000, 6);
    const auto [path, torrent] = installed("game.pak", content);
    const ManifestFile file = publish("game.pak", content, torrent, "stall.torrent");
    auto transport = make_transport(1.0);
    transport->prepare({"install", "root"});
    const fs::path target = dir / "out/staging.part";
    fs::create_directories(target.parent_path());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        failure([&] { transport->download(file, target, {}, "https://127.0.0.1:1/game.pak"); }),
        "P2P unavailable: No torrent progress; using HTTP");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_FALSE(transport->downloads_available());
    EXPECT_FALSE(transport->download(file, target, {}, ""));  // suspended: no second attempt
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
    transport->prepare({"install", "root"});  // same context, a check: still suspended
    EXPECT_FALSE(transport->downloads_available());
    transport->prepare({"install", "root"}, true);  // an update resets
    EXPECT_TRUE(transport->downloads_available());
}

TEST_F(P2PTest, APayloadIsCheckedAsItArrivesAndAWrongOneNeverReachesTheTarget) {
    // Several pieces (the tests' torrents use 16 KiB pieces), hashed as the prefix grows.
    const std::string content = random_bytes(3 << 20, 12);
    const auto [seed_path, torrent] = installed("game.pak", content);
    ManifestFile file = publish("game.pak", content, torrent, "checked.torrent");
    auto seeder = make_transport();
    seeder->seed(file, seed_path);
    wait_until_seeding(*seeder, 1);
    const fs::path target = dir / "out/game.pak";
    fs::create_directories(target.parent_path());
    auto downloader = make_transport();
    EXPECT_TRUE(downloader->download(file, target, {}, "https://127.0.0.1:1/game.pak"));
    EXPECT_EQ(read_text(target), content);

    // The torrent's own pieces are right, but the release promised other bytes.
    fs::remove(target);
    file.sha256 = sha256_hex(content + "x");
    auto second = make_transport();
    EXPECT_EQ(failure([&] { second->download(file, target, {}, "https://127.0.0.1:1/game.pak"); }),
              "P2P unavailable: Torrent payload SHA256 mismatch");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(P2PTest, APlayerWithNoPeersFinishesFromTheHostAndCountsItsBytes) {
    const std::string content = random_bytes(2 << 20, 14);
    const auto [seed_path, torrent] = installed("game.pak", content);
    ManifestFile file = publish("game.pak", content, torrent, "alone.torrent");
    server.serve_body("/files/alone/game.pak", content);
    const fs::path target = dir / "alone/game.pak";
    fs::create_directories(target.parent_path());
    auto transport = make_transport();
    // Nobody seeds: after its time with peers alone, the host's web seed brings every byte.
    EXPECT_TRUE(transport->download(file, target, {}, server.url("/files/alone/game.pak")));
    EXPECT_EQ(read_text(target), content);
    EXPECT_GT(server.request_count("/files/alone/game.pak"), 0u);
    const auto figures = transport->snapshot(false);
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->host_downloaded, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(figures->downloaded, figures->host_downloaded);
}

TEST_F(P2PTest, APausedSeederSharesNothingUntilItGoesOn) {
    const std::string content = random_bytes(1 << 20, 9);
    const auto [seed_path, torrent] = installed("game.pak", content);
    const ManifestFile file = publish("game.pak", content, torrent, "paused.torrent");
    auto seeder = make_transport();
    seeder->set_sharing_paused(true);  // before the session exists: it starts paused
    seeder->seed(file, seed_path);
    EXPECT_TRUE(seeder->sharing_paused());
    const fs::path target = dir / "out/staging.part";
    fs::create_directories(target.parent_path());
    auto downloader = make_transport(1.0);
    downloader->prepare({"install", "root"}, true);
    EXPECT_EQ(
        failure([&] { downloader->download(file, target, {}, "https://127.0.0.1:1/game.pak"); }),
        "P2P unavailable: No torrent progress; using HTTP");
    const auto paused = seeder->snapshot();
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->uploaded, 0);

    seeder->set_sharing_paused(false);
    auto again = make_transport();
    EXPECT_TRUE(again->download(file, target, {}, "https://127.0.0.1:1/game.pak"));
    EXPECT_EQ(read_text(target), content);
}

TEST_F(P2PTest, PrepareKeepsOrResetsAndCloseIsFinal) {
    const std::string content = random_bytes(30000, 7);
    const auto [path, torrent] = installed("game.pak", content);
    const ManifestFile file = publish("game.pak", content, torrent, "prepare.torrent");
    auto transport = make_transport();
    transport->prepare({"a", "root"});
    transport->seed(file, path);
    transport->start_http("x", "https://cdn.example.test/x");
    transport->record_http("x", 100);
    transport->prepare({"a", "root"});
    EXPECT_EQ(transport->seed_count(), 1u);
    EXPECT_EQ(transport->snapshot()->downloaded, 100);
    transport->seed(file, path);
    EXPECT_EQ(server.request_count(metadata_path("prepare.torrent")), 1u);

    transport->prepare({"a", "root"}, true);
    EXPECT_EQ(transport->seed_count(), 0u);
    EXPECT_EQ(transport->snapshot()->downloaded, 0);
    transport->seed(file, path);
    EXPECT_EQ(server.request_count(metadata_path("prepare.torrent")),
              2u);  // metadata was forgotten
    transport->prepare({"b", "root"});
    EXPECT_EQ(transport->seed_count(), 0u);

    transport->close();
    for (const auto& call : std::vector<std::function<void()>>{
             [&] {
                 transport->prepare({"b", "root"});
             },
             [&] { transport->seed(file, path); },
             [&] { transport->download(file, dir / "x.part", {}, ""); }}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const P2PCancelled& error) {
            EXPECT_STREQ(error.what(), "Peer sharing stopped");
        }
    }
    EXPECT_EQ(transport->seed_count(), 0u);
}

// TCP sockets this process listens on (its own descriptors only: other tests run beside it).
std::size_t own_listening_sockets() {
    std::set<std::string> inodes;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string link = fs::read_symlink(entry.path(), error).string();
        if (!error && link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    std::size_t count = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);  // column names
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state == "0A" && inodes.contains(inode)) ++count;
        }
    }
    return count;
}

// An update's session starts while the update is still planning, so that its first file does not
// wait for it; the session is the one the update then uses, and one never used closes with a
// reset or with the transport.
TEST_F(P2PTest, AnUpdatesSessionStartsWithItsPreparation) {
    if (platform::current_system() == platform::System::windows) {
        GTEST_SKIP() << "counts this process's listening sockets through /proc";
    }
    const std::string content = random_bytes(30000, 9);
    const auto [path, torrent] = installed("game.pak", content);
    const ManifestFile file = publish("game.pak", content, torrent, "early.torrent");
    const std::size_t before = own_listening_sockets();
    auto transport = make_transport();
    transport->prepare({"early", "root"}, true);
    EXPECT_TRUE(eventually([&] { return own_listening_sockets() == before + 1; }));
    transport->seed(file, path);
    EXPECT_EQ(own_listening_sockets(), before + 1);  // no second session
    EXPECT_TRUE(
        eventually([&] { return transport->snapshot() && transport->snapshot()->seeds == 1; }));

    transport->prepare({"early", "root"}, true);  // the seeding session closes, a new one starts
    EXPECT_EQ(transport->seed_count(), 0u);
    EXPECT_TRUE(eventually([&] { return own_listening_sockets() == before + 1; }));
    transport->reset();
    EXPECT_EQ(own_listening_sockets(), before);

    transport->prepare({"early", "root"}, true);
    transport->close();
    EXPECT_EQ(own_listening_sockets(), before);
    transport.reset();
    auto unused = make_transport();
    unused->prepare({"early", "root"}, true);
    unused.reset();  // destroyed while its session may still be starting
    EXPECT_EQ(own_listening_sockets(), before);
}

// A reset removes every seed in one go and waits once; each removal must have completed, or
// seeding the same torrents again would find them still in the session.
TEST_F(P2PTest, ResetRemovesManySeedsTogether) {
    auto transport = make_transport();
    transport->prepare({"many", "root"});
    std::vector<std::pair<ManifestFile, fs::path>> seeds;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "part" + std::to_string(i) + ".pak";
        const std::string content = random_bytes(20000 + i, 100 + i);
        const auto [path, torrent] = installed(name, content);
        seeds.emplace_back(publish(name, content, torrent, name + ".torrent"), path);
        transport->seed(seeds.back().first, seeds.back().second);
    }
    EXPECT_EQ(transport->seed_count(), 12u);
    transport->reset();
    EXPECT_EQ(transport->seed_count(), 0u);
    for (const auto& [file, path] : seeds) transport->seed(file, path);
    EXPECT_EQ(transport->seed_count(), 12u);
    transport->close();
    EXPECT_EQ(transport->seed_count(), 0u);
}

TEST(TransportSettings, DevelopmentBuildsKeepPeersOnLoopback) {
    const SessionSettings loopback = transport_default_settings(true);
    EXPECT_EQ(std::get<std::string>(loopback.at("listen_interfaces")), "127.0.0.1:0");
    EXPECT_FALSE(std::get<bool>(loopback.at("enable_upnp")));
    EXPECT_FALSE(std::get<bool>(loopback.at("enable_natpmp")));
    EXPECT_FALSE(std::get<bool>(loopback.at("ssrf_mitigation")));
    EXPECT_TRUE(std::get<bool>(loopback.at("allow_multiple_connections_per_ip")));
    const SessionSettings release = transport_default_settings(false);
    EXPECT_EQ(std::get<std::string>(release.at("listen_interfaces")), "0.0.0.0:0,[::]:0");
    EXPECT_TRUE(std::get<bool>(release.at("enable_upnp")));
    EXPECT_TRUE(std::get<bool>(release.at("enable_natpmp")));
    EXPECT_TRUE(std::get<bool>(release.at("ssrf_mitigation")));
    EXPECT_FALSE(std::get<bool>(release.at("allow_multiple_connections_per_ip")));
    for (const auto* settings : {&loopback, &release}) {
        EXPECT_FALSE(std::get<bool>(settings->at("enable_dht")));
        EXPECT_FALSE(std::get<bool>(settings->at("enable_lsd")));
        EXPECT_EQ(std::get<int>(settings->at("connections_limit")), 60);
        // Our connections start over TCP; peers may still reach us over uTP.
        EXPECT_FALSE(std::get<bool>(settings->at("enable_outgoing_utp")));
        EXPECT_FALSE(settings->contains("enable_incoming_utp"));
    }
    EXPECT_TRUE(build::kLoopbackPeers);  // this is a development build
}

TEST_F(P2PTest, HttpStatistics) {
    auto transport = make_transport();
    auto snap = transport->snapshot();
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->available);
    EXPECT_EQ(snap->channel, "dev");
    EXPECT_TRUE(snap->sources.empty());
    EXPECT_EQ(snap->downloaded + snap->uploaded + snap->download_rate + snap->tracker_replies, 0);
    EXPECT_EQ(snap->last_tracker_error, "");

    transport->start_http("a.pak", "https://CDN.Example.test:8443/files/a.pak?sig=1");
    transport->record_http("a.pak", 262144);
    snap = transport->snapshot();
    ASSERT_EQ(snap->sources.size(), 1u);
    // Received within the first tenth of a second: the rate takes 0.1 s as the elapsed time.
    EXPECT_EQ(snap->sources[0].rate, 2621440);
    EXPECT_EQ(snap->sources[0].endpoint, "cdn.example.test");
    EXPECT_EQ(snap->sources[0].client, "HTTP download");
    EXPECT_EQ(snap->sources[0].source, "CDN");
    transport->record_http("a.pak", 262144);
    transport->record_http("a.pak", 262144);
    snap = transport->snapshot();
    EXPECT_EQ(snap->download_rate, 786432);
    EXPECT_EQ(snap->cdn_rate, 786432);
    EXPECT_EQ(snap->cdn_connections, 1);
    EXPECT_EQ(snap->sources[0].received, 786432);
    std::this_thread::sleep_for(1100ms);
    snap = transport->snapshot();
    EXPECT_EQ(snap->download_rate, 0);
    transport->finish_http("a.pak");
    snap = transport->snapshot();
    EXPECT_TRUE(snap->sources.empty());
    EXPECT_EQ(snap->cdn_connections, 0);
    EXPECT_EQ(snap->downloaded, 786432);
    transport->reset();
    EXPECT_EQ(transport->snapshot()->downloaded, 0);
}

TEST_F(P2PTest, SnapshotNeverWaitsForABusyTransport) {
    const std::string content = random_bytes(10000, 8);
    const auto [path, torrent] = installed("game.pak", content);
    const ManifestFile file = publish("game.pak", content, torrent, "slow.torrent");
    // Shared with the server's handler thread, which may still run after this test body ends.
    auto in_request = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    Route slow;
    slow.handler = [in_request, release, torrent](const httplib::Request&,
                                                  httplib::Response& response) {
        *in_request = true;
        while (!*release) std::this_thread::sleep_for(10ms);
        response.set_content(torrent, "application/x-bittorrent");
        return true;
    };
    server.serve(metadata_path("slow.torrent"), slow);
    auto transport = make_transport();
    std::jthread seeding([&] {
        try {
            transport->seed(file, path);
        } catch (const P2PCancelled&) {
        }
    });
    while (!*in_request) std::this_thread::sleep_for(5ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(transport->snapshot());  // the seeding thread holds the transport
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    transport->cancel();  // and cancel does not wait for it either
    *release = true;
    seeding.join();
    EXPECT_TRUE(transport->snapshot());
}

}  // namespace

// Reaches the session of a transport, to stall its network thread.
struct TorrentTransportTestAccess {
    static std::shared_ptr<lt::session> session(TorrentTransport& transport) {
        return transport.state_->current_session();
    }
};

namespace {

// Holds the library's network thread in its tick while `hold` is set, as a busy or stuck
// network thread would.
struct StallingPlugin final : lt::plugin {
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};
    lt::feature_flags_t implemented_features() override { return tick_feature; }
    void on_tick() override {
        while (hold) {
            holding = true;
            std::this_thread::sleep_for(5ms);
        }
        holding = false;
    }
};

// The window asks for a report every second on its own thread: the report must come from what
// the library already said, with or without the peer details, however busy its network thread.
TEST_F(P2PTest, AReportNeverWaitsForTheLibrarysNetworkThread) {
    const std::string content = random_bytes(1 << 20, 12);
    const auto [path, torrent] = installed("game.pak", content);
    const ManifestFile file = publish("game.pak", content, torrent, "stall.torrent");
    auto transport = make_transport();
    transport->seed(file, path);
    wait_until_seeding(*transport, 1);
    ASSERT_TRUE(transport->snapshot(true));  // peer details asked for once already
    auto plugin = std::make_shared<StallingPlugin>();
    TorrentTransportTestAccess::session(*transport)->add_extension(plugin);
    // Whatever happens below, the network thread goes free before the transport closes.
    const std::shared_ptr<void> release(nullptr, [plugin](void*) { plugin->hold = false; });
    plugin->hold = true;
    ASSERT_TRUE(eventually([&] { return plugin->holding.load(); }));
    for (const bool with_sources : {false, true}) {
        auto report = std::async(std::launch::async,
                                 [&, with_sources] { return transport->snapshot(with_sources); });
        const bool answered = report.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(answered) << "with_sources " << with_sources;
        if (!answered) {
            plugin->hold = false;  // so that the waiting report can end
            report.wait();
            break;
        }
        const auto snap = report.get();
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->seeds, 1);  // what the library last reported
    }
}

// A removal that outlasts the wait leaves a handle that the library later forgets: it counts as
// removed, and the transport goes on working.
TEST_F(P2PTest, ATorrentThatOutlastedItsRemovalDoesNotWedgeTheTransport) {
    const std::string content = random_bytes(1 << 20, 10);
    const auto [path, torrent] = installed("game.pak", content);
    const ManifestFile file = publish("game.pak", content, torrent, "stale.torrent");
    auto transport = make_transport(15, 0ms);  // no time at all to close storage
    transport->seed(file, path);
    wait_until_seeding(*transport, 1);
    EXPECT_EQ(failure([&] { transport->reset(); }), "Torrent storage did not close in time");
    // A torrent on its way out is no seed any more.
    const auto snap = transport->snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->seeds + snap->checking, 0);
    // Meanwhile the library finishes the removal (the reports take in its word of it), and
    // the transport resets without asking for the removal again.
    std::string last;
    EXPECT_TRUE(eventually([&] {
        transport->snapshot();
        last = failure([&] { transport->reset(); });
        return last == "(no failure)";
    })) << last;
    EXPECT_EQ(transport->seed_count(), 0u);
    transport->seed(file, path);  // and it seeds again
    wait_until_seeding(*transport, 1);
}

// A tracker that lists the announcing peer back makes the session connect to itself; those
// connections are no peers.
TEST_F(P2PTest, ConnectionsToOurselvesAreNoPeers) {
    tracker.lists_announcer = true;
    const std::string content = random_bytes(1 << 20, 9);
    const auto [path, torrent] = installed("game.pak", content);
    const ManifestFile file = publish("game.pak", content, torrent, "self.torrent");
    auto transport = make_transport();
    transport->seed(file, path);
    wait_until_seeding(*transport, 1);
    // Watched for a second and a half after the tracker's answer: time enough to dial itself.
    int most_peers = 0;
    int watched = 0;
    for (int i = 0; i < 200 && watched < 30; ++i) {
        const auto snap = transport->snapshot();
        ASSERT_TRUE(snap);
        most_peers = std::max(most_peers, snap->peer_connections);
        if (snap->tracker_replies >= 1) ++watched;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(watched, 30) << "the tracker never answered";
    EXPECT_EQ(most_peers, 0);
}

TEST(TransferSources, EndpointsAndClientNames) {
    EXPECT_EQ(peer_endpoint("127.0.0.1", 6881), "127.0.0.1:6881");
    EXPECT_EQ(peer_endpoint("2001:db8::1", 51413), "[2001:db8::1]:51413");
    EXPECT_EQ(clean_client_name("  libtorrent\t 2.0.8 \n"), "libtorrent 2.0.8");
    EXPECT_EQ(clean_client_name("   "), "unknown client");
    EXPECT_EQ(clean_client_name(""), "unknown client");
    EXPECT_EQ(clean_client_name(std::string(100, 'x')), std::string(80, 'x'));
    EXPECT_EQ(clean_client_name("bad\xff"
                                "byte"),
              "bad\xef\xbf\xbd"
              "byte");
    // Eighty characters, not eighty bytes.
    std::string accents;
    for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
    EXPECT_EQ(clean_client_name(accents).size(), 160u);
}

}  // namespace
}  // namespace kestrane
