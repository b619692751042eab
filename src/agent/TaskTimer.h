#pragma once
// The agent's timer. Every timer on one clock shares one timer thread, which
// sleeps until the earliest run due of all of them; a run that falls due is
// handed to a thread of the run threads (kept a while for the next run), so
// a long run (a backup, a check that waits for a server) never delays
// another timer's run. A timer's own runs never overlap: they come one at a
// time in the order they fall due. A periodic task's next run is due one
// period after the actual start of its previous run, so a late or long run
// delays the following ones and nothing is caught up.
//
// cancel() drops every pending run; a run under way finishes. It never
// waits, so a task may cancel its own timer. A cancelled timer takes no new
// task: every re-arm creates a new timer. A task that throws is logged and
// the timer goes on.
//
// Tasks that wait for something long (the update wait) watch stopToken(),
// which cancel() requests.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "agent/TimerClock.h"

namespace quillon {

class TaskTimer {
  public:
    using Task = std::function<void()>;

    explicit TaskTimer(std::string name, std::shared_ptr<TimerClock> clock = steadyTimerClock());
    // Cancels, then waits for a run under way to return (not from the
    // timer's own run, and not after abandon()).
    ~TaskTimer();
    TaskTimer(const TaskTimer&) = delete;
    TaskTimer& operator=(const TaskTimer&) = delete;

    // One run after `delay`. False (and logged) when the timer is cancelled.
    bool schedule(Task task, std::chrono::milliseconds delay);
    // First run after `delay`, then one run each `period` after the start of
    // the previous one. A period of zero or less is refused (false, logged).
    bool schedule(Task task, std::chrono::milliseconds delay, std::chrono::milliseconds period);

    // Drops the pending runs and lets a run under way finish. Returns at
    // once; safe from any thread, also the timer's own run.
    void cancel();
    bool isCancelled() const;
    // Requested by cancel(): long waits inside a task end on it.
    std::stop_token stopToken() const;

    // Cancels and lets a run under way go: it finishes (or, stuck in an
    // exchange, is left behind) without anyone waiting for it; the timer's
    // destructor then waits for nothing. For the agent's stop, which must not
    // hang on a task that waits for a server.
    void abandon();

    // Waits, at most `bound`, until the timer has ended (after cancel(): no
    // run under way and none to come); true when it has, or when it never
    // had a task.
    bool awaitEnd(std::chrono::milliseconds bound) const;
    // True on the thread that runs this timer's task, while it runs it.
    bool isTimerThread() const;

    const std::string& name() const;

    struct State;

  private:
    bool add(Task task, std::chrono::milliseconds delay, TimerClock::Duration period);

    std::shared_ptr<State> state_;
    bool abandoned_ = false;
};

}  // namespace quillon
