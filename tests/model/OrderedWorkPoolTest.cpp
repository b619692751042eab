// The ordered work pool: results in submission order whatever the order the
// jobs end in, its bounds, exceptions handed to the taker, and a stop that
// ends promptly with every thread joined.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/OrderedWorkPool.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(OrderedWorkPool, ResultsComeBackInSubmissionOrderUnderRandomDelays) {
    // A single thread ends jobs in order anyway; with 3 and 8 a later job can overtake an earlier
    // one.
    for (unsigned threads : {1u, 3u, 8u}) {
        OrderedWorkPool<int> pool(WorkPoolLimits{threads, 0, 0});
        EXPECT_EQ(pool.threads(), threads);
        // Seeding with the thread count makes the delays the same in every run.
        std::mt19937 gen(threads);
        std::uniform_int_distribution<int> delay(0, 3000);
        std::vector<int> out;
        for (int i = 0; i < 400; ++i) {
            while (!pool.hasRoom()) out.push_back(pool.takeNext());
            const auto wait = std::chrono::microseconds(delay(gen));
            // The job may run after this iteration is over, so it holds copies of i and wait.
            pool.submit([i, wait](std::stop_token) {
                std::this_thread::sleep_for(wait);
                return i;
            });
        }
        while (pool.pending() > 0) out.push_back(pool.takeNext());
        std::vector<int> expected(400);
        for (int i = 0; i < 400; ++i) expected[i] = i;
        EXPECT_EQ(out, expected) << threads << " threads";
    }
}

TEST(OrderedWorkPool, HoldsAtMostItsEntriesAndBytes) {
    struct Case {
        WorkPoolLimits limits;
        std::uint64_t weight;
        std::size_t mostPending;
    };
    // Room is judged before the new weight is added. With 250 bytes and weight 100 there is room
    // at 0, 100 and 200 but not at 300, so three are held; with 50 there is room at 0 only, so one
    // is.
    for (const auto& c :
         std::vector<Case>{{{2, 0, 0}, 0, 8},          // four per thread by default
                           {{4, 3, 0}, 0, 3},          // explicit entries
                           {{4, 100, 250}, 100, 3},    // bytes: room while below 250
                           {{4, 100, 50}, 100, 1}}) {  // one file larger than the limit still passes, alone
        OrderedWorkPool<int> pool(c.limits);
        // Jobs refer to these counters, which are destroyed before the pool, so every job must be
        // taken before the scope ends.
        std::atomic<int> running{0};
        std::atomic<int> mostRunning{0};
        std::size_t mostPending = 0;
        for (int i = 0; i < 40; ++i) {
            while (!pool.hasRoom()) pool.takeNext();
            pool.submit(
                [&](std::stop_token) {
                    const int now = ++running;
                    // Raises the maximum without a lock: a failed exchange reloads seen, and the
                    // loop ends once the recorded value is at least now.
                    int seen = mostRunning.load();
                    while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::sleep_for(200us);
                    --running;
                    return 0;
                },
                c.weight);
            // Only this thread submits and takes, so the count peaks right after a submit.
            mostPending = std::max(mostPending, pool.pending());
        }
        while (pool.pending() > 0) pool.takeNext();
        EXPECT_EQ(mostPending, c.mostPending);
        // An upper bound only, as the scheduler need not run all threads at once.
        EXPECT_LE(mostRunning.load(), static_cast<int>(c.limits.threads));
    }
}

TEST(OrderedWorkPool, AJobsExceptionReachesTheTakerInItsPlace) {
    OrderedWorkPool<int> pool(WorkPoolLimits{4, 16, 0});
    for (int i = 0; i < 6; ++i)
        pool.submit([i](std::stop_token) {
            // Job 3 throws on a pool thread; the exception is kept for whoever takes the fourth
            // result.
            if (i == 3) throw std::runtime_error("job 3 failed");
            return i;
        });
    std::vector<std::string> seen;
    while (pool.pending() > 0) {
        // A failed job still uses up its place. If takeNext left it pending when throwing, this
        // loop would not end.
        try {
            seen.push_back(std::to_string(pool.takeNext()));
        } catch (const std::runtime_error& e) {
            seen.emplace_back(e.what());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "job 3 failed", "4", "5"}));
}

// Jobs that run until stopped: a stop from the caller's token (or the pool's
// own stop) wakes the taker and a producer waiting for room, ends the running
// jobs and joins every thread, well within a bound.
TEST(OrderedWorkPool, AStopEndsPromptlyWithEveryThreadJoined) {
    for (bool callerToken : {true, false}) {
        SCOPED_TRACE(callerToken ? "caller's token" : "stop()");
        std::stop_source caller;
        // Declared outside the block so that they outlive the pool and its threads.
        std::atomic<int> started{0};
        std::atomic<int> ended{0};
        std::atomic<bool> takerInterrupted{false};
        std::atomic<bool> producerInterrupted{false};
        const auto begin = Clock::now();
        {
            // Three endless jobs fill three threads and three entries, so the taker has no result
            // to get and the producer no room.
            OrderedWorkPool<int> pool(WorkPoolLimits{3, 3, 0}, caller.get_token());
            const auto endless = [&](std::stop_token stop) {
                ++started;
                while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                ++ended;
                return 0;
            };
            for (int i = 0; i < 3; ++i) pool.submit(endless);
            std::thread taker([&] {
                try {
                    pool.takeNext();
                } catch (const InterruptedException&) {
                    takerInterrupted = true;
                }
            });
            std::thread producer([&] {
                try {
                    pool.waitForRoom();
                } catch (const InterruptedException&) {
                    producerInterrupted = true;
                }
            });
            // All three jobs must be running before the stop, since one still queued would never
            // count in ended.
            const auto until = Clock::now() + testing::scaled(10s);
            while (started < 3 && Clock::now() < until) std::this_thread::sleep_for(1ms);
            ASSERT_EQ(started.load(), 3);
            if (callerToken)
                caller.request_stop();
            else
                pool.stop();
            // Both threads use the pool, so they are joined before it is destroyed.
            taker.join();
            producer.join();
            EXPECT_THROW(pool.submit(endless), InterruptedException);
        }
        EXPECT_TRUE(takerInterrupted);
        EXPECT_TRUE(producerInterrupted);
        // Read after the block, when the pool's destructor has returned.
        EXPECT_EQ(ended.load(), 3) << "every running job saw the stop and its thread was joined";
        EXPECT_LT(Clock::now() - begin, testing::scaled(10s));
    }
}

TEST(OrderedWorkPool, DestroyingAPoolWithQueuedJobsDropsThemAndJoins) {
    std::atomic<int> ran{0};
    const auto begin = Clock::now();
    {
        // A hundred entries let every submit through at once, while two threads leave most jobs
        // queued.
        OrderedWorkPool<int> pool(WorkPoolLimits{2, 100, 0});
        for (int i = 0; i < 100; ++i)
            pool.submit([&](std::stop_token stop) {
                ++ran;
                // Unstopped, a job lasts about 200 ms. Running all 100 on two threads would take
                // 50 rounds, some 10 s, which is past the 5 s bound before scaling.
                for (int k = 0; k < 200 && !stop.stop_requested(); ++k) std::this_thread::sleep_for(1ms);
                return 0;
            });
        // Gives the threads a moment to start on some jobs, so that running and queued ones are
        // both likely at destruction.
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LT(ran.load(), 100) << "queued jobs are dropped";
    EXPECT_LT(Clock::now() - begin, testing::scaled(5s));
}

}  // namespace
}  // namespace quillon
