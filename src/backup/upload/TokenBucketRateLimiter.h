#pragma once
// The upload engine's rate limiter: a token bucket that hands out a fixed
// number of permits per second and may bank at most one second of unused
// permits (a short burst after an idle spell, never more). The multipart
// writer takes one permit per block of up to 4096 Base64 characters, so the
// rate sets the upload speed.
//
// A wait for a permit honours the owner's stop token: a stop wakes the
// waiting thread, which then throws InterruptedException.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>

#include "api/RateLimiter.h"

namespace quillon {

class TokenBucketRateLimiter final : public RateLimiter {
  public:
    // `permitsPerSecond` must be positive (anything else is treated as 64).
    explicit TokenBucketRateLimiter(double permitsPerSecond, std::stop_token stop = {});

    // Takes one permit. Throws InterruptedException when the stop token is
    // requested while waiting.
    void acquire() override;

    double getRate() const { return rate_; }
    std::string toString() const;

  private:
    using Clock = std::chrono::steady_clock;
    // Brings the banked permits up to date for `now`.
    void resync(Clock::time_point now);

    const double rate_;
    const double maxStored_;  // one second of permits
    const std::stop_token stop_;
    std::mutex mutex_;
    std::condition_variable_any wake_;  // only used to wait with the stop token
    double stored_ = 0;
    Clock::time_point nextFree_;
};

// The permits per second for a policy's network throttle speed `s`: (s << 10)
// / 32.0 when s is not 0 (debug "number of permits->"), 64 when it is (error
// "rate must be positive").
double permitsPerSecondForThrottleSpeed(std::int32_t speed);

}  // namespace quillon
