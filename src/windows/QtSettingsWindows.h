#pragma once
// The tray's settings window: at most one ConsolidatedView, opened with the
// lock the menu took, raised when it is open, closed on request.

#include <memory>

#include "agent/TrayWindows.h"
#include "windows/ConsolidatedView.h"

namespace quillon {

class QtSettingsWindows final : public SettingsWindows {
  public:
    explicit QtSettingsWindows(SettingsWindowParts parts = {}) : parts_(std::move(parts)) {}
    void open(std::shared_ptr<WindowLock> lock) override;
    bool raise() override;
    void close(bool askToSave) override;

    // The open window, if any.
    ConsolidatedView* view();

  private:
    SettingsWindowParts parts_;
    std::unique_ptr<ConsolidatedView> view_;
};

}  // namespace quillon
