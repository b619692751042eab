// The small reports a backup sends the server: the container job status, the
// batch report, the fail code of the current activity and the device record.
// None of them raises.
#include <string>

#include "api/BackupAdapter.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/CrawlLifecycle.h"
#include "model/BackupLifeCycle.h"
#include "model/NotificationHelper.h"
#include "platform/Faults.h"
#include "settings/SettingHelper.h"
#include "status/PolicyInternal.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon {

using namespace policy_detail;

namespace {

// An absent cloud address becomes "", so building a report does not stop on an unset address; the
// request is still attempted with the empty text.
std::string cloudAddress() {
    return orEmpty(SettingHelper::getCurrentCloudIpAddress());
}

// The activity data-access object of one report (a new one each time, on the
// activity database the settings name); absent while no path is set.
std::optional<BackupActivityHistoryDAOImpl> activityDao() {
    // An empty path counts as no path, so no database is opened under an empty name. Callers must
    // test the result before using it; both of them return without doing anything when it is
    // absent.
    Text file = SettingHelper::getActivityDBUrl();
    if (!file || file->empty()) return std::nullopt;
    return std::optional<BackupActivityHistoryDAOImpl>(std::in_place, *file);
}

}  // namespace

// The name is read at the moment of the call, so two calls may describe different containers if
// the current one changes in between. A run that must stay with one container passes its name to
// the other overload or keeps the first result.
std::optional<PolicyManagementServerHelper::ReportedContainer>
PolicyManagementServerHelper::currentReportedContainer() {
    return currentReportedContainer(NotificationHelper::getCurrentContainerName());
}

std::optional<PolicyManagementServerHelper::ReportedContainer> PolicyManagementServerHelper::currentReportedContainer(
    const std::string& container) {
    try {
        auto rows = backupPolicyDAO()->getCurrentContainerDetails(container, true);
        // An absent list and an empty one mean the same here: no container of that name is stored.
        if (!rows || rows->empty()) return std::nullopt;
        // The name is the caller's argument and the type comes from the first row. The job type
        // stays empty, which makes reportServerBackupJob take it from the status holder unless the
        // caller fills it in.
        return ReportedContainer{container, rows->front().containerType, {}};
    } catch (const std::exception& e) {
        passFaults(e);
        log()->error("error while reading the current container {}", e.what());
        // A failed read looks to the caller like a container that is not stored; only the log
        // tells them apart. sendServerBackupStatus then sends nothing.
        return std::nullopt;
    }
}

std::string PolicyManagementServerHelper::sendServerBackupStatus(
    BackupAdapter& adapter, const Text& status, const Text& processId, const Text& backupSizeOnDiskInMB,
    std::int32_t currentStep, bool update, const Text& token, const Text& jobId, const Text& endTime) {
    const auto container = currentReportedContainer();
    // Returning here also leaves the status holder's current container job id as it was, since
    // only reportServerBackupJob sets it.
    if (!container) {
        log()->info("Container detalis empty");
        return "";
    }
    return sendServerBackupStatus(adapter, status, processId, backupSizeOnDiskInMB, currentStep, update, token, jobId,
                                  endTime, *container);
}

std::string PolicyManagementServerHelper::sendServerBackupStatus(
    BackupAdapter& adapter, const Text& status, const Text& processId, const Text& backupSizeOnDiskInMB,
    std::int32_t currentStep, bool update, const Text& token, const Text& jobId, const Text& endTime,
    const ReportedContainer& container) {
    // Only the job id survives this call. A caller that must know whether the server took the
    // report needs reportServerBackupJob and its whole answer.
    return reportServerBackupJob(adapter, status, processId, backupSizeOnDiskInMB, currentStep, update, token, jobId,
                                 endTime, container)
        .jobId;
}

