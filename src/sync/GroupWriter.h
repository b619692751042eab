#pragma once
// A thread of its own that writes entries handed over by another thread in
// groups, one write call per group, in the order they were handed over.
//
// - A group is written once it holds `groupEntries` entries or once its
//   first entry has waited `groupTime`, whichever comes first. While a group
//   is being written, what arrives meanwhile gathers for the next one, which
//   then takes everything waiting: slow writes make larger groups, not a
//   longer wait for the one who hands over.
// - add() returns at once while fewer than `capacity` entries wait; beyond
//   that it waits for the writer to take a group (memory stays bounded).
// - drain() writes what waits without waiting for the group to fill and
//   returns once every entry handed over before it is written; the
//   destructor drains too (the end of a run and a stop write what is held).
// - A write that throws fails the writer: the exception is kept, what waits
//   and what comes later is dropped unwritten, and add() and drain() throw
//   it to the caller.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quillon {

template <class Item>
class GroupWriter {
  public:
    struct Limits {
        std::size_t groupEntries = 250;
        std::chrono::milliseconds groupTime{200};
        std::size_t capacity = 4000;
    };
    using Write = std::function<void(std::vector<Item>& group)>;

    GroupWriter(Limits limits, Write write) : limits_(fixed(limits)), write_(std::move(write)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~GroupWriter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    GroupWriter(const GroupWriter&) = delete;
    GroupWriter& operator=(const GroupWriter&) = delete;

    void add(Item item) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return failure_ || waiting_.size() < limits_.capacity; });
        if (failure_) std::rethrow_exception(failure_);
        if (waiting_.empty()) firstAt_ = std::chrono::steady_clock::now();
        waiting_.push_back(std::move(item));
        ++added_;
        // The first entry starts the group's clock; a full group is due now.
        if (waiting_.size() == 1 || waiting_.size() >= limits_.groupEntries) wake_.notify_all();
    }

    void drain() {
        std::unique_lock lock(mutex_);
        const std::size_t target = added_;
        ++draining_;
        wake_.notify_all();
        settled_.wait(lock, [&] { return failure_ || done_ >= target; });
        --draining_;
        if (failure_) std::rethrow_exception(failure_);
    }

    // Entries handed over and not written yet (waiting or being written).
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return added_ - done_;
    }

  private:
    static Limits fixed(Limits l) {
        if (l.groupEntries == 0) l.groupEntries = 1;
        if (l.capacity < l.groupEntries) l.capacity = l.groupEntries;
        return l;
    }

    void loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (waiting_.empty()) {
                if (stopping_) return;
                wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
                continue;
            }
            const auto due = firstAt_ + limits_.groupTime;
            const auto dueNow = [&] { return stopping_ || draining_ > 0 || waiting_.size() >= limits_.groupEntries; };
            if (!dueNow() && std::chrono::steady_clock::now() < due) {
                wake_.wait_until(lock, due, dueNow);
                continue;
            }
            std::vector<Item> group = std::exchange(waiting_, std::vector<Item>());
            room_.notify_all();
            if (!failure_) {
                lock.unlock();
                std::exception_ptr failed;
                try {
                    write_(group);
                } catch (...) {
                    failed = std::current_exception();
                }
                lock.lock();
                if (failed && !failure_) failure_ = failed;
            }
            done_ += group.size();
            settled_.notify_all();
            room_.notify_all();
        }
    }

    const Limits limits_;
    const Write write_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the writer: entries, a drain or the stop
    std::condition_variable room_;     // add(): room in the queue, or a failure
    std::condition_variable settled_;  // drain(): a group written (or dropped)
    std::vector<Item> waiting_;
    std::chrono::steady_clock::time_point firstAt_;
    std::size_t added_ = 0;
    std::size_t done_ = 0;
    int draining_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace quillon
