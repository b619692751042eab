/*
 * Drives the tray's syncing animation with real threads and real waits, and watches it from
 * outside. A test writes a GIF with chosen delays, sets the backup flag or the sync status in
 * NotificationHelper, and calls displaySyncingGif; the frames then reach a recording view through
 * an event-loop dispatcher. The thread's life is judged by counting the threads of the process
 * against a number taken in SetUp. Flag, status and UIHelper are shared by the whole process, so
 * every test starts and ends with them reset.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "GifBytes.h"
#include "StatusFixture.h"
#include "model/PictureFiles.h"
#include "model/PropertyHelper.h"
#include "model/SyncConstants.h"
#include "platform/Log.h"
#include "support/ScopedEnv.h"
#include "support/SourceTree.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::gifBytes;
using testing::waitUntil;
using Event = RecordingTrayView::Event;

// The real platform: the animation sleeps for real.
class AnimationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        idle();
        view = std::make_shared<RecordingTrayView>();
        dispatcher = std::make_shared<EventLoopDispatcher>();
        UIHelper::setSystemTrayUI(view, dispatcher);
        // Counted last, so that threads belonging to the dispatcher are already in the number and
        // one more means the animation.
        baseline = tasks();
    }
    void TearDown() override {
        UIHelper::shutdown();
        idle();
    }
    // Clears both conditions that keep the animation going; with one of them left set, a thread
    // would run on into the next test.
    static void idle() {
        NotificationHelper::setBackUpStarted(false);
        NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_IDLE), MinorStatus(6));
    }
    static void syncActive() {
        NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE),
                                             MinorStatus(8));
    }
    // The delays are in hundredths of a second, one for each frame. The path has to be set before
    // displaySyncingGif is called.
    void useGif(const std::vector<int>& delays) {
        UIHelper::setSyncingGifPath(testing::writeFile(dir / "syncing.gif", gifBytes(delays)).string());
    }
    // Threads of this process.
    static std::size_t tasks() {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    }
    std::vector<Event> frames() const { return view->events(Event::Frame); }
    std::vector<std::size_t> frameIndices() const {
        std::vector<std::size_t> out;
        for (const auto& e : frames()) out.push_back(e.number);
        return out;
    }
    // Waits until an empty task has run on the dispatcher, so frames posted before it have reached
    // the view when this returns.
    void flushUi() {
        ASSERT_TRUE(dispatcher->postAndWait([] {}));
    }

    testing::TempDir dir;
    logging::Capture logs;
    std::shared_ptr<RecordingTrayView> view;
    std::shared_ptr<EventLoopDispatcher> dispatcher;
    std::size_t baseline = 0;
};

TEST_F(AnimationTest, FramesStepWhileABackupRunsThenWhileTheSyncIsActiveThenTheThreadEnds) {
    useGif({5, 5});  // 5/100 s, waited twice as long: 100 ms steps
    NotificationHelper::setBackUpStarted(true);
    UIHelper::displaySyncingGif();
    ASSERT_TRUE(waitUntil([&] { return frames().size() >= 3; }));
    const auto first = frames();
    EXPECT_EQ((std::vector<std::size_t>{first[0].number, first[1].number, first[2].number}),
              (std::vector<std::size_t>{0, 1, 0}));
    // The step is 100 ms. The lower bound allows 10 ms for rounding, and the upper one is wide
    // because a busy machine may delay a step.
    for (int i = 1; i <= 2; ++i) {
        const long long gap = first[i].atMillis - first[i - 1].atMillis;
        EXPECT_GE(gap, 90) << "step " << i;
        EXPECT_LT(gap, testing::scaled(3000ms).count()) << "step " << i;
    }

    NotificationHelper::setBackUpStarted(false);
    syncActive();
    // Two more frames are awaited because one may already have been on its way when the backup
    // ended.
    const std::size_t before = frames().size();
    ASSERT_TRUE(waitUntil([&] { return frames().size() >= before + 2; })) << "goes on while the sync is active";

    idle();
    const auto cleared = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return tasks() == baseline; }));
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cleared);
    EXPECT_LT(tookMs, testing::scaled(1100ms)) << "ends within one step (and some slack)";
    // Frames posted just before the thread ended are delivered first, so the count is final. The
    // 300 ms after it would hold three more steps.
    flushUi();
    const std::size_t atEnd = frames().size();
    std::this_thread::sleep_for(300ms);
    flushUi();
    EXPECT_EQ(frames().size(), atEnd);
}

TEST_F(AnimationTest, OneFrameStaysAtZero) {
    useGif({5});
    NotificationHelper::setBackUpStarted(true);
    UIHelper::displaySyncingGif();
    // Four frames show that a single-frame GIF keeps stepping and that its index wraps to 0 each
    // time.
    ASSERT_TRUE(waitUntil([&] { return frames().size() >= 4; }));
    for (std::size_t index : frameIndices()) EXPECT_EQ(index, 0u);
}

TEST_F(AnimationTest, FurtherCallsShowFrameZeroAgainAndLeaveOneThread) {
    useGif({5, 5});
    NotificationHelper::setBackUpStarted(true);
    for (int i = 0; i < 10; ++i) UIHelper::displaySyncingGif();
    flushUi();
    EXPECT_EQ(tasks(), baseline + 1);
    std::size_t zeros = 0;
    for (std::size_t index : frameIndices()) zeros += index == 0 ? 1 : 0;
    // At least ten and not exactly ten: each call shows frame 0 itself, and the running thread may
    // come round to it as well.
    EXPECT_GE(zeros, 10u);
}

TEST_F(AnimationTest, WithNeitherConditionFrameZeroShowsAndTheThreadEndsAtOnce) {
    useGif({5, 5});
    UIHelper::displaySyncingGif();
    flushUi();
    // Exactly one frame: the call shows frame 0 before either condition is asked for, and no step
    // follows.
    EXPECT_EQ(frameIndices(), std::vector<std::size_t>{0});
    EXPECT_TRUE(waitUntil([&] { return tasks() == baseline; }));
}

TEST_F(AnimationTest, AMissingOrBrokenGifIsLoggedAndStartsNoThread) {
    // The signature is that of a GIF, so the file opens and the failure comes from reading what
    // follows.
    const auto broken = testing::writeFile(dir / "broken.gif", "GIF89a and then nothing useful");
    struct Case {
        std::string path;
        const char* error;
    };
    // With the backup running, a thread that was started by mistake would live on and show up in
    // the count.
    NotificationHelper::setBackUpStarted(true);
    for (const Case& c :
         {Case{(dir / "missing.gif").string(), "FileNotFoundException for CORVANA_SEARCHING_GIF in systray: "},
          Case{broken.string(), "Exception in canvas/compositeForGif: "}}) {
        // Without this the message of the first case would still be in the log during the second.
        logs.clear();
        UIHelper::setSyncingGifPath(c.path);
        UIHelper::displaySyncingGif();
        flushUi();
        EXPECT_TRUE(logs.containsFragment(c.error)) << c.path << "\n" << logs.joined();
        EXPECT_TRUE(frames().empty()) << c.path;
        EXPECT_EQ(tasks(), baseline) << c.path;
    }
}

// The session's autostart starts the agent in the user's home: the shipped
// animation, named by the white-label file under "resource/img", is found
// where the package installs it, whatever the working folder.
TEST_F(AnimationTest, TheInstalledAnimationPlaysDuringASyncFromAnyWorkingFolder) {
    testing::ScopedEnv whiteLabel{"QUILLON_WL_PROPERTIES",
                                  (testing::sourceTree() / "resources" / "WL.properties").string()};
    PropertyHelper::reloadValues();
    testing::AtScopeEnd reload{[] { PropertyHelper::reloadValues(); }};
    testing::ScopedEnv pictures{PictureFiles::RESOURCE_DIR_ENV, (testing::sourceTree() / "resources").string()};
    const auto before = std::filesystem::current_path();
    testing::TempDir home;
    ASSERT_EQ(::chdir(home.path().c_str()), 0);
    // Declared after home and so destroyed before it: the process leaves the temporary folder
    // before that is removed.
    testing::AtScopeEnd back{[&before] { std::filesystem::current_path(before); }};
    // The path is relative and the working folder is empty, so the picture can only be found
    // through the resource folder set above.
    ASSERT_EQ(SyncConstants::CURRENTLY_SYNCING_IMAGE(), "resource/img/SyncLoading.gif");

    syncActive();
    UIHelper::displaySyncingGif();
    ASSERT_TRUE(waitUntil([&] { return frames().size() >= 3; })) << logs.joined();
    const auto shown = frameIndices();
    EXPECT_EQ(shown.front(), 0u);
    // Any later frame will do, so the test does not depend on how many frames the shipped picture
    // has.
    EXPECT_NE(std::find_if(shown.begin(), shown.end(), [](std::size_t i) { return i > 0; }), shown.end())
        << "the frames step on";
    EXPECT_FALSE(logs.containsFragment("FileNotFoundException for CORVANA_SEARCHING_GIF")) << logs.joined();
}

TEST_F(AnimationTest, ShutdownEndsARunningAnimation) {
    // 50/100 s, waited twice as long, makes a step of 1 s. Shutdown has to return in less than 900
    // ms, which it can't do by waiting out a step that has just begun.
    useGif({50});
    NotificationHelper::setBackUpStarted(true);
    UIHelper::displaySyncingGif();
    flushUi();
    ASSERT_EQ(tasks(), baseline + 1);
    const auto asked = std::chrono::steady_clock::now();
    UIHelper::shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 900ms) << "a 1 s wait is cut short";
    EXPECT_TRUE(waitUntil([&] { return tasks() == baseline; }));
}

}  // namespace
}  // namespace quillon
