// The two jobs on threads of their own, as the window runs them, against loopback HTTPS.
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <memory>
#include <vector>

#include "base/sha256.h"
#include "gui/jobs.h"
#include "platform/file.h"
#include "settings/config.h"
#include "support/gui/window_harness.h"
#include "support/https_fixture.h"
#include "support/release.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::HttpsServer;
using testing::Release;
using testing::TempDir;
using testing::wait_until;
namespace fs = std::filesystem;

// Runs one job on its own thread and records its signals, in the order they reach the GUI
// thread, as "name" or "name: detail".
class JobRecorder : public QObject {
  public:
    std::vector<std::string> signals_seen;
    // Only the GameJob overload of watch() fills this, so it stays empty when a job fails before
    // finishing. Read it only after a run whose list ends in "finished".
    std::optional<UpdateOutcome> outcome;
    Job* job = nullptr;
    // A plain bool is enough: the slot that sets it and the test that polls it both run on the
    // recorder's thread.
    bool ended = false;

    // Takes ownership through the Qt parent, so the job must be a heap object created on this
    // thread, and it is deleted with the recorder. Call watch() first, because a signal sent
    // before its connection exists is lost.
    void start(Job* started) {
        job = started;
        job->setParent(this);
        // Passing this as the context object makes Qt queue the call to the recorder's thread when
        // the job emits from its own, so the vector needs no lock.
        connect(job, &Job::failed, this,
                [this](const QString& m) { record("failed: " + m.toStdString()); });
        // The end is a flag and not an entry, which keeps the exact lists in the tests down to
        // what the job reported.
        connect(job, &Job::ended, this, [this] { ended = true; });
        job->start();
    }
    void record(const std::string& entry) { signals_seen.push_back(entry); }
};

// The engine's steps under the names of what they report.
void watch(JobRecorder& rec, GameJob* job) {
    // The lambda holds a reference to the recorder; naming the recorder as context as well breaks
    // the connection when it is destroyed.
    QObject::connect(job, &GameJob::event, &rec, [&rec](const UpdateEvent& event) {
        switch (event.phase) {
            case UpdatePhase::plan:
                // The number is the count of files the plan would fetch. The plan is dereferenced
                // in this phase alone.
                rec.record("plan_ready: " + std::to_string(event.plan->files.size()));
                break;
            case UpdatePhase::progress:
                rec.record("progress");
                // An event that carries overall totals gives two neighbouring entries, which is
                // what lets a test look for the aggregate at the next index.
                if (event.overall) rec.record("aggregate_progress");
                break;
            case UpdatePhase::finished:
                rec.record("file_finished: " + event.path);
                break;
            // Hashing events are dropped, so a list that is compared exactly holds no trace of
            // them.
            case UpdatePhase::hashing:
                break;
            default:
                rec.record("status: " + event.text);
        }
    });
    QObject::connect(job, &GameJob::finished, &rec, [&rec](const UpdateOutcome& outcome) {
        // The outcome is stored before the entry is added. It is a variant: the tests read an
        // UpdatePlan from it after a check and an UpdateResult after an update.
        rec.outcome = outcome;
        rec.record("finished");
    });
}

// Failures are not connected here or in the other overload, since start() records them for both
// kinds of job; connecting them again would double the entry.
void watch(JobRecorder& rec, LauncherJob* job) {
    QObject::connect(job, &Job::status, &rec,
                     [&rec](const QString& m) { rec.record("status: " + m.toStdString()); });
    QObject::connect(job, &LauncherJob::available, &rec, [&rec](const LauncherUpdate& u) {
        rec.record("available: " + u.manifest.version);
    });
    QObject::connect(job, &LauncherJob::not_available, &rec,
                     [&rec](const QString& m) { rec.record("not_available: " + m.toStdString()); });
}

// The returned job has no owner until JobRecorder::start() adopts it. The cache is shared with the
// caller, so a test can inspect it after the run.
GameJob* game_job(const fs::path& install, const std::string& url, bool check_only,
                  std::shared_ptr<HashCache> cache) {
    GameJob::Settings settings;
    settings.install_dir = install;
    settings.manifest_url = url;
    settings.platform = platform_key();
    settings.check_only = check_only;
    settings.hash_cache = std::move(cache);
    return new GameJob(std::move(settings));
}

class JobsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensure_application();
        register_job_types();
    }

    // Call this once per test: the recorder keeps its entries and its ended flag, so a second call
    // would append to the old list and return without waiting. The wait uses EXPECT because
    // gtest's ASSERT macros need a function that returns void.
    std::vector<std::string> run_game_job(bool check_only, const std::string& url) {
        auto* job = game_job(install, url, check_only, cache);
        watch(recorder, job);
        recorder.start(job);
        EXPECT_TRUE(wait_until([&] { return recorder.ended; }));
        return recorder.signals_seen;
    }

    // The order of these members matters: install is built from dir, and release holds on to
    // server. Destruction runs backwards, so the recorder and the job it owns go first, while the
    // server and folders still exist.
    TempDir dir;
    fs::path install = dir / "game";
    HttpsServer server;
    Release release{server};
    std::shared_ptr<HashCache> cache = std::make_shared<HashCache>();
    JobRecorder recorder;
};

TEST_F(JobsTest, CheckReportsItsPlanAndNeverTransferProgress) {
    release.add("a.pak", "alpha").add("b.pak", "bravo");
    fs::create_directories(install);
    // The local a.pak equals the published one, which leaves b.pak as the single planned file and
    // gives "plan_ready: 1".
    testing::write_text(install / "a.pak", "alpha");
    const auto seen = run_game_job(true, release.publish());
    // Comparing the whole list also proves that no progress or file_finished entry slipped in.
    EXPECT_EQ(seen, (std::vector<std::string>{"status: Checking update manifest...",
                                              "plan_ready: 1", "finished"}));
    const auto& plan = std::get<UpdatePlan>(*recorder.outcome);
    ASSERT_EQ(plan.files.size(), 1u);
    EXPECT_EQ(plan.files[0].path, "b.pak");
    EXPECT_EQ(cache->size(), 1u);  // the current file's digest is kept for the next check
    EXPECT_FALSE(fs::exists(install / "b.pak"));
}

TEST_F(JobsTest, UpdateThatFindsEverythingCurrentStillReportsPlanAndResult) {
    release.add("a.pak", "alpha");
    fs::create_directories(install);
    testing::write_text(install / "a.pak", "alpha");
    const auto seen = run_game_job(false, release.publish());
    // Guards the size() - 2 index below. Further status entries may stand between the first and
    // the plan, so only the two ends of the list are pinned.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), "status: Checking update manifest...");
    EXPECT_EQ(seen[seen.size() - 2], "plan_ready: 0");
    EXPECT_EQ(seen.back(), "finished");
    EXPECT_EQ(std::get<UpdateResult>(*recorder.outcome).files_downloaded, 0);
}

TEST_F(JobsTest, UpdateDeliversEachFilesProgressBeforeItsFinish) {
    release.add("a.pak", std::string(700000, 'a')).add("b.pak", "bravo");
    // The install folder does not exist yet, so both files are missing and have to be downloaded.
    const auto seen = run_game_job(false, release.publish());
    EXPECT_EQ(seen.back(), "finished");
    for (const std::string name : {"a.pak", "b.pak"}) {
        const auto done = std::find(seen.begin(), seen.end(), "file_finished: " + name);
        ASSERT_NE(done, seen.end()) << name;
    }
    // Every progress report is followed by its aggregate report.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] == "progress") {
            // at() throws if a progress entry is the last one, where operator[] would read past
            // the end.
            EXPECT_EQ(seen.at(i + 1), "aggregate_progress");
        }
    }
    EXPECT_EQ(std::get<UpdateResult>(*recorder.outcome).files_downloaded, 2);
    EXPECT_EQ(testing::read_text(install / "b.pak"), "bravo");
}

TEST_F(JobsTest, UnreachableManifestEndsBothKindsWithStatusThenFailed) {
    const std::string url = server.url("/missing.json");
    server.serve_body("/missing.json", "gone", 404);
    // The failure takes the place of both plan and result: no "plan_ready" or "finished" entry may
    // appear. The server's status and the URL are part of the message.
    EXPECT_EQ(run_game_job(true, url),
              (std::vector<std::string>{"status: Checking update manifest...",
                                        "failed: 404 Client Error: Not Found for url: " + url}));

    JobRecorder launcher;
    // Nothing is expected to listen on port 1 of the loopback address, so here the connection
    // itself fails instead of returning an HTTP status.
    auto* job = new LauncherJob("https://127.0.0.1:1/launcher.json", "0.1.41", true);
    watch(launcher, job);
    launcher.start(job);
    ASSERT_TRUE(wait_until([&] { return launcher.ended; }));
    // Stops the test before the two indexed reads if the list has another length.
    ASSERT_EQ(launcher.signals_seen.size(), 2u);
    EXPECT_EQ(launcher.signals_seen[0], "status: Checking launcher update manifest...");
    // rfind with position 0 tests for a prefix. The rest of the text depends on the system's
    // connection error and is only printed.
    EXPECT_EQ(launcher.signals_seen[1].rfind("failed: ", 0), 0u) << launcher.signals_seen[1];
}

