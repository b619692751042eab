#pragma once
// Waits for the restore a command listener started: the status holder says
// it has finished and is no longer running, then its thread is joined.

#include <chrono>
#include <thread>

#include "agent/CommandListenerService.h"
#include "model/NotificationHelper.h"
#include "support/TimeScale.h"

namespace quillon::testing {

// True when the restore ended within the bound.
inline bool awaitCommandRestoreEnd(CommandListenerService& listener,
                                   std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
    for (auto until = std::chrono::steady_clock::now() + scaled(bound); std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        if (NotificationHelper::restoreFinished.load() && !NotificationHelper::isRestoreStarted()) {
            listener.restore().join();
            return true;
        }
    }
    return false;
}

}  // namespace quillon::testing
