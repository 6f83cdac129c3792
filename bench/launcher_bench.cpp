// Speed and memory figures of the update engine, each against a baseline measured in the same
// run. Run through ./bench.sh, which prepares the data, starts nginx and sets the environment:
//   KESTRANE_BENCH_DIR   folder with big.bin (1 GiB) and part1.bin..part4.bin (256 MiB each)
//   KESTRANE_BENCH_URL   https://localhost:PORT serving that folder
//   SSL_CERT_FILE        the certificate nginx serves with
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_support.h"
#include "patcher/patcher.h"
#include "publish/publisher.h"
#include "sha256.h"

namespace kestrane::bench {
namespace {

namespace fs = std::filesystem;

fs::path data_dir() {
    return fs::path(std::getenv("KESTRANE_BENCH_DIR"));
}
std::string base_url() {
    return std::getenv("KESTRANE_BENCH_URL");
}
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

double timed_command(benchmark::State& state, const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    run_command(state, command);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- hash_1gib ------------------------------------------------------------------------------

void hash_ours(benchmark::State& state) {
    Patcher patcher(data_dir());
    const fs::path file = data_dir() / "big.bin";
    for (auto _ : state) benchmark::DoNotOptimize(patcher.local_sha256(file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(hash_ours)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

void hash_openssl(benchmark::State& state) {
    const std::string command =
        "openssl dgst -sha256 " + quoted(data_dir() / "big.bin") + " >/dev/null";
    for (auto _ : state) state.SetIterationTime(timed_command(state, command));
}
BENCHMARK(hash_openssl)->Unit(benchmark::kMillisecond)->Iterations(4)->UseManualTime();

// ---- publish_1gib ---------------------------------------------------------------------------

// Publishing a release of one 1 GiB file that also travels as a torrent: copy, SHA-256 and
// torrent creation, into a site folder on the same disk.
void publish_ours(benchmark::State& state) {
    const fs::path source = data_dir() / "publish-source";
    fs::create_directories(source);
    if (!fs::exists(source / "big.bin"))
        fs::create_hard_link(data_dir() / "big.bin", source / "big.bin");
    const fs::path site = data_dir() / "publish-site";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(site);
        run_command(state, "sync");
        state.ResumeTiming();
        ReleaseOptions options;
        options.source = source;
        options.site = site;
        options.origin = "https://127.0.0.1:8443";
        options.version = "1.0.0";
        options.torrent_threshold = 1;
        publish_release(options);
    }
    fs::remove_all(site);
}
BENCHMARK(publish_ours)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// ---- plan_warm_20k --------------------------------------------------------------------------

struct PlanTree {
    fs::path root;
    Manifest manifest;
    std::vector<std::string> absolute_paths;
};

const PlanTree& plan_tree() {
    static const PlanTree tree = [] {
        PlanTree made;
        made.root = data_dir() / "plan-20k";
        const bool exists = fs::exists(made.root / ".complete");
        for (int a = 0; a < 20; ++a) {
            for (int b = 0; b < 10; ++b) {
                for (int c = 0; c < 100; ++c) {
                    const std::string relative = "Content/pack" + std::to_string(a) + "/dir" +
                                                 std::to_string(b) + "/file" + std::to_string(c) +
                                                 ".dat";
                    const std::string content = "content of " + relative;
                    const fs::path path = made.root / relative;
                    if (!exists) {
                        fs::create_directories(path.parent_path());
                        std::ofstream(path, std::ios::binary) << content;
                    }
                    ManifestFile file;
                    file.path = relative;
                    file.size = static_cast<std::int64_t>(content.size());
                    file.sha256 = sha256_hex(content);
                    made.manifest.files.push_back(std::move(file));
                    made.absolute_paths.push_back(path.string());
                }
            }
        }
        std::ofstream(made.root / ".complete") << "ok";
        return made;
    }();
    return tree;
}

void plan_ours(benchmark::State& state) {
    const PlanTree& tree = plan_tree();
    PatcherOptions options;
    options.hash_cache = std::make_shared<HashCache>();
    Patcher patcher(tree.root, options);
    if (!patcher.plan_update(tree.manifest).files.empty()) state.SkipWithError("tree not current");
    for (auto _ : state) benchmark::DoNotOptimize(patcher.plan_update(tree.manifest));
}
BENCHMARK(plan_ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void plan_stat(benchmark::State& state) {
    const PlanTree& tree = plan_tree();
    for (auto _ : state) {
        std::int64_t total = 0;
        for (const std::string& path : tree.absolute_paths) {
            struct stat st;
            if (::stat(path.c_str(), &st) == 0) total += st.st_size;
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(plan_stat)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// ---- http_1gib and http_4x256mib ------------------------------------------------------------

Manifest download_manifest(const std::vector<std::string>& names) {
    static std::map<std::string, std::string> digests;
    Manifest manifest;
    for (const std::string& name : names) {
        const fs::path source = data_dir() / name;
        if (!digests.contains(name)) {
            Patcher hasher(data_dir());
            digests[name] = *hasher.local_sha256(source);
        }
        ManifestFile file;
        file.path = name;
        file.size = static_cast<std::int64_t>(fs::file_size(source));
        file.sha256 = digests[name];
        file.url = base_url() + "/" + name;
        manifest.files.push_back(std::move(file));
    }
    return manifest;
}

// Every timed download starts from the same state: the previous output gone and written back,
// so that one run's dirty pages do not slow the next (ours or the baseline alike).
void settle(benchmark::State& state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(data_dir() / "download", ignored);
    fs::create_directories(data_dir() / "download");
    ::sync();
    state.ResumeTiming();
}

void run_download(benchmark::State& state, const std::vector<std::string>& names) {
    const Manifest manifest = download_manifest(names);
    long long growth = 0;
    for (auto _ : state) {
        settle(state);
        Patcher patcher(data_dir() / "download");
        const long long before = reset_peak_rss();
        patcher.download(manifest, manifest.files);
        growth = std::max(growth, peak_rss() - before);
    }
    state.counters["rss_growth_mib"] = static_cast<double>(growth) / (1024.0 * 1024.0);
}

void http_ours_1gib(benchmark::State& state) {
    run_download(state, {"big.bin"});
}
BENCHMARK(http_ours_1gib)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void http_ours_4x256mib(benchmark::State& state) {
    run_download(state, {"part1.bin", "part2.bin", "part3.bin", "part4.bin"});
}
BENCHMARK(http_ours_4x256mib)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void http_curl_1gib(benchmark::State& state) {
    fs::create_directories(data_dir() / "download");
    const fs::path out = data_dir() / "download" / "curl.bin";
    const std::string command = "curl -sSf --cacert " + quoted(std::getenv("SSL_CERT_FILE")) +
                                " -o " + quoted(out) + " " + base_url() +
                                "/big.bin && openssl dgst -sha256 " + quoted(out) + " >/dev/null";
    for (auto _ : state) {
        settle(state);
        state.SetIterationTime(timed_command(state, command));
    }
}
BENCHMARK(http_curl_1gib)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

std::string fmt(const char* format, double a, double b) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

}  // namespace
}  // namespace kestrane::bench

int main(int argc, char** argv) {
    using namespace kestrane::bench;
    if (std::getenv("KESTRANE_BENCH_DIR") == nullptr ||
        std::getenv("KESTRANE_BENCH_URL") == nullptr) {
        std::fprintf(stderr, "run through ./bench.sh\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    bool all = true;
    const double hash_ours_s = reporter.seconds("hash_ours");
    const double hash_openssl_s = reporter.seconds("hash_openssl");
    // Throughput ratio of the same file: the inverse ratio of the times.
    all &= print_figure(
        "hash_1gib", hash_ours_s > 0 ? hash_openssl_s / hash_ours_s : 0, 0.9, true,
        fmt("local_sha256 %.3f s, openssl dgst %.3f s per GiB", hash_ours_s, hash_openssl_s));
    const double publish_s = reporter.seconds("publish_ours");
    if (publish_s > 0) {
        all &= print_figure(
            "publish_1gib", hash_openssl_s > 0 ? publish_s / hash_openssl_s : 0, 1.5, false,
            fmt("publish (copy, SHA-256, torrent) %.2f s, openssl dgst %.2f s per GiB", publish_s,
                hash_openssl_s));
    }
    const double plan_s = reporter.seconds("plan_ours");
    const double stat_s = reporter.seconds("plan_stat");
    all &= print_figure(
        "plan_warm_20k", stat_s > 0 ? plan_s / stat_s : 0, 3.0, false,
        fmt("plan_update %.2f ms, stat loop %.2f ms for 20000 files", plan_s * 1e3, stat_s * 1e3));
    const double ours_1g = reporter.seconds("http_ours_1gib");
    const double curl_1g = reporter.seconds("http_curl_1gib");
    all &= print_figure("http_1gib", curl_1g > 0 ? ours_1g / curl_1g : 0, 1.1, false,
                        fmt("download %.2f s, curl + openssl dgst %.2f s", ours_1g, curl_1g));
    const double growth = reporter.counter("http_ours_1gib", "rss_growth_mib");
    all &= print_figure("http_1gib_rss", growth / 32.0, 1.0, false,
                        fmt("peak RSS growth %.1f MiB (limit %.0f MiB)", growth, 32.0));
    const double ours_4 = reporter.seconds("http_ours_4x256mib");
    all &= print_figure("http_4x256mib", ours_1g > 0 ? ours_4 / ours_1g : 0, 1.0, false,
                        fmt("4 x 256 MiB %.2f s, 1 x 1 GiB %.2f s", ours_4, ours_1g));
    const double limit_kib = reporter.counter("p2p_limit", "rate_kib");
    const double limit_ratio = limit_kib / 1024.0;
    const bool limit_pass = limit_ratio >= 0.9 && limit_ratio <= 1.1;
    std::printf("bench: p2p_limit ratio=%.3f target=0.90..1.10 %s\n", limit_ratio,
                limit_pass ? "PASS" : "FAIL");
    std::printf(
        "       one loopback peer received %.0f KiB/s from a seeder limited to 1024 KiB/s\n",
        limit_kib);
    all &= limit_pass;
    const double transport_s = reporter.seconds("p2p_transport_256mib");
    const double bare_s = reporter.seconds("p2p_bare_256mib");
    // Throughput ratio of the same payload: the inverse ratio of the times.
    all &= print_figure("p2p_overhead", transport_s > 0 ? bare_s / transport_s : 0, 0.85, true,
                        fmt("transport download %.2f s, bare libtorrent session %.2f s for 256 MiB",
                            transport_s, bare_s));
    return all ? 0 : 1;
}
