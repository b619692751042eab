#pragma once
// Runs one task on a thread of its own: first after a delay, then every
// period (or once only). Runs never overlap, and a failure inside a run is
// logged and the schedule goes on. Two paces:
//
// - CatchUp: each run is due one period after the previous one was due; after
//   a run that took longer than the period, the runs that fell behind follow
//   one after another until the schedule is met again.
// - FromLastStart: each run is due one period after the actual start of the
//   previous one, so a late or long run delays the following ones; after a
//   run longer than the period the next follows at once, and only that one.
//
// cancel() drops every later run, asks the task to stop (its cancel hook)
// and waits a bounded time for the thread; a run under way is told to stop,
// never killed. A cancelled timer takes no new task: a re-arm makes a new
// timer.
//
// Lifetime: the thread shares ownership of everything of the timer it uses,
// so dropping a timer whose run did not end within the wait (or dropping it
// from inside its own run) is safe: the run finishes on its own and its
// thread then ends. What the task itself captures must stay valid until it
// returns: give it shared ownership of what it uses (a shared_ptr), never a
// pointer into an object that may go before the run ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quillon {

class FixedRateTimer {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Pace { CatchUp, FromLastStart };

    // How long the destructor waits for a run under way when the timer was
    // not cancelled before.
    static constexpr std::chrono::milliseconds DROP_WAIT{5000};

    // `task` runs on the timer's thread; `onCancel` (may be empty) is called
    // from the cancelling thread while a run may be under way.
    FixedRateTimer(std::string name, std::function<void()> task, std::function<void()> onCancel = {},
                   Pace pace = Pace::CatchUp);
    // Cancels (waiting up to DROP_WAIT unless cancelled before); a run that
    // is still under way finishes on its own thread.
    ~FixedRateTimer();
    FixedRateTimer(const FixedRateTimer&) = delete;
    FixedRateTimer& operator=(const FixedRateTimer&) = delete;

    // Starts the thread; the first run comes after firstDelay, then one every
    // period. Once only, and never after cancel().
    void schedule(std::chrono::milliseconds firstDelay, std::chrono::milliseconds period);
    // Starts the thread for one run after `delay`. Once only, as above.
    void scheduleOnce(std::chrono::milliseconds delay);

    // Drops the later runs, calls the cancel hook (the first time) and waits
    // up to `wait` for the thread to end. True when it ended in time; false
    // when a run is still under way (it finishes on its own). Called from
    // inside the timer's own run it does not wait and gives true: the thread
    // ends when that run returns.
    bool cancel(std::chrono::milliseconds wait = DROP_WAIT);

  private:
    struct State;
    void start(std::chrono::milliseconds firstDelay, std::chrono::milliseconds period, bool once);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace quillon
