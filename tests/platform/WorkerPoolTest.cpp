// The pool the agent's background work runs on: every job runs off the
// caller's thread on at most the pool's threads, a stop reaches the jobs under
// way and drops the queued ones, and the join is bounded even when a job
// ignores its stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/WorkerPool.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using quillon::testing::scaled;

TEST(WorkerPool, RunsEveryJobOffTheCallersThreadOnAtMostItsThreads) {
    constexpr int kThreads = 3;
    constexpr int kJobs = 40;
    WorkerPool pool("test", kThreads);
    std::mutex mutex;
    std::condition_variable allIn;
    std::set<std::thread::id> threads;
    int running = 0, most = 0, arrived = 0;
    bool metTogether = false;
    std::atomic<int> done{0};
    std::promise<void> all;
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(pool.post([&](std::stop_token) {
            std::unique_lock lock(mutex);
            threads.insert(std::this_thread::get_id());
            most = std::max(most, ++running);
            // The first jobs wait for each other: they meet only when the pool
            // runs that many at once (the first to arrive is still running
            // when the last comes).
            const int order = ++arrived;
            if (order <= kThreads) {
                allIn.notify_all();
                const bool met = allIn.wait_for(lock, scaled(10s), [&] { return arrived >= kThreads; });
                if (order == 1) metTogether = met;
            }
            --running;
            lock.unlock();
            if (++done == kJobs) all.set_value();
        }));
    }
    ASSERT_EQ(all.get_future().wait_for(scaled(30s)), std::future_status::ready);
    EXPECT_TRUE(pool.joinFor(scaled(5s)));
    EXPECT_EQ(done.load(), kJobs);
    EXPECT_TRUE(metTogether) << "the pool never ran " << kThreads << " jobs at once";
    EXPECT_LE(most, kThreads);
    EXPECT_LE(threads.size(), static_cast<std::size_t>(kThreads));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, AStopReachesTheJobUnderWayDropsTheQueuedOnesAndRefusesNewOnes) {
    WorkerPool pool("test", 1);
    std::promise<void> started;
    std::atomic<bool> sawStop{false}, queuedRan{false};
    ASSERT_TRUE(pool.post([&](std::stop_token stop) {
        started.set_value();
        // Waits on the token's own callback, as a server wait would.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
        sawStop = stop.stop_requested();
    }));
    ASSERT_TRUE(pool.post([&](std::stop_token) { queuedRan = true; }));
    ASSERT_EQ(started.get_future().wait_for(scaled(5s)), std::future_status::ready);
    EXPECT_EQ(pool.pending(), 2u);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(pool.joinFor(scaled(5s)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, scaled(2s));
    EXPECT_TRUE(sawStop);
    EXPECT_FALSE(queuedRan);
    EXPECT_FALSE(pool.post([&](std::stop_token) { queuedRan = true; }));
    EXPECT_EQ(pool.pending(), 0u);
}

TEST(WorkerPool, AJobThatIgnoresTheStopLeavesTheJoinBoundedAndEndsSafelyAfterThePoolIsGone) {
    auto release = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<void>>();
    std::promise<void> started;
    {
        WorkerPool pool("test", 2);
        ASSERT_TRUE(pool.post([&started, gate = release->get_future().share(), ended](std::stop_token) {
            started.set_value();
            gate.wait();
            ended->set_value();
        }));
        ASSERT_EQ(started.get_future().wait_for(scaled(5s)), std::future_status::ready);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(pool.joinFor(100ms));
        EXPECT_LT(std::chrono::steady_clock::now() - before, scaled(2s));
        EXPECT_EQ(pool.pending(), 1u);
        // The pool is dropped with its job still under way (the destructor's
        // own bounded wait runs out too).
    }
    release->set_value();
    EXPECT_EQ(ended->get_future().wait_for(scaled(5s)), std::future_status::ready);
}

}  // namespace
}  // namespace quillon
