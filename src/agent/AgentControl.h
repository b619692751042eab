#pragma once
// What the front end (tray, windows, command listener) may ask of the agent.
// The launcher implements it; the front end never reaches into the runs,
// the timers or the status statics itself.

#include <cstdint>
#include <string>

namespace quillon {

// The restore part of the status holder, read as one.
struct RestoreState {
    bool started = false;
    bool finished = false;
    int successfulRestore = 0;
    std::string fileBeingRestored;
    // Counts the writes made through RestoreStatus (read before the fields):
    // a reader that wrote itself can tell a sample taken before its write.
    std::uint64_t revision = 0;

    bool operator==(const RestoreState&) const = default;
};

// The restore window's writes to the restore part of the status holder.
// Every write counts in revision(). Any thread; never waits for a run.
class RestoreStatus {
  public:
    virtual ~RestoreStatus() = default;
    // Takes the activity slot for a restore; false when a restore or a
    // backup holds it (backupHoldsSlot() tells which).
    virtual bool takeSlot() = 0;
    virtual void releaseSlot() = 0;
    virtual bool backupHoldsSlot() const = 0;
    // The display state (successfulRestore), the end flag, the file shown.
    virtual void setState(int successfulRestore) = 0;
    virtual void setFinished(bool finished) = 0;
    virtual void setFileBeingRestored(const std::string& file) = 0;
    virtual void setShowFileBeingRestored(bool show) = 0;
    // The writes made so far (RestoreState::revision).
    virtual std::uint64_t revision() const = 0;
};

class AgentControl {
  public:
    virtual ~AgentControl() = default;
    // Starts a backup run now; false when one is alive or it cannot start.
    virtual bool startBackup() = 0;
    // Starts a sync run now; false when one is alive or it cannot start.
    virtual bool startSync() = 0;
    // Stops the live backup run (waits a bounded time for it).
    virtual void stopBackup() = 0;
    // Asks the server for the backup and sync policies now.
    virtual void refreshPolicies() = 0;
    virtual RestoreState restoreState() const = 0;
    // The restore window's status writes.
    virtual RestoreStatus& restoreStatus() = 0;

    // After an interval was stored: the timer re-armed with it. These may
    // wait for the scheduler's lock: call them off the user-interface thread.
    virtual void resetSyncTimer() = 0;
    virtual void resetBackupTimer() = 0;
    // The status line's minor status after a settings change; cheap (the
    // holder's lock only). showSyncDisabled: "disabled" whatever the main
    // status. showIdleSyncState: while the agent is idle, "sync successful"
    // (enabled) or "disabled"; nothing while a run is active.
    virtual void showSyncDisabled() = 0;
    virtual void showIdleSyncState(bool enabled) = 0;
    // The decouple reset: stops everything, deletes the registration's local
    // data and ends the process with 20001. Returns only with a fake exit.
    virtual void decouple() = 0;
    // An orderly end with exit code 0: the user-interface loop ends (the
    // tray's, or the login window's of an agent not yet registered), the
    // launcher stops its timers and the process exits. Returns at once.
    virtual void exit() = 0;
};

}  // namespace quillon
