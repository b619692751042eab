#pragma once
// A flusher for the log files: while it lives, lines below the warning level
// (which wait in the files' buffers) are written out at most `within` after
// they were logged. Its thread sleeps until a line is written, so an idle
// program does not wake for it. One at a time per process.

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

namespace quillon::logging {

class FlushAfterWrites {
  public:
    explicit FlushAfterWrites(std::chrono::milliseconds within);
    ~FlushAfterWrites();
    FlushAfterWrites(const FlushAfterWrites&) = delete;
    FlushAfterWrites& operator=(const FlushAfterWrites&) = delete;

    // Flushes made so far (tests).
    std::size_t flushes() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

}  // namespace quillon::logging
