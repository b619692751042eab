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
#include <memory>

#include "agent/PeriodicTicker.h"
#include "status/UiDispatcher.h"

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

// A PeriodicTicker whose runs come in the user-interface thread's event loop
// (a UiTimer). start() and stop() may come from any thread: away from the
// user-interface thread they are handed to it, and no run starts after
// stop() has returned.
class UiTicker final : public PeriodicTicker {
  public:
    explicit UiTicker(std::shared_ptr<UiDispatcher> ui);
    ~UiTicker() override;
    UiTicker(const UiTicker&) = delete;
    UiTicker& operator=(const UiTicker&) = delete;

    void start(Task task, std::chrono::milliseconds first, std::chrono::milliseconds period) override;
    void stop() override;
    bool runsOnUiThread() const override { return true; }

  private:
    struct State {
        std::atomic<bool> stopped{false};
        std::unique_ptr<UiTimer> timer;  // user-interface thread only
    };
    void onUiThread(std::function<void()> work);

    std::shared_ptr<UiDispatcher> ui_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillon
