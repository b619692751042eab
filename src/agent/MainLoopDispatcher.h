#pragma once
// The user-interface dispatcher of a headless agent: its loop runs on the
// thread that calls run() (the agent's main thread) until quit(). Tasks run
// in the order they were posted; one that throws is logged and the loop goes
// on. Tasks posted before run() wait for it; after quit() they are dropped.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "status/UiDispatcher.h"

namespace quillon {

class MainLoopDispatcher final : public UiDispatcher {
  public:
    void post(Task task) override;
    bool postAndWait(Task task, std::stop_token cancel = {}) override;
    bool isUiThread() const override;

    // Runs the loop on the calling thread until quit(); returns at once when
    // quit() came first.
    void run();
    // Ends the loop after the running task; queued tasks are dropped and
    // their waiters woken.
    void quit();
    bool hasQuit() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Task> queue_;
    bool quit_ = false;
    bool running_ = false;
    std::thread::id uiThread_{};
};

}  // namespace quillon
