// The backup policy check.

#include "agent/WindowsCheckBackupPolicy.h"

#include "agent/BusyMark.h"
#include "agent/WindowsPolicyRefreshHelper.h"
#include "api/BackupAdapter.h"
#include "db/BackUpImageDAO.h"
#include "db/BackupPolicyDAO.h"
#include "model/Exceptions.h"
#include "model/NotificationHelper.h"
#include "platform/Ascii.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger windowsCheckBackupPolicyLog{"WindowsCheckBackupPolicy"};

// A missing database path and a missing row list both come back as an empty vector, so callers
// treat them like an empty table. Nothing is kept here between calls: checkGroupPolicy relies on
// that to re-arm with the intervals of a policy it has just stored.
std::vector<BackupPolicyTO> storedRows() {
    const Text db = SettingHelper::getBackUpDbUrl();
    if (!db) return {};
    BackupPolicyDAOImpl dao(*db);
    auto rows = dao.getBackupPolicyDetails();
    return rows ? *rows : std::vector<BackupPolicyTO>{};
}

std::optional<BackupPolicyTO> current(WindowsCheckBackupPolicy::Unnamed unnamed) {
    return WindowsCheckBackupPolicy::currentPolicy(storedRows(), NotificationHelper::getCurrentPolicyName(), unnamed);
}

// A list without elements counts as no answer, just like no list: it leads to the retry and never
// to a store.
bool holdsPolicy(const std::optional<GroupPolicyElementList>& list) {
    return list && !list->groupPolicyElement.empty();
}

// Exceptions pass through to the caller, which needs their type: a CrawlAdapterException leads to
// another address, other errors end the attempt.
GroupPolicyElementList fetchBackupPolicyAt(const std::string& host) {
    return PolicyManagementServerHelper::backupAdapter()->getGroupPolicyElement(
        host, SettingHelper::getDeviceName(), SettingHelper::readTokenFromFile(), SettingHelper::getDeviceUUId(),
        SettingHelper::getUserName(), Text("true"));
}

}  // namespace

// With rows named A, B, A, the name A gives the third row and the name C gives none, although rows
// exist. An empty name gives the third row for LastRow and the first for FirstRow. Rows without a
// group name can only be chosen by an empty current name.
std::optional<BackupPolicyTO> WindowsCheckBackupPolicy::currentPolicy(const std::vector<BackupPolicyTO>& rows,
                                                                      const std::string& currentName, Unnamed unnamed) {
    if (rows.empty()) return std::nullopt;
    if (currentName.empty()) return unnamed == Unnamed::LastRow ? rows.back() : rows.front();
    // Walks backwards so that the first match is the last row of that name.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (it->policyGroupName && *it->policyGroupName == currentName) return *it;
    }
    return std::nullopt;
}

// The -1 needs no special care by the caller, as rearmIntervals replaces it, like 0, with the
// fallback.
std::int32_t WindowsCheckBackupPolicy::getCurrentPolicyRefereshInterval() {
    const auto p = current(Unnamed::FirstRow);
    return p ? p->policyRefreshInterval : -1;
}

std::int32_t WindowsCheckBackupPolicy::getCurrentStatisticsRefereshInterval() {
    const auto p = current(Unnamed::FirstRow);
    return p ? p->statisticsRefreshInterval : -1;
}

// Each setting is written before its timer is reset, because the reset reads the interval back
// from the settings; the other way round would arm with the previous value. For example, -1 and 30
// become 60 minutes for the policy and 30 for the statistics.
void WindowsCheckBackupPolicy::rearmIntervals(std::int32_t policyMinutes, std::int32_t statisticsMinutes) {
    SettingHelper::setTempPolicyRefreshIntervalInMins(policyMinutes <= 0 ? FALLBACK_REFRESH_MINUTES : policyMinutes);
    WindowsPolicyRefreshHelper::resetBackupPolicyTimer();
    SettingHelper::setStatisticsRefreshIntervalInMins(statisticsMinutes <= 0 ? FALLBACK_STATISTICS_MINUTES
                                                                             : statisticsMinutes);
    StatisticsCollectorHelper::resetStatisticsTimer();
}

void WindowsCheckBackupPolicy::checkPolicyNameAndDeleteBackupDb() {
    const Text enabled = SettingHelper::getIsEnableBackupPolicy();
    // The setting is compared without regard to case, while the policy name below must match
    // exactly.
    if (!enabled || !ascii::equalsIgnoreCase(*enabled, "true")) return;
    const auto p = current(Unnamed::FirstRow);
    const Text name = p ? p->policyGroupName : std::nullopt;
    windowsCheckBackupPolicyLog()->info("Policy Name: {}", orNull(name));
    if (name && *name == "RESTART") {
        const Text db = SettingHelper::getBackUpDbUrl();
        if (db) BackUpImageDAOImpl(*db).deleteEntireTable();
    }
}

// Errors are logged and an empty list becomes nullopt, so the caller only has to test for a value.
std::optional<GroupPolicyElementList> WindowsCheckBackupPolicy::checkWithGaeLocalIp(const std::string& address) {
    try {
        auto list = fetchBackupPolicyAt(address);
        if (!list.groupPolicyElement.empty()) return list;
    } catch (const std::exception& e) {
        windowsCheckBackupPolicyLog()->error("exception while get policy.....{}", e.what());
    }
    return std::nullopt;
}

