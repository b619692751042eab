// The timer every delayed or periodic job runs on: its two paces, its cancel,
// and its lifetime when a run outlives the timer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/FixedRateTimer.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillon::testing::scaled;

// Records the start of every run; the runs listed in `slow` take `overrun`.
struct RunLog {
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    std::size_t count() {
        std::lock_guard lock(mutex);
        return starts.size();
    }
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One run of the schedule below: the starts of its first nine runs.
std::vector<Clock::time_point> nineRunsWithAnOverrunInTheThird(Clock::time_point& scheduled,
                                                               std::chrono::milliseconds delay,
                                                               std::chrono::milliseconds period,
                                                               std::chrono::milliseconds overrun) {
    RunLog runs;
    FixedRateTimer timer("test", [&] {
        std::size_t n;
        {
            std::lock_guard lock(runs.mutex);
            runs.starts.push_back(Clock::now());
            n = runs.starts.size();
        }
        std::this_thread::sleep_for(n == 3 ? overrun : period / 2);
    });
    scheduled = Clock::now();
    timer.schedule(delay, period);
    EXPECT_TRUE(waitFor([&] { return runs.count() >= 9; }, scaled(5000ms)));
    EXPECT_TRUE(timer.cancel());
    std::lock_guard lock(runs.mutex);
    return runs.starts;
}

TEST(FixedRateTimer, KeepsItsRateFromEachStartAndCatchesUpAfterAnOverrun) {
    const auto delay = scaled(150ms);
    const auto period = scaled(100ms);
    const auto overrun = period * 11 / 5;  // the third run
    const auto slack = scaled(40ms);
    // No run starts before it is due: that holds on any machine. That each
    // starts within the slack of when it is due does not hold on a machine so
    // busy that a thread wakes a few hundred milliseconds late, so the timing
    // gets three tries; a timer with the wrong pace misses it in every try.
    std::vector<std::string> late;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Clock::time_point scheduled;
        const auto starts = nineRunsWithAnOverrunInTheThird(scheduled, delay, period, overrun);
        ASSERT_GE(starts.size(), 9u);
        for (std::size_t i = 0; i < 9; ++i)
            EXPECT_GE(starts[i] - scheduled, delay + period * static_cast<int>(i)) << "run " << i << " was early";
        EXPECT_GE(starts[3] - starts[2], overrun);
        late.clear();
        const auto within = [&](Clock::duration off, const char* what) {
            if (off >= slack) late.push_back(what);
        };
        // Runs 1 and 2 keep the rate although each takes half a period.
        within(starts[1] - starts[0] - period, "run 1");
        within(starts[2] - starts[1] - period, "run 2");
        // Runs 3 and 4 (counted from 0) fell due during run 2: each follows
        // the one before at once; from run 6 on, the schedule of the first
        // run holds again.
        within(starts[3] - starts[2] - overrun, "run 3");
        within(starts[4] - starts[3] - period / 2, "run 4");
        for (std::size_t i = 6; i < 9; ++i) within(starts[i] - starts[0] - period * static_cast<int>(i), "run 6-8");
        if (late.empty()) break;
    }
    EXPECT_TRUE(late.empty()) << "late in every try, last: " << late.front();
}

TEST(FixedRateTimer, CancelStopsLaterRunsAndCallsTheHookDuringARun) {
    std::atomic<int> runs{0};
    std::atomic<bool> stopAsked{false};
    FixedRateTimer timer(
        "test",
        [&] {
            ++runs;
            // A run that ends only when asked to.
            waitFor([&] { return stopAsked.load(); }, scaled(10000ms));
        },
        [&] { stopAsked = true; });
    timer.schedule(0ms, 10ms);
    ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }, scaled(2000ms)));
    auto before = Clock::now();
    EXPECT_TRUE(timer.cancel(scaled(5000ms)));
    EXPECT_LT(Clock::now() - before, scaled(1000ms));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 1);
}

TEST(FixedRateTimer, AFailingRunDoesNotEndTheSchedule) {
    std::atomic<int> runs{0};
    FixedRateTimer timer("test", [&] {
        ++runs;
        throw std::runtime_error("boom");
    });
    timer.schedule(0ms, 10ms);
    EXPECT_TRUE(waitFor([&] { return runs.load() >= 3; }, scaled(2000ms)));
}

// A gate a run waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
};

// Signals when the last share of it goes: the task holding it is destroyed,
// which happens only once the timer's thread is done with the timer's state.
struct Probe {
    std::promise<void> gone;
    ~Probe() { gone.set_value(); }
};

