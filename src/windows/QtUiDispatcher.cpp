#include "windows/QtUiDispatcher.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <condition_variable>
#include <exception>
#include <stdexcept>

#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger log{"QtUiDispatcher"};

// A waiter's hand-over: done when the task ran or was dropped unrun.
struct Handover {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool done = false;
    bool ran = false;
};

// Owned by the queued task: wakes the waiter however the task ends.
struct HandoverNotice {
    std::shared_ptr<Handover> handover;
    bool ran = false;
    ~HandoverNotice() {
        std::lock_guard lock(handover->mutex);
        handover->done = true;
        handover->ran = ran;
        handover->cv.notify_all();
    }
};

void runGuarded(const UiDispatcher::Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log()->error("A user-interface task failed: {}", e.what());
    } catch (...) {
        log()->error("A user-interface task failed");
    }
}

}  // namespace

QtUiDispatcher::QtUiDispatcher() : uiThread_(std::this_thread::get_id()) {
    if (QCoreApplication::instance() == nullptr) {
        throw std::logic_error("QtUiDispatcher needs the QApplication first");
    }
    context_ = new QObject();
}

QtUiDispatcher::~QtUiDispatcher() {
    stop();
}

void QtUiDispatcher::post(Task task) {
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) return;
    // The functor lives in the queued event: a dropped event destroys it
    // unrun.
    QMetaObject::invokeMethod(
        context_, [task = std::move(task)] { runGuarded(task); }, Qt::QueuedConnection);
}

bool QtUiDispatcher::postAndWait(Task task, std::stop_token cancel) {
    if (isUiThread()) {
        runGuarded(task);
        return true;
    }
    auto handover = std::make_shared<Handover>();
    {
        auto notice = std::make_shared<HandoverNotice>();
        notice->handover = handover;
        std::lock_guard lock(mutex_);
        if (context_ == nullptr) return false;
        QMetaObject::invokeMethod(
            context_,
            [notice, task = std::move(task)] {
                runGuarded(task);
                notice->ran = true;
            },
            Qt::QueuedConnection);
    }
    std::unique_lock lock(handover->mutex);
    handover->cv.wait(lock, cancel, [&] { return handover->done; });
    return handover->done && handover->ran;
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
