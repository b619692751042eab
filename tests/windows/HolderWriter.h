#pragma once
// A thread that keeps changing the status holder while a window reads it on
// the test's thread. The reader waits for the writer's progress through a
// relaxed counter only: the wait orders nothing between the two threads, so
// the thread sanitizer sees them meet with no ordering but the holder's own
// locks, and reports any field read or written outside them.

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

#include "support/TimeScale.h"

namespace quillon::testing {

class HolderWriter {
  public:
    // Calls `write(0)`, `write(1)`, ... on a thread of its own until destroyed.
    explicit HolderWriter(std::function<void(int)> write)
        : write_(std::move(write)), thread_([this](const std::stop_token& stop) {
              for (int i = 0; !stop.stop_requested(); ++i) {
                  write_(i);
                  writes_.fetch_add(1, std::memory_order_relaxed);
              }
          }) {}
    HolderWriter(const HolderWriter&) = delete;
    HolderWriter& operator=(const HolderWriter&) = delete;

    // Waits until the writer finished another change since the call began
    // (bounded, scaled); false when it did not.
    bool waitForNextWrite() const {
        const auto giveUp = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
        const int seen = writes_.load(std::memory_order_relaxed);
        while (writes_.load(std::memory_order_relaxed) == seen) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            std::this_thread::yield();
        }
        return true;
    }

  private:
    std::function<void(int)> write_;
    std::atomic<int> writes_{0};
    std::jthread thread_;  // last: stopped and joined before the members it uses go
};

}  // namespace quillon::testing
