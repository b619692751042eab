/*
 * Runs tasks one after another on a dedicated thread and lets other threads wait for the outcome.
 * Tasks enter a queue under the mutex; the loop takes each one out and runs it unlocked, so a task
 * may itself post. A waiting caller shares a completion record with its queued task, and
 * destroying that task reports whether it ran, so a dropped or throwing task also ends the wait.
 */
#include "status/UiDispatcher.h"

#include <future>
#include <memory>

#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

constinit const logging::FileLogger uiDispatcherLog{"EventLoopDispatcher"};

}  // namespace

struct TaskHandover::Completion {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool finished = false;
    bool ran = false;

    void finish(bool didRun) {
        std::lock_guard lock(mutex);
        finished = true;
        ran = didRun;
        cv.notify_all();
    }
};

TaskHandover::TaskHandover() : completion_(std::make_shared<Completion>()) {}

UiDispatcher::Task TaskHandover::wrap(UiDispatcher::Task task) {
    // Owned by the queued task: wakes the waiter however the task ends.
    struct Guard {
        std::shared_ptr<Completion> completion;
        bool ran = false;
        explicit Guard(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { completion->finish(ran); }
    };
    // std::function copies its callable, so all copies share one guard: the waiter wakes when the
    // last copy is gone, not when the task's body returns.
    auto guard = std::make_shared<Guard>(completion_);
    return [guard, task = std::move(task)] {
        task();
        // Not reached when the task throws: the waiter then gets false.
        guard->ran = true;
    };
}

bool TaskHandover::wait(std::stop_token cancel) {
    std::unique_lock lock(completion_->mutex);
    completion_->cv.wait(lock, cancel, [&] { return completion_->finished; });
    // After a cancel the task may still run, so what it captures by reference must outlive this
    // wait.
    return completion_->finished && completion_->ran;
}

EventLoopDispatcher::EventLoopDispatcher() {
    std::promise<void> started;
    auto isUp = started.get_future();
    thread_ = std::jthread([this, &started](std::stop_token stop) {
        uiThread_ = std::this_thread::get_id();
        started.set_value();
        loop(stop);
    });
    // Keeps the local promise alive until the thread has used it, and makes isUiThread() valid
    // from the first call.
    isUp.wait();
}

EventLoopDispatcher::~EventLoopDispatcher() {
    stop();
}

void EventLoopDispatcher::stop() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Swapped under the lock that sets stopped_, so no task can slip in afterwards.
        dropped.swap(queue_);
    }
    thread_.request_stop();
    wake_.notify_all();
    // A task may call stop() itself, and a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // Dropped here, outside the lock: their waiters wake up.
    dropped.clear();
}

void EventLoopDispatcher::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool EventLoopDispatcher::postAndWait(Task task, std::stop_token cancel) {
    // Queuing here would wait for a task only this thread can run. An exception reaches the caller
    // instead of the log.
    if (isUiThread()) {
        task();
        return true;
    }
    TaskHandover handover;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        queue_.push_back(handover.wrap(std::move(task)));
    }
    wake_.notify_one();
    return handover.wait(cancel);
}

std::size_t EventLoopDispatcher::queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool EventLoopDispatcher::isUiThread() const {
    return std::this_thread::get_id() == uiThread_.load();
}

void EventLoopDispatcher::loop(std::stop_token stop) {
    platform::setThreadName("ui-dispatcher");
    for (;;) {
        // Destroyed at the end of each pass, which releases its waiter before the loop sleeps
        // again.
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, stop, [&] { return !queue_.empty(); });
            if (stop.stop_requested() || queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            uiDispatcherLog()->error("Task on the user-interface thread failed: {}", e.what());
        } catch (...) {
            uiDispatcherLog()->error("Task on the user-interface thread failed");
        }
    }
}

}  // namespace quillon
