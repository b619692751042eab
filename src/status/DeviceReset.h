#pragma once
// The reset of a device: when the server reports the device blocked or the
// login expired, and when the user decouples the device. It stops the runs
// and timers, deletes the local databases, puts the settings back to their
// defaults, deletes the token and the marker files and ends the agent with
// exit code 20001, so that its next start shows the registration again.
//
// The scheduler, the launcher and the tray plug their parts in through
// ResetHooks; the tray bridge (UIHelper) runs the reset on the user-interface
// thread, the command listener calls the pieces it needs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "platform/ProcessExit.h"

namespace quillon {

class ResetHooks {
  public:
    // How long a stop may wait for its run thread; a stop that passes it logs
    // so and returns.
    static constexpr std::chrono::seconds STOP_BOUND{30};

    virtual ~ResetHooks() = default;
    // Cancels the sync timer and stops the live sync run; returns only once
    // the timer is cancelled and the run's thread has ended (at most STOP_BOUND),
    // so that no run writes into the database folder after it is deleted.
    // Called on the run's own thread (a run that reports the block itself),
    // a stop does not wait for that thread.
    virtual void stopSync() = 0;
    // The same for the backup timer and the backup run ("Current Backup
    // Process Cancelled" when one was alive).
    virtual void stopBackup() = 0;
    // Cancels the launcher's history clean-up and update-check timers ("stop Timers").
    virtual void stopLauncherTimers() = 0;
    // Closes the tray's windows and releases the user-interface lock.
    virtual void disposeTrayShells() = 0;
};

// Hooks for an agent that has no scheduler, launcher timers or tray yet.
class NoResetHooks : public ResetHooks {
  public:
    void stopSync() override {}
    void stopBackup() override {}
    void stopLauncherTimers() override {}
    void disposeTrayShells() override {}
};

class DeviceReset {
  public:
    static constexpr int EXIT_CODE = 20001;
    static constexpr std::chrono::milliseconds DELETE_RETRY_WAIT{400};

    // Deletes a folder tree; an empty code on success.
    using TreeRemover = std::function<std::error_code(const std::filesystem::path&)>;

    DeviceReset(std::shared_ptr<ResetHooks> hooks, std::shared_ptr<platform::ProcessExit> exit);
    // The deletion of the database folder goes through `remover` (tests).
    DeviceReset(std::shared_ptr<ResetHooks> hooks, std::shared_ptr<platform::ProcessExit> exit, TreeRemover remover);

    // Every step in order; ends the process with EXIT_CODE (only a fake exit
    // returns). Runs on the calling thread.
    void run();

    // The pieces, in the order run() takes them.
    void stopWork();              // the four hooks
    void deleteDatabaseFolder();  // one retry after DELETE_RETRY_WAIT
    bool resetSettings();         // common settings; the address settings only when that succeeded
    void deleteTokenFile();
    void deleteMarkerFiles();  // "SyncedFilesPaths.txt", "CorvanaFolderPath.txt", "UserValidityFile.txt"
    void exitProcess();        // "Change Acount", then EXIT_CODE

    // What the command listener's decouple runs itself: the database folder,
    // the settings and the token file.
    void deleteAllTablesAndUpdateSettingFile();

  private:
    std::shared_ptr<ResetHooks> hooks_;
    std::shared_ptr<platform::ProcessExit> exit_;
    TreeRemover remover_;
};

}  // namespace quillon
