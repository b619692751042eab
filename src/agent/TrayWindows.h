#pragma once
// The windows the tray menu opens. The Qt side implements them; the tray
// calls them on the UI thread only. Each window is given the window lock the
// menu took for it and releases it when it closes.

#include <memory>

#include "agent/WindowLock.h"

namespace quillon {

// The settings window (tool bar, preference, account, media and status pages).
class SettingsWindows {
  public:
    virtual ~SettingsWindows() = default;
    // Makes and opens the settings window, which keeps the lock until it closes.
    virtual void open(std::shared_ptr<WindowLock> lock) = 0;
    // True when the settings window exists; it is brought to the front.
    virtual bool raise() = 0;
    // Closes the settings window if it exists; with askToSave the question
    // whether to keep changed intervals comes first.
    virtual void close(bool askToSave) = 0;
};

// The restore window.
class RestoreWindows {
  public:
    virtual ~RestoreWindows() = default;
    // Makes and opens the restore window, titled "Restore Backup", which
    // keeps the lock until it closes.
    virtual void open(std::shared_ptr<WindowLock> lock) = 0;
    // True when the restore window exists; it is brought to the front.
    virtual bool raise() { return false; }
    // Reports the running restore batch to the server as failed (the menu's
    // Exit); nothing when no restore runs.
    virtual void restoreBatchUpdateBeforeExit() = 0;
};

// What the tray needs of the windows; either may be absent (nothing opens).
struct TrayWindows {
    std::shared_ptr<SettingsWindows> settings;
    std::shared_ptr<RestoreWindows> restore;
};

}  // namespace quillon
