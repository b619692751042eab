#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "agent/StatusFeed.h"
#include "model/NotificationHelper.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// What a subscriber saw, waited on by the test.
class Seen {
  public:
    void add(const StatusSnapshot& s) {
        std::lock_guard lock(mutex_);
        uploads_.push_back(s.totalUploadCount);
        changed_.notify_all();
    }
    bool awaitCount(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::scaled(5000ms), [&] { return uploads_.size() >= n; });
    }
    std::vector<int> uploads() {
        std::lock_guard lock(mutex_);
        return uploads_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> uploads_;
};

TEST(StatusFeedTest, TheHolderIsSampledOnlyWhileStartedWithSubscribersAndChangesReachThem) {
    NotificationHelper::resetAll();
    auto ui = std::make_shared<EventLoopDispatcher>();
    auto clock = std::make_shared<ManualTimerClock>();
    StatusFeed feed(ui, clock, 500ms);

    feed.start();
    EXPECT_FALSE(feed.sampling()) << "no subscriber: nothing wakes";

    Seen seen;
    const int id = feed.subscribe([&](const StatusSnapshot& s) { seen.add(s); });
    ASSERT_TRUE(seen.awaitCount(1)) << "the current state at once";
    EXPECT_TRUE(feed.sampling());
    ASSERT_TRUE(clock->awaitSleeperAt(500ms, testing::scaled(5000ms)));

    NotificationHelper::setTotalUploadCount(7);
    clock->advance(500ms);
    ASSERT_TRUE(seen.awaitCount(2));
    ASSERT_TRUE(clock->awaitSleeperAt(1000ms, testing::scaled(5000ms)));
    clock->advance(500ms);  // unchanged: nothing pushed
    ASSERT_TRUE(clock->awaitSleeperAt(1500ms, testing::scaled(5000ms)));

    feed.unsubscribe(id);
    EXPECT_FALSE(feed.sampling());
    EXPECT_TRUE(clock->sleepers().empty());

    // A later subscriber gets the holder as it is then; stop ends the timer
    // with subscribers left, and start arms it again.
    Seen later;
    NotificationHelper::setTotalUploadCount(9);
    feed.subscribe([&](const StatusSnapshot& s) { later.add(s); });
    ASSERT_TRUE(later.awaitCount(1));
    feed.stop();
    EXPECT_FALSE(feed.sampling());
    feed.start();
    EXPECT_TRUE(feed.sampling());
    feed.stop();

    EXPECT_EQ(seen.uploads(), (std::vector<int>{0, 7}));
    EXPECT_EQ(later.uploads(), (std::vector<int>{9}));
    NotificationHelper::resetAll();
}

// A follower that looks on its own beat wakes no timer; one that asks for a
// look every two seconds and an open window with the feed's own half second:
// the holder is sampled at the shortest period of those who follow, and back
// at the two seconds once the window has gone.
TEST(StatusFeedTest, TheHolderIsSampledAsOftenAsItsMostEagerSubscriberAsks) {
    NotificationHelper::resetAll();
    auto ui = std::make_shared<EventLoopDispatcher>();
    auto clock = std::make_shared<ManualTimerClock>();
    StatusFeed feed(ui, clock, 500ms);
    feed.start();
    const auto onlySleeperAt = [&](std::chrono::milliseconds at) {
        return clock->awaitSleepers({TimerClock::TimePoint{} + at}, testing::scaled(5000ms));
    };

    Seen own;
    const int ownId = feed.subscribe([&](const StatusSnapshot& s) { own.add(s); }, StatusFeed::ON_DEMAND);
    ASSERT_TRUE(own.awaitCount(1));
    EXPECT_FALSE(feed.sampling()) << "a follower on its own beat: no timer";
    NotificationHelper::setTotalUploadCount(2);
    EXPECT_EQ(feed.publishIfChanged().totalUploadCount, 2);
    ASSERT_TRUE(own.awaitCount(2));
    feed.unsubscribe(ownId);

    Seen tray;
    const int trayId = feed.subscribe([&](const StatusSnapshot& s) { tray.add(s); }, 2000ms);
    ASSERT_TRUE(tray.awaitCount(1));
    EXPECT_TRUE(onlySleeperAt(2000ms)) << "the tray alone: every two seconds";

    Seen window;
    const int windowId = feed.subscribe([&](const StatusSnapshot& s) { window.add(s); });
    ASSERT_TRUE(window.awaitCount(1));
    EXPECT_TRUE(onlySleeperAt(500ms)) << "a window open: every half second";
    NotificationHelper::setTotalUploadCount(4);
    clock->advance(500ms);
    ASSERT_TRUE(tray.awaitCount(2));
    ASSERT_TRUE(window.awaitCount(2));

    ASSERT_TRUE(clock->awaitSleeperAt(1000ms, testing::scaled(5000ms)));
    feed.unsubscribe(windowId);
    EXPECT_TRUE(onlySleeperAt(2500ms)) << "the window closed: the tray's period again";
    feed.unsubscribe(trayId);
    EXPECT_FALSE(feed.sampling());
    feed.stop();
    EXPECT_EQ(tray.uploads(), (std::vector<int>{2, 4}));
    NotificationHelper::resetAll();
}

