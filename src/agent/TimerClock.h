#pragma once
// The time the agent's timers run by. The real clock is the steady clock;
// tests use ManualTimerClock, whose time moves only when the test moves it,
// and which tells the test when a timer thread has gone to sleep and until
// when (so a test waits on that event, never on a sleep).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillon {

class TimerClock {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~TimerClock() = default;
    virtual TimePoint now() const = 0;
    // Sleeps until `deadline` on this clock or until `wake` returns true,
    // whichever comes first. `lock` is held on entry and on return and is
    // released while sleeping; whoever changes what `wake` reads notifies `cv`
    // while holding the lock's mutex. Returns wake().
    virtual bool sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                            const std::function<bool()>& wake) = 0;
    // The same until the earliest of `deadlines` (ascending, not empty): the
    // timer thread sleeps for every timer on this clock at once, each of the
    // deadlines being one timer's next run.
    virtual bool sleepUntilFirst(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                 const std::vector<TimePoint>& deadlines, const std::function<bool()>& wake) {
        return sleepUntil(lock, cv, deadlines.front(), wake);
    }
};

// The steady clock (shared, stateless).
std::shared_ptr<TimerClock> steadyTimerClock();

// Time that moves only by advance() (tests). Starts at TimePoint{} (zero).
class ManualTimerClock final : public TimerClock {
  public:
    TimePoint now() const override;
    bool sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                    const std::function<bool()>& wake) override;
    // Every one of the deadlines counts as a sleeper's.
    bool sleepUntilFirst(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         const std::vector<TimePoint>& deadlines, const std::function<bool()>& wake) override;

    // Moves the time forward; sleepers whose deadline has come wake up.
    void advance(Duration by);
    // Moves the time to `at` (never back).
    void advanceTo(TimePoint at);
    // The time since the clock's zero.
    Duration elapsed() const { return now() - TimePoint{}; }

    // Waits (real time, at most `bound`) until some thread sleeps on this
    // clock until exactly `deadline`. True when one does.
    bool awaitSleeperUntil(TimePoint deadline, std::chrono::milliseconds bound) const;
    // The same for a deadline given as time since the clock's zero.
    bool awaitSleeperAt(Duration sinceZero, std::chrono::milliseconds bound) const {
        return awaitSleeperUntil(TimePoint{} + sinceZero, bound);
    }
    // Waits (real time, at most `bound`) until the sleeping threads wait for
    // exactly `deadlines`, in any order. True when they do. A timer thread
    // wakes and sleeps again at every change to its timers, so a test that
    // means the settled set waits for it rather than reading it once.
    bool awaitSleepers(std::vector<TimePoint> deadlines, std::chrono::milliseconds bound) const;
    // The deadlines the sleeping threads wait for, in no order.
    std::vector<TimePoint> sleepers() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    TimePoint now_{};
    std::vector<TimePoint> sleepers_;
};

}  // namespace quillon