TEST_F(JobsTest, LauncherCheckOnTheNewestBuildIsUpToDate) {
    // With equal versions both modes must end the same way, so an update run may not go on to
    // download anything.
    for (const bool check_only : {true, false}) {
        // The artifact entry is complete and fits this machine: size 5 is the length of "build"
        // and the hash is its own. Only the equal version can therefore be the reason for
        // "not_available".
        server.serve_body("/launcher.json", nlohmann::json{{"version", "0.1.41"},
                                                           {"tag", "v0.1.41"},
                                                           {"generatedAt", "2026-12-14T00:00:00Z"},
                                                           {"artifacts",
                                                            {{{"os", current_os_name()},
                                                              {"arch", current_arch()},
                                                              {"url", server.url("/build")},
                                                              {"file", "Kestrane.AppImage"},
                                                              {"size", 5},
                                                              {"sha256", sha256_hex("build")}}}}}
                                                .dump());
        JobRecorder launcher;
        auto* job = new LauncherJob(server.url("/launcher.json"), "0.1.41", check_only);
        watch(launcher, job);
        launcher.start(job);
        ASSERT_TRUE(wait_until([&] { return launcher.ended; }));
        EXPECT_EQ(launcher.signals_seen,
                  (std::vector<std::string>{"status: Checking launcher update manifest...",
                                            "not_available: Launcher is up to date at 0.1.41."}));
    }
    // Counted after both rounds, so it covers the check and the update run.
    EXPECT_EQ(server.request_count("/build"), 0u);
}

TEST_F(JobsTest, InterruptionWhileACheckHashesEndsTheJobAsCancelled) {
    // A sparse file of the manifest's size must be hashed in full, which takes far longer than
    // this test waits: only a job that honours the interruption ends in time.
    constexpr std::int64_t kSize = 64LL << 30;
    fs::create_directories(install);
    // Through the platform layer: the C runtime's resize stops at 2 GiB on Windows.
    platform::File::open(install / "huge.pak",
                         {.access = platform::FileAccess::read_write, .create = true})
        .resize(kSize);
    release.add("huge.pak", "", kSize);
    const std::string url = release.publish();
    auto* job = game_job(install, url, true, cache);
    watch(recorder, job);
    recorder.start(job);
    // Waiting for the manifest request makes sure that the job is already running when cancel() is
    // called, so this tests interrupting work under way and not a job that never began.
    ASSERT_TRUE(wait_until([&] { return server.request_count("/root.json") == 1; }));
    job->cancel();
    ASSERT_TRUE(wait_until([&] { return recorder.ended; }, 20000));
    EXPECT_EQ(recorder.signals_seen,
              (std::vector<std::string>{"status: Checking update manifest...",
                                        "failed: Game update cancelled"}));
}

// Job threads that hashed files come and go while others use the heap: every digest is right
// and every thread ends cleanly. (A thread-local buffer with a destructor corrupted the heap at
// the end of each job thread on Windows builds.)
TEST(JobThreads, ThreadsThatHashedEndCleanly) {
    TempDir dir;
    const std::string content = testing::random_bytes(300000, 5);
    testing::write_text(dir / "a.bin", content);
    const std::string expected = sha256_hex(content);
    std::atomic<int> wrong{0};
    // 40 rounds of 8 threads give 320 threads, of which the 160 with an even index hash the file.
    for (int round = 0; round < 40; ++round) {
        std::vector<std::unique_ptr<QThread>> threads;
        for (int i = 0; i < 8; ++i) {
            // i is captured by value because the loop changes it while earlier threads still run;
            // everything else is shared by reference and must outlive the threads.
            threads.emplace_back(QThread::create([&, i] {
                // Threads only count mismatches in the atomic, and the main thread judges the
                // total at the end.
                if (i % 2 == 0 && sha256_file(dir / "a.bin") != expected) ++wrong;
                // Each index allocates another size: strings of 8 characters for i = 0, 72 for i =
                // 1, up to 456 for i = 7.
                const std::vector<std::string> churn(
                    256, std::string(static_cast<std::size_t>(64 * i + 8), 'y'));
            }));
            threads.back()->start();
        }
        // Each thread must be finished before the vector deletes it, since destroying a running
        // QThread aborts the program. The deadline turns a hung thread into a failure.
        for (auto& thread : threads) ASSERT_TRUE(thread->wait(QDeadlineTimer(20000)));
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestrane
