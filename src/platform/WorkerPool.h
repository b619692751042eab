#pragma once
// A few threads for background work that must not run on the user-interface
// thread (a server call behind a button, a folder listing, a report at exit).
// Each job gets a stop token; stop() asks every job under way to end and
// drops the jobs not yet started; joinFor() waits a bounded time for the
// threads. A job that does not end in time keeps running on its own thread
// (which then ends by itself): the pool's shared state lives until the last
// thread leaves, so nothing a finishing job touches of the pool goes away.
//
// What a job captures must stay valid until it returns: give it shared
// ownership of what it uses, never a pointer into an object that may go
// before it ends.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace quillon {

class WorkerPool {
  public:
    using Job = std::function<void(std::stop_token)>;

    // `threads` threads at most, started as jobs arrive; named `name`-N.
    explicit WorkerPool(std::string name, std::size_t threads = 4);
    // Stops and waits at most DROP_WAIT.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    static constexpr std::chrono::milliseconds DROP_WAIT{2000};

    // Queues a job; false (the job dropped) once stop() was called.
    bool post(Job job);
    // Asks every job under way to stop (its token) and drops the queued ones.
    // Returns at once.
    void stop();
    // Stops, then waits up to `bound` for every thread. True when all ended;
    // false when a job still runs (its thread ends when the job returns).
    bool joinFor(std::chrono::milliseconds bound);
    // Jobs queued or under way.
    std::size_t pending() const;

  private:
    struct State;
    static void work(const std::shared_ptr<State>& s);
    std::shared_ptr<State> state_;
};

// Runs `step` on a thread of its own and waits at most until `deadline`;
// true when it returned in time. A step that outlasts the wait goes on by
// itself and nobody waits for it (what it captures must stay valid: shared
// ownership). What it throws is logged under `what`, as is a late end.
bool runWithin(const char* what, std::function<void()> step, std::chrono::steady_clock::time_point deadline);

}  // namespace quillon
