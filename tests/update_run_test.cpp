/*
 * Runs game updates through Patcher against a test HTTPS server and checks the events an observer
 * sees, the result returned and the files left in the folder. A test usually adds files to a
 * Release, publishes it for a URL and passes that URL to update_from_distribution. The fixture
 * ties the release to its own server and points the install at a temporary folder.
 * RecordingTransport takes the place of the peer network, so that a peer download fails at a known
 * byte count and seeded files can be listed.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <set>
#include <thread>

#include "base/sha256.h"
#include "patcher/patcher.h"
#include "platform/files.h"
#include "support/https_fixture.h"
#include "support/release.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::HttpsServer;
using testing::read_text;
using testing::Release;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

struct Report {
    std::string path;
    // The observer fills these by position, and all six share one type, so a changed order here
    // would compile and mix up the figures.
    std::int64_t file_done, file_total, overall_done, overall_total, file_number, file_count;
};

class RecordingTransport : public PeerTransport {
  public:
    bool fail_after_15 = false;
    std::vector<std::string> seeded;
    bool download(const ManifestFile& file, const fs::path&, const ProgressCallback& progress,
                  const std::string&, const KeptCallback&) override {
        // The 20 is the size of p.pak in the test that reaches this call. Reporting 15 bytes
        // before the throw gives the patcher partial progress that the switch to HTTP has to take
        // back.
        progress(file.path, 15, 20);
        throw std::runtime_error("P2P unavailable: stalled");
    }
    void seed(const ManifestFile& file, const fs::path&) override { seeded.push_back(file.path); }
    void start_http(const std::string&, const std::string&) override {}
    void record_http(const std::string&, std::int64_t) override {}
    void finish_http(const std::string&) override {}
};

class UpdateRunTest : public ::testing::Test {
  protected:
    // Members are built in this order: root needs dir, and release needs server. Swapping them
    // would use an object before it exists.
    TempDir dir;
    // Just a path: the folder does not exist until a test or an update creates it.
    fs::path root = dir / "install";
    HttpsServer server;
    Release release{server};
};

TEST_F(UpdateRunTest, AggregateFiguresForFilesOfTenZeroAndTwentyBytes) {
    release.add("ten", std::string(10, 't')).add("zero", "").add("twenty", std::string(20, 'w'));
    const std::string url = release.publish();
    std::vector<Report> reports;
    std::vector<std::string> summaries;
    int plan_calls = 0;
    PatcherOptions options;
    options.observer = [&](const UpdateEvent& event) {
        // Events without overall figures are left out, so front() and back() below are the first
        // and last aggregate reports.
        if (const auto& o = event.overall) {
            reports.push_back({event.path, event.done, event.total, o->done, o->total,
                               o->file_number, o->file_count});
        }
        if (event.phase == UpdatePhase::plan) {
            summaries.push_back(event.text);
            ++plan_calls;
            EXPECT_EQ(event.plan->files.size(), 3u);
        }
    };
    Patcher patcher(root, options);
    const UpdateResult result = patcher.update_from_distribution(url, "linux");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(plan_calls, 1);
    EXPECT_EQ(reports.front().file_number, 1);  // the empty file counts from the start
    EXPECT_EQ(reports.front().overall_total, 30);
    EXPECT_EQ(reports.front().file_count, 3);
    EXPECT_EQ(reports.back().overall_done, 30);
    EXPECT_EQ(reports.back().file_number, 3);
    // The limit holds for each report on the way, not just for the last one.
    for (const Report& r : reports) EXPECT_LE(r.overall_done, r.overall_total);
    EXPECT_EQ(summaries,
              (std::vector<std::string>{
                  "Update plan: 0/3 files already current (0 B), 3 files to download (30 B)."}));
    EXPECT_EQ(result.release_version, "1.0");
    EXPECT_EQ(result.files_downloaded, 3);
    EXPECT_EQ(result.files_checked, 3);
    // The folder starts out empty, so checked, missing and downloaded agree. The empty file counts
    // as a download although it adds nothing to the 10 + 0 + 20 = 30 bytes.
    EXPECT_EQ(result.missing_files, 3);
    EXPECT_EQ(result.bytes_total, 30);
}

TEST_F(UpdateRunTest, OneRunPerFolderAndLeftoversOfEarlierRunsAreSwept) {
    release.add("Content/a.pak", "a").add("b.pak", "b");
    const std::string url = release.publish();
    // What a killed run leaves: staging files and a peer folder beside the targets.
    testing::write_text(root / "Content/.download-0123456789abcdef.part", "partial");
    testing::write_text(root / ".p2p-Ab12Cd/b.pak", "partial");
    // Shares the .download- prefix with the staging file above but not the rest of its form. A
    // sweep that went by the prefix alone would delete it.
    testing::write_text(root / "Content/.download-notes.txt", "the game's own");
    // Another launcher holds the folder.
    auto other = platform::FolderLock::try_acquire(root);
    ASSERT_TRUE(other);
    Patcher patcher(root);
    EXPECT_EQ(testing::failure_message([&] { patcher.update_from_distribution(url, "linux"); }),
              "Another launcher is updating the game in " + root.string());
    // The refusal comes before the sweep: while another run holds the lock, such a folder may be
    // the one it is working in.
    EXPECT_TRUE(fs::exists(root / ".p2p-Ab12Cd"));
    other.reset();
    patcher.update_from_distribution(url, "linux");
    std::set<std::string> left;
    // Lists the whole tree, so a lock or staging file left behind also fails the comparison. The
    // set makes directory order irrelevant, and generic_string gives forward slashes on every
    // platform.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        left.insert(fs::relative(entry.path(), root).generic_string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"Content", "Content/a.pak",
                                           "Content/.download-notes.txt", "b.pak"}));
}

// Installed files get the permissions any file the user makes gets (the umask decides), and
// the executable the execute bits that go with them.
#ifndef _WIN32
TEST_F(UpdateRunTest, InstalledFilesHaveTheUsersUsualPermissions) {
    release.add("Vantrel.sh", "#!/bin/sh\n").add("data.pak", "d").executable("Vantrel.sh");
    const std::string url = release.publish();
    struct Case {
        mode_t umask;
        fs::perms data;
        fs::perms executable;
    };
    // The mask is taken off 0666 for data and 0777 for the executable: with 022 that leaves 0644
    // and 0755, with 077 it leaves 0600 and 0700.
    const Case cases[] = {
        {022, fs::perms(0644), fs::perms(0755)},
        {077, fs::perms(0600), fs::perms(0700)},
        {002, fs::perms(0664), fs::perms(0775)},
    };
    // The mask belongs to the whole process and can be read this way only by setting it, so the
    // old value is kept and put back after the loop.
    const mode_t before = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        ::umask(c.umask);
        // Files that are already current would be skipped and keep the permissions of the previous
        // mask.
        fs::remove_all(root);
        Patcher(root).update_from_distribution(url, "linux");
        EXPECT_EQ(fs::status(root / "data.pak").permissions() & fs::perms::all, c.data);
        EXPECT_EQ(fs::status(root / "Vantrel.sh").permissions() & fs::perms::all, c.executable);
    }
    ::umask(before);
}
#endif

TEST_F(UpdateRunTest, FailedPeerAttemptDropsOverallDoneWhenHttpTakesOver) {
    // The torrent entry makes the patcher try the transport before HTTP.
    release.add("p.pak", std::string(20, 'p')).torrent("p.pak", {{"url", "u"}});
    const std::string url = release.publish();
    auto transport = std::make_shared<RecordingTransport>();
    PatcherOptions options;
    options.torrent_transport = transport;
    std::vector<std::int64_t> overall;
    options.observer = [&](const UpdateEvent& event) {
        if (event.overall) overall.push_back(event.overall->done);
    };
    Patcher patcher(root, options);
    patcher.update_from_distribution(url, "linux");
    // 0 at the start, 15 from the peer attempt, back to 0 when HTTP starts, then 20.
    ASSERT_GE(overall.size(), 4u);
    EXPECT_EQ(overall[0], 0);
    EXPECT_EQ(overall[1], 15);
    // Without the step back, the 15 peer bytes and the 20 from HTTP would add up to 35 of 20.
    EXPECT_EQ(overall[2], 0);
    // Looks at the last report rather than the fourth, since HTTP may report in several steps.
    EXPECT_EQ(overall.back(), 20);
}

TEST_F(UpdateRunTest, CurrentInstallationIsSeededAndMadeExecutable) {
    release.add("Vantrel.sh", "#!/bin/sh\n")
        .add("data.pak", "data")
        .torrent("data.pak", {{"url", "u"}});
    release.executable("Vantrel.sh");
    const std::string url = release.publish("/root.json", "7.1");
    write_text(root / "Vantrel.sh", "#!/bin/sh\n");
    write_text(root / "data.pak", "data");
    // The content is current but the execute bit is gone, so the run has to restore it without a
    // download.
    fs::permissions(root / "Vantrel.sh", fs::perms::owner_read | fs::perms::owner_write);
    auto transport = std::make_shared<RecordingTransport>();
    PatcherOptions options;
    options.torrent_transport = transport;
    bool empty_plan = false;
    std::vector<std::string> aggregate_paths;
    options.observer = [&](const UpdateEvent& event) {
        if (event.overall) aggregate_paths.push_back(event.path);
        if (event.phase == UpdatePhase::plan) empty_plan = event.plan->files.empty();
    };
    Patcher patcher(root, options);
    const UpdateResult result = patcher.update_from_distribution(url, "linux");
    EXPECT_TRUE(empty_plan);
    EXPECT_TRUE(aggregate_paths.empty());
    EXPECT_EQ(result.files_downloaded, 0);
    EXPECT_EQ(result.files_skipped, 2);
    // Vantrel.sh is current too, but has no torrent entry and so is not seeded.
    EXPECT_EQ(transport->seeded, (std::vector<std::string>{"data.pak"}));
    if (testing::has_posix_modes()) {
        EXPECT_NE(fs::status(root / "Vantrel.sh").permissions() & fs::perms::owner_exec,
                  fs::perms::none);
    }
    EXPECT_EQ(server.request_count(release.file_url_path("data.pak")), 0u);
    EXPECT_EQ(result.release_version, "7.1");
}

TEST_F(UpdateRunTest, ReleaseVersionComesFromTheRoot) {
    Patcher patcher(root);
    server.serve_body("/m.json", R"({"files": [], "gitHash": "abc123", "releaseVersion": "own"})");
    EXPECT_EQ(patcher.fetch_manifest(server.url("/m.json")).release_version, "own");
    // The empty releaseVersion is passed over for latestVersion, which is trimmed from " 2.1 " to
    // "2.1" and wins over the manifest's "own". The relative path m.json resolves beside
    // root.json.
    server.serve_body("/root.json", R"({"releaseVersion": "", "latestVersion": " 2.1 ",
        "platforms": {"linux": {"path": "m.json"}}})");
    EXPECT_EQ(patcher.update_from_distribution(server.url("/root.json"), "linux").release_version,
              "2.1");
}

// An update of a folder nested in another one: the outer update's sweep leaves the staging
// file that the inner update holds, and the inner update finishes.
TEST_F(UpdateRunTest, TheSweepLeavesStagingFilesThatAnotherRunHolds) {
    Release inner(server, "/inner");
    inner.add("big.pak", "inner payload");
    const std::string inner_url = inner.publish("/inner.json");
    testing::Route slow;
    slow.body = "inner payload";
    slow.delay = std::chrono::milliseconds(1500);
    // Replaces the route after publishing: the bytes still match the manifest, but they arrive 1.5
    // seconds late, which keeps the inner staging file in place while the outer update sweeps.
    server.serve(inner.file_url_path("big.pak"), slow);
    release.add("data/other.pak", "outer payload");
    const std::string outer_url = release.publish("/outer.json");

    std::string inner_failure = "(not run)";
    std::thread inner_run([&] {
        // Turns an exception into text inside the thread, since one that escaped the thread
        // function would end the process.
        inner_failure = testing::failure_message(
            [&] { Patcher(root / "data").update_from_distribution(inner_url, "linux"); });
    });
    auto staging_exists = [&] {
        // The folder may not exist yet. With an error code the iterator is then simply at its end
        // and the loop does not run.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root / "data", error)) {
            if (entry.path().filename().string().starts_with(".download-")) return true;
        }
        return false;
    };
    for (int i = 0; i < 200 && !staging_exists(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(staging_exists());
    Patcher(root).update_from_distribution(outer_url, "linux");
    // The join must come before inner_failure is read, because the other thread writes it.
    inner_run.join();
    EXPECT_EQ(inner_failure, "(no failure)");
    EXPECT_EQ(read_text(root / "data" / "big.pak"), "inner payload");
    EXPECT_EQ(read_text(root / "data" / "other.pak"), "outer payload");
}

}  // namespace
}  // namespace kestrane
