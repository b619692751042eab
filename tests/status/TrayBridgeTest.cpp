/*
 * Drives UIHelper's static tray calls against a recording view and an event-loop dispatcher, and
 * follows a block or disconnect through to the device reset. The calls show something once
 * trayUp() has supplied both view and dispatcher, and nothing again after a dispose. Queued calls
 * need flushUi() before their effect is read, while waiting calls can be checked at once. The
 * threaded tests hold the user-interface thread busy or make it wait for another thread, with time
 * limits that turn a deadlock into a failure. Exit codes are recorded, so a test carries on after
 * the reset.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "StatusFixture.h"

namespace quillon {
namespace {

using testing::waitUntil;
using Event = RecordingTrayView::Event;

constexpr const char* BLOCKED_TEXT = "This device has been blocked; decoupling the Corvana Endpoint Agent.";
constexpr const char* EXPIRED_TEXT = "User/Device credentials have expired. Please try logging in again.";

class TrayBridgeTest : public testing::StatusFixture {
  protected:
    // Every bridge call that shows something.
    void callEveryTrayOperation(const std::string& picture) {
        UIHelper::updateSystrayToolTipNotification("t", "m");
        UIHelper::updateSystrayToolTipNotificationAndWaitForDisplay("t", "m");
        UIHelper::updateSystrayImageAccordingToStage(picture);
        UIHelper::displaySyncingGif();
        // Stays last: disposing forgets the tray, and calls made after it would show nothing even
        // with a working view.
        UIHelper::disposeSystray();
    }
};

TEST_F(TrayBridgeTest, WithoutViewOrDispatcherNothingIsShownAndNothingFails) {
    const auto picture = testing::writeFile(dir / "tray.png", "png bytes");
    struct Case {
        const char* name;
        bool withView, withDispatcher;
    };
    for (const Case c : {Case{"none", false, false}, Case{"view only", true, false}, Case{"loop only", false, true}}) {
        auto seen = std::make_shared<RecordingTrayView>();
        auto loop = std::make_shared<EventLoopDispatcher>();
        // View and dispatcher are useful only as a pair; with either one null the calls must
        // return quietly.
        UIHelper::setSystemTrayUI(c.withView ? seen : nullptr, c.withDispatcher ? loop : nullptr);
        callEveryTrayOperation(picture.string());
        // An empty task that is waited for: once it has run, tasks posted earlier have run too, so
        // the empty event list is not just a matter of timing.
        ASSERT_TRUE(loop->postAndWait([] {}));
        EXPECT_TRUE(seen->events().empty()) << c.name;
    }
    EXPECT_TRUE(exit->codes().empty());
}

TEST_F(TrayBridgeTest, AQueuedBalloonIsDroppedWhileOneIsVisibleTheWaitingOneIsShown) {
    trayUp();
    // The queued balloon gives way to one on screen, whereas the waiting call further down shows
    // its balloon although this flag is still set.
    view->setBalloonVisible(true);
    UIHelper::updateSystrayToolTipNotification("queued", "dropped");
    flushUi();
    EXPECT_TRUE(balloons().empty());

    UIHelper::updateSystrayToolTipNotificationAndWaitForDisplay("waiting", "shown");
    // The call returns once the balloon is on screen: no flush needed.
    using B = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(balloons(), (B{{"waiting", "shown"}}));

    // With the screen free again the same queued call succeeds, so the earlier drop came from the
    // visible balloon and not from the kind of call.
    view->hideBalloon();
    UIHelper::updateSystrayToolTipNotification("queued", "now shown");
    flushUi();
    EXPECT_EQ(balloons(), (B{{"waiting", "shown"}, {"queued", "now shown"}}));
}

TEST_F(TrayBridgeTest, APictureArrivesAt24PixelsAnUnreadableOneChangesNothing) {
    trayUp();
    // Not a complete picture, just readable bytes. The view is handed the path and the size, so a
    // readable file is enough here.
    const auto good = testing::writeFile(dir / "stage.png", "\x89PNG....");
    std::filesystem::create_directories(dir / "a-folder");
    UIHelper::updateSystrayImageAccordingToStage(good.string());
    flushUi();
    for (const auto& bad : {(dir / "missing.png").string(), (dir / "a-folder").string(), std::string()}) {
        // Cleared for each path, so that the message found below belongs to this path and not to
        // the one before.
        logs.clear();
        UIHelper::updateSystrayImageAccordingToStage(bad);
        flushUi();
        EXPECT_TRUE(logs.containsFragment("Could not read the tray picture")) << bad;
    }
    auto pictures = view->events(Event::Picture);
    // One event from four calls: the missing file, the folder and the empty path did not reach the
    // view, and the good picture was not replaced.
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].first, good.string());
    EXPECT_EQ(pictures[0].number, 24u);
}

TEST_F(TrayBridgeTest, DisposeClosesTheWindowsAndForgetsTheTray) {
    trayUp();
    UIHelper::disposeSystray();
    std::vector<Event::Kind> kinds;
    // Read without a flush, so disposeSystray() must have finished its work on return. The order
    // counts as well: the settings window closes before the shells go.
    for (const auto& e : view->events()) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<Event::Kind>{Event::CloseSettings, Event::DisposeShells}));
    // The waiting form is the harder case, as it has to return although no view is left to show
    // the balloon.
    UIHelper::updateSystrayToolTipNotificationAndWaitForDisplay("after", "dispose");
    flushUi();
    EXPECT_TRUE(balloons().empty());
}

// The user-interface thread asks for a balloon while another thread is inside
// blockDevice, waiting for that thread: neither may wait for the other.
TEST_F(TrayBridgeTest, ABalloonFromTheUiThreadDuringABlockDoesNotDeadlock) {
    trayUp();
    std::atomic<bool> blockEntered{false};
    std::promise<void> uiDone;
    dispatcher->post([&] {
        waitUntil([&] { return blockEntered.load(); });
        // The blocking thread has reached its wait for this thread: its
        // balloon is queued here.
        EXPECT_TRUE(waitUntil([&] { return dispatcher->queued() > 0; }));
        // Both calls run on the dispatcher's own thread. Waiting there for a task queued behind
        // the current one would not end, so the second call must manage without such a wait.
        UIHelper::updateSystrayToolTipNotification("from the ui", "queued");
        UIHelper::updateSystrayToolTipNotificationAndWaitForDisplay("from the ui", "waiting");
        uiDone.set_value();
    });
    auto blocked = std::async(std::launch::async, [&] {
        blockEntered = true;
        UIHelper::blockDevice();
    });
    // A deadlock never ends; a few seconds tell it from a loaded machine.
    // Its threads could not be joined, so a failure ends the test process.
    const bool uiFinished = uiDone.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool blockFinished = blocked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!uiFinished || !blockFinished) {
        std::fprintf(stderr, "deadlock: ui task %s, blockDevice %s\n", uiFinished ? "finished" : "stuck",
                     blockFinished ? "finished" : "stuck");
        std::_Exit(1);
    }
    EXPECT_EQ(exit->codes(), std::vector<int>{DeviceReset::EXIT_CODE});
    // Searched rather than compared as a whole, because the balloons asked for by the
    // user-interface thread may be in the list too.
    const auto shown = balloons();
    EXPECT_NE(std::find(shown.begin(), shown.end(),
                        std::make_pair(std::string("Device Blocked By User"), std::string(BLOCKED_TEXT))),
              shown.end());
}

TEST_F(TrayBridgeTest, DisconnectShowsTheReasonOfTheCodeThenPausesAndResets) {
    using B = std::vector<std::pair<std::string, std::string>>;
    const B expired = {{"Login Credentials Expired", EXPIRED_TEXT}};
    const B disabled = {
        {"Login Credentials Expired", EXPIRED_TEXT},
        {"Quillon Disabled", "We're sorry, but an unexpected error has occured.  Please try logging in again"}};
    const B blocked = {{"Device Blocked By User", BLOCKED_TEXT}};
    // Code 9 gives two balloons, 11 the block text, and 14 as well as 0 the expired text alone.
    const std::vector<std::pair<int, B>> cases = {{9, disabled}, {11, blocked}, {14, expired}, {0, expired}};
    std::size_t resets = 0;
    for (const auto& [code, wanted] : cases) {
        // Set up anew in each round: the balloon list is compared as a whole, so balloons of the
        // previous code must not be in it. Exit codes do add up, from 1 after the first case to 4
        // after the last.
        trayUp();
        UIHelper::disconnectFromOssory(code);
        EXPECT_EQ(balloons(), wanted) << code;
        EXPECT_EQ(exit->codes().size(), ++resets) << code;
        // The sleeper is a fake that records its calls, so the three-second pause is checked
        // without being spent.
        EXPECT_EQ(fake.fakeSleeper.sleeps().back(), std::chrono::milliseconds(3000)) << code;
    }
}

TEST_F(TrayBridgeTest, WithoutTrayTheResetStillRunsOnTheCallersThread) {
    registeredAgent();
    UIHelper::disconnectFromOssory(11);
    EXPECT_EQ(exit->codes(), std::vector<int>{DeviceReset::EXIT_CODE});
    EXPECT_FALSE(std::filesystem::exists(databaseFolder()));
    EXPECT_TRUE(fake.fakeSleeper.sleeps().empty()) << "no balloon, no pause";
}

// A run that keeps asking for waiting balloons must still end when the reset
// (on the user-interface thread) stops it and waits for it.
TEST_F(TrayBridgeTest, ARunWaitingForABalloonDoesNotStallItsOwnStop) {
    trayUp();
    std::atomic<bool> stopRun{false}, runEnded{false};
    std::atomic<int> balloonsAsked{0};
    std::thread run([&] {
        while (!stopRun) {
            UIHelper::updateSystrayToolTipNotificationAndWaitForDisplay("run", "progress");
            ++balloonsAsked;
        }
        runEnded = true;
    });
    // Several finished balloons prove that the run is inside its loop before the reset begins.
    ASSERT_TRUE(waitUntil([&] { return balloonsAsked > 3; }));
    bool endedInTime = false;
    // Runs while the reset holds the user-interface thread. The run may be waiting for a balloon
    // on that same thread, so it can end in time only if that wait is given up.
    hooks->onStopSync = [&] {
        stopRun = true;
        endedInTime = waitUntil([&] { return runEnded.load(); });
    };
    UIHelper::disconnectFromOssory();
    run.join();
    EXPECT_TRUE(endedInTime);
    EXPECT_EQ(exit->codes(), std::vector<int>{DeviceReset::EXIT_CODE});
}

// A user-interface thread that stays busy does not keep a blocked device
// running: past the bound the reset runs on the caller's thread, once.
TEST_F(TrayBridgeTest, ABusyUiThreadDoesNotHoldTheResetUpAndItRunsOnce) {
    trayUp();
    registeredAgent();
    std::promise<void> release;
    auto released = release.get_future().share();
    // Occupies the user-interface thread until released. The 20-second limit lets the thread go on
    // even if the test stops early; the shared future lets the task hold its own copy.
    dispatcher->post([released] { released.wait_for(std::chrono::seconds(20)); });
    UIHelper::setResetUiWait(std::chrono::milliseconds(200));
    const auto asked = std::chrono::steady_clock::now();
    UIHelper::disconnectFromOssory();
    // Ten seconds lie well above the 200 ms bound and well below the 20 seconds of the blocking
    // task, so passing means that the call did not wait for that task.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    EXPECT_EQ(exit->codes(), std::vector<int>{DeviceReset::EXIT_CODE});
    EXPECT_FALSE(std::filesystem::exists(databaseFolder()));
    EXPECT_TRUE(logs.containsFragment("did not take the reset"));
    // Frees the thread to take the reset that is still queued; that task must notice that the work
    // is done and leave the exit code count at 1.
    release.set_value();
    flushUi();
    EXPECT_EQ(exit->codes().size(), 1u) << "the queued reset does not run a second time";
}

}  // namespace
}  // namespace quillon
