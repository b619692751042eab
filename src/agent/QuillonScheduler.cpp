/*
 * Forwards the scheduler calls to static helper functions, so the object itself keeps no state.
 */
#include "agent/QuillonScheduler.h"

#include "agent/AgentResetHooks.h"
#include "agent/ManualSyncHelper.h"
#include "agent/QuillonThreadHelper.h"

namespace quillon {

void QuillonScheduler::initiateBackUpTimer() {
    QuillonThreadHelper::initiateBackUpTimer();
}

void QuillonScheduler::initiateSyncTimer() {
    QuillonThreadHelper::initiateSyncTimer();
}

void QuillonScheduler::stopSync() {
    QuillonThreadHelper::stopSync();
}

void QuillonScheduler::stopBackup() {
    QuillonThreadHelper::stopBackup();
}

// Passing true makes the order manual, so it can start even while automatic backup is off.
bool QuillonScheduler::startBackupNow() {
    return QuillonThreadHelper::startServerBackup(true);
}

bool QuillonScheduler::startSyncNow() {
    return ManualSyncHelper::startManualSync();
}

// The true flag also ends the container sequence and drops a waiting retry or a slot held back by
// a restore.
void QuillonScheduler::stopBackupRun() {
    QuillonThreadHelper::cancelCurrentBackupProcess(true);
}

// The hooks get static functions, so they stay callable without a scheduler object.
void QuillonScheduler::registerResetHooks(AgentResetHooks& hooks) {
    hooks.setStopSync(&QuillonThreadHelper::stopSync);
    hooks.setStopBackup(&QuillonThreadHelper::stopBackup);
}

}  // namespace quillon
