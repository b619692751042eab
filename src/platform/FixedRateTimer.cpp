#include "platform/FixedRateTimer.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

constinit const logging::FileLogger fixedRateTimerLog{"FixedRateTimer"};

}  // namespace

// Everything the thread touches; the thread holds a share of it, so it lives
// until both the timer and the thread are done with it.
struct FixedRateTimer::State {
    std::string name;
    std::function<void()> task;
    std::function<void()> onCancel;
    Pace pace;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    bool cancelled = false;
    bool started = false;
    bool running = false;  // the thread has not ended yet
    std::thread::id thread;

    void loop(Clock::time_point next, std::chrono::milliseconds period, bool once) {
        platform::setThreadName(name);
        std::unique_lock lock(mutex);
        while (!cancelled) {
            if (wake.wait_until(lock, next, [this] { return cancelled; })) break;
            const auto began = Clock::now();
            lock.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                fixedRateTimerLog()->error("Exception {}", e.what());
            } catch (...) {
                fixedRateTimerLog()->error("Exception in a timer run");
            }
            lock.lock();
            if (once) break;
            // CatchUp: due one period after this run was due (behind schedule,
            // it follows at once). FromLastStart: one period after it began.
            next = (pace == Pace::CatchUp ? next : began) + period;
        }
        running = false;
        ended.notify_all();
    }
};

FixedRateTimer::FixedRateTimer(std::string name, std::function<void()> task, std::function<void()> onCancel, Pace pace)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->task = std::move(task);
    state_->onCancel = std::move(onCancel);
    state_->pace = pace;
}

FixedRateTimer::~FixedRateTimer() {
    bool cancelledBefore;
    {
        std::lock_guard lock(state_->mutex);
        cancelledBefore = state_->cancelled;
    }
    cancel(cancelledBefore ? std::chrono::milliseconds(0) : DROP_WAIT);
    // A run still under way (or this very run, when the timer is dropped
    // from its own task) keeps its share of the state and ends on its own.
    if (thread_.joinable()) thread_.detach();
}

void FixedRateTimer::schedule(std::chrono::milliseconds firstDelay, std::chrono::milliseconds period) {
    start(firstDelay, period, false);
}

void FixedRateTimer::scheduleOnce(std::chrono::milliseconds delay) {
    start(delay, std::chrono::milliseconds(0), true);
}

void FixedRateTimer::start(std::chrono::milliseconds firstDelay, std::chrono::milliseconds period, bool once) {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->cancelled) return;
    state_->started = true;
    state_->running = true;
    thread_ = std::thread(
        [state = state_, first = Clock::now() + firstDelay, period, once] { state->loop(first, period, once); });
    state_->thread = thread_.get_id();
}

bool FixedRateTimer::cancel(std::chrono::milliseconds wait) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    const bool first = !s.cancelled;
    s.cancelled = true;
    s.wake.notify_all();
    if (first && s.onCancel) {
        lock.unlock();
        s.onCancel();
        lock.lock();
    }
    if (!s.started) return true;
    if (s.thread == std::this_thread::get_id()) return true;  // ends when this run returns
    if (!s.ended.wait_for(lock, wait, [&s] { return !s.running; })) return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
}

}  // namespace quillon
