/*
 * Hands tasks from other threads to the one thread inside run(), through a queue that shares a
 * mutex with the quit and running flags. post() returns at once, while postAndWait() wraps the
 * task in a TaskHandover and blocks on it. Once quit() has set its flag, new tasks are refused.
 */
#include "agent/MainLoopDispatcher.h"

#include <exception>
#include <memory>

#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger mainLoopDispatcherLog{"MainLoopDispatcher"};

}  // namespace

void MainLoopDispatcher::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (quit_) return;
        queue_.push_back(std::move(task));
    }
    wake_.notify_all();
}

bool MainLoopDispatcher::postAndWait(Task task, std::stop_token cancel) {
    // On the loop's own thread the task runs in place: if queued, it would wait for a loop that is
    // itself blocked here.
    if (isUiThread()) {
        task();
        return true;
    }
    TaskHandover handover;
    {
        std::lock_guard lock(mutex_);
        if (quit_) return false;
        queue_.push_back(handover.wrap(std::move(task)));
    }
    wake_.notify_all();
    return handover.wait(cancel);
}

bool MainLoopDispatcher::isUiThread() const {
    std::lock_guard lock(mutex_);
    return running_ && uiThread_ == std::this_thread::get_id();
}

void MainLoopDispatcher::run() {
    std::unique_lock lock(mutex_);
    running_ = true;
    uiThread_ = std::this_thread::get_id();
    while (!quit_) {
        wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (quit_) break;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        // The mutex is not recursive, so it is released while the task runs; the task may then
        // call post() or quit() itself.
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            mainLoopDispatcherLog()->error("A user-interface task failed: {}", e.what());
        } catch (...) {
            mainLoopDispatcherLog()->error("A user-interface task failed");
        }
        task = nullptr;  // its waiter wakes before the next task runs
        lock.lock();
    }
    std::deque<Task> dropped;
    dropped.swap(queue_);
    running_ = false;
    lock.unlock();
    dropped.clear();  // outside the lock: their waiters wake up
}

void MainLoopDispatcher::quit() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        // A running loop empties the queue itself on its way out; with no loop, the waiters of
        // queued tasks would otherwise stay blocked.
        if (!running_) dropped.swap(queue_);
    }
    wake_.notify_all();
    dropped.clear();
}

bool MainLoopDispatcher::hasQuit() const {
    std::lock_guard lock(mutex_);
    return quit_;
}

}  // namespace quillon
