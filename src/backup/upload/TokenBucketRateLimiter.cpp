#include "backup/upload/TokenBucketRateLimiter.h"

#include <algorithm>
#include <cstdint>

#include "model/Exceptions.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger tokenBucketRateLimiterLog{"TokenBucketRateLimiter"};

constexpr double FALLBACK_RATE = 64.0;

}  // namespace

TokenBucketRateLimiter::TokenBucketRateLimiter(double permitsPerSecond, std::stop_token stop)
    : rate_(permitsPerSecond > 0 ? permitsPerSecond : FALLBACK_RATE),
      maxStored_(rate_),
      stop_(std::move(stop)),
      nextFree_(Clock::now()) {}

void TokenBucketRateLimiter::resync(Clock::time_point now) {
    if (now > nextFree_) {
        const double idle = std::chrono::duration<double>(now - nextFree_).count();
        stored_ = std::min(maxStored_, stored_ + idle * rate_);
        nextFree_ = now;
    }
}

void TokenBucketRateLimiter::acquire() {
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    resync(now);
    // The caller waits for the moment reserved before it (the permit it takes
    // is paid by whoever comes next), so a burst of one second is possible.
    const Clock::time_point mine = nextFree_;
    const double fromStored = std::min(1.0, stored_);
    const double fresh = 1.0 - fromStored;
    stored_ -= fromStored;
    nextFree_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(fresh / rate_));
    if (mine <= now) return;
    if (!wake_.wait_until(lock, stop_, mine, [] { return false; }) && stop_.stop_requested())
        throw InterruptedException();
}

std::string TokenBucketRateLimiter::toString() const {
    return "TokenBucketRateLimiter[stableRate=" + std::to_string(rate_) + "qps]";
}

double permitsPerSecondForThrottleSpeed(std::int32_t speed) {
    if (speed != 0) {
        // In 32-bit integers as the policy value is; the division in double.
        const auto shifted = static_cast<std::int32_t>(static_cast<std::uint32_t>(speed) << 10);
        const double rate = shifted / 32.0;
        tokenBucketRateLimiterLog()->debug("number of permits->{}", rate);
        if (rate <= 0) {
            tokenBucketRateLimiterLog()->error("rate must be positive");
            return FALLBACK_RATE;
        }
        return rate;
    }
    tokenBucketRateLimiterLog()->error("rate must be positive");
    return FALLBACK_RATE;
}

}  // namespace quillon
