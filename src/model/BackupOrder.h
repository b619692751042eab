#pragma once
// What one backup run is asked to do, fixed when the run is ordered: the
// container (or, for a container sequence, the containers with "|" between
// them), the policy, the backup type and who asked. The run, its reports,
// its scripts and its parts take these from the order, never from the status
// holder while they work: the scheduler re-arms its timer and computes the
// next slot while a run goes on.

#include <string>

#include "model/Ascii.h"
#include "model/NotificationHelper.h"

namespace quillon {

struct BackupOrder {
    std::string containers;
    std::string policy;
    // "F" is a full backup; any other letter an incremental one.
    std::string backupType;
    bool manual = false;
    bool scheduled = false;
    // The caller holds the backup slot for the run (a container sequence).
    bool slotHeld = false;

    bool full() const { return ascii::equalsIgnoreCase(backupType, "F"); }
    // The job type the server's container reports carry.
    const char* jobType() const { return full() ? "FULL" : "INCREMENTAL"; }

    // The order as the status holder describes it now (a run built without
    // an order, e.g. by a test, reads it once at its construction).
    static BackupOrder fromStatusHolder(bool manual) {
        BackupOrder o;
        o.containers = NotificationHelper::getCurrentContainerName();
        o.policy = NotificationHelper::getCurrentPolicyName();
        o.backupType = NotificationHelper::getServerBackupType();
        o.manual = manual;
        o.scheduled = !manual;
        return o;
    }
};

}  // namespace quillon
