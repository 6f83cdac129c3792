// The player's hand on an update: what a stopped run received is taken up again, the download
// limit binds every transfer together, a disk without room is told before anything is fetched,
// and a verification finds what the digest cache cannot.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <future>
#include <thread>

#include "base/file_util.h"
#include "base/sha256.h"
#include "p2p/torrent_transport.h"
#include "patcher/patcher.h"
#include "platform/file.h"
#include "platform/system.h"
#include "presentation/flow_texts.h"
#include "support/https_fixture.h"
#include "support/release.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/torrents.h"

namespace kestrane {
namespace {

// Called with a function to run, this gives the failure as text, so a test can go on after an
// expected error. The text "(no failure)" is what a run without an error is told by.
constexpr auto failure_of = testing::failure_message;

using testing::HttpsServer;
using testing::random_bytes;
using testing::read_text;
using testing::Release;
using testing::Route;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The 64-bit type carries over into products such as 12 * kMiB + 4321, so sizes and rates are
// computed in 64 bits from the start.
constexpr std::int64_t kMiB = 1 << 20;

// GoogleTest builds a new fixture object for each test, so no test sees another's install folder,
// server or release. Files, routes and byte counters do carry over between the cases looped over
// inside one test.
class TransferControlTest : public ::testing::Test {
  protected:
    // Parsed anew from the release on each call, so files must be added before the call whose
    // result is meant to list them.
    Manifest manifest() { return Manifest::from_dict(release.manifest_json()); }
    // The name depends on the file name and on the digest of the content, and the part lies in the
    // target's own folder. Other content for the same path therefore gives another staging file,
    // which is how a part of an earlier release is told from a current one.
    fs::path staging_of(const std::string& path, const std::string& content) {
        return (root / path).parent_path() /
               staging_file_name(fs::path(path).filename().string(), sha256_hex(content));
    }
    // Returns bare names, not paths, in whatever order the file system lists them, so a caller
    // that compares the list has to sort it first. The root must exist, since the iterator throws
    // otherwise.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".download-") || name.starts_with(".p2p-")) names.push_back(name);
        }
        return names;
    }

    // The order of these members matters: root is built from dir and release from server.
    // Destruction runs the other way, so the release goes before the server it refers to, and the
    // temporary folder goes last.
    TempDir dir;
    fs::path root = dir / "install";
    HttpsServer server;
    Release release{server};
};

