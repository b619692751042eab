// The writer thread that takes entries in groups: when a group is written,
// what the hand-over waits for, and what a failed write does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TimeScale.h"
#include "sync/GroupWriter.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Groups = std::vector<std::vector<int>>;
using Writer = GroupWriter<int>;

// An upper bound for events that should come: a passing test goes on as soon as they do.
constexpr auto kEventWait = 30s;

// What the writer wrote, with a wait for the next group.
class Written {
  public:
    // Fails the write of the group with this number (1 is the first).
    int failAt = 0;

    // The function keeps a pointer to this object, so a Written has to be declared before its
    // Writer and outlive it. A failing call is counted in calls_ but records no group and wakes
    // nobody.
    Writer::Write write() {
        return [this](std::vector<int>& group) {
            std::lock_guard lock(mutex_);
            ++calls_;
            if (calls_ == failAt) throw std::runtime_error("disk full");
            groups_.push_back(group);
            changed_.notify_all();
        };
    }
    // Waits until `n` groups were written; false when they did not come.
    bool waitFor(std::size_t n) {
        // Counts all groups since the start, not new ones: the second wait of a test asks for 2.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::scaled(kEventWait), [&] { return groups_.size() >= n; });
    }
    Groups groups() const {
        std::lock_guard lock(mutex_);
        return groups_;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Groups groups_;
    int calls_ = 0;
};

// The default capacity is far above what these tests add, so add() meets a full queue only where a
// test passes a smaller one.
Writer::Limits limits(std::size_t entries, std::chrono::milliseconds time, std::size_t capacity = 1000) {
    Writer::Limits l;
    l.groupEntries = entries;
    l.groupTime = time;
    l.capacity = capacity;
    return l;
}

// Each case sets the limits it isn't about out of reach (an hour, 100 entries), so that just one
// cause can close its groups.
TEST(GroupWriter, GroupsCloseByCountByTimeAndOnAStop) {
    struct Case {
        const char* name;
        Writer::Limits limits;
        std::function<void(Writer&, Written&)> script;
        Groups expected;
    };
    const std::vector<Case> cases = {
        {"by count: a full group is written without waiting for its time",
         limits(3, 1h),
         [](Writer& w, Written& out) {
             for (int i = 1; i <= 3; ++i) w.add(i);
             // A failed ASSERT leaves only this lambda; the comparison after the script still
             // runs.
             ASSERT_TRUE(out.waitFor(1));
             w.add(4);
             w.add(5);
             w.drain();
         },
         {{1, 2, 3}, {4, 5}}},
        {"by time: one entry is written once it waited the group's time",
         limits(100, 150ms),
         [](Writer& w, Written& out) {
             // Taken before add(), so the measured time can't be shorter than the entry's own
             // wait. A slow machine only makes it longer, which is why 150ms isn't scaled.
             const auto start = std::chrono::steady_clock::now();
             w.add(1);
             ASSERT_TRUE(out.waitFor(1));
             EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
             w.add(2);
             ASSERT_TRUE(out.waitFor(2));
         },
         {{1}, {2}}},
        {"a drain writes the partial group at once and returns after it",
         limits(100, 1h),
         [](Writer& w, Written& out) {
             w.add(1);
             w.add(2);
             w.drain();
             // Read without waitFor(): it holds only if drain() returns after the write.
             EXPECT_EQ(out.groups(), (Groups{{1, 2}}));
             w.add(3);
         },
         {{1, 2}, {3}}},  // the destructor writes the last one
        {"the end of the writer writes the partial group",
         limits(100, 1h),
         [](Writer& w, Written&) {
             w.add(1);
             w.add(2);
         },
         {{1, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Written out;
        {
            // The writer ends with this block, and its destructor writes what is left; only then
            // are the groups compared.
            Writer writer(c.limits, out.write());
            c.script(writer, out);
        }
        EXPECT_EQ(out.groups(), c.expected);
    }
}

TEST(GroupWriter, AFailedWriteIsThrownToTheNextCallerAndNothingMoreIsWritten) {
    Written out;
    // Set before the writer exists, as its thread reads failAt without a lock of the test's.
    out.failAt = 2;
    Writer writer(limits(2, 1h), out.write());
    writer.add(1);
    writer.add(2);
    ASSERT_TRUE(out.waitFor(1));
    writer.add(3);
    writer.add(4);  // the second group: its write fails
    EXPECT_THROW(writer.drain(), std::runtime_error);
    // The error stays: after the first drain() has thrown it, add() and a second drain() throw
    // again.
    EXPECT_THROW(writer.add(5), std::runtime_error);
    EXPECT_THROW(writer.drain(), std::runtime_error);
    EXPECT_EQ(out.groups(), (Groups{{1, 2}}));
    // One good write and the failed one; entry 5 led to no third.
    EXPECT_EQ(out.calls(), 2);
    EXPECT_EQ(writer.pending(), 0u) << "what was dropped is not waited for";
}

// Holds the writer thread inside its first write by a gate, then fills the queue (capacity 4)
// behind it. Only the first call stops at the gate, later groups go straight to the record.
TEST(GroupWriter, TheHandOverDoesNotWaitForASlowGroupWhileTheQueueHasRoom) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    bool first = true;
    Written out;
    auto record = out.write();
    Writer writer(limits(2, 1h, 4), [&](std::vector<int>& group) {
        if (std::exchange(first, false)) {
            entered.set_value();
            gate.wait();
        }
        record(group);
    });
    writer.add(1);
    writer.add(2);
    // Once the write is entered, 1 and 2 have left the queue, so all four places are free.
    ASSERT_EQ(entered.get_future().wait_for(testing::scaled(kEventWait)), std::future_status::ready);
    // The first group is held in its write: four more fit in the queue.
    auto room = std::async(std::launch::async, [&] {
        for (int i = 3; i <= 6; ++i) writer.add(i);
    });
    ASSERT_EQ(room.wait_for(testing::scaled(kEventWait)), std::future_status::ready)
        << "the hand-over waited for the group being written";
    room.get();
    // The two entries being written count as pending besides the four queued.
    EXPECT_EQ(writer.pending(), 6u);
    // A full queue makes the next one wait until the writer takes a group.
    auto full = std::async(std::launch::async, [&] { writer.add(7); });
    // Here the time-out is the expected result: add(7) must still be blocked.
    EXPECT_EQ(full.wait_for(testing::scaled(100ms)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(full.wait_for(testing::scaled(kEventWait)), std::future_status::ready);
    full.get();
    writer.drain();
    // Two entries are enough to close a group but don't limit it: 3 to 6 were all queued when the
    // gate opened and go out together. 7 got in only after they were taken, so it stands alone,
    // and drain() writes it without the hour's wait.
    EXPECT_EQ(out.groups(), (Groups{{1, 2}, {3, 4, 5, 6}, {7}}));
}

}  // namespace
}  // namespace quillon
