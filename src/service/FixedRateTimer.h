#pragma once
// Runs one task on a thread of its own: first after a delay, then at a fixed
// rate counted from the start of each run. A run that takes longer than the
// period is followed at once by the next, and the runs that fell behind are
// caught up one after another until the schedule is met again. A failure
// inside a run is logged and the schedule goes on.
//
// cancel() drops every later run, asks the task to stop (its cancel hook)
// and waits a bounded time for the thread; a run under way is told to stop,
// never killed. A stopped timer does not start again.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quillon {

class FixedRateTimer {
  public:
    using Clock = std::chrono::steady_clock;

    // `task` runs on the timer's thread; `onCancel` (may be empty) is called
    // from the cancelling thread while a run may be under way.
    FixedRateTimer(std::string name, std::function<void()> task, std::function<void()> onCancel = {});
    ~FixedRateTimer();
    FixedRateTimer(const FixedRateTimer&) = delete;
    FixedRateTimer& operator=(const FixedRateTimer&) = delete;

    // Starts the thread; the first run comes after firstDelay. Once only.
    void schedule(std::chrono::milliseconds firstDelay, std::chrono::milliseconds period);

    // Drops the later runs, calls the cancel hook and waits up to `wait` for
    // the thread to end. True when it ended in time (else it is left to end
    // with the process).
    bool cancel(std::chrono::milliseconds wait = std::chrono::seconds(5));

  private:
    void loop(Clock::time_point first, std::chrono::milliseconds period);

    std::string name_;
    std::function<void()> task_;
    std::function<void()> onCancel_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    bool cancelled_ = false;
    bool running_ = false;  // the thread has not ended yet
    std::thread thread_;
};

}  // namespace quillon
