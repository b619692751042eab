/*
 * Drives a task from one thread that sleeps until the next due time or a cancel. The mutex guards
 * the two flags: cancelled_ tells the loop to leave, running_ tells a cancelling thread whether it
 * has left. schedule has an effect once, and not after cancel.
 */
#include "service/FixedRateTimer.h"

#include <exception>

#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

const logging::Logger& log() {
    static const logging::Logger l = logging::get("FixedRateTimer");
    return l;
}

}  // namespace

FixedRateTimer::FixedRateTimer(std::string name, std::function<void()> task, std::function<void()> onCancel)
    : name_(std::move(name)), task_(std::move(task)), onCancel_(std::move(onCancel)) {}

FixedRateTimer::~FixedRateTimer() {
    cancel();
    if (thread_.joinable()) {
        // Only after a cancel that timed out: the thread is still in its run.
        thread_.detach();
    }
}

void FixedRateTimer::schedule(std::chrono::milliseconds firstDelay, std::chrono::milliseconds period) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || cancelled_) return;
    // Set before the thread exists, so that a cancel right after schedule waits for it.
    running_ = true;
    thread_ = std::thread([this, first = Clock::now() + firstDelay, period] { loop(first, period); });
}

// With a period of 100 ms, a run due at 0 that takes 250 ms is followed at once by those due at
// 100 and 200.
void FixedRateTimer::loop(Clock::time_point next, std::chrono::milliseconds period) {
    platform::setThreadName(name_);
    std::unique_lock lock(mutex_);
    while (!cancelled_) {
        if (wake_.wait_until(lock, next, [this] { return cancelled_; })) break;
        // Released during the task, so that cancel can set its flag and call the hook meanwhile.
        lock.unlock();
        try {
            task_();
        } catch (const std::exception& e) {
            log()->error("Exception {}", e.what());
        } catch (...) {
            log()->error("Exception in a timer run");
        }
        lock.lock();
        // Fixed rate: the next run is due one period after this one was due;
        // behind schedule, it follows at once.
        next += period;
    }
    running_ = false;
    ended_.notify_all();
}

bool FixedRateTimer::cancel(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Only the first cancel calls the hook; later calls just wait.
    bool first = !cancelled_;
    cancelled_ = true;
    wake_.notify_all();
    if (first && onCancel_) {
        lock.unlock();
        onCancel_();
        lock.lock();
    }
    if (!thread_.joinable()) return true;
    if (!ended_.wait_for(lock, wait, [this] { return !running_; })) return false;
    lock.unlock();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return true;
}

}  // namespace quillon
