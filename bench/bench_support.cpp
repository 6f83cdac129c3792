#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrane::bench {

void run_command(benchmark::State& state, const std::string& command) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

namespace {
long long status_field_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream values(line.substr(field.size() + 1));
            long long kib = 0;
            values >> kib;
            return kib;
        }
    }
    return 0;
}
}  // namespace

long long reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_field_kib("VmRSS") * 1024;
}

long long peak_rss() {
    return status_field_kib("VmHWM") * 1024;
}

void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.run_type == Run::RT_Iteration) runs_[run.run_name.function_name] = run;
    }
}

double CollectingReporter::seconds(const std::string& name) const {
    const auto it = runs_.find(name);
    if (it == runs_.end() || it->second.error_occurred || it->second.iterations == 0) return 0.0;
    return it->second.GetAdjustedRealTime() /
           benchmark::GetTimeUnitMultiplier(it->second.time_unit);
}

double CollectingReporter::counter(const std::string& name, const std::string& counter) const {
    const auto it = runs_.find(name);
    if (it == runs_.end()) return 0.0;
    const auto c = it->second.counters.find(counter);
    return c == it->second.counters.end() ? 0.0 : static_cast<double>(c->second);
}

bool print_figure(const std::string& name, double ratio, double target, bool higher_is_better,
                  const std::string& raw) {
    const bool pass = ratio > 0 && (higher_is_better ? ratio >= target : ratio <= target);
    std::printf("bench: %s ratio=%.3f target=%s%.2f %s\n", name.c_str(), ratio,
                higher_is_better ? ">=" : "<=", target, pass ? "PASS" : "FAIL");
    std::printf("       %s\n", raw.c_str());
    return pass;
}

}  // namespace kestrane::bench
