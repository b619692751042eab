#pragma once
// A task run again and again: the first run after a delay, each later one a
// period after the start of the previous one (a late or long run delays the
// following ones; nothing is caught up). Where the runs happen is the
// ticker's choice: TaskTimerTicker runs them as a TaskTimer's runs (off
// the shared timer thread); a user-interface toolkit runs them in its event loop, where a
// periodic refresh that only posts to that loop anyway costs no thread and
// no extra wake-up.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/TimerClock.h"

namespace quillon {

class TaskTimer;

class PeriodicTicker {
  public:
    using Task = std::function<void()>;
    virtual ~PeriodicTicker() = default;
    // Starts the runs; a ticker is started once.
    virtual void start(Task task, std::chrono::milliseconds first, std::chrono::milliseconds period) = 0;
    // No run starts after this returns. Safe from any thread, also from a run.
    virtual void stop() = 0;
    // True when the runs come on the user-interface thread.
    virtual bool runsOnUiThread() const { return false; }
};

// The runs on a TaskTimer.
class TaskTimerTicker final : public PeriodicTicker {
  public:
    explicit TaskTimerTicker(std::string name, std::shared_ptr<TimerClock> clock = steadyTimerClock());
    ~TaskTimerTicker() override;
    void start(Task task, std::chrono::milliseconds first, std::chrono::milliseconds period) override;
    void stop() override;

  private:
    const std::string name_;
    const std::shared_ptr<TimerClock> clock_;
    std::mutex mutex_;
    std::shared_ptr<TaskTimer> timer_;
};

}  // namespace quillon
