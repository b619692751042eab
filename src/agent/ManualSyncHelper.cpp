/*
 * Starts a sync on request through QuillonThreadHelper, unless the main status already shows one
 * active.
 */
#include "agent/ManualSyncHelper.h"

#include "agent/QuillonThreadHelper.h"
#include "model/NotificationHelper.h"
#include "platform/Log.h"

namespace quillon {

namespace {
constinit const logging::FileLogger manualSyncHelperLog{"ManualSyncHelper"};
}  // namespace

bool ManualSyncHelper::startManualSync() {
    if (NotificationHelper::getMainStatus() == NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE) {
        manualSyncHelperLog()->info("STATUS QUILLON ACTIVE");
        return false;
    }
    // The caller gets startSync's own answer, so false means either an active status above or a
    // start declined here.
    const bool started = QuillonThreadHelper::startSync(true);
    manualSyncHelperLog()->info("Crawl Started");
    return started;
}

}  // namespace quillon
