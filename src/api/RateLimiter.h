#pragma once
// Paces an upload: one permit per block written. The upload engine supplies
// its token-bucket limiter with the rate from the policy's throttle speed.

namespace quillon {

class RateLimiter {
  public:
    virtual ~RateLimiter() = default;
    // Takes one permit, waiting as long as the rate asks.
    virtual void acquire() = 0;
};

// Never waits.
class UnlimitedRateLimiter final : public RateLimiter {
  public:
    void acquire() override {}
};

}  // namespace quillon
