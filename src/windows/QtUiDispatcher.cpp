#include "windows/QtUiDispatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <condition_variable>
#include <exception>
#include <stdexcept>

#include "platform/Log.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quillon {

namespace {

constinit const logging::FileLogger qtUiDispatcherLog{"QtUiDispatcher"};

void runGuarded(const UiDispatcher::Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        qtUiDispatcherLog()->error("A user-interface task failed: {}", e.what());
    } catch (...) {
        qtUiDispatcherLog()->error("A user-interface task failed");
    }
}

// Qt hands its events between threads under its own locks, which the thread
// sanitizer cannot see in a Qt not built with it: a task's event tells it the
// hand-over itself (released once built, acquired before it is read, run or
// dropped), so that what the posting thread wrote before is not reported as a
// race. Nothing in other builds.
void handedOver([[maybe_unused]] const void* event) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(event));
#endif
}
void takenOver([[maybe_unused]] const void* event) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(event));
#endif
}

// A task queued to the user-interface thread.
class TaskEvent final : public QEvent {
  public:
    static inline const QEvent::Type kType = static_cast<QEvent::Type>(QEvent::registerEventType());

    explicit TaskEvent(UiDispatcher::Task task) : QEvent(kType), task_(std::move(task)) { handedOver(this); }
    ~TaskEvent() override { takenOver(this); }

    void run() const { runGuarded(task_); }

  private:
    UiDispatcher::Task task_;
};

// Runs the tasks queued to it on the thread it lives on (the first).
class TaskContext final : public QObject {
  public:
    bool event(QEvent* e) override {
        takenOver(e);
        if (e->type() != TaskEvent::kType) return QObject::event(e);
        static_cast<const TaskEvent*>(e)->run();
        return true;
    }
};

}  // namespace

QtUiDispatcher::QtUiDispatcher() : uiThread_(std::this_thread::get_id()) {
    if (QCoreApplication::instance() == nullptr) {
        throw std::logic_error("QtUiDispatcher needs the QApplication first");
    }
    context_ = new TaskContext();
}

QtUiDispatcher::~QtUiDispatcher() {
    stop();
}

void QtUiDispatcher::post(Task task) {
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) return;
    // The task lives in the queued event: a dropped event destroys it unrun.
    QCoreApplication::postEvent(context_, new TaskEvent(std::move(task)));
}

bool QtUiDispatcher::postAndWait(Task task, std::stop_token cancel) {
    if (isUiThread()) {
        runGuarded(task);
        return true;
    }
    TaskHandover handover;
    {
        std::lock_guard lock(mutex_);
        if (context_ == nullptr) return false;
        QCoreApplication::postEvent(context_,
                                    new TaskEvent(handover.wrap([task = std::move(task)] { runGuarded(task); })));
    }
    return handover.wait(cancel);
}

bool QtUiDispatcher::isUiThread() const {
    return std::this_thread::get_id() == uiThread_;
}

void QtUiDispatcher::stop() {
    QObject* context = nullptr;
    {
        std::lock_guard lock(mutex_);
        context = context_;
        context_ = nullptr;
    }
    if (context == nullptr) return;
    // Deleting it removes its queued events: their tasks are destroyed and
    // their waiters woken. Off the main thread that waits for its loop.
    if (isUiThread()) {
        delete context;
    } else {
        context->deleteLater();
    }
}

}  // namespace quillon
