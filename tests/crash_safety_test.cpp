// An update killed at any moment leaves every file either as it was or as the verified new
// release, and the next update completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/sha256.h"
#include "patcher/patcher.h"
#include "support/helper_process.h"
#include "support/https_fixture.h"
#include "support/release.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::HttpsServer;
using testing::Release;
using testing::TempDir;
namespace fs = std::filesystem;

std::string content_of(char seed, std::size_t size) {
    std::string text(size, '\0');
    std::mt19937 engine(static_cast<unsigned>(seed));
    for (char& c : text) c = static_cast<char>(engine());
    return text;
}

TEST(CrashSafety, UpdateKilledAtRandomMomentsNeverCorruptsAFile) {
    TempDir dir;
    const fs::path root = dir / "install";
    HttpsServer server;
    const std::vector<std::string> paths = {"Bin/Game.bin",  "Content/a.pak", "Content/b.pak",
                                            "Content/c.pak", "Maps/one.map",  "Maps/two.map"};
    Release release_a(server, "/a");
    Release release_b(server, "/b");
    std::map<std::string, std::set<std::string>> allowed;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string a = content_of(static_cast<char>('a' + i), (2 + i) << 20);
        const std::string b = content_of(static_cast<char>('A' + i), (3 + i) << 20);
        release_a.add(paths[i], a);
        release_b.add(paths[i], b);
        allowed[paths[i]] = {sha256_hex(a), sha256_hex(b)};
    }
    const std::string url_a = release_a.publish("/a.json", "A");
    const std::string url_b = release_b.publish("/b.json", "B");
    Patcher(root).update_from_distribution(url_a, "linux");
    // The kills fall anywhere within one whole run, the program's start included (which takes
    // far longer under Wine than on Linux).
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(testing::wait_for_helper(
                  *testing::spawn_helper(KESTRANE_UPDATE_CHILD, {url_b, root.string()})),
              0);
    const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);

    std::mt19937 random(12345);
    auto window = whole_run;
    int killed_mid_run = 0;
    for (int round = 0; round < 30; ++round) {
        const std::string& url = round % 2 == 0 ? url_a : url_b;
        const auto start = std::chrono::steady_clock::now();
        const auto run = testing::spawn_helper(KESTRANE_UPDATE_CHILD, {url, root.string()});
        const auto deadline =
            start + std::chrono::microseconds(
                        std::uniform_int_distribution<std::int64_t>(0, window.count())(random));
        // Watched rather than slept through: a run that ends first tells how long runs take now.
        // Later runs go on from what the killed ones wrote and have less to do than the first,
        // and a loaded machine may have slowed the first. The window shrinks towards such a run,
        // by half at most, so that one run with nothing left to do does not crowd every later
        // kill into the program's start.
        std::optional<int> ended;
        while (std::chrono::steady_clock::now() < deadline && !(ended = run->poll())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (ended) {
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start);
            window = std::min(window, std::max(took, window / 2));
        }
        run->kill();
        if (testing::wait_for_helper(*run) == platform::kKilledExitCode) ++killed_mid_run;
        for (const std::string& path : paths) {
            const fs::path file = root / path;
            ASSERT_TRUE(fs::exists(file)) << path;
            Patcher checker(root);
            EXPECT_TRUE(allowed[path].contains(*checker.local_sha256(file)))
                << "round " << round << ": " << path << " is neither release";
        }
    }
    EXPECT_GE(killed_mid_run, 15);  // most runs are cut short; a few finish first

    // Whatever the kills left, the next update brings the installation to the release.
    Patcher patcher(root);
    patcher.update_from_distribution(url_b, "linux");
    EXPECT_TRUE(patcher.plan_update(patcher.fetch_platform_manifest(url_b, "linux")).files.empty());
    // And none of the staging files the kills left behind survives it.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".download-") || name.starts_with(".p2p-")) << entry.path();
    }
}

TEST(CrashSafety, AnUpdateKilledHalfWayFetchesOnlyTheRestNextTime) {
    TempDir dir;
    const fs::path root = dir / "install";
    HttpsServer server;
    Release release(server);
    const std::string content = content_of('k', 24 << 20);
    release.add("big.pak", content);
    const std::string url = release.publish();
    // The body trickles out in 256 KiB pieces, so that the kill finds the file half-way.
    const std::string path = release.file_url_path("big.pak");
    // After the kill, the lowest byte asked for: where the next run went on from. (Bytes sent
    // would not tell it: the killed run's connection may still take some, under Wine above all.)
    std::atomic<bool> killed{false};
    std::atomic<std::uint64_t> resumed_from{content.size()};
    server.serve_generated(path, content.size(), [&](std::uint64_t at) {
        if (at % (256 << 10) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (killed.load(std::memory_order_relaxed) && at < resumed_from.load()) resumed_from = at;
        return content[at];
    });
    const fs::path staging = root / staging_file_name("big.pak", sha256_hex(content));

    const auto run = testing::spawn_helper(KESTRANE_UPDATE_CHILD, {url, root.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto received = [&] {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(staging, error);
        return error ? 0 : size;
    };
    while (received() < content.size() / 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run->kill();
    ASSERT_EQ(testing::wait_for_helper(*run), platform::kKilledExitCode);
    const std::uint64_t kept = fs::file_size(staging);
    ASSERT_GE(kept, content.size() / 2);
    ASSERT_LT(kept, content.size());

    killed = true;
    Patcher(root).update_from_distribution(url, "linux");
    EXPECT_EQ(sha256_hex(testing::read_text(root / "big.pak")), sha256_hex(content));
    // It went on from what the killed run wrote, reaching back at most one 2 MiB block.
    EXPECT_LE(resumed_from.load(), kept);
    EXPECT_GE(resumed_from.load() + (2u << 20), kept);
    EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace kestrane
