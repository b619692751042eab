#pragma once
// The offscreen application of the widget tests and a wait that keeps its
// event loop turning.

#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/TimeScale.h"

namespace quillon::testing {

// The one offscreen application of the test process. Never destroyed: its
// destruction among the exit handlers would run after the toolkit's own
// globals (input devices, the platform connection) and crash at exit.
inline QApplication& offscreenApplication() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    static int argc = 1;
    static char name[] = "test_windows";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto* app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return *app;
}

// Runs the event loop until the condition holds, at most `bound` (scaled).
template <typename Condition>
bool processEventsUntil(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + scaled(bound);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Windows that close themselves are deleted later: outside an event
        // loop that happens only when asked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace quillon::testing
