#pragma once
// Waits for the restore a command listener started: the status holder says
// it has finished and is no longer running, then its thread is joined.

#include <chrono>

#include "agent/CommandListenerService.h"
#include "model/NotificationHelper.h"
#include "support/TimeScale.h"

namespace quillon::testing {

// True when the restore ended within the bound. The status holder's flags
// send no notice, so they are asked until they say the restore is over.
inline bool awaitCommandRestoreEnd(CommandListenerService& listener,
                                   std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
    if (!eventually(
            [] { return NotificationHelper::restoreFinished.load() && !NotificationHelper::isRestoreStarted(); },
            bound))
        return false;
    listener.restore().join();
    return true;
}

}  // namespace quillon::testing
