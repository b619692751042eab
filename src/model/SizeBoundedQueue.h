#pragma once
// A blocking first-in-first-out queue bounded both by its number of entries
// and by the total size of the files the entries stand for, so an upload
// pipeline never holds more than a fixed amount of pending data. An empty
// queue always takes an entry, however large: a single file bigger than the
// limit still passes, alone.
//
// Every wait honours a stop token: a stop request wakes the waiting thread,
// which then throws InterruptedException.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "model/Exceptions.h"

namespace quillon {

// Entry: any record with an int64 `fileSize` field.
template <class Entry>
class SizeBoundedQueue {
  public:
    SizeBoundedQueue(std::int32_t capacity, std::int64_t fileSizeLimit)
        : capacity_(capacity > 0 ? static_cast<std::size_t>(capacity) : 1), fileSizeLimit_(fileSizeLimit) {}

    SizeBoundedQueue(const SizeBoundedQueue&) = delete;
    SizeBoundedQueue& operator=(const SizeBoundedQueue&) = delete;

    // Inserts the entry, waiting while the queue is full or (not empty and)
    // the running total plus the entry's size would reach the limit.
    void put(Entry entry, std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        const std::int64_t size = entry.fileSize;
        auto fits = [&] {
            return queue_.size() < capacity_ && (queue_.empty() || currentSize_ + size < fileSizeLimit_);
        };
        if (!isFull_.wait(lock, stop, fits)) throw InterruptedException();
        currentSize_ += size;
        queue_.push_back(std::move(entry));
        isEmpty_.notify_one();
    }

    // Removes and returns the head, waiting while the queue is empty.
    Entry take(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (!isEmpty_.wait(lock, stop, [&] { return !queue_.empty(); })) throw InterruptedException();
        return removeHead();
    }

    // Removes and returns the head, waiting at most the time-out for one.
    template <class Rep, class Period>
    std::optional<Entry> poll(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (!isEmpty_.wait_for(lock, stop, timeout, [&] { return !queue_.empty(); })) {
            if (stop.stop_requested()) throw InterruptedException();
            return std::nullopt;
        }
        return removeHead();
    }

    // Removes and returns the head without waiting.
    std::optional<Entry> poll() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        return removeHead();
    }

    // The head without removing it.
    std::optional<Entry> peek() const {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        return queue_.front();
    }

    std::int32_t size() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::int32_t>(queue_.size());
    }

    std::int64_t getCurrentSize() const {
        std::lock_guard lock(mutex_);
        return currentSize_;
    }

  private:
    Entry removeHead() {
        Entry e = std::move(queue_.front());
        queue_.pop_front();
        currentSize_ -= e.fileSize;
        isFull_.notify_all();  // entries of different sizes: every waiting producer re-checks
        return e;
    }

    const std::size_t capacity_;
    const std::int64_t fileSizeLimit_;
    mutable std::mutex mutex_;
    std::condition_variable_any isFull_;   // signalled when an entry leaves
    std::condition_variable_any isEmpty_;  // signalled when an entry enters
    std::deque<Entry> queue_;
    std::int64_t currentSize_ = 0;
};

}  // namespace quillon
