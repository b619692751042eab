#pragma once
// The agent's timer: one thread per timer, created with the first task, runs
// its tasks one at a time in the order they fall due. A periodic task's next
// run is due one period after the actual start of its previous run, so a late
// or long run delays the following ones and nothing is caught up.
//
// cancel() drops every pending run and ends the thread once a running task
// has returned; it never waits, so a task may cancel its own timer. A
// cancelled timer takes no new task: every re-arm creates a new timer. A
// task that throws is logged and the timer goes on.
//
// Tasks that wait for something long (the update wait) watch stopToken(),
// which cancel() requests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/TimerClock.h"

namespace quillon {

class TaskTimer {
  public:
    using Task = std::function<void()>;

    explicit TaskTimer(std::string name, std::shared_ptr<TimerClock> clock = steadyTimerClock());
    // Cancels, then waits for a running task to return (from the timer's own
    // task it does not wait: the thread ends by itself).
    ~TaskTimer();
    TaskTimer(const TaskTimer&) = delete;
    TaskTimer& operator=(const TaskTimer&) = delete;

    // One run after `delay`. False (and logged) when the timer is cancelled.
    bool schedule(Task task, std::chrono::milliseconds delay);
    // First run after `delay`, then one run each `period` after the start of
    // the previous one. A period of zero or less is refused (false, logged).
    bool schedule(Task task, std::chrono::milliseconds delay, std::chrono::milliseconds period);

    // Drops the pending runs and lets a running task finish; the thread ends
    // after it. Returns at once; safe from any thread, also the timer's own.
    void cancel();
    bool isCancelled() const;
    // Requested by cancel(): long waits inside a task end on it.
    std::stop_token stopToken() const { return state_->stop.get_token(); }

    // Cancels and lets the thread go: a running task finishes (or, stuck in
    // an exchange, is left behind) without anyone waiting for it; the timer's
    // destructor then waits for nothing. For the agent's stop, which must not
    // hang on a task that waits for a server.
    void abandon();

    // Waits, at most `bound`, until the thread has ended (after cancel());
    // true when it has, or when it was never started.
    bool awaitEnd(std::chrono::milliseconds bound) const;
    // True on the timer's own thread.
    bool isTimerThread() const;

    const std::string& name() const { return state_->name; }

  private:
    struct Entry {
        TimerClock::Duration period{};  // zero: one run
        Task task;
    };
    struct State {
        std::string name;
        std::shared_ptr<TimerClock> clock;
        mutable std::mutex mutex;
        mutable std::condition_variable wake;
        std::multimap<TimerClock::TimePoint, Entry> queue;
        std::uint64_t generation = 0;  // bumped at every change of the queue
        bool cancelled = false;
        bool ended = false;
        bool started = false;  // a thread was made
        std::stop_source stop;
    };

    bool add(Task task, std::chrono::milliseconds delay, TimerClock::Duration period);
    static void loop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace quillon
