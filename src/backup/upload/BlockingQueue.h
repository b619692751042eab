#pragma once
// A first-in-first-out queue between the upload engine's threads, bounded by
// a count (or unbounded), that its producer side can close: once closed and
// empty, a consumer's wait ends at once instead of running into a time-out.
//
// Every wait honours a stop token: a stop request wakes the waiting thread,
// which then throws InterruptedException. An operation that need not wait
// succeeds even when a stop was requested.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "model/Exceptions.h"

namespace quillon {

template <class T>
class BlockingQueue {
  public:
    // No capacity: unbounded.
    explicit BlockingQueue(std::optional<std::size_t> capacity = std::nullopt)
        : capacity_(capacity ? std::max<std::size_t>(*capacity, 1) : std::numeric_limits<std::size_t>::max()) {}
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Waits while the queue is full. Throws InterruptedException on a stop.
    void put(T value, std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (!notFull_.wait(lock, stop, [&] { return queue_.size() < capacity_; })) throw InterruptedException();
        queue_.push_back(std::move(value));
        notEmpty_.notify_one();
    }

    // Waits while the queue is empty and open; nothing once closed and empty.
    std::optional<T> take(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (!notEmpty_.wait(lock, stop, [&] { return !queue_.empty() || closed_; })) throw InterruptedException();
        if (queue_.empty()) return std::nullopt;
        return removeHead();
    }

    // Moves entries into `out` until it holds `limit` entries, the deadline
    // has passed, or the queue is closed and empty. Entries already queued are
    // taken at once. Throws InterruptedException on a stop (the entries taken
    // so far stay in `out`).
    void drainTo(std::vector<T>& out, std::size_t limit, std::chrono::steady_clock::time_point deadline,
                 std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        while (out.size() < limit) {
            if (queue_.empty()) {
                if (closed_) return;
                if (!notEmpty_.wait_until(lock, stop, deadline, [&] { return !queue_.empty() || closed_; })) {
                    if (stop.stop_requested()) throw InterruptedException();
                    return;  // the deadline passed
                }
                continue;
            }
            out.push_back(removeHead());
        }
    }

    // No more entries will come: waiting consumers wake up.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
    }
    bool closedAndEmpty() const {
        std::lock_guard lock(mutex_);
        return closed_ && queue_.empty();
    }

    // Removes every entry and returns them.
    std::vector<T> clear() {
        std::lock_guard lock(mutex_);
        std::vector<T> out;
        out.reserve(queue_.size());
        for (auto& v : queue_) out.push_back(std::move(v));
        queue_.clear();
        notFull_.notify_all();
        return out;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

  private:
    T removeHead() {
        T v = std::move(queue_.front());
        queue_.pop_front();
        notFull_.notify_one();
        return v;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable_any notFull_, notEmpty_;
    std::deque<T> queue_;
    bool closed_ = false;
};

}  // namespace quillon
