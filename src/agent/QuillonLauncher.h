#pragma once
// The agent's start-up and the one place that wires the process: it takes
// the single-instance lock, prepares the settings, databases and marker
// files, arms the launcher's timers and the seams' timers, opens the command
// listener, and runs the tray's loop on the start-up (main) thread. The start
// never waits on a server before the tray's loop runs: its server steps run
// on the runtime's workers. The front end gets only control() and
// statusFeed(), both the runtime's.
//
// One launcher per process. Every step that reaches outside (settings start,
// server, file-manager hooks) can be replaced in Options (tests); an empty
// member is the real step.

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/AgentControl.h"
#include "agent/AgentExit.h"
#include "agent/AgentResetHooks.h"
#include "agent/AgentRuntime.h"
#include "agent/AgentSeams.h"
#include "agent/StatusFeed.h"
#include "agent/TaskTimer.h"
#include "model/Text.h"
#include "platform/InstanceLock.h"

namespace quillon {

class QuillonLauncher {
  public:
    static constexpr std::chrono::milliseconds TIMER_TWO_MINUTE_MILLISECONDS{120000};
    static constexpr std::chrono::milliseconds TIMER_DAY_MILLISECONDS{86400000};
    static constexpr std::chrono::milliseconds TIMER_MINUTE_MILLISECONDS{60000};
    static constexpr std::chrono::milliseconds TIMER_FOURHOUR_MILLISECONDS{14400000};
    static constexpr const char* FALSE = "false";
    static constexpr const char* SILENT = "silent";
    // The logging configuration in the product folder and its one key.
    static constexpr const char* LOGGING_FILE = "Corvana-log4j.properties";
    static constexpr const char* LOGGING_LEVEL_KEY = "log.level";
    static constexpr const char* INSTANCE_EXISTS = "Application instance already exists";
    static constexpr std::chrono::milliseconds LOG_FLUSH_EVERY{1000};
    // How long the agent's stop waits for the timers' tasks under way (an
    // update check, a policy check) after asking them to stop; a task that
    // waits for a server that does not answer is left behind.
    static constexpr std::chrono::milliseconds STOP_WAIT{2000};
    // How long the agent's end waits for the command listener's threads.
    static constexpr std::chrono::milliseconds LISTENER_STOP_WAIT{2000};
    // The installation setting of the first update check's delay (a minute by default).
    static constexpr const char* UPDATE_FIRST_DELAY_KEY = "agent.update.first.delay.millis";
    // The title of the balloon about databases rebuilt at start.
    static constexpr const char* DATABASE_REBUILT_TITLE = "Local database rebuilt";

    struct Options {
        AgentSeams seams;
        std::shared_ptr<AgentExit> exit;
        // The runtime the program owns (empty: the launcher makes its own
        // with `exit`); the launcher plugs the seams into it.
        std::shared_ptr<AgentRuntime> runtime;
        std::shared_ptr<TimerClock> clock = steadyTimerClock();
        // Where the file-manager extension's folders are (the working folder).
        std::filesystem::path workingFolder = std::filesystem::current_path();
        // The settings start (with the services installed after it).
        std::function<bool()> initiateSettings;
        // Writes the log files into the folder (logging::configureFiles).
        std::function<void(const std::filesystem::path&)> configureLogFiles;
        // The server's record of this device (the user name).
        std::function<std::optional<std::string>()> serverUserName;
        // Refreshes the cloud address.
        std::function<void()> updateCloudAddress;
        std::function<void()> startDirectoryListener;
        std::function<void()> refreshDirectory;
        // The update wait's sleep: false when `stop` ended it early.
        std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
        // The update wait's step.
        std::chrono::milliseconds updateWaitStep{30000};
        // The local service's command channel (empty: the installation's) and
        // how long its answer to a ping may take.
        std::string serviceEndpoint;
        std::chrono::milliseconds servicePingWait{5000};
    };

    class UpdateTask;

    explicit QuillonLauncher(Options options);
    ~QuillonLauncher();
    QuillonLauncher(const QuillonLauncher&) = delete;
    QuillonLauncher& operator=(const QuillonLauncher&) = delete;

    // The entry point; returns the exit code when it ends (the caller ends
    // the process with it): 0 after the tray closed, a refused second start
    // or a window closed without registering, 1 after a failure (also a
    // silent start that did not register the device).
    int main(const std::vector<std::string>& args);

