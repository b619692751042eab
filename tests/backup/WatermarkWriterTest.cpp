#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/WatermarkWriter.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the writer stored, when, and a gate that holds a store until opened.
struct Stores {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::int64_t, Clock::time_point>> calls;
    bool gateOpen = true;

    void store(std::int64_t value) {
        std::unique_lock lock(mutex);
        calls.emplace_back(value, Clock::now());
        changed.notify_all();
        changed.wait(lock, [&] { return gateOpen; });
    }
    bool waitForCalls(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, testing::scaled(10s), [&] { return calls.size() >= n; });
    }
    void setGate(bool open) {
        std::lock_guard lock(mutex);
        gateOpen = open;
        changed.notify_all();
    }
};

TEST(WatermarkWriter, TheFirstValueIsStoredAtOnceAndOfferNeverWaitsForAStore) {
    Stores stores;
    stores.setGate(false);
    WatermarkWriter writer([&](std::int64_t v) { stores.store(v); }, 4, 1h);
    // A failed check below still lets the writer's last store through.
    struct OpenAtEnd {
        Stores& stores;
        ~OpenAtEnd() { stores.setGate(true); }
    } openAtEnd{stores};
    writer.offer(3);  // not above the stored value: nothing to store
    writer.offer(7);
    ASSERT_TRUE(stores.waitForCalls(1)) << "the first value is not held for the interval";
    // The store is held at its gate: offers still return at once.
    const auto before = Clock::now();
    for (std::int64_t v = 8; v <= 20; ++v) writer.offer(v);
    EXPECT_LT(Clock::now() - before, testing::scaled(5s));
    EXPECT_EQ(writer.stored(), 4);
    stores.setGate(true);
    // The hour between stores is cut short by a flush, which stores the
    // highest value offered, once.
    writer.flush();
    EXPECT_EQ(writer.stored(), 20);
    std::lock_guard lock(stores.mutex);
    ASSERT_EQ(stores.calls.size(), 2U);
    EXPECT_EQ(stores.calls[0].first, 7);
    EXPECT_EQ(stores.calls[1].first, 20);
}

TEST(WatermarkWriter, StoresAtMostOncePerIntervalAndTheLastValueByTheEnd) {
    constexpr auto interval = 50ms;
    Stores stores;
    std::int64_t last = 0;
    {
        WatermarkWriter writer([&](std::int64_t v) { stores.store(v); }, 0, interval);
        const auto end = Clock::now() + 400ms;
        while (Clock::now() < end) {
            writer.offer(++last);
            std::this_thread::sleep_for(1ms);  // a batch confirmed every millisecond or so
        }
    }  // the destructor flushes
    std::lock_guard lock(stores.mutex);
    ASSERT_GE(stores.calls.size(), 2U);
    for (std::size_t i = 1; i < stores.calls.size(); ++i) {
        EXPECT_GT(stores.calls[i].first, stores.calls[i - 1].first) << "values only grow";
        // Every store but a flush waits the interval after the last one; the
        // last store here is the destructor's flush.
        if (i + 1 < stores.calls.size()) {
            EXPECT_GE(stores.calls[i].second - stores.calls[i - 1].second, interval) << "store " << i;
        }
    }
    EXPECT_LT(stores.calls.size(), 400U / 50U + 3U) << "not one store per offer";
    EXPECT_EQ(stores.calls.back().first, last) << "the highest value is stored by the end";
}

TEST(WatermarkWriter, AFlushWithNothingNewStoresNothing) {
    Stores stores;
    WatermarkWriter writer([&](std::int64_t v) { stores.store(v); }, 9);
    writer.offer(9);
    writer.flush();
    std::lock_guard lock(stores.mutex);
    EXPECT_TRUE(stores.calls.empty());
    EXPECT_EQ(writer.stored(), 9);
}

}  // namespace
}  // namespace quillon
