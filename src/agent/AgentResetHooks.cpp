/*
 * Keeps one replaceable callback for each part of a reset and runs it when the reset asks for that
 * part. mutex_ guards the callbacks, so they can be set on one thread while a reset runs on
 * another.
 */
#include "agent/AgentResetHooks.h"

#include "platform/Log.h"

namespace quillon {

namespace {
constinit const logging::FileLogger agentResetHooksLog{"AgentResetHooks"};
}

void AgentResetHooks::setStopSync(Hook hook) {
    std::lock_guard lock(mutex_);
    hooks_.stopSync = std::move(hook);
}
void AgentResetHooks::setStopBackup(Hook hook) {
    std::lock_guard lock(mutex_);
    hooks_.stopBackup = std::move(hook);
}
void AgentResetHooks::setStopLauncherTimers(Hook hook) {
    std::lock_guard lock(mutex_);
    hooks_.stopLauncherTimers = std::move(hook);
}
void AgentResetHooks::setDisposeTrayShells(Hook hook) {
    std::lock_guard lock(mutex_);
    hooks_.disposeTrayShells = std::move(hook);
}

// The member pointer picks the slot, so the four stops share this one path.
void AgentResetHooks::call(Hook Hooks::*hook, const char* name) {
    Hook copy;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the hook runs unlocked: a slow stop does not hold up the setters, and a
        // hook may itself set another.
        copy = hooks_.*hook;
    }
    if (copy) {
        copy();
    } else {
        agentResetHooksLog()->info("Reset: nothing to do for {}", name);
    }
}

void AgentResetHooks::stopSync() {
    call(&Hooks::stopSync, "the sync");
}
void AgentResetHooks::stopBackup() {
    call(&Hooks::stopBackup, "the backup");
}
void AgentResetHooks::stopLauncherTimers() {
    call(&Hooks::stopLauncherTimers, "the launcher timers");
}
void AgentResetHooks::disposeTrayShells() {
    call(&Hooks::disposeTrayShells, "the tray");
}

}  // namespace quillon