TEST_F(TransferControlTest, AStoppedFileGoesOnFromWhatItReceived) {
    enum class Staging { prefix, damaged_prefix, link, fifo };
    struct Case {
        const char* name;
        std::int64_t size;
        std::int64_t received;
        Staging staging;
        bool server_ignores_ranges;
        std::int64_t expected_sent;  // body bytes the server sends for the resumed run
    };
    // The odd 4321 bytes keep the size off any whole block, so the resumed download also has to
    // write a short tail.
    const std::int64_t big = 12 * kMiB + 4321;
    // The expected bytes follow from where the run goes on. The small file asks for 300000 -
    // 120000 = 180000. The large one has 5 MiB + 77 but restarts at 4 MiB, so 8 MiB + 4321 are
    // sent. A complete part still costs one byte. The damaged one pays for the rest after 6 MiB
    // and then for the whole file again. Restarts at 4 and 6 MiB fit blocks of 2 MiB.
    const std::vector<Case> cases = {
        {"small file", 300000, 120000, Staging::prefix, false, 180000},
        // A large file goes on from the last whole block the writer's direct I/O can start at.
        {"large file", big, 5 * kMiB + 77, Staging::prefix, false, big - 4 * kMiB},
        {"nearly complete", 300000, 300000, Staging::prefix, false, 1},
        {"server ignores ranges", big, 5 * kMiB, Staging::prefix, true, big},
        // The prefix is hashed from the disk, so a damaged one is found, and the file fetched
        // whole once more.
        {"damaged prefix", big, 6 * kMiB, Staging::damaged_prefix, false, 2 * big - 6 * kMiB},
        {"link at the staging name", 300000, 0, Staging::link, false, 300000},
        {"FIFO at the staging name", 300000, 0, Staging::fifo, false, 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A path of its own for each case keeps one case's target and staging file from being
        // found by the next.
        const std::string path = std::string("Content/") + c.name + ".pak";
        const std::string content = random_bytes(static_cast<std::size_t>(c.size), 7);
        release.add(path, content);
        Route route;
        route.body = content;
        route.ignore_ranges = c.server_ignores_ranges;
        server.serve(release.file_url_path(path), route);
        const fs::path staging = staging_of(path, content);
        fs::create_directories(staging.parent_path());
        // This file stands for something the player owns outside the install folder. It is the
        // target of the link case, and its text is compared at the end to show that nothing was
        // written through the link.
        const fs::path outside = dir / "outside.txt";
        write_text(outside, "not the launcher's");
        switch (c.staging) {
            case Staging::prefix:
                write_text(staging, content.substr(0, static_cast<std::size_t>(c.received)));
                break;
            case Staging::damaged_prefix: {
                std::string damaged = content.substr(0, static_cast<std::size_t>(c.received));
                // One flipped bit leaves the length as it was, so the size alone cannot give the
                // damage away; the digest has to.
                damaged[1000] = static_cast<char>(damaged[1000] ^ 1);
                write_text(staging, damaged);
                break;
            }
            case Staging::link: {
                std::error_code no_link;  // Wine makes none
                // The continue below leaves the switch and goes on with the next case of the loop,
                // so a system that makes no links skips this case without failing the test.
                fs::create_symlink(outside, staging, no_link);
                if (no_link) continue;
                break;
            }
            case Staging::fifo:
#ifdef _WIN32
                continue;  // no named pipes in a file system there
#else
                // Opening a FIFO for writing normally blocks until a reader comes, so a download
                // that simply opened the staging name could hang here instead of failing.
                ASSERT_EQ(::mkfifo(staging.c_str(), 0600), 0);
                break;
#endif
        }
        // The server's counter runs on, so each check takes the difference between before and
        // after the download.
        const std::uint64_t sent_before = server.bytes_sent(release.file_url_path(path));

        std::vector<std::string> statuses;
        PatcherOptions options;
        options.observer = log_lines([&](const std::string& text) { statuses.push_back(text); });
        Patcher patcher(root, options);
        const Manifest m = manifest();
        // The manifest also lists the files of the earlier cases. Picking out this one keeps them
        // out of the download; it is there because the path was added above.
        const auto file = std::find_if(m.files.begin(), m.files.end(),
                                       [&](const ManifestFile& f) { return f.path == path; });
        patcher.download(m, {*file});

        EXPECT_EQ(read_text(root / path), content);
        EXPECT_EQ(server.bytes_sent(release.file_url_path(path)) - sent_before,
                  static_cast<std::uint64_t>(c.expected_sent));
        // symlink_status looks at the name itself and does not follow a link, so a link left
        // behind would be noticed even if its target were gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
        EXPECT_EQ(read_text(outside), "not the launcher's");
    }
}

// Five leftovers are laid out: a part and a peer folder for the current digest, the same pair for
// an earlier digest, and a part whose name matches no file of the release. The first pair has to
// survive.
TEST_F(TransferControlTest, TheSweepKeepsOnlyWhatTheCurrentReleaseCanUse) {
    const std::string current = random_bytes(100000, 1);
    const std::string earlier = random_bytes(100000, 2);
    release.add("a.pak", current);
    write_text(staging_of("a.pak", current), current.substr(0, 5000));
    write_text(staging_of("a.pak", earlier), earlier.substr(0, 5000));  // the release changed
    fs::create_directories(root / peer_staging_folder_name("a.pak", sha256_hex(current)));
    fs::create_directories(root / peer_staging_folder_name("a.pak", sha256_hex(earlier)));
    write_text(root / ".download-0123456789abcdef.part", "an older run's random name");

    Patcher(root).sweep_leftovers(manifest());
    std::vector<std::string> left = leftovers();
    std::sort(left.begin(), left.end());
    // Neither name's place in the order is known beforehand, as both contain a digest, so both
    // lists are sorted before they are compared.
    std::vector<std::string> expected = {staging_file_name("a.pak", sha256_hex(current)),
                                         peer_staging_folder_name("a.pak", sha256_hex(current))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

TEST_F(TransferControlTest, ACutConnectionAndACancelledRunKeepTheirPart) {
    // The network goes away half-way: the next run asks only for the rest.
    const std::string content = random_bytes(10 * kMiB, 3);
    release.add("cut.pak", content);
    Route cut;
    cut.body = content;
    // The server stops a little past 6 MiB of 10, off any block boundary, so the kept part need
    // not end where the next run can start.
    cut.truncate_after = 6 * kMiB + 100;
    server.serve(release.file_url_path("cut.pak"), cut);
    const Manifest m = manifest();
    EXPECT_NE(failure_of([&] { Patcher(root).download(m, m.files); }), "(no failure)");
    EXPECT_FALSE(fs::exists(root / "cut.pak"));
    // The bound is lower than the 6 MiB + 100 that were sent, because the last bytes received need
    // not have reached the disk when the connection broke.
    EXPECT_GE(fs::file_size(staging_of("cut.pak", content)), 4u * kMiB);

    Route whole;
    whole.body = content;
    server.serve(release.file_url_path("cut.pak"), whole);
    const std::uint64_t before = server.bytes_sent(release.file_url_path("cut.pak"));
    Patcher(root).download(m, m.files);
    EXPECT_EQ(read_text(root / "cut.pak"), content);
    // At most one block more than what was missing.
    EXPECT_LE(server.bytes_sent(release.file_url_path("cut.pak")) - before,
              static_cast<std::uint64_t>(content.size() - 6 * kMiB + 2 * kMiB + 100));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TransferControlTest, AResumedUpdateSaysWhatItKeptAndCountsOnlySpeedThatArrives) {
    // A large file half received by a stopped run, and a small one fetched afresh. The speed a
    // player sees is measured on `arrived_bytes`: it must match what the server really sent,
    // whether the server goes on from the kept part or sends the whole file again.
    struct Case {
        const char* name;
        bool server_ignores_ranges;
        bool resumed;
    };
    const std::int64_t big = 12 * kMiB + 4321;
    const std::string content = random_bytes(static_cast<std::size_t>(big), 8);
    const std::string fresh = random_bytes(300000, 9);
    release.add("big.pak", content).add("fresh.pak", fresh);
    const std::string url = release.publish();
    for (const Case& c :
         {Case{"server goes on", false, true}, Case{"server ignores ranges", true, false}}) {
        SCOPED_TRACE(c.name);
        // Both cases share one release and one install folder. Without this the second case would
        // find big.pak already complete and have nothing to resume.
        fs::remove_all(root);
        Route route;
        route.body = content;
        route.ignore_ranges = c.server_ignores_ranges;
        server.serve(release.file_url_path("big.pak"), route);
        fs::create_directories(root);
        write_text(staging_of("big.pak", content), content.substr(0, 5 * kMiB + 77));
        // Both files are summed because the progress figures cover the whole update, not one file.
        const std::uint64_t sent_before = server.bytes_sent(release.file_url_path("big.pak")) +
                                          server.bytes_sent(release.file_url_path("fresh.pak"));

        std::vector<std::string> statuses;
        UpdatePlan plan;
        std::int64_t arrived = 0;
        bool arrived_within_progress = true;
        PatcherOptions options;
        // Overall figures may come with events of various phases, so they are read before the
        // early return; the plan is read after the phase has been checked.
        options.observer = [&](const UpdateEvent& event) {
            if (event.overall) {
                arrived = event.overall->arrived;
                // Once false this stays false, so a single event in which more had arrived than
                // was done fails the check after the run.
                arrived_within_progress = arrived_within_progress && arrived <= event.overall->done;
            }
            if (event.phase != UpdatePhase::plan) return;
            // Copied, because the plan is examined after the update has returned.
            plan = *event.plan;
            // The lines a log writes of the plan: its summary, and what it goes on from.
            statuses.push_back(event.text);
            if (const auto resuming = resume_plan_line(plan)) statuses.push_back(*resuming);
        };
        Patcher patcher(root, options);
        const UpdateResult result = patcher.update_from_distribution(url, "linux");

        const std::int64_t sent = static_cast<std::int64_t>(
            server.bytes_sent(release.file_url_path("big.pak")) +
            server.bytes_sent(release.file_url_path("fresh.pak")) - sent_before);
        // What the server did not have to send is what was kept. When it goes on, 12887233 bytes
        // in all less 8692929 sent leaves 4194304, the 4 MiB restart point. When it ignores ranges
        // everything is sent and this is 0.
        const std::int64_t kept = big + 300000 - sent;
        EXPECT_EQ(read_text(root / "big.pak"), content);
        EXPECT_EQ(arrived, sent);
        EXPECT_TRUE(arrived_within_progress);
        // The plan speaks of what the stopped run left, before anything is asked for.
        ASSERT_GT(plan.bytes_kept, 0);
        // Entry 0 is the plan's summary and entry 1 the resume line, pushed right after it by the
        // observer; at() throws if no such line was made.
        EXPECT_EQ(statuses.at(1),
                  "Resuming: " + format_bytes(static_cast<double>(plan.bytes_kept)) + " of " +
                      format_bytes(static_cast<double>(big + 300000)) + " kept.");
        if (c.resumed) {
            // Plan and outcome are compared in this case alone. If the server sends the file
            // whole, the plan still names the kept part, as it was made before the server's answer
            // was known.
            EXPECT_EQ(plan.bytes_kept, kept);
            EXPECT_EQ(result.resumed_files, 1);
            EXPECT_EQ(result.resumed_kept_bytes, kept);
            // The total covers the resumed file alone; the 300000 bytes of fresh.pak are not part
            // of it.
            EXPECT_EQ(result.resumed_total_bytes, big);
            EXPECT_EQ(resumed_files_text(result),
                      "Of these, 1 file went on from where an earlier run stopped (" +
                          format_bytes(static_cast<double>(big - kept)) + " downloaded, " +
                          format_bytes(static_cast<double>(kept)) + " kept).");
        } else {
            EXPECT_EQ(kept, 0);
            EXPECT_EQ(result.resumed_files, 0);
            EXPECT_EQ(resumed_files_text(result), std::nullopt);
        }
    }
}

using testing::mount_small_tmpfs;

TEST_F(TransferControlTest, AnUpdateTooLargeForTheDiskIsRefusedBeforeAnyFileIsAsked) {
    const fs::path small = dir / "small-disk";
    if (!mount_small_tmpfs(small, 4 * kMiB)) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path install = small / "game";
    // Each file would fit on the 4 MiB disk by itself, but 3 + 2 = 5 MiB do not, so the refusal
    // has to come from the sum.
    release.add("big.pak", random_bytes(3 * kMiB, 4)).add("more.pak", random_bytes(2 * kMiB, 5));
    const std::string root_url = release.publish();
    Patcher patcher(install);
    std::string message;
    // If nothing is thrown the message stays empty and the comparison below fails; an exception of
    // another type fails the test by itself.
    try {
        patcher.update_from_distribution(root_url, "linux");
    } catch (const NotEnoughSpace& error) {
        message = error.what();
    }
    // Read after the refusal, so the message matches when the refused update left the free space
    // as it was, to the precision shown.
    const std::int64_t free = free_space(install);
    EXPECT_EQ(message, "Not enough free space in " + install.string() + ": 5.0 MB needed, " +
                           format_bytes(static_cast<double>(free)) + " free.");
    EXPECT_EQ(server.request_count(release.file_url_path("big.pak")), 0u);
    EXPECT_EQ(server.request_count(release.file_url_path("more.pak")), 0u);

    // A release that fits goes ahead on the same disk.
    Release smaller(server, "/smaller");
    // The same 3 MiB file without its companion fits, which shows that the refusal depended on the
    // size of the update and not on the disk or the patcher.
    smaller.add("big.pak", release.content("big.pak"));
    const std::string smaller_url = smaller.publish("/smaller.json");
    EXPECT_NO_THROW(patcher.update_from_distribution(smaller_url, "linux"));
    EXPECT_EQ(read_text(install / "big.pak"), release.content("big.pak"));
#ifndef _WIN32
    ::umount2(small.c_str(), MNT_DETACH);
#endif
}

TEST_F(TransferControlTest, VerificationFindsWhatTheDigestCacheHides) {
    const std::string content = random_bytes(3 * kMiB, 6);
    release.add("a.pak", content).add("b.pak", "bee");
    const std::string root_url = release.publish();
    // Shared by the first two runs, so the second one meets the entries of the first and the one
    // stored by hand below.
    auto cache = std::make_shared<HashCache>();
    PatcherOptions cached;
    cached.hash_cache = cache;
    Patcher(root, cached).update_from_distribution(root_url, "linux");

    // A byte changes behind the launcher's back, size and modification time put back, and the
    // cache still holds the old digest for what it sees (as after a disk's silent damage).
    const fs::path file = root / "a.pak";
    // Taken before the file is overwritten, since writing it sets a new modification time.
    const auto modified = fs::last_write_time(file);
    const std::int64_t size_before = static_cast<std::int64_t>(fs::file_size(file));
    std::string altered = content;
    altered[12345] = static_cast<char>(altered[12345] ^ 0x20);
    write_text(file, altered);
    fs::last_write_time(file, modified);
    std::error_code error;
    // Read after the time has been put back, because setting it also moves the change time. That
    // time is part of the signature, so a status taken earlier would not match what the patcher
    // sees.
    const auto after = platform::status_of(file, true, error);
    ASSERT_TRUE(after) << error.message();
    ASSERT_EQ(after->size, size_before);
    FileSignature seen{after->device, after->identity, after->size, after->modified_ns,
                       after->changed_ns};
    // The entry pairs the altered file's present signature with the digest of the original
    // content. The path is canonical, so the key does not depend on how the temporary folder is
    // spelled.
    cache->store(fs::canonical(root / "a.pak").string(), seen, sha256_hex(content));
    EXPECT_EQ(Patcher(root, cached).update_from_distribution(root_url, "linux").files_downloaded,
              0);  // the cache believes the file

    PatcherOptions verify;  // no cache: every byte read again
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    verify.report_hashing = true;
    verify.observer = [&](const UpdateEvent& event) {
        // Pairs of bytes hashed and bytes in all, which the checks below compare as a sequence.
        if (event.phase == UpdatePhase::hashing) progress.emplace_back(event.done, event.total);
    };
    const UpdateResult result = Patcher(root, verify).update_from_distribution(root_url, "linux");
    EXPECT_EQ(result.files_downloaded, 1);
    EXPECT_EQ(read_text(root / "a.pak"), content);
    // Three events mean at least one between the first and the last, so a long check shows
    // movement and does not just jump from 0 to the end.
    ASSERT_GE(progress.size(), 3u);
    // The 3 is the length of "bee", the content of b.pak: 3145728 + 3 = 3145731 bytes to hash.
    const std::int64_t total = static_cast<std::int64_t>(content.size()) + 3;
    EXPECT_EQ(progress.front(), std::make_pair(std::int64_t{0}, total));
    EXPECT_EQ(progress.back(), std::make_pair(total, total));
    // Pairs are ordered by their first member and then by the second, so the hashed count may
    // stand still but not go back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

// Everything that arrives, from peers and HTTPS alike, counted over a window of time.
class Meter {
  public:
    // Called from the observer while the test's own thread reads the total, hence the atomic
    // counter.
    void add(std::int64_t bytes) { total_ += bytes; }
    std::int64_t total() const { return total_.load(); }
    // The mean rate over `span`, after waiting `settle`.
    double rate_over(std::chrono::milliseconds settle, std::chrono::milliseconds span) {
        // The settling time keeps the start of the transfers, or the change from one limit to the
        // next, out of the measurement.
        std::this_thread::sleep_for(settle);
        const std::int64_t start = total();
        const auto began = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(span);
        // The time that really passed is used, not `span`, because a sleep may last longer than
        // asked and the rate would then come out too high.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return static_cast<double>(total() - start) / seconds;
    }

  private:
    std::atomic<std::int64_t> total_{0};
};

TEST_F(TransferControlTest, TheLimitBindsHttpsAndPeersTogetherAndFollowsChanges) {
    // One file comes from a peer, four over HTTPS: all of them at once, under one limit.
    testing::Tracker tracker(server);
    const std::string shared = random_bytes(40 * kMiB, 8);
    const fs::path seed_path = dir / "seed" / "shared.pak";
    write_text(seed_path, shared);
    const std::string torrent = testing::make_torrent(seed_path, tracker.url());
    const std::string metadata = "/api/patcher/dev/torrents/shared.torrent";
    server.serve_body(metadata, torrent);
    release.add("shared.pak", shared)
        .torrent("shared.pak", {{"url", server.url(metadata)}, {"sha256", sha256_hex(torrent)}});
    // Five files of 40 MiB make 200 MiB. The measurements take about 22 s at 4 MiB/s and 8 s at 2
    // MiB/s, some 104 MiB, so the data does not run out while the rate is being taken.
    for (int i = 0; i < 4; ++i) {
        release.add("http" + std::to_string(i) + ".pak", random_bytes(40 * kMiB, 10 + i));
    }
    auto transport_options = [&] {
        TorrentTransport::Options options;
        options.session_settings = testing::loopback_session_settings();
        options.distribution_host = server.host();
        return options;
    };
    TorrentTransport seeder(transport_options());
    ManifestFile seeded = manifest().files[0];
    seeder.seed(seeded, seed_path);

    auto transport = std::make_shared<TorrentTransport>(transport_options());
    // The same object goes to the peer transport and to the patcher's options. Two limiters of the
    // same rate would allow twice the limit in all.
    auto limiter = std::make_shared<RateLimiter>(4 * kMiB);
    transport->set_download_limiter(limiter);
    Meter meter;
    std::atomic<bool> stop{false};
    // The highest count reported for each path. The meter gets just the increase over it: reports
    // of 100, 80 and 150 add 100, 0 and 50, so a count that falls back is not added twice.
    std::map<std::string, std::int64_t> seen;
    std::mutex seen_lock;
    PatcherOptions options;
    options.torrent_transport = transport;
    options.download_limiter = limiter;
    options.cancelled = [&] { return stop.load(); };
    std::atomic<bool> fell_back{false};
    options.observer = [&](const UpdateEvent& event) {
        if (event.text.starts_with("Using HTTP for shared.pak")) fell_back = true;
        if (event.phase != UpdatePhase::progress) return;
        std::lock_guard lock(seen_lock);
        std::int64_t& last = seen[event.path];
        if (event.done > last) meter.add(event.done - last);
        last = std::max(last, event.done);
    };
    Patcher patcher(root, options);
    const Manifest m = manifest();
    // The download blocks until it ends, so it runs on a thread of its own while this one
    // measures. Cancellation is the expected end; any other exception is kept in the future and
    // comes out at run.get().
    auto run = std::async(std::launch::async, [&] {
        try {
            patcher.download(m, m.files);
        } catch (const P2PCancelled&) {
        }
    });
    const double first = meter.rate_over(2s, 20s);
    // Changed while the transfers are running: they have to take up the new rate without being
    // started again.
    limiter->set_rate(2 * kMiB);
    const double second = meter.rate_over(2s, 6s);
    {
        std::lock_guard lock(seen_lock);
        EXPECT_GT(seen["shared.pak"], 0);
        EXPECT_FALSE(fell_back);  // the peer took part to the end
    }
    // The run has to end before the transports are closed, since the patcher is still using one of
    // them.
    stop = true;
    run.get();
    transport->close();
    seeder.close();
    std::printf("measured %.3f and %.3f of the limit\n", first / (4 * kMiB), second / (2 * kMiB));
    // A tenth either way allows 3.6 to 4.4 MiB/s here and 1.8 to 2.2 below. A limit applied to
    // peers and HTTPS separately could give up to twice the rate and fail.
    EXPECT_NEAR(first / (4 * kMiB), 1.0, 0.1);
    EXPECT_NEAR(second / (2 * kMiB), 1.0, 0.1);
}

TEST_F(TransferControlTest, PeersKeepTheirPiecesForTheNextRun) {
    testing::Tracker tracker(server);
    const std::string content = random_bytes(8 * kMiB, 21);
    const fs::path seed_path = dir / "seed" / "p.pak";
    write_text(seed_path, content);
    const std::string torrent = testing::make_torrent(seed_path, tracker.url());
    const std::string metadata = "/api/patcher/dev/torrents/p.torrent";
    server.serve_body(metadata, torrent);
    release.add("p.pak", content)
        .torrent("p.pak", {{"url", server.url(metadata)}, {"sha256", sha256_hex(torrent)}});
    Manifest m = manifest();
    // The change is made in this copy of the manifest. The digest stays the same, so the peer
    // folder has the name the second run will look for.
    m.files[0].url = "https://127.0.0.1:1/unreachable/p.pak";  // peers only
    auto transport_options = [&] {
        TorrentTransport::Options options;
        options.session_settings = testing::loopback_session_settings();
        options.distribution_host = server.host();
        return options;
    };
    TorrentTransport seeder(transport_options());
    seeder.seed(m.files[0], seed_path);
    // Asks again until the seeder has a snapshot to give, so the callers get a figure in any case.
    auto uploaded = [&] {
        for (;;) {
            if (const auto snap = seeder.snapshot(false)) return snap->uploaded;
        }
    };

    // The first run is stopped (the window closed) a third of the way in.
    auto first = std::make_shared<TorrentTransport>(transport_options());
    // At 2 MiB/s the 8 MiB take about 4 s, which leaves time to cancel soon after 3 MiB and well
    // before the file is complete.
    first->set_download_limiter(std::make_shared<RateLimiter>(2 * kMiB));
    PatcherOptions options;
    options.torrent_transport = first;
    std::atomic<std::int64_t> done{0};
    options.cancelled = [&] { return done.load() > 3 * kMiB; };
    options.observer = [&](const UpdateEvent& event) {
        if (event.phase == UpdatePhase::progress) done = event.done;
    };
    EXPECT_THROW(Patcher(root, options).download(m, m.files), P2PCancelled);
    first->close();
    const fs::path folder = root / peer_staging_folder_name("p.pak", m.files[0].sha256);
    EXPECT_TRUE(fs::is_directory(folder));

    // The next run, an update like the window's, checks what is there and asks only for the
    // rest. What it found on disk is said as kept, and is no speed.
    const std::string root_url = release.publish();
    // The seeder has already uploaded to the first run, so its count is taken here and subtracted
    // at the end.
    const std::int64_t sent_before = uploaded();
    auto second = std::make_shared<TorrentTransport>(transport_options());
    options.torrent_transport = second;
    // The counter `done` still holds more than 3 MiB from the first run, so the old condition
    // would cancel this one at once.
    options.cancelled = {};
    UpdatePlan plan;
    std::int64_t arrived = 0;
    options.observer = [&](const UpdateEvent& event) {
        if (event.overall) arrived = event.overall->arrived;
        if (event.phase == UpdatePhase::plan) plan = *event.plan;
    };
    Patcher patcher(root, options);
    const UpdateResult result = patcher.update_from_distribution(root_url, "linux");
    second->close();
    // The first run was stopped past 3 MiB; asking for more than 2 leaves room for data that was
    // reported but could not be kept.
    EXPECT_GT(plan.bytes_kept, 2 * kMiB);
    EXPECT_EQ(result.resumed_files, 1);
    EXPECT_GT(result.resumed_kept_bytes, 2 * kMiB);
    // What was kept must not be counted as arrived: with 3 MiB kept, at most 8 - 3 + 1 = 6 MiB may
    // be. The extra 1 MiB is an allowance.
    EXPECT_LE(arrived, 8 * kMiB - result.resumed_kept_bytes + kMiB);
    EXPECT_LT(arrived, 6 * kMiB);
    EXPECT_EQ(read_text(root / "p.pak"), content);
    EXPECT_FALSE(fs::exists(folder));
    // Let the seeder's figures catch up with what it sent.
    std::this_thread::sleep_for(2s);
    const std::int64_t sent = uploaded() - sent_before;
    // Sending the whole file again would take 8 MiB, so staying under 6 shows from the seeder's
    // side that the kept pieces were used.
    EXPECT_LT(sent, 6 * kMiB) << "sent again: " << sent;
    seeder.close();
}

}  // namespace
}  // namespace kestrane