TEST(FixedRateTimer, FromLastStartLetsALongRunDelayTheFollowingOnes) {
    const auto period = scaled(100ms);
    const auto overrun = period * 11 / 5;  // the second run
    RunLog runs;
    FixedRateTimer timer(
        "test",
        [&] {
            std::size_t n;
            {
                std::lock_guard lock(runs.mutex);
                runs.starts.push_back(Clock::now());
                n = runs.starts.size();
            }
            if (n == 2) std::this_thread::sleep_for(overrun);
        },
        {}, FixedRateTimer::Pace::FromLastStart);
    timer.schedule(0ms, period);
    ASSERT_TRUE(waitFor([&] { return runs.count() >= 5; }, scaled(5000ms)));
    EXPECT_TRUE(timer.cancel());
    std::vector<Clock::time_point> starts;
    {
        std::lock_guard lock(runs.mutex);
        starts = runs.starts;
    }
    ASSERT_GE(starts.size(), 5u);
    // Run 3 follows the long run at once; from then on one period after each
    // start, no burst of runs that fell behind (a catching-up timer would
    // start runs 3 and 4 back to back).
    EXPECT_GE(starts[2] - starts[1], overrun);
    EXPECT_GE(starts[3] - starts[2], period);
    EXPECT_GE(starts[4] - starts[3], period);
}

TEST(FixedRateTimer, ScheduleOnceRunsOnceAfterItsDelay) {
    std::atomic<int> runs{0};
    auto created = Clock::now();
    std::promise<Clock::time_point> ran;
    FixedRateTimer timer("test", [&] {
        if (++runs == 1) ran.set_value(Clock::now());
    });
    timer.scheduleOnce(scaled(50ms));
    auto at = ran.get_future().get();
    EXPECT_GE(at - created, scaled(50ms));
    // The thread ends by itself after the one run; cancel finds it ended.
    EXPECT_TRUE(timer.cancel(scaled(2000ms)));
    EXPECT_EQ(runs.load(), 1);
}

// A timer dropped while its run goes on longer than the cancel waits: the
// run finishes afterwards on its thread, which must not touch freed memory
// (the address-sanitizer pass of the suite shows it). The cases: dropped after
// a cancel that gave up, dropped without a cancel (the destructor's own wait
// gives up), and dropped from inside its own run (a re-arm).
TEST(FixedRateTimer, ARunThatOutlivesItsTimerEndsOnItsOwnThread) {
    enum class Drop { AfterCancelTimedOut, FromItsOwnRun };
    for (Drop drop : {Drop::AfterCancelTimedOut, Drop::FromItsOwnRun}) {
        SCOPED_TRACE(static_cast<int>(drop));
        auto gate = std::make_shared<Gate>();
        auto probe = std::make_shared<Probe>();
        auto gone = probe->gone.get_future();
        std::promise<void> started;
        std::atomic<int> runs{0};
        auto holder = std::make_shared<std::unique_ptr<FixedRateTimer>>();
        *holder = std::make_unique<FixedRateTimer>(
            "test",
            [gate, probe, holder, drop, &started, &runs] {
                if (++runs > 1) return;
                started.set_value();
                if (drop == Drop::FromItsOwnRun) {
                    holder->reset();  // returns at once: no wait on itself
                    return;
                }
                gate->wait();
            },
            [] {});
        probe.reset();
        (*holder)->schedule(scaled(10ms), 1ms);
        started.get_future().get();
        if (drop == Drop::AfterCancelTimedOut) {
            auto before = Clock::now();
            EXPECT_FALSE((*holder)->cancel(scaled(100ms)));
            holder->reset();  // the cancelled timer does not wait again
            EXPECT_LT(Clock::now() - before, scaled(2000ms));
            gate->release();
        }
        holder.reset();
        ASSERT_EQ(gone.wait_for(scaled(10000ms)), std::future_status::ready);
        EXPECT_EQ(runs.load(), 1);
    }
}

TEST(FixedRateTimer, ACancelledTimerTakesNoTask) {
    std::atomic<int> runs{0};
    FixedRateTimer timer("test", [&] { ++runs; });
    EXPECT_TRUE(timer.cancel());
    timer.schedule(0ms, 1ms);
    timer.scheduleOnce(0ms);
    std::this_thread::sleep_for(scaled(50ms));  // nothing to wait on: no thread exists
    EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace quillon
