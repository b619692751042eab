#include "agent/TaskTimer.h"

#include <exception>

#include "platform/Log.h"

namespace quillon {

namespace {
constinit const logging::FileLogger log{"TaskTimer"};
}

TaskTimer::TaskTimer(std::string name, std::shared_ptr<TimerClock> clock) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->clock = std::move(clock);
}

TaskTimer::~TaskTimer() {
    cancel();
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == threadId_) {
        thread_.detach();  // the thread ends once this task returns
    } else {
        thread_.join();
    }
}

bool TaskTimer::schedule(Task task, std::chrono::milliseconds delay) {
    return add(std::move(task), delay, TimerClock::Duration::zero());
}

bool TaskTimer::schedule(Task task, std::chrono::milliseconds delay, std::chrono::milliseconds period) {
    if (period <= std::chrono::milliseconds::zero()) {
        log()->error("Timer {}: a period of {} ms is refused", state_->name, period.count());
        return false;
    }
    return add(std::move(task), delay, period);
}

bool TaskTimer::add(Task task, std::chrono::milliseconds delay, TimerClock::Duration period) {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
        log()->warn("Timer {} is cancelled: the task is not scheduled", state_->name);
        return false;
    }
    if (delay < std::chrono::milliseconds::zero()) delay = std::chrono::milliseconds::zero();
    state_->queue.emplace(state_->clock->now() + delay, Entry{period, std::move(task)});
    ++state_->generation;
    if (!state_->started) {
        state_->started = true;
        thread_ = std::thread([state = state_] { loop(state); });
        threadId_ = thread_.get_id();
    }
    state_->wake.notify_all();
    return true;
}

void TaskTimer::cancel() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        state_->queue.clear();
    }
    state_->stop.request_stop();
    state_->wake.notify_all();
}

void TaskTimer::abandon() {
    cancel();
    std::lock_guard lock(state_->mutex);
    if (thread_.joinable()) thread_.detach();  // the thread owns its state
}

bool TaskTimer::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

bool TaskTimer::awaitEnd(std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->started) return true;
    return state_->wake.wait_for(lock, bound, [&] { return state_->ended; });
}

bool TaskTimer::isTimerThread() const {
    return std::this_thread::get_id() == threadId_;
}

void TaskTimer::loop(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    while (!state->cancelled) {
        if (state->queue.empty()) {
            state->wake.wait(lock, [&] { return state->cancelled || !state->queue.empty(); });
            continue;
        }
        auto next = state->queue.begin();
        if (state->clock->now() < next->first) {
            const auto seen = state->generation;
            state->clock->sleepUntil(lock, state->wake, next->first,
                                     [&] { return state->cancelled || state->generation != seen; });
            continue;
        }
        Entry entry = std::move(next->second);
        state->queue.erase(next);
        ++state->generation;
        const auto started = state->clock->now();
        lock.unlock();
        try {
            entry.task();
        } catch (const std::exception& e) {
            log()->error("Timer {}: task failed: {}", state->name, e.what());
        } catch (...) {
            log()->error("Timer {}: task failed", state->name);
        }
        lock.lock();
        if (entry.period > TimerClock::Duration::zero() && !state->cancelled) {
            state->queue.emplace(started + entry.period, std::move(entry));
            ++state->generation;
        }
    }
    state->queue.clear();
    state->ended = true;
    state->wake.notify_all();
}

}  // namespace quillon