// The writes the front end asks of the agent reach the holder, and a
// snapshot carries them with the restore revision they made.
TEST(StatusFeedTest, TheFrontEndsWritesReachTheHolderAndTheRestoreRevisionCountsThem) {
    NotificationHelper::resetAll();
    using N = NotificationHelper;
    N::setCurrentStatus(MainStatus(N::MAIN_STATUS_QUILLON_ACTIVE), MinorStatus(8));
    HolderStatus::showIdleSyncState(false);
    EXPECT_EQ(N::getCurrentActivityState(), 8) << "a run is active: left alone";
    HolderStatus::showSyncDisabled();
    EXPECT_EQ(N::getCurrentActivityState(), 9);
    N::setCurrentStatus(MainStatus(N::MAIN_STATUS_QUILLON_IDLE), MinorStatus(6));
    HolderStatus::showIdleSyncState(true);
    EXPECT_EQ(N::getCurrentActivityState(), 12);
    HolderStatus::showIdleSyncState(false);
    EXPECT_EQ(N::getCurrentActivityState(), 9);

    RestoreStatus& restore = HolderStatus::restore();
    const auto before = readStatusSnapshot().restore.revision;
    ASSERT_TRUE(restore.takeSlot());
    EXPECT_FALSE(restore.takeSlot()) << "one restore at a time";
    restore.setState(4);
    restore.setFileBeingRestored("/a/b.txt");
    restore.setFinished(true);
    auto s = readStatusSnapshot();
    EXPECT_TRUE(s.restore.started);
    EXPECT_TRUE(s.restore.finished);
    EXPECT_EQ(s.restore.successfulRestore, 4);
    EXPECT_EQ(s.restore.fileBeingRestored, "/a/b.txt");
    EXPECT_EQ(s.restore.revision, before + 4);
    EXPECT_EQ(s.minorStatus, 9);
    restore.releaseSlot();
    EXPECT_FALSE(N::isRestoreStarted());
    N::setBackUpStarted(true);
    EXPECT_FALSE(restore.takeSlot());
    EXPECT_TRUE(restore.backupHoldsSlot());
    NotificationHelper::resetAll();
}

// A feed made with a sampler pushes what the sampler gives.
TEST(StatusFeedTest, AFeedWithASamplerPushesItsSnapshots) {
    auto ui = std::make_shared<EventLoopDispatcher>();
    StatusSnapshot given;
    std::mutex mutex;
    StatusFeed feed(ui, std::make_shared<ManualTimerClock>(), 500ms, [&] {
        std::lock_guard lock(mutex);
        return given;
    });
    Seen seen;
    feed.subscribe([&](const StatusSnapshot& s) { seen.add(s); });
    ASSERT_TRUE(seen.awaitCount(1));
    {
        std::lock_guard lock(mutex);
        given.totalUploadCount = 5;
    }
    feed.publishIfChanged();
    feed.publishIfChanged();  // unchanged: nothing pushed
    ASSERT_TRUE(seen.awaitCount(2));
    ASSERT_TRUE(ui->postAndWait([] {}));
    EXPECT_EQ(seen.uploads(), (std::vector<int>{0, 5}));
}

}  // namespace
}  // namespace quillon