    // ---- Start-up steps -------------------------------------------------------
    int startUI();
    int startTolvaneUI(const std::string& cloudName);
    // The end of a silent start that left the device unregistered: the
    // reason is logged and written to standard error; the exit code.
    static int silentRegistrationFailed(const std::optional<std::string>& failure);
    // `askUserName`: the server's user name is read first (on a worker).
    void startCrawlThreadAndUI(bool askUserName = false);
    void validateOnlyOneInstanceIsRunning();
    void unlockFile();
    void validateUserValidity();
    void createUserValidityFile();
    void createUserNotValidFile();
    static void deleteOldDatabasesIfPresent();
    // Before the registration window: deleteOldDatabasesIfPresent, except when
    // the user settings file exists but cannot be read; the databases are
    // then kept (logged) for replaceKeptDatabases.
    static void deleteOldDatabasesUnlessKept();
    // Once a registration succeeded (the server accepted the device, before
    // anything is stored in the databases): the databases kept at start go.
    static void replaceKeptDatabases();
    static void retryDeleteDatabase(const std::filesystem::path& target, std::chrono::milliseconds wait);
    static std::string getDeviceName();
    void setServerBackupUser();
    // Cancels the launcher's and the policy timers and waits at most
    // STOP_WAIT for their tasks: the caller never waits for a server.
    void stopTimers();

    // ---- After start-up --------------------------------------------------------
    // The decouple reset; ends the process with 20001.
    void changeAccount();
    void stopCrawlProcess();
    void killSystrayUI();

    // The registration test: token, cloud name and sync folder stored.
    static bool isRegistered();

    AgentControl& control();
    StatusFeed& statusFeed() { return runtime_->statusFeed(); }
    AgentRuntime& runtime() { return *runtime_; }
    const std::shared_ptr<AgentResetHooks>& resetHooks() const { return runtime_->resetHooks(); }
    const std::shared_ptr<AgentExit>& agentExit() const { return options_.exit; }
    const Options& options() const { return options_; }

    // The process-wide texts of the silent start.
    std::string isSilent() const;
    void setIsSilent(std::string value);
    std::string certName() const;

  private:
    void configureLogging();
    bool initiateSettings();
    // The first steps of both starts: the settings again (false after exit 1
    // when they fail) and the launcher's two timers.
    bool beginStart();
    void startRegistered();
    // The start's steps that ask a server (the user name, the cloud address,
    // the backup timer with its policy question), on a worker: the tray's
    // loop never waits for them. `askUserName`: the user name is read.
    void startServerSteps(bool askUserName);
    int startFailed(const std::exception& e);
    void armLauncherTimers();
    // Once the lock is held: database files that fail their check are set
    // aside under a dated name (they are built anew by the next table
    // creation) and the user's notice is kept for the tray.
    void setAsideDamagedDatabases();
    // Shows that notice once, in the tray's loop.
    void announceRebuiltDatabases();

    Options options_;
    std::shared_ptr<AgentRuntime> runtime_;
    std::recursive_mutex mutex_;  // the launcher mutex: stopTimers, unlockFile
    std::optional<platform::InstanceLock> mainAppLock_;
    std::filesystem::path mainAppFile_;
    std::unique_ptr<TaskTimer> activityCleanUPTimer_;
    std::unique_ptr<TaskTimer> upgradeCheckTimer_;
    std::shared_ptr<UpdateTask> updateTask_;
    mutable std::mutex textMutex_;
    std::string isSilent_;
    std::string certName_;
    std::string databaseNotice_;
    bool lockRefused_ = false;
};

// The daily history clean-up: trims the sync and backup activity tables.
class ActivityHistoryTask {
  public:
    void run();
};

// The update check every four hours.
class QuillonLauncher::UpdateTask {
  public:
    static constexpr int UPGARDE_EXIT_CODE = 20002;
    static constexpr const char* INSTALLER_NAME = "qnupdate.exe";
    static constexpr const char* REFUSED_NAME = "qnupdate.refused";
    static constexpr const char* PRODUCT_TYPE = "windows";

    explicit UpdateTask(QuillonLauncher& launcher) : launcher_(launcher) {}
    // `stop` ends the update wait (the timer's cancel).
    void run(std::stop_token stop = {});
    void checkAndDownloadLatestUpdate(const std::string& destination, std::stop_token stop = {});

    // True while a sync, backup or restore keeps the agent busy.
    static bool agentBusy();

  private:
    // Waits until the agent is idle, then closes the tray and exits 20002.
    // Returns (no exit) when the wait is interrupted, the agent exits, or the
    // installer is one the starter refused before.
    void waitAndExit(std::stop_token stop);
    QuillonLauncher& launcher_;
    bool refusedLogged_ = false;
};

}  // namespace quillon
