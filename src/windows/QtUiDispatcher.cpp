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
    TaskHandover handover;
    {
        std::lock_guard lock(mutex_);
        if (context_ == nullptr) return false;
        QMetaObject::invokeMethod(context_, handover.wrap([task = std::move(task)] { runGuarded(task); }),
                                  Qt::QueuedConnection);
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
