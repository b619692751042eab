#include "windows/UiTimer.h"

#include <exception>

#include "platform/Log.h"

namespace quillon {

namespace {
constinit const logging::FileLogger log{"UiTimer"};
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
        log()->error("Exception occured during the updating the timer: {}", e.what());
    }
    // The task may have stopped the timer (the page closed).
    if (!running_) return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    timer_.start(elapsed >= period_ ? std::chrono::milliseconds(0) : period_ - elapsed);
}

}  // namespace quillon