BackupAdapter::JobReportAnswer PolicyManagementServerHelper::reportServerBackupJob(
    BackupAdapter& adapter, const Text& status, const Text& processId, const Text& backupSizeOnDiskInMB,
    std::int32_t currentStep, bool update, const Text& token, const Text& jobId, const Text& endTime,
    const ReportedContainer& container) {
    try {
        ContainerBackupStatusTo report;
        report.containerName = container.name;
        report.containerType = container.type;
        report.status = status;
        report.processId = processId;
        report.currentStep = currentStep;
        report.backupSizeOnDiskInMB = backupSizeOnDiskInMB;
        report.totalSteps = "4";
        // The run's own job type wins. With "FULL" in the container the report says "FULL"
        // whatever the holder holds; with an empty one, a holder value of "F" or "f" gives "FULL"
        // and every other value gives "INCREMENTAL".
        report.backupJobType = !container.jobType.empty() ? container.jobType
                               : ascii::equalsIgnoreCase(NotificationHelper::getServerBackupType(), "F")
                                   ? "FULL"
                                   : "INCREMENTAL";
        // Each report carries one real time and "0" for the other: a new job sends the clock's
        // milliseconds as its start, an update sends the caller's end time. The endTime argument
        // is therefore ignored when a job is opened.
        if (!update) {
            report.startTime = std::to_string(platform::current().clock().nowMillis());
            report.endTime = "0";
        } else {
            report.startTime = "0";
            report.endTime = endTime;
        }
        BackupAdapter::JobReportAnswer answer =
            adapter.reportBackupJob(cloudAddress(), SettingHelper::getDeviceUUId(), report, update, token, jobId);
        // An update must not touch the holder's id, because the job it reports may belong to a
        // container that is no longer the current one.
        if (!update) NotificationHelper::setCurrentContainerJobId(answer.jobId);
        if (answer.taken()) {
            log()->info("Sucessfuly updated bakup status  {}", answer.jobId);
        } else {
            log()->warn("The server did not take the {} report of the job {}: status {}", orNull(status), orNull(jobId),
                        answer.status);
        }
        return answer;
    } catch (const std::exception& e) {
        passFaults(e);
        log()->error("error while sending the server backup status {}", e.what());
        // The default answer has an empty job id, which is how sendServerBackupStatus comes to
        // return "" after a failure.
        return {};
    }
}

// Walks the full root list because only its entries carry the byte counts; the usable set holds
// paths alone and serves as the filter.
std::string PolicyManagementServerHelper::diskSpaceDetails() {
    const bool windows = windowsRules();
    const SystemRoots roots = storeSystemRoots();
    std::string text;
    for (const auto& root : roots.all) {
        // The usable set holds lower-case roots under the Windows rules, so "C:\" has to become
        // "c:\" before the lookup or the drive would be left out.
        const std::string path = windows ? ascii::lower(root.path) : root.path;
        if (!roots.usable.contains(path)) continue;
        // The subtraction is unsigned: a total of 100 with 30 usable gives 70 used, but 120 usable
        // would wrap to a huge number, so that case gives 0.
        const std::uint64_t used = root.totalBytes >= root.usableBytes ? root.totalBytes - root.usableBytes : 0;
        text += path + ";" + std::to_string(root.totalBytes) + ";" + std::to_string(used) + "|";
    }
    return text;
}

// Gathering the disk space, settings and folders happens inside the same try as the sending, so a
// failure in any of them also gives "-1" and no report goes out.
Text PolicyManagementServerHelper::backupBatchInitiated(const BatchReport& report) {
    try {
        log()->info("The status:{}", orNull(report.status));
        log()->info("the count is:{}", report.totalCount);
        BackupOrRestoreStatusTo to;
        to.status = report.status;
        to.batchId = report.batchId;
        to.totalCount = report.totalCount;
        to.errorCode = report.errorCode;
        to.totalUploadSize = report.totalUploadSize;
        to.totalUploadedCount = report.totalUploadedCount;
        to.crawlTimeStamp = report.crawlTimeStamp;
        to.isFullBackup = report.isFullBackup;
        to.jobType = report.jobType;
        to.ip = cloudAddress();
        to.token = SettingHelper::readTokenFromFile();
        to.deviceName = SettingHelper::getDeviceName();
        to.deviceUUID = SettingHelper::getDeviceUUId();
        to.crawlCount = report.crawlCount;
        to.diskSpaceDetails = diskSpaceDetails();
        // A present but empty text counts as given and is sent as it is; only an absent one makes
        // the policy be read.
        if (report.policyConfiguredFolders) {
            to.policyConfiguredFolders = report.policyConfiguredFolders;
        } else {
            std::string folders;
            if (auto list = backupPolicyDAO()->getDefaultFoldersList()) {
                // For the entries "/a" and an absent one the text is "/a; null; ", with the
                // separator kept after the last. Without a stored list the text stays empty.
                for (const auto& folder : *list) folders += orNull(folder) + "; ";
            }
            to.policyConfiguredFolders = folders;
        }
        // A report the server did not take is a failure, also for a close:
        // the batch stays open there, and the caller keeps it for a later run.
        Text batchId = backupAdapter()->reportBatch(to);
        if (!batchId) {
            log()->error(" Exception inside  put batch {}", "the server did not take the report");
            return Text("-1");
        }
        return batchId;
    } catch (const std::exception& e) {
        passFaults(e);
        log()->error(" Exception inside  put batch {}", e.what());
        return Text("-1");
    }
}

