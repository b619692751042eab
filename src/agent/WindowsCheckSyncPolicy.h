#pragma once
// The sync policy check: asks the server whether the stored sync policy is
// the latest, fetches and stores it when not (or when none is stored), then
// re-arms the sync policy refresh timer with the stored refresh interval (60
// minutes when it is 0 or less). One check at a time: the busy mark is taken
// by compare-exchange and cleared on every way out; a check that finds it
// taken asks no server and only re-arms the timer.

#include <cstdint>
#include <optional>
#include <string>

#include "model/elements/PolicyElements.h"

namespace quillon {

class WindowsCheckSyncPolicy {
  public:
    WindowsCheckSyncPolicy() = delete;

    static constexpr std::int32_t FALLBACK_REFRESH_MINUTES = 60;

    static void checkSyncPolicy();
    // The stored sync policy's refresh interval in minutes; -1 when none is stored.
    static std::int32_t getStoredRefreshInterval();
    // Refreshes the cloud address and asks again (public, then local address).
    static std::optional<SyncPolicyElement> retryUsingUpdatedIp();
    static std::optional<SyncPolicyElement> checkWithGaeLocalIp(const std::string& address);
};

}  // namespace quillon
