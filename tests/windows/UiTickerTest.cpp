// The periodic ticker of the user-interface thread: started and stopped from
// other threads, its runs come in the main thread's event loop.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "QtTestWindow.h"
#include "windows/QtUiDispatcher.h"
#include "windows/UiTimer.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

TEST(UiTicker, RunsOnTheMainThreadAndStopsFromAnyThread) {
    testing::offscreenApplication();
    auto ui = std::make_shared<QtUiDispatcher>();
    const auto mainThread = std::this_thread::get_id();
    std::atomic<int> runs{0};
    std::atomic<int> elsewhere{0};
    auto ticker = std::make_shared<UiTicker>(ui);
    EXPECT_TRUE(ticker->runsOnUiThread());
    std::async(std::launch::async, [&] {
        ticker->start(
            [&] {
                if (std::this_thread::get_id() != mainThread) ++elsewhere;
                ++runs;
            },
            5ms, 10ms);
    }).get();
    EXPECT_EQ(UiTimer::liveCount(), 0) << "the timer is made on the main thread, in its loop";
    ASSERT_TRUE(testing::processEventsUntil([&] { return runs >= 3; }));
    EXPECT_EQ(UiTimer::liveCount(), 1);

    std::async(std::launch::async, [&] { ticker->stop(); }).get();
    const int stoppedAt = runs;
    ASSERT_TRUE(testing::processEventsUntil([] { return UiTimer::liveCount() == 0; }));
    EXPECT_EQ(runs, stoppedAt) << "no run after stop() returned";
    EXPECT_EQ(elsewhere, 0);

    // Stopped before its start reached the main thread: it never runs.
    auto late = std::make_shared<UiTicker>(ui);
    std::async(std::launch::async, [&] {
        late->start([&] { ++runs; }, 0ms, 10ms);
        late->stop();
    }).get();
    bool drained = false;
    ui->post([&] { drained = true; });
    ASSERT_TRUE(testing::processEventsUntil([&] { return drained; }));
    EXPECT_EQ(UiTimer::liveCount(), 0);
    EXPECT_EQ(runs, stoppedAt);
}

}  // namespace
}  // namespace quillon