// Works on one row in two independent steps: closing a started batch with the server, then
// stopping an activity still in progress. Each step writes the row back itself, and the second
// write carries the first step's changes too.
void PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit(const std::string& status) {
    try {
        auto dao = activityDao();
        if (!dao) return;
        std::optional<BackupActivityTO> row = dao->getCurrentStatusFromBackupActivityHistoryTable();
        if (!row) return;
        if (row->batchStatus == name(BackupLifeCycle::STARTED)) {
            log()->info("User exit the app or network connection failed. so failed status to be sent");
            log()->info("The fail code is:{}", row->failCode);
            BatchReport report;
            report.status = status;
            report.batchId = row->batchId;
            report.totalCount = 0;
            // This is the code updateFailCodeToActivityHistory stored in the row, so it must be
            // stored before this method runs to reach the server.
            report.errorCode = row->failCode;
            report.totalUploadSize = row->totalUploadSize;
            report.totalUploadedCount = row->backupUploadCount;
            // The time of the crawl the batch sends (a resumed run's row
            // has a later time of its own).
            report.crawlTimeStamp = dao->crawlTimeOf(*row);
            // The row keeps the flag as text: "true" in any case means a full backup, while an
            // absent or different value means it was not one.
            report.isFullBackup = row->fullBackup && ascii::equalsIgnoreCase(*row->fullBackup, "true");
            Text answer = backupBatchInitiated(report);
            if (answer && *answer != "-1") {
                log()->info("Batch id for this backup is:{}", *answer);
                log()->info("status:{}", status);
                // Only a report the server took ends the batch here; else the
                // row stays STARTED and the next run reports it.
                row->batchStatus = status;
                row->batchId = answer;
                dao->updateEventToBackupActivityHistoryTable(*row);
            }
        }
        // Done whether or not the server took the batch report, so a row can end up with its
        // activity stopped and its batch still started.
        if (row->backupActivityStatus == name(CrawlLifecycle::INPROGRESS)) {
            row->backupActivityStatus = name(CrawlLifecycle::STOPPED);
            dao->updateEventToBackupActivityHistoryTable(*row);
        }
    } catch (const std::exception& e) {
        passFaults(e);
        log()->error("error while reporting the cut-off backup {}", e.what());
    }
}

void PolicyManagementServerHelper::updateFailCodeToActivityHistory(std::int32_t failCode) {
    try {
        auto dao = activityDao();
        if (!dao) return;
        std::optional<BackupActivityTO> row = dao->getCurrentStatusFromBackupActivityHistoryTable();
        // Once a batch has left the started state its fail code is no longer changed, so a code
        // arriving after the batch was closed is dropped without a log line.
        if (!row || row->batchStatus != name(BackupLifeCycle::STARTED)) return;
        row->failCode = failCode;
        dao->updateFailCodeToBackupActivityHistoryTable(*row);
    } catch (const std::exception& e) {
        passFaults(e);
        log()->error("error while storing the fail code {}", e.what());
    }
}

// A missing record and a failed request both come back as absent, with differing log texts. A
// present record may still lack a user name, so callers should check that field separately.
std::optional<DisplayTo> PolicyManagementServerHelper::getsServerBackupDeviceDetails() {
    try {
        std::optional<DisplayTo> device = backupAdapter()->getUserForDevice(
            cloudAddress(), SettingHelper::readTokenFromFile(), SettingHelper::getDeviceUUId());
        if (!device) {
            log()->error("Could not get server user name {}", "no device record");
            return std::nullopt;
        }
        log()->info("Server userName {}", orNull(device->userName));
        return device;
    } catch (const std::exception& e) {
        passFaults(e);
        log()->error("Could not get server user name {}", e.what());
        return std::nullopt;
    }
}

}  // namespace quillon
