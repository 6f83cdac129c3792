/*
 * Runs downloads through Patcher against a local HTTPS server and checks what ends up on disk,
 * what the observer was told and which requests the server received. TransferTest holds the shared
 * pieces: a test adds files to release, may replace a route on server, builds a Patcher and
 * downloads a Manifest made from what release holds at that moment. HTTP tests steer timing and
 * failures through routes and their handlers; peer tests do so through FakeTransport, which plays
 * a chosen outcome and logs the calls it gets. Two further tests drive HashingFileWriter alone,
 * without server or Patcher.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <set>

#include "base/file_util.h"
#include "base/sha256.h"
#include "net/hashing_writer.h"
#include "patcher/patcher.h"
#include "platform/system.h"
#include "support/https_fixture.h"
#include "support/release.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

// Runs a callable and returns the message of the exception it throws, or "(no failure)" when it
// throws nothing, so a missing failure shows up as a text mismatch.
constexpr auto failure_of = testing::failure_message;

using testing::HttpsServer;
using testing::read_text;
using testing::Release;
using testing::Route;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Either half of the staging name is enough for a match, so a leftover with just the prefix or
// just the suffix is still found. The iterator throws if root does not exist, so the folder must
// be there before the call.
std::vector<fs::path> staging_files(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".download-") || name.ends_with(".part"))
            found.push_back(entry.path());
    }
    return found;
}

// A body that trickles out slowly, so that the transfer is still running when others fail.
Route slow_route(std::size_t size) {
    Route route;
    route.handler = [size](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(size, "application/octet-stream",
                                      [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          // The provider ignores the offset and remaining length
                                          // and sends 4096 bytes per call, so size has to be a
                                          // multiple of 4096 or the body would overrun its
                                          // declared length. For 1 << 20 bytes that makes 256
                                          // calls with 50 ms before each, about 12.8 seconds in
                                          // total.
                                          std::this_thread::sleep_for(50ms);
                                          const std::string chunk(4096, 's');
                                          return sink.write(chunk.data(), chunk.size());
                                      });
        return true;
    };
    return route;
}

class TransferTest : public ::testing::Test {
  protected:
    // Without an observer of its own, a test gets its status lines collected in statuses, under
    // mutex because they may come from transfer threads. A test that passes an observer finds
    // statuses empty. The default observer keeps a pointer to the fixture, so the Patcher must not
    // outlive it.
    Patcher make_patcher(PatcherOptions options = {}) {
        if (!options.observer) {
            options.observer = log_lines([this](const std::string& text) {
                std::lock_guard lock(mutex);
                statuses.push_back(text);
            });
        }
        return Patcher(root, options);
    }
    // Builds a new Manifest from the current state of release on every call, so files must be
    // added first, and a change made to one returned copy does not reach the next.
    Manifest manifest() { return Manifest::from_dict(release.manifest_json()); }

    // The declaration order matters: root is computed from dir, and release is constructed with
    // server. Destruction runs in reverse, so release goes before the server it was given.
    TempDir dir;
    fs::path root = dir / "install";
    HttpsServer server;
    Release release{server};
    std::mutex mutex;
    std::vector<std::string> statuses;
};

// Each request blocks in its handler until the test puts its number in released, so the test
// decides when a transfer slot becomes free. The mutex called lock guards started, released and
// both counters, and changed signals in both directions.
TEST_F(TransferTest, FourTransfersAtOnceAndTheFifthWhenOneEnds) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> started;
    std::set<int> released;
    int in_flight = 0;
    int most_in_flight = 0;
    for (int i = 1; i <= 6; ++i) {
        const std::string content = "file " + std::to_string(i);
        release.add("f" + std::to_string(i), content);
        Route gated;
        // The loop variables i and content are copied because the handler runs long after its
        // iteration has ended; the rest is shared by reference.
        gated.handler = [&, i, content](const httplib::Request&, httplib::Response& response) {
            std::unique_lock guard(lock);
            started.push_back(i);
            most_in_flight = std::max(most_in_flight, ++in_flight);
            changed.notify_all();
            // Waiting gives up the mutex, which lets the other handlers enter and be counted. The
            // 20 s limit matters when an assertion below returns early: guard is destroyed first,
            // then run joins, and the handlers time out instead of blocking that join for ever.
            changed.wait_for(guard, 20s, [&] { return released.contains(i); });
            // The count drops before the response goes out, so the request that takes over this
            // slot does not find the old one still counted and push the peak to 5.
            --in_flight;
            response.set_content(content, "application/octet-stream");
            return true;
        };
        server.serve(release.file_url_path("f" + std::to_string(i)), gated);
    }
    std::set<std::string> thread_names;
    PatcherOptions options;
    options.observer = [&](const UpdateEvent& event) {
        if (event.phase == UpdatePhase::progress) {
            thread_names.insert(platform::current_thread_name());
        }
    };
    Patcher patcher = make_patcher(options);
    // Declared after patcher, so the thread is joined before the object it uses is destroyed, on
    // an early return too.
    std::jthread run([&] { patcher.download(manifest(), manifest().files); });

    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return started.size() == 4; }));
    std::this_thread::sleep_for(200ms);  // nobody else may start meanwhile
    // Compared as a set because the first four requests may reach the server in any order.
    EXPECT_EQ(std::set<int>(started.begin(), started.end()), (std::set<int>{1, 2, 3, 4}));
    // Frees exactly one slot, so exactly one more transfer may begin. The woken handler can
    // proceed once the wait below gives up the mutex.
    released.insert(2);
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return started.size() == 5; }));
    EXPECT_EQ(started.back(), 5);  // plan order
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(started.size(), 5u);
    // File 6 is released before its request has arrived; its handler will find the number already
    // present and not wait at all.
    released.insert({1, 3, 4, 5, 6});
    changed.notify_all();
    // The handlers need this mutex to wake and finish, so joining while still holding it would
    // deadlock.
    guard.unlock();
    run.join();
    // The peak is recorded inside the handlers, so it covers the whole run and not just the
    // moments the test looked at.
    EXPECT_EQ(most_in_flight, 4);
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(read_text(root / ("f" + std::to_string(i))), "file " + std::to_string(i));
    }
    for (const std::string& name : thread_names)
        EXPECT_TRUE(name.starts_with("game-download")) << name;
    EXPECT_TRUE(staging_files(root).empty());
}

TEST_F(TransferTest, AFailureStopsTheRunAndLeavesTheInstallationSound) {
    // f4 to f6 are large and trickle in slowly.
    for (int i = 1; i <= 8; ++i) {
        release.add("f" + std::to_string(i),
                    i >= 4 && i <= 6 ? std::string(1 << 20, 's') : "new " + std::to_string(i));
    }
    write_text(root / "f3", "old 3");
    write_text(root / "f4", "old 4");
    Route failing;
    failing.status = 404;
    failing.body = "gone";
    // The delay lets f1 and f2 finish and hand their slots to f5 and f6. When the 404 arrives, f3
    // to f6 occupy the four slots, so f7 and f8 are still waiting and must not be requested
    // afterwards.
    failing.delay = 500ms;
    server.serve(release.file_url_path("f3"), failing);
    for (const char* slow : {"f4", "f5", "f6"}) {
        server.serve(release.file_url_path(slow), slow_route(1 << 20));
    }
    std::vector<std::string> finished;
    PatcherOptions options;
    options.observer = [&](const UpdateEvent& event) {
        if (event.phase == UpdatePhase::finished) finished.push_back(event.path);
    };
    Patcher patcher = make_patcher(options);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { patcher.download(manifest(), manifest().files); }),
              "404 Client Error: Not Found for url: " + server.url(release.file_url_path("f3")));
    // The slow bodies would need about 12.8 seconds to arrive in full, so finishing within 5 shows
    // that they were interrupted and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // running transfers were stopped
    EXPECT_EQ(server.request_count(release.file_url_path("f7")), 0u);
    EXPECT_EQ(server.request_count(release.file_url_path("f8")), 0u);
    // The two quick files run side by side: either may finish first.
    EXPECT_EQ(std::set<std::string>(finished.begin(), finished.end()),
              (std::set<std::string>{"f1", "f2"}));
    // The set above hides repeats; the count shows that neither file was reported as finished
    // twice.
    EXPECT_EQ(finished.size(), 2u);
    EXPECT_EQ(read_text(root / "f1"), "new 1");
    EXPECT_EQ(read_text(root / "f2"), "new 2");
    // A target is replaced only by a complete file: f3 got an error page and f4 was interrupted,
    // so both keep their old content, while f5 had no earlier version and must not appear.
    EXPECT_EQ(read_text(root / "f3"), "old 3");
    EXPECT_EQ(read_text(root / "f4"), "old 4");
    EXPECT_FALSE(fs::exists(root / "f5"));
    // What the stopped transfers received stays for the next run, under their own names.
    const Manifest m = manifest();
    // Does not require leftovers, since an interrupted transfer may have received nothing. Each
    // one found must carry the name derived from a manifest entry's path and hash, and must belong
    // to a slow file; the body of the 404 must not be kept for f3.
    for (const fs::path& left : staging_files(root)) {
        const auto of = std::find_if(m.files.begin(), m.files.end(), [&](const ManifestFile& f) {
            return left.filename() == staging_file_name(f.path, f.sha256);
        });
        ASSERT_NE(of, m.files.end()) << left;
        EXPECT_TRUE(of->path == "f4" || of->path == "f5" || of->path == "f6") << of->path;
        const std::string kept = read_text(left);
        // A leftover must be an exact prefix of the real content, or a later run could not
        // continue from it. An empty file passes, and one longer than the content fails because
        // substr stops at the end.
        EXPECT_EQ(kept, release.content(of->path).substr(0, kept.size()));
    }
    // The stop flag is clear again: the same engine can run once more.
    EXPECT_NO_THROW(patcher._check_cancelled());
}

TEST_F(TransferTest, DuplicateDestinationsTransferNothing) {
    // A doubled slash, a backslash and a leading blank are three spellings that lead to the same
    // destination as a/b, so comparing the raw strings would miss them.
    for (const char* twin : {"a//b", "a\\b", " a/b"}) {
        Manifest manifest;
        manifest.base_url = server.url("/files");
        manifest.files = {ManifestFile{"a/b", 1, std::string(64, '0'), {}, nullptr, {}, {}},
                          ManifestFile{twin, 1, std::string(64, '0'), {}, nullptr, {}, {}}};
        Patcher patcher = make_patcher();
        EXPECT_EQ(failure_of([&] { patcher.download(manifest, manifest.files); }),
                  "Duplicate download destinations in manifest");
    }
    // Checked after the loop, so it covers all three spellings: the refusal comes before even the
    // first file is requested.
    EXPECT_EQ(server.total_requests(), 0u);
}

// A file arriving over HTTP is hashed as it is written: its bytes are read from the socket and
// never read back from the disk.
TEST_F(TransferTest, EveryDownloadedByteIsReadOnce) {
    const std::string content = testing::random_bytes(16 << 20, 3);
    release.add("big.pak", content);
    Patcher patcher = make_patcher();
    const Manifest m = manifest();
    const std::int64_t before = testing::bytes_read_by_process();
    if (before < 0) GTEST_SKIP() << "this system does not count a process's reads";
    patcher.download(m, m.files);
    // Taken before read_text below, which reads the whole file itself and would be counted too.
    const std::int64_t read = testing::bytes_read_by_process() - before;
    EXPECT_EQ(read_text(root / "big.pak"), content);
    // The content is 16 MiB, so the limit is 24 MiB. Receiving it once stays below that with room
    // for protocol overhead, while reading it back from disk would bring the total to at least 32
    // MiB.
    EXPECT_LT(read, static_cast<std::int64_t>(content.size()) * 3 / 2) << read;
}

constexpr platform::FileOpenOptions kNewFile{
    .access = platform::FileAccess::write, .create = true, .exclusive = true};

// Whatever the pieces the bytes arrive in, the file and the digest hold exactly those bytes,
// the last partial block included (which direct I/O cannot write as it is).
TEST(HashingFileWriter, WritesAndHashesExactlyWhatItWasGiven) {
    TempDir dir;
    const std::string data = testing::random_bytes(5 * 1024 * 1024 + 7, 11);
    // The sizes cover single bytes, an odd size that drifts across block boundaries, a large round
    // size, and one byte more than a block, so that an append has to be split. With 4093, the
    // 5242887 bytes arrive as 1280 full pieces and a last one of 3847.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{262144},
                                    HashingFileWriter::kBlockBytes + 1}) {
        SCOPED_TRACE(piece);
        const std::size_t limit = piece == 1 ? 70000 : data.size();  // bytes one at a time: a few
        const fs::path file = dir / ("out-" + std::to_string(piece));
        std::string digest;
        {
            // The inner scope closes the file before it is read back. The writer is declared after
            // out and so is destroyed first, while the file it refers to is still open.
            platform::File out = platform::File::open(file, kNewFile);
            HashingFileWriter writer(out);
            for (std::size_t at = 0; at < limit; at += piece) {
                writer.append(std::string_view(data).substr(at, std::min(piece, limit - at)));
            }
            digest = writer.finish();
        }
        EXPECT_EQ(digest, sha256_hex(std::string_view(data).substr(0, limit)));
        // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of random bytes,
        // as EXPECT_EQ would.
        EXPECT_TRUE(read_text(file) == data.substr(0, limit));
    }
    // There is no assertion here: the check is that the destructor copes with data appended but
    // not finished, and returns, so that the test can end.
    platform::File out = platform::File::open(dir / "abandoned", kNewFile);
    HashingFileWriter abandoned(out);  // ends without being finished
    abandoned.append(data);
}

#ifndef _WIN32
// A write that fails on the writing thread (here: past the process's file size limit) reaches
// the receiving thread as the file's error instead of a digest, without a hang.
TEST(HashingFileWriter, AFailedWriteReachesTheCaller) {
    TempDir dir;
    const fs::path file = dir / "out";
    platform::File out = platform::File::open(file, kNewFile);
    struct rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ kills the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which is the error this test needs.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    // Lowers just the soft limit, because an unprivileged process can raise that back up to the
    // hard limit. It applies to the whole process until it is restored below.
    limited.rlim_cur = 2 * HashingFileWriter::kBlockBytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string message = failure_of([&] {
        HashingFileWriter writer(out);
        const std::string block(HashingFileWriter::kBlockBytes, 'x');
        // The limit is two blocks, so writing the third already fails, long before 64 are
        // appended. The error may surface in a later append or in finish; both run inside
        // failure_of, which also guarantees that the limit and the handler are restored
        // afterwards.
        for (int i = 0; i < 64; ++i) writer.append(block);
        writer.finish();
    });
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(message,
              std::make_error_code(std::errc::file_too_large).message() + ": " + file.string());
}
#endif

TEST_F(TransferTest, ANetworkFailureNamesTheFile) {
    release.add("Content/a.pak", "a");
    Manifest m = manifest();
    // Points the entry at a port where no server is expected, so connecting fails. The change is
    // made on m itself, because another call to manifest() would bring the original URL back.
    m.files[0].url = "https://127.0.0.1:1/a.pak";
    Patcher patcher = make_patcher();
    const std::string message = failure_of([&] { patcher.download(m, m.files); });
    // The start of the message depends on the platform's network error, so just the part naming
    // the file is compared.
    EXPECT_TRUE(message.ends_with(" while fetching Content/a.pak")) << message;
}

TEST_F(TransferTest, VerificationFollowsTheManifest) {
    // The server's body (and Content-Length) says 12 bytes; the manifest says 10.
    release.add("long.pak", "twelve bytes", 10);
    std::vector<std::int64_t> totals;
    PatcherOptions options;
    options.observer = [&](const UpdateEvent& event) {
        if (event.phase == UpdatePhase::progress) totals.push_back(event.total);
    };
    Patcher patcher = make_patcher(options);
    const Manifest m = manifest();
    EXPECT_EQ(failure_of([&] { patcher.download(m, m.files); }), "Hash mismatch for long.pak");
    EXPECT_EQ(totals.front(), 10);  // the opening report uses the manifest size
    EXPECT_EQ(totals.back(), 12);   // then the header's length
    EXPECT_FALSE(fs::exists(root / "long.pak"));
    // A complete body that fails verification is useless to a later run, so its staging file is
    // removed, unlike that of a transfer cut short.
    EXPECT_TRUE(staging_files(root).empty());
}

TEST_F(TransferTest, BodyCutShortFailsAndKeepsTheOldFile) {
    release.add("cut.pak", std::string(200000, 'n'));
    Route cut;
    // The same bytes as in release, so that the 5000 received are a valid beginning of the file
    // the manifest describes.
    cut.body = std::string(200000, 'n');
    cut.truncate_after = 5000;
    server.serve(release.file_url_path("cut.pak"), cut);
    write_text(root / "cut.pak", "old");
    Patcher patcher = make_patcher();
    const Manifest m = manifest();
    // The wording of a broken connection is left open; it just has to be a failure.
    EXPECT_NE(failure_of([&] { patcher.download(m, m.files); }), "(no failure)");
    EXPECT_EQ(read_text(root / "cut.pak"), "old");
    // The part received waits for the next run, which asks only for the rest.
    ASSERT_EQ(staging_files(root).size(), 1u);
    EXPECT_EQ(fs::file_size(staging_files(root)[0]), 5000u);
}

TEST_F(TransferTest, ZeroByteFilesAndAwkwardNamesInstall) {
    // The names hold a blank, # and %, which have to be escaped in a URL, and a backslash, which
    // must become a folder separator: Bin\tool.bin installs as Bin/tool.bin.
    release.add("empty.dat", "").add("Saved Maps/a#1 100%.pak", "map").add("Bin\\tool.bin", "tool");
    Patcher patcher = make_patcher();
    const Manifest m = manifest();
    patcher.download(m, m.files);
    EXPECT_EQ(fs::file_size(root / "empty.dat"), 0u);
    EXPECT_EQ(read_text(root / "Saved Maps/a#1 100%.pak"), "map");
    EXPECT_EQ(read_text(root / "Bin/tool.bin"), "tool");
    // Several files transfer at once and their status lines can interleave, so the lines are
    // counted and not looked up by position.
    EXPECT_EQ(
        std::count(statuses.begin(), statuses.end(), "Using HTTP for empty.dat: sharing disabled."),
        1);
    EXPECT_EQ(
        std::count(statuses.begin(), statuses.end(), "Verified empty.dat: HTTP, 0 payload bytes."),
        1);
    // The staging file is owner-only while it fills; installed, a file has the user's usual
    // mode.
    if (testing::has_posix_modes()) {
        EXPECT_EQ(fs::status(root / "Bin/tool.bin").permissions() & fs::perms::all,
                  fs::perms(usual_file_mode(false)));
    }
}

TEST_F(TransferTest, StagingFileIsOwnerOnlyBesideItsTarget) {
    release.add("Deep/dir/file.pak", "payload");
    Route check;
    std::vector<fs::path> seen;
    fs::perms mode{};
    check.handler = [&](const httplib::Request&, httplib::Response& response) {
        // Looks at the disk from inside the request, which shows that the staging file already
        // exists, with its restricted mode, before the first byte of the body is sent.
        seen = staging_files(root);
        if (!seen.empty()) mode = fs::status(seen[0]).permissions() & fs::perms::all;
        response.set_content("payload", "application/octet-stream");
        return true;
    };
    server.serve(release.file_url_path("Deep/dir/file.pak"), check);
    Patcher patcher = make_patcher();
    const Manifest m = manifest();
    patcher.download(m, m.files);
    ASSERT_EQ(seen.size(), 1u);
    // In the target's own folder the finished file can be renamed into place without being copied
    // from elsewhere.
    EXPECT_EQ(seen[0].parent_path(), root / "Deep/dir");
    EXPECT_TRUE(seen[0].filename().string().starts_with(".download-"));
    EXPECT_TRUE(seen[0].filename().string().ends_with(".part"));
    if (testing::has_posix_modes()) {
        EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_TRUE(staging_files(root).empty());
}

TEST_F(TransferTest, UnsafePathsAreRefusedBeforeAnyTransfer) {
    Manifest manifest;
    manifest.base_url = server.url("/files");
    // The acceptable entry comes first on purpose: zero requests then shows that the whole list is
    // checked before any transfer starts.
    manifest.files = {ManifestFile{"ok", 1, std::string(64, '0'), {}, nullptr, {}, {}},
                      ManifestFile{"../../etc/evil", 1, std::string(64, '0'), {}, nullptr, {}, {}}};
    Patcher patcher = make_patcher();
    EXPECT_EQ(failure_of([&] { patcher.download(manifest, manifest.files); }),
              "Unsafe manifest path: ../../etc/evil");
    EXPECT_EQ(server.total_requests(), 0u);
}

TEST_F(TransferTest, ExecutableBitIsAddedOnlyToTheManifestsExecutable) {
    if (!testing::has_posix_modes()) GTEST_SKIP() << "no execute bits on this system";
    Patcher patcher = make_patcher();
    Manifest manifest;
    manifest.executable = "Vantrel.sh";
    EXPECT_NO_THROW(patcher._ensure_executable_bit(manifest));  // missing: ignored
    write_text(root / "Vantrel.sh", "#!/bin/sh\n");
    write_text(root / "other.sh", "#!/bin/sh\n");
    // Both modes are set explicitly so that the result does not depend on the umask. The call then
    // adds execute for owner, group and others and nothing else: 0600 becomes 0711, still without
    // read access for group and others.
    fs::permissions(root / "Vantrel.sh", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(root / "other.sh", fs::perms::owner_read | fs::perms::owner_write);
    patcher._ensure_executable_bit(manifest);
    EXPECT_EQ(fs::status(root / "Vantrel.sh").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec |
                  fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_EQ(fs::status(root / "other.sh").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A missing file is ignored, but a path leading out of the root is an error even when nothing
    // exists there.
    manifest.executable = "../outside.sh";
    EXPECT_EQ(failure_of([&] { patcher._ensure_executable_bit(manifest); }),
              "Unsafe manifest path: ../outside.sh");
}

// Stands in for the torrent transport with each of its outcomes.
class FakeTransport : public PeerTransport {
  public:
    // deliver and deliver_wrong both claim success, so the Patcher's own hash check has to tell
    // them apart. decline returns false, fail throws an ordinary error, and cancel throws
    // P2PCancelled, the one outcome that must not lead to HTTP.
    enum class Outcome { deliver, deliver_wrong, decline, fail, cancel };
    Outcome outcome = Outcome::deliver;
    std::string payload;
    bool seed_fails = false;
    std::mutex mutex;
    std::vector<std::string> events;
    std::int64_t http_bytes = 0;

    bool download(const ManifestFile& file, const fs::path& staging,
                  const ProgressCallback& progress, const std::string& cdn_url,
                  const KeptCallback&) override {
        log("download " + file.path + " " + cdn_url);
        switch (outcome) {
            case Outcome::deliver:
            case Outcome::deliver_wrong:
                write_text(staging, outcome == Outcome::deliver ? payload : "garbage");
                progress(file.path, file.size, file.size);
                return true;
            case Outcome::decline:
                return false;
            case Outcome::fail:
                // Reports partial progress before failing, so the fallback starts after the
                // observer has already seen 15 of 20 bytes.
                progress(file.path, 15, 20);
                throw std::runtime_error("P2P unavailable: No torrent progress; using HTTP");
            case Outcome::cancel:
                throw P2PCancelled("Peer sharing stopped");
        }
        return false;
    }
    void seed(const ManifestFile& file, const fs::path& target) override {
        // Logged before the throw, so the attempt is visible even when seeding fails.
        log("seed " + file.path + " " + target.string());
        if (seed_fails) throw std::runtime_error("tracker refused");
    }
    void start_http(const std::string& path, const std::string&) override {
        log("start_http " + path);
    }
    // Adds to a sum and logs no event, which keeps start_http and finish_http next to each other
    // in events for the checks by index.
    void record_http(const std::string&, std::int64_t size) override {
        std::lock_guard lock(mutex);
        http_bytes += size;
    }
    void finish_http(const std::string& path) override { log("finish_http " + path); }

  private:
    // Takes the mutex itself, and std::mutex is not recursive, so a caller must not already hold
    // it.
    void log(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
};

TEST_F(TransferTest, PeerOutcomesAndTheirHttpFallbacks) {
    const std::string content(20, 'p');
    struct Case {
        FakeTransport::Outcome outcome;
        std::string http_status;  // empty: no HTTP transfer
    };
    const std::vector<Case> cases = {
        {FakeTransport::Outcome::deliver, ""},
        {FakeTransport::Outcome::deliver_wrong, "Using HTTP for g.pak: Hash mismatch for g.pak."},
        {FakeTransport::Outcome::decline,
         "Using HTTP for g.pak: peer attempts suspended after an earlier failure."},
        {FakeTransport::Outcome::fail,
         "Using HTTP for g.pak: P2P unavailable: No torrent progress; using HTTP."},
    };
    release.add("g.pak", content)
        .torrent("g.pak", {{"url", "https://t/x.torrent"}, {"sha256", "ab"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        // Removes the previous case's result, which would otherwise satisfy the content check
        // below even if this case installed nothing. On the first pass there is no file, and
        // remove simply returns false.
        fs::remove(root / "g.pak");
        statuses.clear();
        auto transport = std::make_shared<FakeTransport>();
        transport->outcome = c.outcome;
        transport->payload = content;
        PatcherOptions options;
        options.torrent_transport = transport;
        Patcher patcher = make_patcher(options);
        // The server's counter runs on across the cases, so each case compares against its own
        // starting value.
        const std::size_t requests_before = server.request_count(release.file_url_path("g.pak"));
        const Manifest m = manifest();
        patcher.download(m, m.files);
        EXPECT_EQ(read_text(root / "g.pak"), content);
        EXPECT_EQ(statuses.front(), "Downloading g.pak from CDN and peers...");
        const std::string url = server.url(release.file_url_path("g.pak"));
        EXPECT_EQ(transport->events.front(), "download g.pak " + url);
        // Seeding comes last and uses the installed path, whether the bytes came from peers or
        // over HTTP.
        EXPECT_EQ(transport->events.back(), "seed g.pak " + (root / "g.pak").string());
        const std::size_t requests =
            server.request_count(release.file_url_path("g.pak")) - requests_before;
        if (c.http_status.empty()) {
            EXPECT_EQ(requests, 0u);
            EXPECT_EQ(statuses.back(), "Verified g.pak: torrent (CDN/peers), 20 payload bytes.");
        } else {
            EXPECT_EQ(requests, 1u);
            EXPECT_EQ(statuses[1], c.http_status);
            EXPECT_EQ(statuses.back(), "Verified g.pak: HTTP, 20 payload bytes.");
            // The full 20 bytes must come over HTTP. The 7 bytes of "garbage" are not taken as a
            // beginning to continue from, which would have left 13, and the 15 reported by the
            // failed attempt are not counted either.
            EXPECT_EQ(transport->http_bytes, 20);
            EXPECT_EQ(transport->events[1], "start_http g.pak");
            EXPECT_EQ(transport->events[2], "finish_http g.pak");
        }
        EXPECT_TRUE(staging_files(root).empty());
    }
}

TEST_F(TransferTest, PeerCancellationEndsTheFileWithoutHttp) {
    release.add("g.pak", "content").torrent("g.pak", {{"url", "u"}});
    auto transport = std::make_shared<FakeTransport>();
    transport->outcome = FakeTransport::Outcome::cancel;
    PatcherOptions options;
    options.torrent_transport = transport;
    Patcher patcher = make_patcher(options);
    const Manifest m = manifest();
    // The exception reaches the caller with its type intact, whereas the runtime_error of the fail
    // outcome is absorbed and answered with an HTTP transfer.
    EXPECT_THROW(patcher.download(m, m.files), P2PCancelled);
    EXPECT_EQ(server.request_count(release.file_url_path("g.pak")), 0u);
    EXPECT_FALSE(fs::exists(root / "g.pak"));
    EXPECT_TRUE(staging_files(root).empty());
}

TEST_F(TransferTest, HttpReasonsAndSeedFailuresAreReported) {
    release.add("plain.pak", "plain")
        .add("shared.pak", "shared")
        .torrent("shared.pak", {{"url", "u"}});
    auto transport = std::make_shared<FakeTransport>();
    transport->outcome = FakeTransport::Outcome::decline;
    // Seeding happens after the file is installed, so its failure is reported as a status line and
    // download still returns normally with the file in place.
    transport->seed_fails = true;
    PatcherOptions options;
    options.torrent_transport = transport;
    Patcher patcher = make_patcher(options);
    const Manifest m = manifest();
    patcher.download(m, m.files);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(),
                         "Using HTTP for plain.pak: no torrent in manifest."),
              1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(),
                         "P2P sharing unavailable for shared.pak: tracker refused"),
              1);
    EXPECT_EQ(read_text(root / "shared.pak"), "shared");
}

}  // namespace
}  // namespace kestrane
