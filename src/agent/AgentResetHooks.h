#pragma once
// The agent's parts of a device reset: each owner (scheduler, launcher, tray)
// plugs its stop in; a part nobody plugged in logs and does nothing.

#include <functional>
#include <mutex>

#include "status/DeviceReset.h"

namespace quillon {

class AgentResetHooks final : public ResetHooks {
  public:
    using Hook = std::function<void()>;

    void setStopSync(Hook hook);
    void setStopBackup(Hook hook);
    // The launcher's stopTimers.
    void setStopLauncherTimers(Hook hook);
    void setDisposeTrayShells(Hook hook);

    void stopSync() override;
    void stopBackup() override;
    void stopLauncherTimers() override;
    void disposeTrayShells() override;

  private:
    struct Hooks {
        Hook stopSync, stopBackup, stopLauncherTimers, disposeTrayShells;
    };
    void call(Hook Hooks::*hook, const char* name);
    std::mutex mutex_;
    Hooks hooks_;
};

}  // namespace quillon
