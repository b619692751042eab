#pragma once
// A repeating task on the user-interface thread: a single-shot QTimer armed
// again when each run ends, so runs never overlap. The first run comes after
// `first`; each later one is due `period` after the previous run began (a
// late run delays the next; missed runs are not made up).

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>

namespace quillon {

class UiTimer {
  public:
    UiTimer(std::chrono::milliseconds first, std::chrono::milliseconds period, std::function<void()> task);
    ~UiTimer();
    UiTimer(const UiTimer&) = delete;
    UiTimer& operator=(const UiTimer&) = delete;

    // Starts the timer if it is not running.
    void start();
    void stop();
    bool active() const { return running_; }
    // Runs made so far.
    int runs() const { return runs_; }

    // Timers started and not yet stopped, in the whole process (tests).
    static int liveCount() { return live_.load(); }

  private:
    void fire();

    std::chrono::milliseconds first_;
    std::chrono::milliseconds period_;
    std::function<void()> task_;
    QTimer timer_;
    bool running_ = false;
    int runs_ = 0;
    static inline std::atomic<int> live_{0};
};

}  // namespace quillon
