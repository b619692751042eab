#pragma once
// The backup policy check: asks the server whether the stored backup policy
// is the latest, fetches and stores it when not (or when none is stored),
// then re-arms the backup policy refresh and statistics timers with the
// stored intervals. One check at a time: the busy mark is taken by
// compare-exchange and cleared on every way out; a check that finds it taken,
// or a backup running, asks no server and only re-arms the timers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/TransferObjects.h"
#include "model/elements/PolicyElements.h"

namespace quillon {

class WindowsCheckBackupPolicy {
  public:
    WindowsCheckBackupPolicy() = delete;

    static constexpr std::int32_t FALLBACK_REFRESH_MINUTES = 60;
    static constexpr std::int32_t FALLBACK_STATISTICS_MINUTES = 120;

    // Which row counts as current when the current policy name is empty
    // (with a name: the last row of that name).
    enum class Unnamed { LastRow, FirstRow };
    static std::optional<BackupPolicyTO> currentPolicy(const std::vector<BackupPolicyTO>& rows,
                                                       const std::string& currentName, Unnamed unnamed);

    static void checkGroupPolicy();
    // The "RESTART" marker: empties the backup image table.
    static void checkPolicyNameAndDeleteBackupDb();
    // Minutes; -1 when no current policy is stored.
    static std::int32_t getCurrentPolicyRefereshInterval();
    static std::int32_t getCurrentStatisticsRefereshInterval();
    // Refreshes the cloud address and asks again (public, then local address).
    static std::optional<GroupPolicyElementList> retryUsingUpdatedIp();
    static std::optional<GroupPolicyElementList> checkWithGaeLocalIp(const std::string& address);

    // The intervals written to the settings (fallbacks for 0 or less) and the
    // two timers re-armed with them.
    static void rearmIntervals(std::int32_t policyMinutes, std::int32_t statisticsMinutes);
};

}  // namespace quillon
