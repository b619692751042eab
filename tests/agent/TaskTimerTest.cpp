/*
 * Drives TaskTimer with a clock that the test moves by hand, so hours of schedule pass without
 * real waiting. A test schedules a task, waits until the timer sleeps for the expected deadline,
 * moves the clock there and then waits for the run to be recorded. That order matters, because the
 * runs happen on other threads than the test's. Runs collects the clock times of the runs and Gate
 * holds a task in the middle of one; both wait in real time with a limit, so a missing run fails
 * the test and does not hang it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/TaskTimer.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::scaled;

// The clock times (seconds since the clock's zero) at which the runs started.
class Runs {
  public:
    void record(std::chrono::seconds at) {
        std::lock_guard lock(mutex_);
        starts_.push_back(at);
        changed_.notify_all();
    }
    // The condition looks at the stored count, so runs recorded before the call are counted too.
    // False means that the time ran out.
    bool awaitCount(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, scaled(5s), [&] { return starts_.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can compare it while later runs are still
    // being added.
    std::vector<std::chrono::seconds> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::seconds> starts_;
};

// Cuts to whole seconds: a run at 4.999 s would be recorded as 4 s and would not pass for one at 5
// s.
std::chrono::seconds secondsOf(const ManualTimerClock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.elapsed());
}

// A latch a task waits on.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Once opened, the gate stays open, so it does not matter whether open or await comes first.
    bool await() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, scaled(5s), [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(TaskTimerTest, PeriodicRunsAreDueOnePeriodAfterEachStart) {
    auto clock = std::make_shared<ManualTimerClock>();
    Runs runs;
    TaskTimer timer("policy", clock);
    ASSERT_TRUE(timer.schedule([&] { runs.record(secondsOf(*clock)); }, 5000ms, 180000ms));

    for (auto due : {5s, 185s, 365s}) {
        ASSERT_TRUE(clock->awaitSleeperAt(due, scaled(5000ms))) << due.count();
        // Stops 1 ms short of the deadline first; a run that came early would carry the second
        // before.
        clock->advanceTo(ManualTimerClock::TimePoint{} + due - 1ms);
        clock->advanceTo(ManualTimerClock::TimePoint{} + due);
        ASSERT_TRUE(runs.awaitCount(runs.starts().size() + 1)) << due.count();
    }
    EXPECT_EQ(runs.starts(), (std::vector<std::chrono::seconds>{5s, 185s, 365s}));
    // The third run started at 365 s, and 365 + 180 = 545.
    EXPECT_TRUE(clock->awaitSleeperAt(545s, scaled(5000ms)));
}

TEST(TaskTimerTest, ALongRunIsFollowedOnceAtItsEndWithoutCatchingUp) {
    auto clock = std::make_shared<ManualTimerClock>();
    Runs runs;
    TaskTimer timer("sync", clock);
    int calls = 0;
    ASSERT_TRUE(timer.schedule(
        [&] {
            runs.record(secondsOf(*clock));
            // Moving the clock from inside the task makes the run last from 5 s to 205 s on that
            // clock, past the deadline at 185 s.
            if (++calls == 1) clock->advance(200s);  // the first run takes 200 s
        },
        5000ms, 180000ms));

    ASSERT_TRUE(clock->awaitSleeperAt(5s, scaled(5000ms)));
    clock->advance(5s);
    ASSERT_TRUE(runs.awaitCount(2));
    // Due at 185 s, started at once when the first run ended at 205 s; the
    // next one is due a period after that start, not at 365 s.
    ASSERT_TRUE(clock->awaitSleeperAt(385s, scaled(5000ms)));
    EXPECT_EQ(runs.starts(), (std::vector<std::chrono::seconds>{5s, 205s}));
}

TEST(TaskTimerTest, OneShotTasksRunInTheOrderTheyFallDue) {
    auto clock = std::make_shared<ManualTimerClock>();
    std::mutex mutex;
    std::vector<int> order;
    Runs runs;
    TaskTimer timer("once", clock);
    auto task = [&](int n) {
        return [&, n] {
            {
                std::lock_guard lock(mutex);
                order.push_back(n);
            }
            // Recorded after the number is stored, so once two runs are counted both numbers are
            // in `order`.
            runs.record(secondsOf(*clock));
        };
    };
    // The later task is scheduled first, so running in the order of scheduling would give {2, 1}.
    ASSERT_TRUE(timer.schedule(task(2), 300000ms));
    ASSERT_TRUE(timer.schedule(task(1), 1000ms));
    ASSERT_TRUE(clock->awaitSleeperAt(1s, scaled(5000ms)));
    // One jump to 600 s passes both deadlines, 1 s and 300 s, so the timer has to order them
    // itself.
    clock->advance(600s);
    ASSERT_TRUE(runs.awaitCount(2));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(timer.awaitEnd(10ms) == false);  // idle, not ended
}

TEST(TaskTimerTest, CancelFromItsOwnTaskReturnsAndEndsTheTimer) {
    auto clock = std::make_shared<ManualTimerClock>();
    Runs runs;
    TaskTimer timer("update", clock);
    bool onTimerThread = false;
    ASSERT_TRUE(timer.schedule(
        [&] {
            onTimerThread = timer.isTimerThread();
            timer.cancel();
            // Reached after cancel has returned, so the recorded run proves that cancelling from
            // inside the task does not block on itself.
            runs.record(secondsOf(*clock));
        },
        0ms, 1000ms));
    ASSERT_TRUE(runs.awaitCount(1));
    ASSERT_TRUE(timer.awaitEnd(scaled(5000ms)));
    EXPECT_TRUE(onTimerThread);
    EXPECT_TRUE(timer.isCancelled());
    EXPECT_TRUE(timer.stopToken().stop_requested());
    // Ten more periods pass, and the count must stay at one.
    clock->advance(10s);
    EXPECT_EQ(runs.starts().size(), 1u);
}

TEST(TaskTimerTest, ARunningTaskFinishesAfterCancelAndNothingRunsLater) {
    auto clock = std::make_shared<ManualTimerClock>();
    // `started` tells the test that the run has begun, and `release` keeps it from ending until
    // the test has cancelled the timer.
    Gate started, release;
    bool finished = false;
    Runs runs;
    TaskTimer timer("cleanup", clock);
    ASSERT_TRUE(timer.schedule(
        [&] {
            started.open();
            release.await();
            finished = true;
            runs.record(secondsOf(*clock));
        },
        0ms, 1000ms));
    ASSERT_TRUE(started.await());
    timer.cancel();  // returns while the task still runs
    // With no time to wait this asks for the state now: cancelled, but not ended while the task is
    // held.
    EXPECT_FALSE(timer.awaitEnd(0ms));
    release.open();
    ASSERT_TRUE(timer.awaitEnd(scaled(5000ms)));
    EXPECT_TRUE(finished);
    clock->advance(3600s);
    EXPECT_EQ(runs.starts().size(), 1u);
}

TEST(TaskTimerTest, ACancelledTimerRefusesTasks) {
    auto clock = std::make_shared<ManualTimerClock>();
    TaskTimer never("never", clock);
    never.cancel();
    EXPECT_FALSE(never.schedule([] {}, 0ms));
    EXPECT_FALSE(never.schedule([] {}, 0ms, 1000ms));
    EXPECT_TRUE(never.awaitEnd(0ms));  // no thread was ever made

    TaskTimer armed("armed", clock);
    ASSERT_TRUE(armed.schedule([] {}, 60000ms));
    // Waits until the deadline is registered, so that cancel meets a timer that is already asleep.
    ASSERT_TRUE(clock->awaitSleeperAt(60s, scaled(5000ms)));
    armed.cancel();
    ASSERT_TRUE(armed.awaitEnd(scaled(5000ms)));
    EXPECT_FALSE(armed.schedule([] {}, 0ms));
    // The cancelled deadline at 60 s has left the clock as well.
    EXPECT_TRUE(clock->sleepers().empty());
}

TEST(TaskTimerTest, AFailingRunIsLoggedAndTheScheduleGoesOn) {
    auto clock = std::make_shared<ManualTimerClock>();
    Runs runs;
    TaskTimer timer("failing", clock);
    ASSERT_TRUE(timer.schedule(
        [&] {
            // Recorded before the throw, as nothing after it would run.
            runs.record(secondsOf(*clock));
            throw std::runtime_error("broken run");
        },
        0ms, 1000ms));
    ASSERT_TRUE(runs.awaitCount(1));
    // A deadline at 1 s shows that the failed run was followed by the next one in the schedule.
    ASSERT_TRUE(clock->awaitSleeperAt(1s, scaled(5000ms)));
    clock->advance(1s);
    ASSERT_TRUE(runs.awaitCount(2));
}

// The threads of this process now.
int threadCount() {
    // Linux lists the thread count after the word "Threads:" in this file; -1 means that it was
    // not found.
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "Threads:") {
            int n = 0;
            status >> n;
            return n;
        }
    }
    return -1;
}

TEST(TaskTimerTest, TimersShareOneThreadAndALongRunDelaysNoOtherTimer) {
    auto clock = std::make_shared<ManualTimerClock>();
    Gate started, release;
    TaskTimer backup("backup", clock);
    ASSERT_TRUE(backup.schedule(
        [&] {
            started.open();
            release.await();
        },
        1000ms));
    ASSERT_TRUE(clock->awaitSleeperAt(1s, scaled(5000ms)));
    // More timers with runs pending add no thread: one timer thread sleeps
    // for all of them (each deadline shows as a sleeper).
    const int before = threadCount();
    std::vector<std::unique_ptr<TaskTimer>> idle;
    // The deadlines differ by 1 ms each, from 3600000 to 3600007, so a sleeper at the last one
    // shows that the eighth timer is registered.
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<TaskTimer>("idle", clock));
        ASSERT_TRUE(idle.back()->schedule([] {}, std::chrono::milliseconds(3600000 + i)));
    }
    ASSERT_TRUE(clock->awaitSleeperAt(3600s + 7ms, scaled(5000ms)));
    // At most as many as before, since a thread may also have ended in between.
    EXPECT_LE(threadCount(), before);

    Runs policy;
    TaskTimer check("policy", clock);
    ASSERT_TRUE(check.schedule([&] { policy.record(secondsOf(*clock)); }, 5000ms, 180000ms));
    clock->advance(1s);
    ASSERT_TRUE(started.await());
    // The backup run holds its thread; the other timer's runs come on time.
    ASSERT_TRUE(clock->awaitSleeperAt(5s, scaled(5000ms)));
    // 1 s and 4 s make 5 s, the policy timer's first deadline, while the backup run still waits at
    // its gate.
    clock->advance(4s);
    ASSERT_TRUE(policy.awaitCount(1));
    ASSERT_TRUE(clock->awaitSleeperAt(185s, scaled(5000ms)));
    clock->advance(180s);
    ASSERT_TRUE(policy.awaitCount(2));
    EXPECT_EQ(policy.starts(), (std::vector<std::chrono::seconds>{5s, 185s}));
    // Lets the held run return now and not at the end of the gate's time limit.
    release.open();
}

TEST(TaskTimerTest, NonPositivePeriodIsRefused) {
    TaskTimer timer("bad");
    // Zero and a negative period are refused by the return value, so no clock has to be moved.
    EXPECT_FALSE(timer.schedule([] {}, 0ms, 0ms));
    EXPECT_FALSE(timer.schedule([] {}, 0ms, -5ms));
}

}  // namespace
}  // namespace quillon
