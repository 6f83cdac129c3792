#pragma once

// Helpers for the benchmarks: timing external baselines, reading memory figures, and turning
// Google Benchmark's results into "bench: NAME ratio=R target=T PASS|FAIL" lines.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kestrane::bench {

// Runs a shell command; fails the benchmark when it does not exit with 0.
void run_command(benchmark::State& state, const std::string& command);

// Resets the process's peak resident size and returns the current resident size, in bytes.
long long reset_peak_rss();
long long peak_rss();

// Collects the real time per iteration (seconds) and the counters of every run.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override;
    double seconds(const std::string& name) const;
    double counter(const std::string& name, const std::string& counter) const;

  private:
    std::map<std::string, Run> runs_;
};

// Prints one figure; returns whether it passed.
bool print_figure(const std::string& name, double ratio, double target, bool higher_is_better,
                  const std::string& raw);

}  // namespace kestrane::bench
