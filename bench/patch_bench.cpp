// Patches between releases: what an update of a 1 GiB file with 1 % changed fetches and how
// long it takes with its patch against the whole file, and what publishing the patch costs
// against zstd's own command line. Run through ./bench.sh (see launcher_bench.cpp); its nginx
// also serves the data folder under /limited/ at 50 MB/s per connection.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file_util.h"
#include "base/sha256.h"
#include "bench_support.h"
#include "patcher/binary_patch.h"
#include "patcher/patcher.h"
#include "publish/publisher.h"
#include "support/temp_dir.h"

namespace kestrane::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Requires KESTRANE_BENCH_DIR to be set, because the result of getenv goes into the path
// unchecked; url() relies on KESTRANE_BENCH_URL in the same way.
fs::path data() {
    return fs::path(std::getenv("KESTRANE_BENCH_DIR"));
}
// Ends in a slash in both cases, so callers append a path relative to the data folder.
std::string url(bool limited) {
    return std::string(std::getenv("KESTRANE_BENCH_URL")) + (limited ? "/limited/" : "/");
}

// Shared by the patch release() makes, the publisher and the zstd command line, so their figures
// stay comparable.
constexpr int kLevel = 3;

// An exception from run passes straight through, so a failed job yields no time.
template <class F>
double timed_seconds(F&& run) {
    const double start = now_seconds();
    run();
    return now_seconds() - start;
}

// The next release of big.bin: one 64 KiB block in a hundred replaced (1 %, scattered) and
// 1 MiB inserted at a third. Made once and kept with the bench's data.
fs::path new_release() {
    const fs::path old_file = data() / "big.bin";
    const fs::path made = data() / "patch-new.bin";
    constexpr std::size_t kBlock = 64 * 1024;
    // A kept file is accepted by its size alone: after a change to the pattern below that leaves
    // the size the same, delete patch-new.bin by hand. The sum holds only if big.bin is a whole
    // number of 64 KiB blocks, since the loop copies whole blocks.
    const auto expected = fs::file_size(old_file) + (1 << 20);
    if (fs::exists(made) && fs::file_size(made) == expected) return made;
    unsigned seed = 2026;
    // Each call takes the next seed, counting up from 2026, so no two blocks share a seed and
    // every run uses the same sequence.
    auto fresh = [&](std::size_t size) { return testing::random_bytes(size, seed++); };
    std::ifstream in(old_file, std::ios::binary);
    // Written under a temporary name and renamed at the end, so an interrupted run never leaves a
    // partial file under the final name.
    std::ofstream out(made.string() + ".tmp", std::ios::binary | std::ios::trunc);
    std::string block(kBlock, '\0');
    const std::size_t blocks = fs::file_size(old_file) / kBlock;
    for (std::size_t i = 0; i < blocks; ++i) {
        // Read even when the block is about to be replaced, which keeps the input in step with i.
        in.read(block.data(), kBlock);
        // For 1 GiB there are 16384 blocks, so the insertion comes before block 5461 and shifts
        // everything after it by 1 MiB.
        if (i == blocks / 3) out << fresh(1 << 20);
        // Blocks 37, 137 and so on up to 16337 are replaced: 164 of 16384, or 10.25 MiB.
        if (i % 100 == 37) {
            out << fresh(kBlock);
        } else {
            out.write(block.data(), kBlock);
        }
    }
    out.close();
    fs::rename(made.string() + ".tmp", made);
    return made;
}

struct Release {
    std::string old_digest;
    std::string new_digest;
    std::int64_t new_size = 0;
    // Kept relative because it serves twice: under data() on disk and after url() in the manifest.
    fs::path patch;  // relative to the data folder
    std::int64_t patch_size = 0;
    std::string patch_digest;
};

// Hashes both files on the first call only; later calls, from manifest_url() and from the check in
// update(), get a copy of the kept result.
Release release() {
    static std::optional<Release> made;
    if (made) return *made;
    Release r;
    const fs::path updated = new_release();
    r.old_digest = sha256_file(data() / "big.bin");
    r.new_digest = sha256_file(updated);
    r.new_size = static_cast<std::int64_t>(fs::file_size(updated));
    // Named by both digests, so a change to either file leads to a new patch. The level is not
    // part of the name: after changing kLevel, empty the patches folder.
    r.patch = fs::path("patches") / (r.old_digest + "-" + r.new_digest + ".zst");
    if (!fs::exists(data() / r.patch)) {
        fs::create_directories(data() / "patches");
        make_patch(data() / "big.bin", updated, data() / r.patch, kLevel,
                   static_cast<int>(std::thread::hardware_concurrency()));
    }
    r.patch_size = static_cast<std::int64_t>(fs::file_size(data() / r.patch));
    r.patch_digest = sha256_file(data() / r.patch);
    made = r;
    return r;
}

// A one-level root manifest for the player's game.pak, with or without its patch.
std::string manifest_url(bool limited, bool with_patch) {
    const Release r = release();
    json root = {{"releaseVersion", "2.0.0"},
                 {"files",
                  {{{"path", "game.pak"},
                    {"size", r.new_size},
                    {"sha256", r.new_digest},
                    {"url", url(limited) + "patch-new.bin"}}}}};
    if (with_patch) {
        // Keyed by the file's path; the inner braces make a list with one patch, whose "from" is
        // the digest of the player's present file.
        root["patches"] = {{"game.pak",
                            {{{"from", r.old_digest},
                              {"url", url(limited) + r.patch.generic_string()},
                              {"size", r.patch_size},
                              {"sha256", r.patch_digest}}}}};
    }
    // Each of the four combinations has its own name, for example patch-root-limited-patch.json,
    // so none overwrites another.
    const std::string name = std::string("patch-root-") + (limited ? "limited" : "loopback") +
                             (with_patch ? "-patch" : "-whole") + ".json";
    write_file_atomically(data() / name, root.dump());
    // The manifest itself is addressed without the limit; only the file and patch URLs inside it
    // follow the limited flag.
    return url(false) + name;
}

