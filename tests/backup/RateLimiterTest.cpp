// The token-bucket limiter's rate, its burst, its stop, and the staging budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backup/upload/StagingBudget.h"
#include "backup/upload/TokenBucketRateLimiter.h"
#include "model/Exceptions.h"
#include "platform/Log.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TokenBucketRateLimiter, ThrottleSpeedsGiveTheirRatesAndZeroIsRefused) {
    // Both valid speeds give 32 permits a second per step (8 * 32 = 256, 1 * 32 = 32). Speed 0
    // logs an error and still returns a usable rate, 64.
    struct Case {
        int speed;
        double rate;
        const char* line;
        spdlog::level::level_enum level;
    };
    for (const Case& c : {Case{8, 256.0, "number of permits->256", spdlog::level::debug},
                          Case{1, 32.0, "number of permits->32", spdlog::level::debug},
                          Case{0, 64.0, "rate must be positive", spdlog::level::err}}) {
        SCOPED_TRACE(c.speed);
        // Built anew for each case and before the call, so a line logged for one speed cannot
        // satisfy the next.
        logging::Capture logs;
        EXPECT_EQ(permitsPerSecondForThrottleSpeed(c.speed), c.rate);
        bool found = false;
        for (const auto& l : logs.lines()) found = found || (l.text == c.line && l.level == c.level);
        EXPECT_TRUE(found) << logs.joined();
    }
}

TEST(TokenBucketRateLimiter, SpeedEightHandsOut256PermitsASecond) {
    TokenBucketRateLimiter limiter(permitsPerSecondForThrottleSpeed(8));
    const auto start = Clock::now();
    int permits = 0;
    while (Clock::now() - start < 3s) {
        limiter.acquire();
        ++permits;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // About 768 permits in 3 s, allowed between 243.2 and 268.8 a second. A bucket that started
    // with a full second banked would reach (768 + 256) / 3, about 341, and fail.
    EXPECT_NEAR(permits / seconds, 256.0, 256.0 * 0.05);
}

TEST(TokenBucketRateLimiter, BanksAtMostOneSecondOfPermits) {
    TokenBucketRateLimiter limiter(100.0);
    limiter.acquire();
    // Without the cap 1.5 s of idling would bank 150 permits, and the loop below would end at
    // once, under the 0.4 s bound.
    std::this_thread::sleep_for(1500ms);  // idle: at most 100 permits are banked
    const auto start = Clock::now();
    for (int i = 0; i < 150; ++i) limiter.acquire();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // 100 banked at once, the other 50 at the rate: about half a second.
    EXPECT_GT(seconds, 0.4);
    EXPECT_LT(seconds, 2.0);
}

TEST(TokenBucketRateLimiter, AStopWakesAWaitingTaker) {
    std::stop_source stop;
    // The token is given at construction, so the stop reaches a plain acquire() that takes no
    // argument.
    TokenBucketRateLimiter limiter(0.5, stop.get_token());  // one permit per 2 s
    // Uses up the permit at hand, so the taker's acquire has to wait about 2 s for the next one.
    limiter.acquire();
    std::atomic<bool> interrupted{false};
    const auto start = Clock::now();
    std::thread taker([&] {
        try {
            limiter.acquire();
        } catch (const InterruptedException&) {
            interrupted = true;
        }
    });
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
    taker.join();
    EXPECT_TRUE(interrupted);
    // Under the 2 s a permit takes, so only the stop can have ended the wait in time.
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST(StagingBudget, AnOwnerWaitsWhileTheBudgetIsReachedAndALargeFilePassesAlone) {
    StagingBudget budget(100);
    budget.waitForRoom();     // nothing staged: passes
    budget.stage("/a", 250);  // one file larger than the budget
    std::atomic<bool> passed{false};
    std::thread owner([&] {
        budget.waitForRoom();
        passed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(passed) << "staged bytes at or above the budget hold the owner";
    // An unknown path changes nothing: the total stays 250 and the owner stays held.
    budget.release("/unknown");
    EXPECT_EQ(budget.staged(), 250);
    // Only the path is given; the budget itself knows that 250 bytes belong to it.
    budget.release("/a");
    owner.join();
    EXPECT_TRUE(passed);
    EXPECT_EQ(budget.staged(), 0);

    std::stop_source stop;
    // Exactly the budget: reaching it is enough to hold the owner, it need not be exceeded.
    budget.stage("/b", 100);
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    EXPECT_THROW(budget.waitForRoom(stop.get_token()), InterruptedException);
    stopper.join();
}

}  // namespace
}  // namespace quillon
