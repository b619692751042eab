// The sync policy check.

#include "agent/WindowsCheckSyncPolicy.h"

#include "agent/BusyMark.h"
#include "agent/WindowsPolicyRefreshHelper.h"
#include "api/BackupAdapter.h"
#include "api/SyncAdapter.h"
#include "db/SyncPolicyDAO.h"
#include "model/Exceptions.h"
#include "model/NotificationHelper.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger windowsCheckSyncPolicyLog{"WindowsCheckSyncPolicy"};

// Gives nullopt when there is no database path as well as when the DAO finds no policy, so callers
// need one test for both.
std::optional<SyncPolicyTo> storedPolicy() {
    const Text db = SettingHelper::getSyncdburl();
    if (!db) return std::nullopt;
    return SyncPolicyDAOImpl(*db).getSyncPolicyDetails();
}

// Exceptions are left to the callers, which choose the next address by their type.
std::optional<SyncPolicyElement> fetchSyncPolicyAt(const std::string& host) {
    return PolicyManagementServerHelper::syncAdapter()->getSyncPolicyElement(
        host, std::nullopt, SettingHelper::getDeviceName(), SettingHelper::readTokenFromFile(),
        SettingHelper::getDeviceUUId(), SettingHelper::getUserName());
}

// The sync refresh timer with the stored interval, or the fallback.
void rearm() {
    // Read from the store at each call, so after a check this is the interval of the policy just
    // saved. Both -1 (nothing stored) and 0 lead to the 60-minute fallback, while 15 is passed on
    // as 15.
    const std::int32_t interval = WindowsCheckSyncPolicy::getStoredRefreshInterval();
    windowsCheckSyncPolicyLog()->info("Sync policy interval :{}", interval);
    WindowsPolicyRefreshHelper::resetSyncPolicyTimer(interval <= 0 ? WindowsCheckSyncPolicy::FALLBACK_REFRESH_MINUTES
                                                                   : interval);
}

}  // namespace

std::int32_t WindowsCheckSyncPolicy::getStoredRefreshInterval() {
    const auto policy = storedPolicy();
    return policy ? policy->policyRefreshInterval : -1;
}

// An error here ends the search: it is logged and turned into nullopt, as there is no further
// address to try.
std::optional<SyncPolicyElement> WindowsCheckSyncPolicy::checkWithGaeLocalIp(const std::string& address) {
    try {
        return fetchSyncPolicyAt(address);
    } catch (const std::exception& e) {
        windowsCheckSyncPolicyLog()->error("exception while get policy.....{}", e.what());
    }
    return std::nullopt;
}

std::optional<SyncPolicyElement> WindowsCheckSyncPolicy::retryUsingUpdatedIp() {
    windowsCheckSyncPolicyLog()->info("Retrying to get policy information.");
    std::optional<SyncPolicyElement> element;
    // Follows the address being asked, so that the one stored at the end is the one that delivered
    // the element.
    std::string answered;
    try {
        SettingHelper::checkAndUpdateIpAddress();
        answered = orEmpty(SettingHelper::getPublicIpAddress());
        element = fetchSyncPolicyAt(answered);
    } catch (const CrawlAdapterException& e) {
        windowsCheckSyncPolicyLog()->error("client protocol exception....{}", e.what());
        answered = orEmpty(SettingHelper::getGaeLocalIpAddress());
        element = checkWithGaeLocalIp(answered);
    } catch (const std::exception& e) {
        windowsCheckSyncPolicyLog()->error("Error in retrying  to get policy:{}", e.what());
    }
    // Returning here keeps the current cloud address from being replaced by one that gave no
    // policy.
    if (!element) return std::nullopt;
    SettingHelper::setCurrentCloudIpAddress(Text(answered));
    SettingHelper::applyChangesForIpSettings();
    return element;
}

void WindowsCheckSyncPolicy::checkSyncPolicy() {
    // Held until the function returns, so the final re-arm is covered too. Unlike the backup
    // policy check, this one does not look at whether a backup is running.
    BusyMark mark(NotificationHelper::syncPolicyRefreshStarted);
    if (!mark.owns()) {
        rearm();
        return;
    }
    const auto stored = storedPolicy();
    if (!stored) {
        windowsCheckSyncPolicyLog()->info("Due to some connection error previous policy may null so get latest policy");
        PolicyManagementServerHelper::loadSyncPolicyElement(SettingHelper::getDeviceName());
    } else {
        // Done before the server is asked, so the stored sync interval reaches the settings even
        // when the server cannot be reached.
        SettingHelper::setPolicySyncInterval(stored->syncInterval);
        const std::string host = orEmpty(SettingHelper::getCurrentCloudIpAddress());
        // Stays false when the question fails, which makes the code below fetch the policy rather
        // than trust the stored one.
        bool latest = false;
        try {
            // The backup adapter answers this question for both kinds of policy; the last argument
            // is "true" here and "false" in the backup policy check.
            latest = PolicyManagementServerHelper::backupAdapter()->isBackupPolicyLatest(
                host, SettingHelper::getDeviceUUId(), stored->lastModifiedTime, SettingHelper::readTokenFromFile(),
                SettingHelper::getUserName(), SettingHelper::getProductVersion(), Text("true"));
            windowsCheckSyncPolicyLog()->info("Sync policy is latest : {}", latest);
        } catch (const std::exception& e) {
            windowsCheckSyncPolicyLog()->error("Error in check policy is latest:{}", e.what());
        }
        if (!latest) {
            std::optional<SyncPolicyElement> element;
            try {
                element = fetchSyncPolicyAt(host);
                // No element and a CrawlAdapterException both lead to the retry; other errors
                // leave the element empty and the stored policy untouched.
                if (!element) element = retryUsingUpdatedIp();
            } catch (const CrawlAdapterException& e) {
                windowsCheckSyncPolicyLog()->error("Client protocol exception....{}", e.what());
                element = retryUsingUpdatedIp();
            } catch (const std::exception& e) {
                windowsCheckSyncPolicyLog()->error("Error in get latest policy:{}", e.what());
            }
            if (element) {
                // A failed store is only logged, so that the re-arm at the end is still reached
                // and the next check can try again.
                try {
                    SyncPolicyTo to;
                    PolicyManagementServerHelper::createSyncPolicyAndChildDetails(
                        *PolicyManagementServerHelper::syncPolicyDAO(), to, element);
                } catch (const std::exception& e) {
                    windowsCheckSyncPolicyLog()->error("Error in cfreate group  policy:{}", e.what());
                }
            }
        }
    }
    rearm();
}

}  // namespace quillon
