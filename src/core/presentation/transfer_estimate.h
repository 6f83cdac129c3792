#pragma once

// The speed and time left shown after a progress bar's text, smoothed so that neither jumps
// with every burst of a transfer.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrane {

class TransferEstimate {
  public:
    // A new progress report: `done` of `total` bytes at `now_seconds` (any steady clock).
    // Reports closer than half a second to the last sample only move `done`; a count that goes
    // down (a file starting again over another source) restarts the baseline, not the speed.
    void add(double now_seconds, std::int64_t done, std::int64_t total) {
        add(now_seconds, done, total, done);
    }
    // The same, with the speed measured on `moved` alone: the bytes that came over the network,
    // without a prefix kept from an earlier run or a patch being applied on this disk.
    void add(double now_seconds, std::int64_t done, std::int64_t total, std::int64_t moved);
    void reset();

    // Bytes per second, once two seconds of samples exist.
    std::optional<double> rate() const;
    std::optional<double> seconds_left() const;
    // A speed while bytes are still to come: none before the warm-up or once all are in.
    std::optional<double> current_rate() const { return done_ < total_ ? rate() : std::nullopt; }
    // " — 3.2 MB/s — 2 min left"; empty until there is an estimate.
    std::string suffix() const;

  private:
    std::optional<double> start_;
    double last_time_ = 0;
    std::int64_t last_moved_ = 0;
    std::int64_t done_ = 0;
    std::int64_t total_ = 0;
    double rate_ = 0;
    double sampled_seconds_ = 0;
};

// "45 s left", "3 min left", "1 h 05 min left": rounded up, to 5 s under a minute.
std::string time_left_text(double seconds);

}  // namespace kestrane
