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

}  // namespace
}  // namespace quillon
