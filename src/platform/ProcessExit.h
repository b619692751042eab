#pragma once
// Ending the process from any thread. Other threads (runs, timers, hooks in
// native libraries) may still be alive, so the end never runs the static
// destructors or exit handlers that they might be using: the logs are
// flushed, then the process ends with _exit.
//
// The agent's exit codes are 20001 (decouple reset) and 20002 (update ready);
// POSIX keeps only the low 8 bits of an exit code, so a waiting parent sees
// 20001 & 255 = 33 and 20002 & 255 = 34.

#include <mutex>
#include <vector>

namespace quillon::platform {

class ProcessExit {
  public:
    virtual ~ProcessExit() = default;
    // Ends the process with the code; only a fake returns.
    virtual void exit(int code) = 0;
};

// Flushes the logs and standard streams, then _exit(code).
class ImmediateProcessExit final : public ProcessExit {
  public:
    [[noreturn]] void exit(int code) override;
};

// Records the codes and returns (tests).
class FakeProcessExit final : public ProcessExit {
  public:
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        codes_.push_back(code);
    }
    std::vector<int> codes() const {
        std::lock_guard lock(mutex_);
        return codes_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<int> codes_;
};

}  // namespace quillon::platform
