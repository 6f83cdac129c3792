#pragma once

// One download budget for a whole update: the HTTPS transfers take bytes from it as they
// receive them (waiting when it is spent, which slows the sender through TCP), and peer
// downloads, which the torrent library limits by itself, are counted against it as well, so
// that all of them together stay within the limit. The rate can change while transfers run.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kestrane {

class RateLimiter {
  public:
    // 0: unlimited.
    explicit RateLimiter(std::int64_t bytes_per_second = 0);

    void set_rate(std::int64_t bytes_per_second);
    std::int64_t rate() const;

    // Takes `bytes` from the budget, waiting until it allows them; `check` runs while it waits
    // (a cancellation point that may throw).
    void acquire(std::int64_t bytes, const std::function<void()>& check = {});
    // Counts bytes received by other means against the budget, without waiting.
    void record(std::int64_t bytes);

  private:
    using Clock = std::chrono::steady_clock;
    void refill(Clock::time_point now);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::int64_t rate_;
    // Bytes that may go at once: a fifth of a second's worth, so that the limit holds over any
    // second and a transfer is not held up in long pauses.
    double tokens_ = 0;
    Clock::time_point refilled_;
};

}  // namespace kestrane
