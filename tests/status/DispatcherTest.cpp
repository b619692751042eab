/*
 * Checks the event loop's promises: posted tasks run in order on one thread of its own, a throwing
 * task does not end it, and a wait reports whether its task was run. The cases steer the loop from
 * the test thread and from async helpers, using the queue length to know when a step has been
 * reached.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "StatusFixture.h"
#include "status/UiDispatcher.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

TEST(DispatcherTest, TasksRunInOrderOnOneThreadThatIsTheUiThread) {
    EventLoopDispatcher loop;
    EXPECT_FALSE(loop.isUiThread());
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 5; ++i) {
        // The index is copied because the task runs later, when the loop variable has moved on.
        loop.post([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    bool onUi = false;
    // This task is queued behind the five, so its end means they have run. That is why the vectors
    // can be read here without a lock.
    ASSERT_TRUE(loop.postAndWait([&] { onUi = loop.isUiThread(); }));
    EXPECT_TRUE(onUi);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (auto id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(DispatcherTest, WaitingOnTheUiThreadRunsAtOnceAndAThrowingTaskDoesNotStopTheLoop) {
    EventLoopDispatcher loop;
    std::vector<std::string> steps;
    loop.post([] { throw std::runtime_error("task failed"); });
    ASSERT_TRUE(loop.postAndWait([&] {
        steps.push_back("outer");
        // Waiting for the own thread would never end: it runs inline.
        EXPECT_TRUE(loop.postAndWait([&] { steps.push_back("inner"); }));
        steps.push_back("after");
    }));
    EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after"}));
}

TEST(DispatcherTest, ACancelledOrDroppedWaitReturnsFalse) {
    EventLoopDispatcher loop;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The 10 s limit lets the loop finish even if a failed assertion leaves the test before the
    // release.
    loop.post([released] { released.wait_for(10s); });  // keeps the loop busy

    std::stop_source cancel;
    auto cancelled = std::async(std::launch::async, [&] { return loop.postAndWait([] {}, cancel.get_token()); });
    ASSERT_TRUE(testing::waitUntil([&] { return loop.queued() == 1; }));  // its task waits behind the busy one
    cancel.request_stop();
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(cancelled.get());

    std::atomic<bool> ran{false};
    auto dropped = std::async(std::launch::async, [&] { return loop.postAndWait([&] { ran = true; }); });
    ASSERT_TRUE(testing::waitUntil([&] { return loop.queued() == 2; }));  // the cancelled one's task is still queued
    auto stopping = std::async(std::launch::async, [&] { loop.stop(); });
    release.set_value();
    ASSERT_EQ(dropped.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
    // Stop and release race, so the task may run or be dropped; either is accepted as long as the
    // returned value agrees with what happened.
    EXPECT_EQ(dropped.get(), ran.load());
    EXPECT_FALSE(loop.postAndWait([] {})) << "a stopped loop takes no more work";
}

}  // namespace
}  // namespace quillon
