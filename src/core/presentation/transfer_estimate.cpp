#include "presentation/transfer_estimate.h"

#include <cmath>
#include <cstdio>

#include "patcher/patcher.h"

namespace kestrane {

namespace {

constexpr double kMinSampleSeconds = 0.5;
// The speed follows a change with this time constant: a few seconds, long enough to hide the
// bursts of four transfers and a swarm, short enough to follow a new limit.
constexpr double kSmoothingSeconds = 4.0;
constexpr double kWarmUpSeconds = 2.0;
const std::string kDash = " \u2014 ";

}  // namespace

void TransferEstimate::reset() {
    *this = TransferEstimate{};
}

void TransferEstimate::add(double now, std::int64_t done, std::int64_t total, std::int64_t moved) {
    done_ = done;
    total_ = total;
    if (!start_) {
        start_ = now;
        last_time_ = now;
        last_moved_ = moved;
        return;
    }
    if (moved < last_moved_) {
        last_time_ = now;
        last_moved_ = moved;
        return;
    }
    const double elapsed = now - last_time_;
    if (elapsed < kMinSampleSeconds) return;
    const double instant = static_cast<double>(moved - last_moved_) / elapsed;
    if (sampled_seconds_ == 0) {
        rate_ = instant;
    } else {
        const double weight = 1.0 - std::exp(-elapsed / kSmoothingSeconds);
        rate_ += weight * (instant - rate_);
    }
    sampled_seconds_ += elapsed;
    last_time_ = now;
    last_moved_ = moved;
}

std::optional<double> TransferEstimate::rate() const {
    if (sampled_seconds_ < kWarmUpSeconds) return std::nullopt;
    return rate_;
}

std::optional<double> TransferEstimate::seconds_left() const {
    const auto speed = rate();
    if (!speed || *speed < 1.0 || total_ <= 0) return std::nullopt;
    const std::int64_t left = total_ > done_ ? total_ - done_ : 0;
    return static_cast<double>(left) / *speed;
}

std::string TransferEstimate::suffix() const {
    const auto speed = rate();
    if (!speed) return {};
    std::string text = kDash + format_bytes(*speed) + "/s";
    if (const auto left = seconds_left()) text += kDash + time_left_text(*left);
    return text;
}

std::string time_left_text(double seconds) {
    const auto whole = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
    if (whole < 60) {
        const long long rounded = std::max(5LL, (whole + 4) / 5 * 5);
        return rounded >= 60 ? "1 min left" : std::to_string(rounded) + " s left";
    }
    const long long minutes = (whole + 59) / 60;
    if (minutes < 60) return std::to_string(minutes) + " min left";
    char text[48];
    std::snprintf(text, sizeof text, "%lld h %02lld min left", minutes / 60, minutes % 60);
    return text;
}

}  // namespace kestrane
