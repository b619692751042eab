/*
 * Gives timer threads their time and their sleep, either from the steady clock or from a clock
 * moved by hand. A sleeper on the manual clock lists its deadlines, polls until woken or due, then
 * takes them off again. Test threads move the time and wait on that list through the await
 * methods. The caller's lock is taken before the clock's own mutex, and no method here takes them
 * the other way round.
 */
#include "agent/TimerClock.h"

#include <algorithm>

namespace quillon {

namespace {

class SteadyTimerClock final : public TimerClock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    bool sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                    const std::function<bool()>& wake) override {
        return cv.wait_until(lock, deadline, wake);
    }
};

// How often a sleeper on the manual clock looks at the time again: the
// clock cannot notify a timer's own condition variable without taking the
// timer's lock, so the sleeper polls (tests only).
constexpr std::chrono::milliseconds MANUAL_POLL{2};

}  // namespace

std::shared_ptr<TimerClock> steadyTimerClock() {
    // One object for the whole process: timer threads are registered by clock address, so timers
    // on this clock share a thread.
    static const std::shared_ptr<TimerClock> clock = std::make_shared<SteadyTimerClock>();
    return clock;
}

TimerClock::TimePoint ManualTimerClock::now() const {
    std::lock_guard guard(mutex_);
    return now_;
}

bool ManualTimerClock::sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                                  const std::function<bool()>& wake) {
    return sleepUntilFirst(lock, cv, std::vector<TimePoint>{deadline}, wake);
}

bool ManualTimerClock::sleepUntilFirst(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                       const std::vector<TimePoint>& deadlines, const std::function<bool()>& wake) {
    {
        // Held only for the insertion, since now() below locks the same non-recursive mutex.
        std::lock_guard guard(mutex_);
        sleepers_.insert(sleepers_.end(), deadlines.begin(), deadlines.end());
    }
    changed_.notify_all();
    const TimePoint first = *std::min_element(deadlines.begin(), deadlines.end());
    while (!wake() && now() < first) cv.wait_for(lock, MANUAL_POLL);
    {
        std::lock_guard guard(mutex_);
        for (const TimePoint deadline : deadlines) {
            // Removes one entry per deadline, so an equal one listed by another sleeper stays: of
            // {5, 5}, one 5 remains.
            auto at = std::find(sleepers_.begin(), sleepers_.end(), deadline);
            if (at != sleepers_.end()) sleepers_.erase(at);
        }
    }
    changed_.notify_all();
    return wake();
}

void ManualTimerClock::advance(Duration by) {
    {
        std::lock_guard guard(mutex_);
        now_ += by;
    }
    changed_.notify_all();
}

void ManualTimerClock::advanceTo(TimePoint at) {
    {
        std::lock_guard guard(mutex_);
        // An earlier time changes nothing: at 10, advanceTo(7) leaves 10.
        now_ = std::max(now_, at);
    }
    changed_.notify_all();
}

bool ManualTimerClock::awaitSleeperUntil(TimePoint deadline, std::chrono::milliseconds bound) const {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(
        guard, bound, [&] { return std::find(sleepers_.begin(), sleepers_.end(), deadline) != sleepers_.end(); });
}

bool ManualTimerClock::awaitSleepers(std::vector<TimePoint> deadlines, std::chrono::milliseconds bound) const {
    std::sort(deadlines.begin(), deadlines.end());
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, bound, [&] {
        // Sorts a copy, so order is ignored but duplicates count: {5, 5} does not match {5}.
        auto now = sleepers_;
        std::sort(now.begin(), now.end());
        return now == deadlines;
    });
}

std::vector<TimerClock::TimePoint> ManualTimerClock::sleepers() const {
    std::lock_guard guard(mutex_);
    return sleepers_;
}

}  // namespace quillon
