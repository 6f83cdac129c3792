/*
 * Reads the process's memory figures from /proc, times our code and its baselines in rotating
 * rounds, and prints figures with PASS or FAIL. run_rounds collects the seconds of each side,
 * store_rounds reduces them to medians and ratios held as benchmark counters, CollectingReporter
 * keeps the counters once the benchmarks are over, and print_rounds_figure looks them up by name.
 * The counter names thus tie store_rounds to print_rounds_figure: a name changed on one side alone
 * reads as 0. A ratio of 0 stands for no measurement and fails its target in either direction.
 */
#include "bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrane::bench {

namespace {
// Returns the number after "field:" as the kernel gives it, in KiB: a line "VmRSS:  2048 kB" gives
// 2048. A missing field or an unreadable file gives 0.
long long status_field_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the match, so a field whose name merely starts the same is not
        // taken.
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
    // Writing 5 sets the kernel's VmHWM mark back to the current size. The temporary stream closes
    // at the end of this statement, so the reset is done before VmRSS is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_field_kib("VmRSS") * 1024;
}

long long peak_rss() {
    return status_field_kib("VmHWM") * 1024;
}

long long resident_anon() {
    return status_field_kib("RssAnon") * 1024;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Rounds run_rounds(int rounds, const std::function<double()>& ours,
                  const std::vector<std::function<double()>>& baselines) {
    Rounds result;
    result.baselines.resize(baselines.size());
    const std::size_t sides = baselines.size() + 1;
    // Round -1 warms the caches (the data read, the code run) and is not counted.
    for (int round = -1; round < rounds; ++round) {
        for (std::size_t step = 0; step < sides; ++step) {
            // With two baselines the order is 0, 1, 2 in round -1, then 1, 2, 0, then 2, 0, 1.
            // Adding 1 keeps the round from being negative when it is cast to an unsigned type.
            const std::size_t side = (step + static_cast<std::size_t>(round + 1)) % sides;
            const double seconds = side == 0 ? ours() : baselines[side - 1]();
            if (std::getenv("KESTRANE_BENCH_ROUNDS") != nullptr) {
                std::fprintf(stderr, "round %d %s: %.3f s\n", round,
                             side == 0 ? "ours" : ("baseline " + std::to_string(side - 1)).c_str(),
                             seconds);
            }
            if (round < 0) continue;
            if (side == 0) {
                result.ours.push_back(seconds);
            } else {
                result.baselines[side - 1].push_back(seconds);
            }
        }
    }
    return result;
}

double median(std::vector<double> values) {
    // The values come in as a copy, so sorting leaves the caller's list in round order, which
    // store_rounds needs for pairing.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void store_rounds(benchmark::State& state, const Rounds& rounds) {
    state.counters["rounds"] = static_cast<double>(rounds.ours.size());
    state.counters["ours_s"] = median(rounds.ours);
    for (std::size_t base = 0; base < rounds.baselines.size(); ++base) {
        const std::vector<double>& times = rounds.baselines[base];
        std::vector<double> ratios;
        for (std::size_t i = 0; i < times.size() && i < rounds.ours.size(); ++i) {
            // Pairs the times of the same round, so the median ratio can differ from the ratio of
            // the medians: ours 2 and 4 against 1 and 4 gives ratios 2 and 1, median 1.5, not 3 /
            // 2.5. A zero time is left out, as it cannot be divided by.
            if (times[i] > 0) ratios.push_back(rounds.ours[i] / times[i]);
        }
        const std::string index = std::to_string(base);
        state.counters["base" + index + "_s"] = median(times);
        state.counters["ratio" + index] = median(ratios);
        state.counters["ratio" + index + "_lo"] =
            ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio" + index + "_hi"] =
            ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
    }
}

void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // Aggregates such as means over repetitions are skipped; a later run of the same function
        // replaces the earlier one.
        if (run.run_type == Run::RT_Iteration) runs_[run.run_name.function_name] = run;
    }
}

bool CollectingReporter::ran(const std::string& name) const {
    return runs_.find(name) != runs_.end();
}

double CollectingReporter::counter(const std::string& name, const std::string& counter) const {
    const auto it = runs_.find(name);
    if (it == runs_.end()) return 0.0;
    const auto c = it->second.counters.find(counter);
    return c == it->second.counters.end() ? 0.0 : static_cast<double>(c->second);
}

bool print_figure(const std::string& name, double ratio, double target, bool higher_is_better,
                  const std::string& raw) {
    // Without the check for ratio > 0, a missing measurement would pass every lower-is-better
    // target.
    const bool pass = ratio > 0 && (higher_is_better ? ratio >= target : ratio <= target);
    std::printf("bench: %s ratio=%.3f target=%s%.2f %s\n", name.c_str(), ratio,
                higher_is_better ? ">=" : "<=", target, pass ? "PASS" : "FAIL");
    std::printf("       %s\n", raw.c_str());
    return pass;
}

std::optional<bool> print_rounds_figure(const CollectingReporter& reporter,
                                        const std::string& bench, const std::string& name, int base,
                                        double target, bool higher_is_better, const char* raw) {
    if (!reporter.ran(bench)) return std::nullopt;
    const std::string index = std::to_string(base);
    double ratio = reporter.counter(bench, "ratio" + index);
    double lo = reporter.counter(bench, "ratio" + index + "_lo");
    double hi = reporter.counter(bench, "ratio" + index + "_hi");
    if (higher_is_better) {
        // Throughput: the inverse of the time ratio, and so the spread's ends swap.
        const auto inverse = [](double value) { return value > 0 ? 1 / value : 0; };
        ratio = inverse(ratio);
        // Taken before hi is overwritten: a time ratio of 0.5 with spread 0.4..0.8 becomes 2.0
        // with spread 1.25..2.5.
        const double new_lo = inverse(hi);
        hi = inverse(lo);
        lo = new_lo;
    }
    const bool pass = ratio > 0 && (higher_is_better ? ratio >= target : ratio <= target);
    std::printf("bench: %s ratio=%.3f spread=%.3f..%.3f rounds=%.0f target=%s%.2f %s\n",
                name.c_str(), ratio, lo, hi, reporter.counter(bench, "rounds"),
                higher_is_better ? ">=" : "<=", target, pass ? "PASS" : "FAIL");
    char text[512];
    // raw is itself the format, so it must ask for nothing but these two doubles.
    std::snprintf(text, sizeof text, raw, reporter.counter(bench, "ours_s"),
                  reporter.counter(bench, "base" + index + "_s"));
    std::printf("       %s (medians)\n", text);
    return pass;
}

}  // namespace kestrane::bench