// A player on big.bin updates to the new release; the peak growth of its heap is noted.
double update(bool limited, bool with_patch, long long& heap_growth) {
    const std::string root = manifest_url(limited, with_patch);
    const fs::path install = data() / "download";
    std::error_code ignored;
    // An error here is ignored, but a leftover game.pak would still stop the run, since copy_file
    // throws when its target exists.
    fs::remove_all(install, ignored);
    fs::create_directories(install);
    fs::copy_file(data() / "big.bin", install / "game.pak");
    ::sync();
    Patcher patcher(install);
    const long long before = resident_anon();
    // Starts at the level before the update, so the growth cannot come out negative.
    std::atomic<long long> peak{before};
    std::atomic<bool> done{false};
    std::jthread sampler([&] {
        while (!done.load()) {
            // The sampler is the only writer while it runs, so a separate load and store are
            // enough. A peak shorter than the 5 ms pause can be missed.
            peak.store(std::max(peak.load(), resident_anon()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const double seconds = timed_seconds([&] { patcher.update_from_distribution(root, "linux"); });
    done.store(true);
    sampler.join();
    // The caller passes the same variable to every run, so it ends up with the largest growth of
    // them all, patched or whole.
    heap_growth = std::max(heap_growth, peak.load() - before);
    // Checked after the clock has stopped, so the hashing does not count towards the update.
    if (sha256_file(install / "game.pak") != release().new_digest) {
        throw std::runtime_error("the update did not install the new release");
    }
    return seconds;
}

void patch_1gib(benchmark::State& state) {
    long long growth = 0;
    for (auto _ : state) {
        try {
            // Called before the rounds so that making the files, the patch and the digests falls
            // outside the timed part.
            const Release r = release();
            // Through a link of 50 MB/s, then on loopback without a limit (the disk decides).
            store_rounds(state, run_rounds(3, [&] { return update(true, true, growth); },
                                           {[&] { return update(true, false, growth); }}));
            // These rounds are reported only as counters; the result proper comes from the limited
            // link above.
            const Rounds loopback = run_rounds(2, [&] { return update(false, true, growth); },
                                               {[&] { return update(false, false, growth); }});
            state.counters["loopback_patch_s"] = median(loopback.ours);
            state.counters["loopback_whole_s"] = median(loopback.baselines[0]);
            // The replaced and inserted bytes come to 11.25 MiB of 1025 MiB, about 0.011, a mark
            // to read this ratio against.
            state.counters["bytes_ratio"] =
                static_cast<double>(r.patch_size) / static_cast<double>(r.new_size);
            state.counters["patch_mib"] = static_cast<double>(r.patch_size) / (1 << 20);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
        }
    }
    state.counters["heap_growth_mib"] = static_cast<double>(growth) / (1 << 20);
}
// One iteration, because run_rounds does the repeating inside it.
BENCHMARK(patch_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Publishing the new release over a site that holds the old one (copy, hashing and the patch,
// side by side) against `zstd --patch-from` making the same patch on the command line with all
// cores, at the same level.
void publish_patch_1gib(benchmark::State& state) {
    for (auto _ : state) {
        try {
            const fs::path updated = new_release();
            const fs::path site = data() / "patch-site";
            auto publish = [&](const fs::path& file, const std::string& version) {
                const fs::path source = data() / ("patch-source-" + version);
                std::error_code ignored;
                // Clears the link of an earlier round, as create_hard_link fails on an existing
                // name. Only the link goes; the linked file stays.
                fs::remove_all(source, ignored);
                fs::create_directories(source);
                // A link avoids copying 1 GiB, but needs the source folder on the same file system
                // as the file; here both lie under data().
                fs::create_hard_link(file, source / "game.pak");
                ReleaseOptions options;
                options.source = source;
                options.site = site;
                options.origin = "https://127.0.0.1:1";
                options.version = version;
                options.patch_level = kLevel;
                return publish_release(options);
            };
            store_rounds(state,
                         run_rounds(3,
                                    [&] {
                                        std::error_code ignored;
                                        fs::remove_all(site, ignored);
                                        // Publishes the old release untimed, to give the timed one
                                        // something to make its patch from.
                                        publish(data() / "big.bin", "1.0.0");
                                        ::sync();
                                        // Starts after the sync, so that writing out the old
                                        // release's data is not charged to the new one.
                                        const double seconds = timed_seconds([&] {
                                            // Without this check, a release published without its
                                            // patch would pass as a fast round.
                                            if (publish(updated, "1.1.0").patches != 1) {
                                                throw std::runtime_error("no patch was made");
                                            }
                                        });
                                        fs::remove_all(site, ignored);
                                        return seconds;
                                    },
                                    {[&] {
                                        const fs::path out = data() / "patch-cli.zst";
                                        ::sync();
                                        return timed_seconds([&] {
                                            // The quotes let the shell take paths with spaces; -f
                                            // overwrites the output of the round before.
                                            const std::string command =
                                                "zstd -q -f -" + std::to_string(kLevel) +
                                                " -T0 --patch-from='" +
                                                (data() / "big.bin").string() + "' '" +
                                                updated.string() + "' -o '" + out.string() + "'";
                                            // A non-zero status throws, so a command that fails
                                            // early is never counted as a quick baseline.
                                            if (std::system(command.c_str()) != 0) {
                                                throw std::runtime_error("failed: " + command);
                                            }
                                        });
                                    }}));
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
        }
    }
}
BENCHMARK(publish_patch_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kestrane::bench
