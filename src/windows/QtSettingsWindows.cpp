#include "windows/QtSettingsWindows.h"

namespace quillon {

ConsolidatedView* QtSettingsWindows::view() {
    // A window the user closed is gone.
    if (view_ && !view_->isOpen()) view_.reset();
    return view_.get();
}

void QtSettingsWindows::open(std::shared_ptr<WindowLock> lock) {
    if (view()) {
        // One settings window: the lock handed in is not needed.
        if (lock) lock->release();
        raise();
        return;
    }
    view_ = std::make_unique<ConsolidatedView>(std::move(lock), parts_);
    if (!view_->isOpen()) view_.reset();
}

bool QtSettingsWindows::raise() {
    ConsolidatedView* v = view();
    if (!v) return false;
    // A minimised window is shown again first: raising alone leaves it an icon.
    v->shell()->setWindowState(v->shell()->windowState() & ~Qt::WindowMinimized);
    v->shell()->raise();
    v->shell()->activateWindow();
    return true;
}

void QtSettingsWindows::close(bool askToSave) {
    if (ConsolidatedView* v = view()) v->close(askToSave);
    view_.reset();
}

}  // namespace quillon
