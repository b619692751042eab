#pragma once
// A small pool of threads that works through jobs side by side (reading files
// for their digests) and hands the results back in the order the jobs were
// submitted, so a caller that hashes on the pool writes the same rows in the
// same order as one hashing file after file.
//
// Bounded: at most `maxEntries` jobs are submitted and not yet taken, and
// (when set) at most `maxBytes` of their weight (the size of the files they
// read), so memory stays flat whatever the number of files. A job's
// exception is kept and thrown to the caller when its result is taken. A
// stop (the caller's token, or stop()) drops the queued jobs, passes the
// stop to the running ones through their token and wakes every wait, which
// then throws InterruptedException; the destructor stops and joins every
// thread.
//
// Typical use by one thread that submits and takes:
//     while (!pool.hasRoom()) use(pool.takeNext());
//     pool.submit(job, size);
//     ...
//     while (pool.pending() > 0) use(pool.takeNext());

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "model/Exceptions.h"

namespace quillon {

struct WorkPoolLimits {
    unsigned threads = 0;        // 0: the machine's hardware threads
    std::size_t maxEntries = 0;  // jobs submitted and not taken; 0: four per thread
    std::uint64_t maxBytes = 0;  // their total weight; 0: no limit
};

// The machine's hardware threads (at least 1).
inline unsigned hardwareThreads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

template <class Result>
class OrderedWorkPool {
  public:
    using Job = std::function<Result(std::stop_token)>;

    explicit OrderedWorkPool(WorkPoolLimits limits = {}, std::stop_token callerStop = {})
        : threads_(limits.threads == 0 ? hardwareThreads() : limits.threads),
          maxEntries_(limits.maxEntries == 0 ? 4 * static_cast<std::size_t>(threads_) : limits.maxEntries),
          maxBytes_(limits.maxBytes),
          outside_(std::move(callerStop), StopRelay{this}) {
        workers_.reserve(threads_);
        try {
            for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { work(); });
        } catch (...) {
            stop();
            throw;
        }
    }

    ~OrderedWorkPool() { stop(); }

    OrderedWorkPool(const OrderedWorkPool&) = delete;
    OrderedWorkPool& operator=(const OrderedWorkPool&) = delete;

    unsigned threads() const { return threads_; }

    // True when a job can be submitted without going past the limits (a pool
    // holding nothing always has room, whatever the job's weight).
    bool hasRoom() const {
        std::lock_guard lock(mutex_);
        return roomLocked();
    }

    // Waits until there is room, for a producer whose results another thread
    // takes. Throws InterruptedException when stopped.
    void waitForRoom() {
        std::unique_lock lock(mutex_);
        if (!results_.wait(lock, stop_.get_token(), [&] { return roomLocked(); })) throw InterruptedException();
    }

    // Queues a job (whether or not there is room: the caller checks).
    void submit(Job job, std::uint64_t weight = 0) {
        {
            std::lock_guard lock(mutex_);
            if (stop_.stop_requested()) throw InterruptedException();
            slots_.emplace_back(std::move(job), weight);
            bytes_ += weight;
        }
        jobs_.notify_one();
    }

    // Jobs submitted and not yet taken.
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return slots_.size();
    }

    // The result of the oldest job not taken yet, waiting for it; the job's
    // exception is thrown here instead. Throws InterruptedException when
    // stopped: a job cut short by the stop never passes for a result.
    Result takeNext() {
        std::unique_lock lock(mutex_);
        if (slots_.empty()) throw std::logic_error("no job to take");
        results_.wait(lock, stop_.get_token(), [&] { return slots_.front().done; });
        if (stop_.stop_requested()) throw InterruptedException();
        Slot slot = std::move(slots_.front());
        slots_.pop_front();
        --firstToStart_;
        bytes_ -= slot.weight;
        lock.unlock();
        results_.notify_all();  // room for a producer waiting on another thread
        if (slot.error) std::rethrow_exception(slot.error);
        return std::move(*slot.result);
    }

    // Drops the queued jobs, stops the running ones and joins every thread.
    void stop() {
        stop_.request_stop();
        jobs_.notify_all();
        results_.notify_all();
        for (auto& w : workers_)
            if (w.joinable()) w.join();
    }

  private:
    struct Slot {
        Slot(Job j, std::uint64_t w) : job(std::move(j)), weight(w) {}
        Job job;
        std::uint64_t weight = 0;
        bool done = false;
        std::optional<Result> result;
        std::exception_ptr error;
    };

    // Passes the caller's stop on to the pool.
    struct StopRelay {
        OrderedWorkPool* pool;
        void operator()() const {
            {
                std::lock_guard lock(pool->mutex_);
                pool->stop_.request_stop();
            }
            pool->jobs_.notify_all();
            pool->results_.notify_all();
        }
    };

    bool roomLocked() const {
        if (slots_.empty()) return true;
        return slots_.size() < maxEntries_ && (maxBytes_ == 0 || bytes_ < maxBytes_);
    }

    void work() {
        const std::stop_token stop = stop_.get_token();
        std::unique_lock lock(mutex_);
        for (;;) {
            jobs_.wait(lock, stop, [&] { return firstToStart_ < slots_.size(); });
            if (stop.stop_requested()) return;
            // Slots stay where they are while a job runs: the deque only
            // grows at the back and loses finished slots at the front.
            Slot& slot = slots_[firstToStart_++];
            Job job = std::move(slot.job);
            lock.unlock();
            std::optional<Result> result;
            std::exception_ptr error;
            try {
                result.emplace(job(stop));
            } catch (...) {
                error = std::current_exception();
            }
            job = nullptr;
            lock.lock();
            slot.result = std::move(result);
            slot.error = error;
            slot.done = true;
            // Only the taker (and a producer waiting for room) waits for
            // results: the other workers sleep on until a job comes.
            lock.unlock();
            results_.notify_all();
            lock.lock();
        }
    }

    const unsigned threads_;
    const std::size_t maxEntries_;
    const std::uint64_t maxBytes_;
    mutable std::mutex mutex_;
    // Two conditions, so that a finished job does not wake every worker and
    // a new job wakes one: jobs_ (a slot added; a stop) for the workers,
    // results_ (a slot finished or taken; a stop) for takers and producers.
    std::condition_variable_any jobs_;
    std::condition_variable_any results_;
    std::deque<Slot> slots_;        // submitted, not taken, oldest first
    std::size_t firstToStart_ = 0;  // index of the first slot no thread took
    std::uint64_t bytes_ = 0;       // weight of the slots
    std::stop_source stop_;
    std::stop_callback<StopRelay> outside_;
    std::vector<std::thread> workers_;
};

}  // namespace quillon
