#pragma once
// The user-interface dispatcher over the main thread of the one QApplication:
// tasks run in the event loop of the thread that made the dispatcher (the
// main thread, after the QApplication exists). post() queues; postAndWait()
// blocks until the task ran, and runs it at once on the main thread itself.
// A task that throws is logged and the loop goes on. After stop() (or the
// dispatcher's end) queued tasks are dropped unrun, their waiters woken, and
// new ones dropped.

#include <memory>
#include <mutex>
#include <thread>

#include "status/UiDispatcher.h"

class QObject;

namespace quillon {

class QtUiDispatcher final : public UiDispatcher {
  public:
    // On the main thread, after the QApplication was made.
    QtUiDispatcher();
    ~QtUiDispatcher() override;
    QtUiDispatcher(const QtUiDispatcher&) = delete;
    QtUiDispatcher& operator=(const QtUiDispatcher&) = delete;

    void post(Task task) override;
    bool postAndWait(Task task, std::stop_token cancel = {}) override;
    bool isUiThread() const override;

    // Drops the queued tasks and every later one. On the main thread at
    // once; from another thread the queued ones go when the loop next runs.
    void stop();

  private:
    mutable std::mutex mutex_;
    // The main thread's receiver of the queued tasks; deleting it removes them.
    QObject* context_ = nullptr;
    const std::thread::id uiThread_;
};

}  // namespace quillon
