/*
 * Gives each empty seam a default object, so that callers can use the pointers without null
 * checks. A default start, be it of a timer, a window or the listener, logs a line and returns.
 * The tray differs: its loadSystemTray() blocks in a dispatcher loop until quit() ends it, which
 * keeps an agent without an icon running.
 */
#include "agent/AgentSeams.h"

#include "agent/MainLoopDispatcher.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger agentSeamsLog{"AgentSeams"};

void absent(const char* what) {
    agentSeamsLog()->info("{} is not part of this build", what);
}

}  // namespace

void AgentSeams::fillDefaults() {
    if (!registration) registration = std::make_shared<DefaultRegistrationSeam>();
    if (!scheduler) scheduler = std::make_shared<DefaultSchedulerSeam>();
    if (!policyTimers) policyTimers = std::make_shared<DefaultPolicyTimersSeam>();
    if (!listener) listener = std::make_shared<DefaultListenerSeam>();
    if (!tray) {
        auto loop = std::make_shared<MainLoopDispatcher>();
        tray = std::make_shared<DefaultTraySeam>(loop);
        // The tray and ui share one loop here, so work sent to ui runs where the tray's loop runs.
        // A ui the caller brought is kept, and the default tray then runs a separate loop.
        if (!ui) ui = loop;
    }
    // Still empty only when the caller brought a tray but no ui; the default tray has set it
    // above.
    if (!ui) {
        auto loop = std::make_shared<MainLoopDispatcher>();
        ui = loop;
    }
}

void DefaultRegistrationSeam::loadRegistrationUI() {
    absent("The registration window");
}
void DefaultRegistrationSeam::startSilentRegistration(const std::string&, const std::string&, const std::string&) {
    absent("The silent registration");
}

void DefaultSchedulerSeam::initiateBackUpTimer() {
    absent("The backup timer");
}
void DefaultSchedulerSeam::initiateSyncTimer() {
    absent("The sync timer");
}
void DefaultSchedulerSeam::stopSync() {
    absent("The sync stop");
}
void DefaultSchedulerSeam::stopBackup() {
    absent("The backup stop");
}
bool DefaultSchedulerSeam::startBackupNow() {
    absent("A backup on request");
    // Tells the front end that no run was started.
    return false;
}
bool DefaultSchedulerSeam::startSyncNow() {
    absent("A sync on request");
    return false;
}
void DefaultSchedulerSeam::stopBackupRun() {
    absent("The backup run stop");
}

void DefaultPolicyTimersSeam::initiateBackupPolicyTimer() {
    absent("The backup-policy refresh timer");
}
void DefaultPolicyTimersSeam::initiateStatisticsTimer() {
    absent("The statistics timer");
}
void DefaultPolicyTimersSeam::initiateSyncPolicyTimer() {
    absent("The sync-policy refresh timer");
}
void DefaultPolicyTimersSeam::refreshPolicies() {
    absent("The policy refresh");
}

void DefaultListenerSeam::start(const std::string&) {
    absent("The command listener");
}
// Nothing to undo, as the default start() opens nothing.
void DefaultListenerSeam::stop() {}

DefaultTraySeam::DefaultTraySeam(std::shared_ptr<MainLoopDispatcher> loop) : loop_(std::move(loop)) {}
void DefaultTraySeam::loadSystemTray() {
    absent("The notification-area icon");
    loop_->run();
}
void DefaultTraySeam::disposeSystrayUIShells() {}
void DefaultTraySeam::quit() {
    loop_->quit();
}

}  // namespace quillon
