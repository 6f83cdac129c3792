// Figures of the window: start-up time against a bare Qt window, and the launcher's idle CPU
// and resident memory. Run through ./bench.sh, which provides an X display (Xvfb).
//   window_bench PROBE LAUNCHER
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using namespace kestrane::bench;
using Clock = std::chrono::steady_clock;

std::string fmt(const char* format, double a, double b) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// Starts a program with its output on a pipe; returns its pid and the pipe's read end.
std::pair<pid_t, int> spawn(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) std::exit(2);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    return {pid, out[0]};
}

// Seconds from fork to the probe's "exposed" line.
double start_time(const std::string& probe, const char* mode) {
    const auto start = Clock::now();
    const auto [pid, out] = spawn({probe, mode});
    char buffer[64] = {};
    const ssize_t got = ::read(out, buffer, sizeof buffer - 1);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got <= 0 || std::string(buffer).find("exposed") == std::string::npos) {
        std::fprintf(stderr, "window_bench: probe %s did not report its window\n", mode);
        return 0;
    }
    return seconds;
}

long long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

double rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: window_bench PROBE LAUNCHER\n");
        return 2;
    }
    const std::string probe = argv[1];
    const std::string launcher = argv[2];
    bool all = true;

    // Alternate the two, so that a busy moment of the machine hits both alike.
    std::vector<double> ours, bare;
    start_time(probe, "bare");  // warms the file cache for both
    start_time(probe, "launcher");
    for (int round = 0; round < 7; ++round) {
        bare.push_back(start_time(probe, "bare"));
        ours.push_back(start_time(probe, "launcher"));
    }
    const double ours_s = median(ours), bare_s = median(bare);
    all &= print_figure("window_start", bare_s > 0 ? ours_s / bare_s : 0, 2.0, false,
                        fmt("launcher window exposed after %.0f ms, bare Qt window %.0f ms "
                            "(medians of 7)",
                            ours_s * 1e3, bare_s * 1e3));

    const auto [pid, out] = spawn({launcher});
    std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up and its first checks
    const long long before = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long long after = cpu_ticks(pid);
    const double cpu_percent = 100.0 * static_cast<double>(after - before) /
                               (10.0 * static_cast<double>(::sysconf(_SC_CLK_TCK)));
    const double rss = rss_mib(pid);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out);
    // No CPU tick at all over 10 s is the best result, not a missing one.
    const bool idle_pass = cpu_percent < 1.0;
    std::printf("bench: window_idle_cpu ratio=%.3f target=<=1.00 %s\n", cpu_percent / 1.0,
                idle_pass ? "PASS" : "FAIL");
    std::printf("       %.2f %% of one core over 10 s with the window open (limit 1 %%)\n",
                cpu_percent);
    all &= idle_pass;
    all &= print_figure("window_rss", rss / 100.0, 1.0, false,
                        fmt("resident %.1f MiB with the window open (limit %.0f MiB)", rss, 100.0));
    return all ? 0 : 1;
}
