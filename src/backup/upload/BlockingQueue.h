#pragma once
// A first-in-first-out queue between the upload engine's threads, bounded by
// a count (or unbounded), that its producer side can close: once closed and
// empty, a consumer's wait ends at once instead of running into a time-out.
//
// Every wait honours a stop token: a stop request wakes the waiting thread,
// which then throws InterruptedException. An operation that need not wait
// succeeds even when a stop was requested.
//
// A consumer gathering a batch is woken when the batch is there (or at its
// deadline), not at every entry: a wake-up costs the producer a system call
// and the consumer a trip through the scheduler, more than a small file's
// whole upload.

#include <algorithm>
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
        if (queue_.size() >= capacity_) {
            struct Waiting {
                std::size_t& count;
                explicit Waiting(std::size_t& c) : count(++c) {}
                ~Waiting() { --count; }
                Waiting(const Waiting&) = delete;
                Waiting& operator=(const Waiting&) = delete;
            } waiting(waitingForRoom_);
            if (!notFull_.wait(lock, stop, [&] { return queue_.size() < capacity_; })) throw InterruptedException();
        }
        queue_.push_back(std::move(value));
        for (const std::size_t want : wants_) {
            if (queue_.size() >= want) {
                notEmpty_.notify_all();
                break;
            }
        }
    }

    // Waits while the queue is empty and open; nothing once closed and empty.
    std::optional<T> take(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (queue_.empty() && !closed_) {
            const Want want(wants_, 1);
            if (!notEmpty_.wait(lock, stop, [&] { return !queue_.empty() || closed_; })) throw InterruptedException();
        }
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
                // Never more than the queue can hold: the producer would wait
                // for room while the batch waited for entries.
                const std::size_t missing = std::min(limit - out.size(), capacity_);
                const Want want(wants_, missing);
                if (!notEmpty_.wait_until(lock, stop, deadline, [&] { return queue_.size() >= missing || closed_; })) {
                    if (stop.stop_requested()) throw InterruptedException();
                    // The deadline passed: what came meanwhile goes with the batch.
                    while (!queue_.empty() && out.size() < limit) out.push_back(removeHead());
                    return;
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
    // Producers waiting in put() for room now.
    std::size_t waitingForRoom() const {
        std::lock_guard lock(mutex_);
        return waitingForRoom_;
    }

  private:
    // A waiting consumer's wish: woken once the queue holds `size` entries
    // (a close or a stop wakes it anyway). Made and dropped under the lock.
    class Want {
      public:
        Want(std::vector<std::size_t>& wants, std::size_t size) : wants_(wants), size_(size) {
            wants_.push_back(size_);
        }
        ~Want() { wants_.erase(std::find(wants_.begin(), wants_.end(), size_)); }
        Want(const Want&) = delete;
        Want& operator=(const Want&) = delete;

      private:
        std::vector<std::size_t>& wants_;
        const std::size_t size_;
    };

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
    std::vector<std::size_t> wants_;  // of the consumers waiting now
    bool closed_ = false;
    std::size_t waitingForRoom_ = 0;
};

}  // namespace quillon
