// stats_tick: how long one refresh of the transfer figures takes on the GUI thread while four
// transfers run. A real window updates four 256 MiB files from the benchmarks' nginx, with
// sharing on (loopback only) and the settings dialog open, and every refresh is timed.
//   KESTRANE_BENCH_DIR, KESTRANE_BENCH_URL, SSL_CERT_FILE as for launcher_bench.
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/sha256.h"
#include "bench_support.h"
#include "gui/main_window.h"
#include "gui/p2p_settings.h"
#include "support/gui/window_harness.h"
#include "support/torrents.h"

namespace fs = std::filesystem;
using namespace kestrane;

// The calling thread's own CPU time: the refresh's cost, not the time other threads of a
// saturated two-core machine take from it.
double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

int main(int argc, char** argv) {
    const char* dir_env = std::getenv("KESTRANE_BENCH_DIR");
    const char* url_env = std::getenv("KESTRANE_BENCH_URL");
    if (dir_env == nullptr || url_env == nullptr) {
        std::fprintf(stderr, "stats_bench: run through ./bench.sh\n");
        return 2;
    }
    const fs::path data = dir_env;
    const std::string url = url_env;
    QApplication app(argc, argv);

    // The release: the four parts, digests computed once and kept beside them.
    nlohmann::json files = nlohmann::json::array();
    for (int i = 1; i <= 4; ++i) {
        const std::string name = "part" + std::to_string(i) + ".bin";
        const fs::path digest_file = data / (name + ".sha256");
        std::string digest;
        if (std::ifstream in(digest_file); in) in >> digest;
        if (digest.size() != 64) {
            digest = sha256_file(data / name);
            std::ofstream(digest_file) << digest;
        }
        files.push_back({{"path", name},
                         {"size", static_cast<std::int64_t>(fs::file_size(data / name))},
                         {"sha256", digest}});
    }
    std::ofstream(data / "stats-root.json")
        << nlohmann::json{{"releaseVersion", "bench"}, {"baseUrl", url}, {"files", files}}.dump();

    const fs::path work = data / "stats-run";
    fs::remove_all(work);
    Config config = Config::load(work / "settings.json");
    config.install_dir = work / "game";
    config.manifest_url = url + "/stats-root.json";
    config.launcher_manifest_url = url + "/none.json";
    config.p2p_enabled = true;
    MainWindow window(testing::window_test_services(config, std::make_shared<QtWindowDialogs>()));
    // Staged first: no start-up checks; the update is started below, with the launcher taken
    // as current.
    JobController& jobs = window.jobs();
    JobController::StagedState staged;
    staged.game = GameFreshness::required;
    jobs.stage(staged);
    jobs.hold(false);
    if (!jobs.start_game_update(false)) {
        std::fprintf(stderr, "stats_bench: the update did not start\n");
        return 2;
    }
    // The figures are measured with the settings dialog open, which gathers the peers too:
    // from a timer inside the dialog's own event loop, which ends with the update.
    std::vector<double> ticks;
    std::vector<double> wall;
    QTimer measure;
    measure.setInterval(10);
    QObject::connect(&measure, &QTimer::timeout, [&] {
        if (!jobs.is_update_running()) {
            measure.stop();
            if (SettingsDialog* dialog = window.widgets().settings_dialog) dialog->reject();
            return;
        }
        if (window.widgets().active_file_bars.size() < 2) return;  // only while transfers overlap
        QElapsedTimer tick;
        tick.start();
        const double cpu_start = thread_cpu_ms();
        window.refresh_p2p_stats();
        ticks.push_back(thread_cpu_ms() - cpu_start);
        wall.push_back(static_cast<double>(tick.nsecsElapsed()) / 1e6);
    });
    QTimer::singleShot(0, &window, [&] {
        measure.start();
        window.on_settings();
        QCoreApplication::quit();
    });
    QApplication::exec();
    const bool installed = fs::exists(work / "game" / "part4.bin");
    fs::remove_all(work);
    if (ticks.empty() || !installed) {
        std::fprintf(stderr, "stats_bench: no refresh ran during the transfers\n");
        return 1;
    }
    std::sort(ticks.begin(), ticks.end());
    std::sort(wall.begin(), wall.end());
    const double p95 = ticks[ticks.size() * 95 / 100];
    char raw[320];
    std::snprintf(raw, sizeof raw,
                  "refresh_p2p_stats GUI-thread CPU p95 %.3f ms, median %.3f ms, max %.3f ms "
                  "(wall median %.3f ms) over %zu ticks during four transfers (budget 1 ms)",
                  p95, ticks[ticks.size() / 2], ticks.back(), wall[wall.size() / 2], ticks.size());
    return bench::print_figure("stats_tick", p95 / 1.0, 1.0, false, raw) ? 0 : 1;
}
