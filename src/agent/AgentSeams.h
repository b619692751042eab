#pragma once
// The places where the agent's front end and its schedulers plug into the
// launcher. Each seam has a default that logs and does nothing, so the agent
// starts and runs headless until the real part is there. The launcher calls
// every seam from its start-up (main) thread unless a comment says otherwise.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "status/UiDispatcher.h"

namespace quillon {

class AgentControl;

// The login and registration wizard.
class RegistrationSeam {
  public:
    virtual ~RegistrationSeam() = default;
    // Shows the registration window on the calling (user-interface) thread
    // and returns when it is closed. Closing it without registering leaves
    // no token: the launcher then ends the agent.
    virtual void loadRegistrationUI() = 0;
    // The agent ends (any thread): an open registration window closes without
    // its question, as if its box or dialog were cancelled, and one not yet
    // shown does not open; loadRegistrationUI then returns. What a
    // registration stored so far stays as a closed window leaves it.
    virtual void endRegistrationUI() = 0;
    // The silent registration: starts the registration progress run on a
    // thread of its own with the trimmed names and returns at once.
    virtual void startSilentRegistration(const std::string& cloudName, const std::string& deviceName,
                                         const std::string& userName) = 0;
    // Waits until a silent registration started here has ended (the agent
    // ends after it when it did not register at once). Why it did not
    // register the device, when it failed; none otherwise.
    virtual std::optional<std::string> awaitSilentRegistration() = 0;
};

// The timers that start backup and sync runs.
class SchedulerSeam {
  public:
    virtual ~SchedulerSeam() = default;
    virtual void initiateBackUpTimer() = 0;
    virtual void initiateSyncTimer() = 0;
    // Cancels the sync timer and stops a live sync run.
    virtual void stopSync() = 0;
    // Cancels the backup timer and stops a live backup run.
    virtual void stopBackup() = 0;
    // A backup or sync now (the front end's buttons); false when it does not start.
    virtual bool startBackupNow() = 0;
    virtual bool startSyncNow() = 0;
    // Stops the live backup run and keeps the timer.
    virtual void stopBackupRun() = 0;
};

// The policy-refresh and statistics timers.
class PolicyTimersSeam {
  public:
    virtual ~PolicyTimersSeam() = default;
    virtual void initiateBackupPolicyTimer() = 0;
    virtual void initiateStatisticsTimer() = 0;
    virtual void initiateSyncPolicyTimer() = 0;
    // A policy refresh now (backup and sync).
    virtual void refreshPolicies() = 0;
    // Cancels the three timers (the agent's stop and a device reset).
    virtual void stopTimers() {}
};

// The command listener for local clients.
class ListenerSeam {
  public:
    virtual ~ListenerSeam() = default;
    // Opens the listener on the port and returns; it serves on its own thread.
    virtual void start(const std::string& port) = 0;
    virtual void stop() = 0;
    // The agent's end (any thread): no request is taken from now on, and the
    // listener's threads are waited for at most `bound`. False when some
    // were left running (a restore or policy refresh under way, or a call
    // from a request of the listener's own).
    virtual bool stopWithin(std::chrono::milliseconds bound) {
        (void)bound;
        stop();
        return true;
    }
};

// The notification-area icon.
class TraySeam {
  public:
    virtual ~TraySeam() = default;
    // Shows the icon and runs the user-interface loop on the calling thread
    // until the icon is disposed or quit() is called.
    virtual void loadSystemTray() = 0;
    // Closes the open windows and releases the window lock (any thread).
    virtual void disposeSystrayUIShells() = 0;
    // Ends loadSystemTray's loop (any thread).
    virtual void quit() = 0;
};

// The seams the launcher is built with.
struct AgentSeams {
    std::shared_ptr<RegistrationSeam> registration;
    std::shared_ptr<SchedulerSeam> scheduler;
    std::shared_ptr<PolicyTimersSeam> policyTimers;
    std::shared_ptr<ListenerSeam> listener;
    std::shared_ptr<TraySeam> tray;
    // The user-interface thread's dispatcher (the tray's loop runs it).
    std::shared_ptr<UiDispatcher> ui;

    // Every seam that is empty gets its default; the default tray runs a
    // MainLoopDispatcher, which becomes `ui` when `ui` is empty.
    void fillDefaults();
};

// The defaults: each call is logged ("... is not part of this build") and
// does nothing.
class DefaultRegistrationSeam final : public RegistrationSeam {
  public:
    void loadRegistrationUI() override;
    void endRegistrationUI() override {}
    void startSilentRegistration(const std::string& cloudName, const std::string& deviceName,
                                 const std::string& userName) override;
    std::optional<std::string> awaitSilentRegistration() override { return std::nullopt; }
};

class DefaultSchedulerSeam final : public SchedulerSeam {
  public:
    void initiateBackUpTimer() override;
    void initiateSyncTimer() override;
    void stopSync() override;
    void stopBackup() override;
    bool startBackupNow() override;
    bool startSyncNow() override;
    void stopBackupRun() override;
};

class DefaultPolicyTimersSeam final : public PolicyTimersSeam {
  public:
    void initiateBackupPolicyTimer() override;
    void initiateStatisticsTimer() override;
    void initiateSyncPolicyTimer() override;
    void refreshPolicies() override;
};

class DefaultListenerSeam final : public ListenerSeam {
  public:
    void start(const std::string& port) override;
    void stop() override;
};

class MainLoopDispatcher;

// No icon: runs the dispatcher's loop on the calling thread until quit().
class DefaultTraySeam final : public TraySeam {
  public:
    explicit DefaultTraySeam(std::shared_ptr<MainLoopDispatcher> loop);
    void loadSystemTray() override;
    void disposeSystrayUIShells() override;
    void quit() override;

  private:
    std::shared_ptr<MainLoopDispatcher> loop_;
};

}  // namespace quillon
