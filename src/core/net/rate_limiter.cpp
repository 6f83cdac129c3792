/*
 * Keeps a token bucket under one mutex. Each call first credits the time since the last refill, up
 * to a fifth of a second's worth. acquire() waits until the bucket allows its bytes, while
 * record() subtracts at once and may leave a debt that later acquire() calls wait out.
 */
#include "net/rate_limiter.h"

#include <algorithm>

namespace kestrane {

RateLimiter::RateLimiter(std::int64_t bytes_per_second)
    : rate_(std::max<std::int64_t>(0, bytes_per_second)), refilled_(Clock::now()) {}

void RateLimiter::set_rate(std::int64_t bytes_per_second) {
    {
        std::lock_guard guard(lock_);
        // Time already passed is credited at the old rate before the new one applies. Going from
        // 1000 to 100 bytes a second then cuts 150 saved tokens to 20.
        refill(Clock::now());
        rate_ = std::max<std::int64_t>(0, bytes_per_second);
        tokens_ = std::min(tokens_, static_cast<double>(rate_) / 5);
    }
    changed_.notify_all();
}

std::int64_t RateLimiter::rate() const {
    std::lock_guard guard(lock_);
    return rate_;
}

void RateLimiter::refill(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    // Moves on even at rate 0, so unlimited time earns no tokens once a limit is set.
    refilled_ = now;
    if (rate_ == 0) return;
    tokens_ =
        std::min(tokens_ + seconds * static_cast<double>(rate_), static_cast<double>(rate_) / 5);
}

void RateLimiter::acquire(std::int64_t bytes, const std::function<void()>& check) {
    std::unique_lock guard(lock_);
    for (;;) {
        refill(Clock::now());
        if (rate_ == 0) return;
        // A chunk larger than the burst goes once the budget is full; the debt it leaves is
        // paid by whoever comes next.
        if (tokens_ >= std::min(static_cast<double>(bytes), static_cast<double>(rate_) / 5)) {
            tokens_ -= static_cast<double>(bytes);
            return;
        }
        const double missing =
            std::min(static_cast<double>(bytes), static_cast<double>(rate_) / 5) - tokens_;
        const auto wait = std::chrono::duration<double>(missing / static_cast<double>(rate_));
        // The 50 ms cap keeps `check` running regularly during a long wait.
        changed_.wait_for(
            guard, std::min<std::chrono::duration<double>>(wait, std::chrono::milliseconds(50)));
        if (check) {
            guard.unlock();
            check();
            guard.lock();
        }
    }
}

void RateLimiter::record(std::int64_t bytes) {
    std::lock_guard guard(lock_);
    refill(Clock::now());
    if (rate_ == 0) return;
    tokens_ -= static_cast<double>(bytes);
}

}  // namespace kestrane
