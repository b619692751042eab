/*
 * Repeats a task in the Qt event loop by arming a single-shot timer anew from fire(), and lets
 * other threads start and stop it. UiTicker does not hold the timer itself: its shared State has
 * the UiTimer and the stop flag, and work posted to the user-interface thread keeps that State
 * alive after the ticker is gone. A UiTimer can be started again after stop(); a stopped UiTicker
 * cannot.
 */
#include "windows/UiTimer.h"

#include <exception>
#include <utility>

#include "platform/Log.h"

namespace quillon {

namespace {
constinit const logging::FileLogger uiTimerLog{"UiTimer"};
}

UiTimer::UiTimer(std::chrono::milliseconds first, std::chrono::milliseconds period, std::function<void()> task)
    : first_(first), period_(period), task_(std::move(task)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { fire(); });
}

UiTimer::~UiTimer() {
    stop();
}

void UiTimer::start() {
    if (running_) return;
    running_ = true;
    ++live_;
    timer_.start(first_);
}

void UiTimer::stop() {
    if (!running_) return;
    running_ = false;
    --live_;
    timer_.stop();
}

void UiTimer::fire() {
    if (!running_) return;
    const auto began = std::chrono::steady_clock::now();
    ++runs_;
    try {
        if (task_) task_();
    } catch (const std::exception& e) {
        uiTimerLog()->error("Exception occured during the updating the timer: {}", e.what());
    }
    // The task may have stopped the timer (the page closed).
    if (!running_) return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // Counts from the run's beginning: with a period of 1000 ms, a 300 ms task waits 700 ms more,
    // a 1500 ms task 0 ms.
    timer_.start(elapsed >= period_ ? std::chrono::milliseconds(0) : period_ - elapsed);
}

UiTicker::UiTicker(std::shared_ptr<UiDispatcher> ui) : ui_(std::move(ui)) {}

UiTicker::~UiTicker() {
    stop();
}

void UiTicker::onUiThread(std::function<void()> work) {
    if (ui_->isUiThread()) {
        work();
    } else {
        ui_->post(std::move(work));
    }
}

void UiTicker::start(Task task, std::chrono::milliseconds first, std::chrono::milliseconds period) {
    onUiThread([state = state_, task = std::move(task), first, period] {
        if (state->stopped) return;
        // The timer lives in the state: the raw pointer never outlives it.
        state->timer = std::make_unique<UiTimer>(first, period, [s = state.get(), task] {
            if (!s->stopped) task();
        });
        state->timer->start();
    });
}

void UiTicker::stop() {
    // The flag goes up before the reset is handed over, so a start() still queued finds it and
    // makes no timer.
    if (state_->stopped.exchange(true)) return;
    onUiThread([state = state_] { state->timer.reset(); });
}

}  // namespace quillon
