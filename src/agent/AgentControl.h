#pragma once
// What the front end (tray, windows, command listener) may ask of the agent.
// The launcher implements it; the front end never reaches into the runs,
// the timers or the status statics itself.

#include <string>

namespace quillon {

// The restore part of the status holder, read as one.
struct RestoreState {
    bool started = false;
    bool finished = false;
    int successfulRestore = 0;
    std::string fileBeingRestored;

    bool operator==(const RestoreState&) const = default;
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
    // The decouple reset: stops everything, deletes the registration's local
    // data and ends the process with 20001. Returns only with a fake exit.
    virtual void decouple() = 0;
    // An orderly end with exit code 0: the user-interface loop ends, the
    // launcher stops its timers and the process exits. Returns at once.
    virtual void exit() = 0;
};

}  // namespace quillon
