#pragma once
// The scheduler as the launcher sees it: its timers at start, its stops in a
// device reset, and the front end's backup and sync buttons.

#include "agent/AgentSeams.h"

namespace quillon {

class AgentResetHooks;

class QuillonScheduler final : public SchedulerSeam {
  public:
    void initiateBackUpTimer() override;
    void initiateSyncTimer() override;
    void stopSync() override;
    void stopBackup() override;
    // A manual container backup (the tray's "Initiate Backup").
    bool startBackupNow() override;
    // A manual sync unless the sync activity is active ("Sync Now").
    bool startSyncNow() override;
    // "Stop Backup": the live run is paused as the user's stop.
    void stopBackupRun() override;

    // Plugs the scheduler's stops into a device reset.
    static void registerResetHooks(AgentResetHooks& hooks);
};

}  // namespace quillon
