#include "windows/QtMainLoop.h"

#include <QApplication>
#include <QMetaObject>
#include <cstdlib>

#include "platform/Log.h"
#include "windows/QtUiDispatcher.h"

namespace quillon {

namespace {

constinit const logging::FileLogger log{"QtMainLoop"};

bool unset(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
}

}  // namespace

QtMainLoop::QtMainLoop(std::shared_ptr<QtUiDispatcher> ui) : ui_(std::move(ui)) {}

void QtMainLoop::loadSystemTray() {
    log()->info("The agent's user-interface loop runs (no notification-area icon in this build)");
    // The start-up's lines are on disk before the agent goes idle.
    logging::flush();
    QApplication::exec();
    log()->info("The agent's user-interface loop ended");
}

void QtMainLoop::disposeSystrayUIShells() {
    ui_->post([] { QApplication::closeAllWindows(); });
}

void QtMainLoop::quit() {
    // Queued to the application object, so a quit before exec() still ends
    // the loop as soon as it starts.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

bool useOffscreenWithoutDisplay() {
    if (!unset("QT_QPA_PLATFORM") || !unset("DISPLAY") || !unset("WAYLAND_DISPLAY")) return false;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}

}  // namespace quillon
