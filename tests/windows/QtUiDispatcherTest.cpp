// The Qt dispatcher on the main thread of a real (offscreen) QApplication.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "QtTestWindow.h"
#include "agent/AgentSeams.h"
#include "support/TimeScale.h"
#include "windows/QtUiDispatcher.h"

namespace quillon {
namespace {

// One QApplication per test process (each test runs in its own process).
// Ends the event loop after a scaled bound, so a lost task fails the test
// instead of hanging it.
void guardLoop() {
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(testing::scaled(std::chrono::seconds(20))),
                       [] { QCoreApplication::exit(99); });
}

TEST(QtUiDispatcher, TasksFromAnotherThreadRunOnTheMainThreadInOrder) {
    testing::offscreenApplication();
    auto ui = std::make_shared<QtUiDispatcher>();
    const auto mainThread = std::this_thread::get_id();
    std::vector<int> order;
    std::vector<bool> onMain;
    std::jthread worker([&] {
        for (int i = 0; i < 100; ++i) {
            ui->post([&, i] {
                order.push_back(i);
                onMain.push_back(std::this_thread::get_id() == mainThread && ui->isUiThread());
            });
        }
        ui->post([] { QCoreApplication::exit(0); });
    });
    guardLoop();
    ASSERT_EQ(QApplication::exec(), 0);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
        EXPECT_TRUE(onMain[static_cast<size_t>(i)]);
    }
}

TEST(QtUiDispatcher, PostAndWaitBlocksUntilTheTaskRanAndRunsAtOnceOnTheMainThread) {
    testing::offscreenApplication();
    auto ui = std::make_shared<QtUiDispatcher>();
    std::atomic<bool> ran{false};
    bool sawRan = false;
    bool waited = false;
    std::jthread worker([&] {
        waited = ui->postAndWait([&] { ran = true; });
        sawRan = ran.load();
        ui->post([] { QCoreApplication::exit(0); });
    });
    guardLoop();
    ASSERT_EQ(QApplication::exec(), 0);
    worker.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(sawRan);

    // On the main thread itself: no loop needed, the task runs before the call returns.
    bool inline_ = false;
    EXPECT_TRUE(ui->postAndWait([&] { inline_ = true; }));
    EXPECT_TRUE(inline_);
    EXPECT_FALSE(std::async(std::launch::async, [&] { return ui->isUiThread(); }).get());
}

TEST(QtUiDispatcher, PostAndWaitHonoursItsStopTokenWhileTheMainThreadIsBusy) {
    testing::offscreenApplication();
    auto ui = std::make_shared<QtUiDispatcher>();
    std::stop_source cancel;
    // The main thread runs no loop here: only the cancel can end the wait.
    auto waited = std::async(std::launch::async, [&] { return ui->postAndWait([] {}, cancel.get_token()); });
    cancel.request_stop();
    EXPECT_FALSE(waited.get());
}

TEST(QtUiDispatcher, StopDropsQueuedTasksWakesTheirWaitersAndDropsLaterOnes) {
    testing::offscreenApplication();
    auto ui = std::make_shared<QtUiDispatcher>();
    std::atomic<int> ran{0};
    ui->post([&] { ++ran; });
    auto waited = std::async(std::launch::async, [&] { return ui->postAndWait([&] { ++ran; }); });
    // Whether the waiter's task was queued before stop() (dropped, waiter
    // woken) or comes after it (refused at once), the answer is false.
    ui->stop();
    EXPECT_FALSE(waited.get());
    ui->post([&] { ++ran; });
    EXPECT_FALSE(std::async(std::launch::async, [&] { return ui->postAndWait([&] { ++ran; }); }).get());
    QCoreApplication::processEvents();
    EXPECT_EQ(ran.load(), 0);
}

TEST(QtUiDispatcher, AThrowingTaskIsLoggedAndTheLoopGoesOn) {
    testing::offscreenApplication();
    auto ui = std::make_shared<QtUiDispatcher>();
    bool after = false;
    ui->post([] { throw std::runtime_error("boom"); });
    ui->post([&] {
        after = true;
        QCoreApplication::exit(0);
    });
    guardLoop();
    ASSERT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(after);
}

}  // namespace
}  // namespace quillon
