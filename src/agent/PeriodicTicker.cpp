/*
 * Runs a repeating task on a TaskTimer held in timer_, which start() and stop() swap under the
 * mutex and cancel outside it.
 */
#include "agent/PeriodicTicker.h"

#include <utility>

#include "agent/TaskTimer.h"

namespace quillon {

TaskTimerTicker::TaskTimerTicker(std::string name, std::shared_ptr<TimerClock> clock)
    : name_(std::move(name)), clock_(std::move(clock)) {}

TaskTimerTicker::~TaskTimerTicker() {
    stop();
}

void TaskTimerTicker::start(Task task, std::chrono::milliseconds first, std::chrono::milliseconds period) {
    auto timer = std::make_shared<TaskTimer>(name_, clock_);
    timer->schedule(std::move(task), first, period);
    std::shared_ptr<TaskTimer> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(timer_, std::move(timer));
    }
    if (old) old->cancel();
}

void TaskTimerTicker::stop() {
    std::shared_ptr<TaskTimer> timer;
    {
        std::lock_guard lock(mutex_);
        timer = std::exchange(timer_, nullptr);
    }
    // The mutex is free again here, so a run that itself calls stop() while this cancel is under
    // way is not blocked by it.
    if (timer) timer->cancel();
}

}  // namespace quillon