std::optional<GroupPolicyElementList> WindowsCheckBackupPolicy::retryUsingUpdatedIp() {
    windowsCheckBackupPolicyLog()->info("Retrying to get policy information.");
    std::optional<GroupPolicyElementList> list;
    // Remembers which address was asked last, so that only the one that delivered a policy is
    // stored below.
    std::string answered;
    try {
        SettingHelper::checkAndUpdateIpAddress();
        answered = orEmpty(SettingHelper::getPublicIpAddress());
        list = fetchBackupPolicyAt(answered);
    } catch (const CrawlAdapterException& e) {
        windowsCheckBackupPolicyLog()->error("client protocol exception....{}", e.what());
        answered = orEmpty(SettingHelper::getGaeLocalIpAddress());
        list = checkWithGaeLocalIp(answered);
    } catch (const std::exception& e) {
        windowsCheckBackupPolicyLog()->error("Error in retrying  to get policy:{}", e.what());
    }
    // The current cloud address is replaced only after a policy has arrived; a fruitless retry
    // leaves this step out.
    if (!holdsPolicy(list)) return std::nullopt;
    SettingHelper::setCurrentCloudIpAddress(Text(answered));
    SettingHelper::applyChangesForIpSettings();
    return list;
}

void WindowsCheckBackupPolicy::checkGroupPolicy() {
    // A running backup leaves the mark alone: it is only taken when the check goes on.
    std::optional<BusyMark> mark;
    if (!NotificationHelper::backUpStarted.load()) mark.emplace(NotificationHelper::policyRefreshStarted);
    // The optional is empty when a backup runs and owns nothing when another check has the mark.
    // Both cases still re-arm, so the timers go on.
    if (!mark || !mark->owns()) {
        windowsCheckBackupPolicyLog()->info("policy refresh finished:{}",
                                            NotificationHelper::policyRefreshStarted.load());
        const std::int32_t policy = getCurrentPolicyRefereshInterval();
        windowsCheckBackupPolicyLog()->info("Backup policy interval :{}", policy);
        rearmIntervals(policy, getCurrentStatisticsRefereshInterval());
        return;
    }
    // Without a current name this looks at the last row, while the interval getters use the first;
    // with a name they all pick the same row.
    if (const auto policy = current(Unnamed::LastRow)) {
        const std::string host = orEmpty(SettingHelper::getCurrentCloudIpAddress());
        // The local pointer keeps the client alive for as long as the reference below is used.
        const auto client = PolicyManagementServerHelper::backupAdapter();
        BackupAdapter& adapter = *client;
        // Starts as false so that a failed question counts as "not the latest" and the policy is
        // fetched anyway.
        bool latest = false;
        try {
            latest = adapter.isBackupPolicyLatest(host, SettingHelper::getDeviceUUId(), policy->lastModifiedTime,
                                                  SettingHelper::readTokenFromFile(), SettingHelper::getUserName(),
                                                  SettingHelper::getProductVersion(), Text("false"));
        } catch (const std::exception& e) {
            windowsCheckBackupPolicyLog()->error("Error in check policy is latest:{}", e.what());
        }
        if (!latest) {
            std::optional<GroupPolicyElementList> list;
            try {
                auto containers =
                    adapter.getContainerDetails(host, SettingHelper::getDeviceUUId(), SettingHelper::getUserName());
                if (containers) {
                    PolicyManagementServerHelper::createContainerDetalis(
                        *PolicyManagementServerHelper::backupPolicyDAO(), containers->deviceContainerElement);
                }
                list = fetchBackupPolicyAt(host);
                // An empty answer is retried here, a CrawlAdapterException in the handler below.
                // That handler also serves a failed container request, in which case the policy is
                // sought without containers being stored.
                if (!holdsPolicy(list)) list = retryUsingUpdatedIp();
            } catch (const CrawlAdapterException& e) {
                windowsCheckBackupPolicyLog()->error("Client protocol exception....{}", e.what());
                list = retryUsingUpdatedIp();
            } catch (const std::exception& e) {
                windowsCheckBackupPolicyLog()->error("Error in get latest policy:{}", e.what());
            }
            if (holdsPolicy(list)) {
                try {
                    BackupPolicyTO to;
                    PolicyManagementServerHelper::createGroupPolicyAndChildDetails(
                        *PolicyManagementServerHelper::backupPolicyDAO(), to, *list);
                } catch (const std::exception& e) {
                    windowsCheckBackupPolicyLog()->error("Error in cfreate group  policy:{}", e.what());
                }
            }
            // Reads the stored rows again, so it sees a policy written just above; after a failed
            // fetch it judges the one already there.
            checkPolicyNameAndDeleteBackupDb();
        }
    } else {
        windowsCheckBackupPolicyLog()->info(
            "Due to some connection error previous policy may null so get latest policy");
        PolicyManagementServerHelper::loadBackupPolicyElement(SettingHelper::getDeviceName());
        checkPolicyNameAndDeleteBackupDb();
    }
    // The intervals are read from the database once more because the steps above may have replaced
    // the policy.
    rearmIntervals(getCurrentPolicyRefereshInterval(), getCurrentStatisticsRefereshInterval());
}

}  // namespace quillon
