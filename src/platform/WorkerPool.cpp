/*
 * Runs queued jobs on detached threads that share one State through a shared_ptr, so a thread can
 * outlive the pool object. post() queues a job and either wakes an idle worker or starts a thread,
 * up to the limit; work() is the loop each thread runs until stop is requested. The mutex in State
 * guards the queue and the counters, and jobs run without it. runWithin() is separate from the
 * pool and uses the same idea of shared state for a single step.
 */
#include "platform/WorkerPool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Log.h"

namespace quillon {

struct WorkerPool::State {
    std::string name;
    std::size_t maxThreads = 1;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<Job> queue;
    std::stop_source stop;
    std::size_t threads = 0;  // started and not yet ended
    std::size_t idle = 0;
    std::size_t running = 0;
};

WorkerPool::WorkerPool(std::string name, std::size_t threads) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    // With a limit of zero, post() would accept jobs that no thread ever takes.
    state_->maxThreads = threads == 0 ? 1 : threads;
}

WorkerPool::~WorkerPool() {
    if (!joinFor(DROP_WAIT)) {
        logging::get("WorkerPool")
            ->warn("{}: a job did not end within {} ms; it ends on its own", state_->name, DROP_WAIT.count());
    }
}

bool WorkerPool::post(Job job) {
    std::unique_lock lock(state_->mutex);
    if (state_->stop.stop_requested()) return false;
    state_->queue.push_back(std::move(job));
    if (state_->idle > 0) {
        state_->wake.notify_one();
        return true;
    }
    if (state_->threads >= state_->maxThreads) return true;
    // Counted under the lock, before the thread exists: concurrent posts then cannot exceed the
    // limit, and joinFor() already waits for this thread.
    const std::size_t index = state_->threads++;
    lock.unlock();
    try {
        std::thread([s = state_, index] {
            // Linux allows 15 characters in a thread name and refuses longer ones. Twelve from the
            // pool's name, the dash and an index of up to two digits just fit.
            const std::string thread = s->name.substr(0, 12) + "-" + std::to_string(index);
            pthread_setname_np(pthread_self(), thread.c_str());
            work(s);
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard relock(state_->mutex);
        --state_->threads;
        logging::get("WorkerPool")->error("{}: no thread for a job: {}", state_->name, e.what());
        // The job waits for a thread that is already there; with none, it
        // cannot run and is dropped.
        if (state_->threads == 0) {
            state_->queue.pop_back();
            return false;
        }
    }
    return true;
}

void WorkerPool::stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop.request_stop();
        // Swapped out, not cleared in place: destroying a capture may run code that calls back
        // into the pool, and this mutex is not recursive.
        dropped.swap(state_->queue);
        state_->wake.notify_all();
    }
    // The dropped jobs' captures go here, outside the lock.
}

bool WorkerPool::joinFor(std::chrono::milliseconds bound) {
    stop();
    std::unique_lock lock(state_->mutex);
    // A pool that never started a thread satisfies this at once.
    return state_->ended.wait_for(lock, bound, [&] { return state_->threads == 0; });
}

std::size_t WorkerPool::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size() + state_->running;
}

void WorkerPool::work(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        ++s->idle;
        s->wake.wait(lock, [&] { return !s->queue.empty() || s->stop.stop_requested(); });
        --s->idle;
        // Tested before the queue is touched, because after stop() the queue is empty and front()
        // would be invalid.
        if (s->stop.stop_requested()) break;
        Job job = std::move(s->queue.front());
        s->queue.pop_front();
        ++s->running;
        const std::stop_token token = s->stop.get_token();
        lock.unlock();
        try {
            job(token);
        } catch (const std::exception& e) {
            logging::get("WorkerPool")->error("{}: a job failed: {}", s->name, e.what());
        } catch (...) {
            logging::get("WorkerPool")->error("{}: a job failed", s->name);
        }
        // Releases the job's captures while the lock is still free and the job still counts as
        // running, so pending() reaches zero only after they are gone.
        job = nullptr;
        lock.lock();
        --s->running;
    }
    --s->threads;
    s->ended.notify_all();
}

bool runWithin(const char* what, std::function<void()> step, std::chrono::steady_clock::time_point deadline) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    // `what` is captured as a bare pointer and may be read after runWithin() has returned, so it
    // must point to lasting storage such as a string literal.
    std::thread([done, step = std::move(step), what] {
        try {
            step();
        } catch (const std::exception& e) {
            logging::get("WorkerPool")->error("{} failed: {}", what, e.what());
        }
        // Reached after a logged exception too, so a step that threw in time still makes
        // runWithin() return true.
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    }).detach();
    std::unique_lock lock(done->mutex);
    if (done->cv.wait_until(lock, deadline, [&] { return done->done; })) return true;
    logging::get("WorkerPool")->warn("{} did not end in time; the agent does not wait for it", what);
    return false;
}

}  // namespace quillon
