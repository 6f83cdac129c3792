#pragma once

// Helpers for the benchmarks: timing external baselines, reading memory figures, and turning
// Google Benchmark's results into "bench: NAME ratio=R target=T PASS|FAIL" lines.

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::bench {

// Resets the process's peak resident size and returns the current resident size, in bytes.
long long reset_peak_rss();
long long peak_rss();
// Anonymous resident memory (the heap, not mapped files), in bytes.
long long resident_anon();

// Seconds since some fixed moment, for timing one side of a round.
double now_seconds();
// The middle value (the mean of the two middle ones for an even count); 0 for none.
double median(std::vector<double> values);

// One figure measured in alternating rounds: each round times ours and every baseline once, in
// an order that rotates from round to round, so that no side always runs first (on a cold
// cache, or after another side's writes). On a shared machine a slow moment then hits both
// sides of some round instead of all of one side. An uncounted first round warms up.
struct Rounds {
    std::vector<double> ours;                    // seconds, one per round
    std::vector<std::vector<double>> baselines;  // per baseline, seconds per round
};
Rounds run_rounds(int rounds, const std::function<double()>& ours,
                  const std::vector<std::function<double()>>& baselines);
// Stores the figure as counters: "ours_s" and "base{i}_s" (medians), "ratio{i}" (median of
// the rounds' ours / baseline time ratios) with its spread "ratio{i}_lo" .. "ratio{i}_hi", and
// "rounds".
void store_rounds(benchmark::State& state, const Rounds& rounds);

// Collects the counters of every run.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override;
    bool ran(const std::string& name) const;
    double counter(const std::string& name, const std::string& counter) const;

  private:
    std::map<std::string, Run> runs_;
};

// Prints one figure; returns whether it passed.
bool print_figure(const std::string& name, double ratio, double target, bool higher_is_better,
                  const std::string& raw);

// Prints the figure that benchmark `bench` measured in rounds against its baseline `base`:
// the median ratio with its spread. For a throughput figure (higher is better) the ratio is
// baseline time / our time. Prints nothing, and returns nothing, when the benchmark did not run
// (filtered out). `raw` may use %1$.3f for our median seconds and %2$.3f for the baseline's.
std::optional<bool> print_rounds_figure(const CollectingReporter& reporter,
                                        const std::string& bench, const std::string& name, int base,
                                        double target, bool higher_is_better, const char* raw);

}  // namespace kestrane::bench
