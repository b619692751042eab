// The sync run: recovery, gateway choice, batch reports, workers, the end of
// a run and its failure paths. The crawl and delta cycle is in SyncCrawl.cpp.
#include "sync/SyncJob.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "api/CloudIPHelper.h"
#include "db/BackupPolicyDAO.h"
#include "db/CrawlLifecycle.h"
#include "db/DatabaseBootstrap.h"
#include "model/Exceptions.h"
#include "model/GeneralHelperConstant.h"
#include "model/NotificationHelper.h"
#include "model/PropertyHelper.h"
#include "model/StringLiterals.h"
#include "model/SyncConstants.h"
#include "model/SyncLiterals.h"
#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"
#include "settings/WindowsSettingsHelper.h"
#include "status/DirectoryRefreshHelper.h"
#include "status/DunmereIPHelper.h"
#include "status/UIHelper.h"
#include "sync/SyncDownloadJob.h"
#include "sync/SyncMediaUploadJob.h"
#include "sync/SyncUploadJob.h"

namespace quillon {

namespace {

// Drives one sync from start to end and hands the actual transfers to worker threads. SyncJob::run
// first looks at the last activity row to find what an earlier run left, then picks a gateway,
// finishes the left-over transfers, opens a batch, and lets syncCorvanaFolder and mediaStep do the
// new work. State passes between the steps through members: crawlTimeStamp, currentImageTableName,
// batchId and the held-back folder sets feed both the history rows and the arguments of each
// worker. A stop may come from another thread, so the worker slots are shared under workersMutex
// and run tests stopping() between its steps. Failures inside a run end in a rollback and a FAILED
// batch, while a stop leaves the batch id on disk for the next run to close.
constinit const logging::FileLogger syncJobLog{"SyncJob"};

// Keeps at least one character, so the root survives: "/home/u/Corvana//" becomes
// "/home/u/Corvana", while "/" stays "/".
std::string stripTrailingSeparators(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// The whole text must be one number: "1700000000000" gives a time, but an empty text or "17x"
// gives no time at all, because the parse has to end exactly at the end of the text.
DateTime millisToTime(const std::string& text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(value));
}

// A missing time becomes "0", and that is not undone on the way back: millisToTime("0") is the
// epoch, not an absent time.
std::string timeToMillis(const DateTime& time) {
    if (!time) return "0";
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count());
}

void setStatus(int main, int minor) {
    NotificationHelper::setCurrentStatus(MainStatus(main), MinorStatus(minor));
}

}  // namespace

SyncJobPaths SyncJobPaths::fromSettings() {
    SyncJobPaths p;
    p.syncDb = orEmpty(SettingHelper::getSyncdburl());
    p.folderDb = orEmpty(SettingHelper::getFolderDBUrl());
    p.syncedFilesDb = orEmpty(SettingHelper::getSyncedFilesDBUrl());
    p.imageTableHistoryDb = orEmpty(SettingHelper::getImageTableHistoryDBUrl());
    p.activityDb = orEmpty(SettingHelper::getActivityDBUrl());
    p.downloadTable = orEmpty(SettingHelper::getDownloadTableDBUrl());
    p.uploadTable = orEmpty(SettingHelper::getUploadTableDBUrl());
    p.dodTable = orEmpty(SettingHelper::getDodTableDBUrl());
    p.baseDb = orEmpty(SettingHelper::getBaseDBUrl());
    p.mediaDb = orEmpty(SettingHelper::getMediaDbUrl());
    // The trailing separators go first because filename() of a path that ends in one is empty.
    // "/home/u/Corvana/" is thus split into devicePath "/home/u" and syncFolderName "Corvana".
    std::string folder = stripTrailingSeparators(orEmpty(SettingHelper::getCorvanaSyncFolder()));
    std::filesystem::path sync(folder);
    if (!folder.empty() && fs::SyncPath::isValidComponent(sync.filename().string())) {
        p.syncFolderName = sync.filename().string();
        p.devicePath = stripTrailingSeparators(sync.parent_path().string());
    } else {
        // Without a usable last name the whole setting becomes the device path, and syncFolderName
        // keeps the value it was constructed with.
        p.devicePath = folder;
    }
    return p;
}

// Each factory only builds a worker; runWorkers starts it later. The SyncWorker owns the job and
// carries an abort function for the request in flight, so that SyncJob can cut off every kind of
// worker in the same way.
SyncWorkerFactory defaultSyncWorkers() {
    SyncWorkerFactory f;
    f.download = [](const SyncTransferArgs& a) {
        auto job = std::make_unique<WindowsSyncDownloadJob>(a.ip, a.port, a.cloudName, a.tableURL, a.devicePath,
                                                            a.snapshotDbPath, a.crawlTimeStamp, a.snapshotFolder,
                                                            a.snapshotTableName, a.token, a.gateway);
        job->setSyncFolderName(a.syncFolderName);
        job->setWaitingFolders(a.waitingFolders);
        // The pointer is taken before the job is moved into the SyncWorker. The abort function
        // does not own the job, so it must not be called once the SyncWorker that holds the job is
        // gone or replaced.
        SyncDownloadJob* raw = job.get();
        return SyncWorker{std::move(job), [raw] { raw->abortDownloadProcesses(); }};
    };
    f.upload = [](const SyncTransferArgs& a) {
        std::unique_ptr<SyncUploadWorker> job =
            makeSyncUploadWorker(a.ip, a.port, a.cloudName, a.tableURL, a.devicePath, a.snapshotDbPath,
                                 a.snapshotFolder, a.snapshotTableName, a.token, a.gateway);
        job->setWaitingFolders(a.waitingFolders, a.syncFolderName);
        SyncUploadWorker* raw = job.get();
        return SyncWorker{std::move(job), [raw] { raw->abortUploadProcesses(); }};
    };
    f.media = [](const SyncMediaArgs& a) {
        auto job = std::make_unique<WindowsSyncMediaUploadJob>(orEmpty(a.ip), a.port, a.cloudName, a.token, a.media,
                                                               a.mediaDbPath);
        SyncMediaUploadJob* raw = job.get();
        return SyncWorker{std::move(job), [raw] { raw->abortUploadProcesses(); }};
    };
    return f;
}

// root_ is built from paths_, not from the moved-from parameter, so paths_ has to stay declared
// ahead of root_ in the class: members are initialised in the order of their declaration, not of
// this list.
SyncJob::SyncJob(SyncJobPaths paths, SyncRunServices services, SyncWorkerFactory workers)
    : SyncBaseJob("SyncJob"),
      paths_(std::move(paths)),
      services_(std::move(services)),
      workers_(std::move(workers)),
      root_(paths_.devicePath, paths_.syncFolderName) {
    folderDBURL = paths_.folderDb;
    imageTableHistoryDBURL = paths_.imageTableHistoryDb;
    activityHistoryDBURL = paths_.activityDb;
    downloadTableURL = paths_.downloadTable;
    uploadTableURL = paths_.uploadTable;
    dodTableURL = paths_.dodTable;
    baseURlForImageTables = paths_.baseDb;
    deviceUserPath = paths_.devicePath;

    // Only services the caller left empty get the real implementation, so a caller can replace one
    // and keep the rest. The defaults capture nothing and read the settings when they are called,
    // so an address changed during the run is seen by the next call.
    auto& s = services_;
    if (!s.token) s.token = [] { return SettingHelper::readTokenFromFile(); };
    if (!s.currentSyncPolicy) s.currentSyncPolicy = [] { return PolicyManagementServerHelper::getCurrentSyncPolicy(); };
    if (!s.gatewayList)
        s.gatewayList = [](const Text& group) -> std::optional<std::vector<GatewayTO>> {
            auto dao = PolicyManagementServerHelper::backupPolicyDAO();
            if (!dao) return std::nullopt;
            return dao->getGatewayList(group);
        };
    if (!s.nearestGateway) s.nearestGateway = PolicyManagementServerHelper::getNearestPrivacyGateway;
    if (!s.prioritisedGateway) s.prioritisedGateway = PolicyManagementServerHelper::getPrioritisedPrivacyGateway;
    if (!s.batchReport) s.batchReport = PolicyManagementServerHelper::backupBatchInitiated;
    if (!s.syncAdapter)
        s.syncAdapter = [] {
            return std::make_unique<SyncAdapter>(orEmpty(SettingHelper::getCloudName()),
                                                 orEmpty(SettingHelper::getKeystorePath()));
        };
    if (!s.mediaAdapter)
        s.mediaAdapter = [] {
            return std::make_unique<MediaAdapter>(orEmpty(SettingHelper::getCloudName()),
                                                  orEmpty(SettingHelper::getKeystorePath()));
        };
    // Tries the cloud lookup first and stores both addresses and both ports when it succeeds.
    // Otherwise, if a domain is configured, the nearest vault is stored as local, public and
    // current address alike, the ports stay as they were, and the result is still false.
    // retryWithUpdatedIp does not look at the result; it reads the addresses back from the
    // settings.
    if (!s.refreshCloudAddresses)
        s.refreshCloudAddresses = [] {
            CloudIPHelper helper(SettingHelper::getCloudName(), orEmpty(SettingHelper::getKeystorePath()));
            if (helper.searchForPublicIpOfCloud()) {
                SettingHelper::setLocalIpAddress(helper.getGaeCloudLocalIP());
                SettingHelper::setPublicIpAddress(helper.getCloudPublicIP());
                SettingHelper::setHttpPort(helper.getHttpPort());
                SettingHelper::setHttpsPort(helper.getHttpsPort());
                SettingHelper::applyChangesForIpSettings();
                return true;
            }
            if (!PropertyHelper::values().MAIN_KDMX_DOMAIN.empty()) {
                Text vault = DunmereIPHelper().getNearestDunmereByResponseTime();
                if (vault && !vault->empty()) {
                    SettingHelper::setLocalIpAddress(vault);
                    SettingHelper::setPublicIpAddress(vault);
                    SettingHelper::setCurrentCloudIpAddress(vault);
                    SettingHelper::applyChangesForIpSettings();
                }
            }
            return false;
        };
    activityHistory = std::make_unique<ActivityHistoryImpl>(activityHistoryDBURL);
}

SyncJob::~SyncJob() {
    // The thread has to end before the members it works with are destroyed.
    stopAndJoin();
}

std::string SyncJob::syncFolder() const {
    return (std::filesystem::path(paths_.devicePath) / paths_.syncFolderName).string();
}

// Means a file only once currentImageTableName is set; with an empty name it is just the folder
// followed by a separator. The name must therefore be known before transferArgs is called.
std::string SyncJob::snapshotDbPath() const {
    return baseURlForImageTables + StringLiterals::FILE_SEPARATOR() + currentImageTableName;
}

// The error is kept twice because the download worker clears the shared flag in SettingHelper when
// it starts. errorInThisRun survives that, and run and startUploadDownload use it to set the
// shared flag again.
void SyncJob::markError() {
    errorInThisRun = true;
    SettingHelper::setErrorOccuredDuringSync(true);
}

// Called from another thread. The stop is marked before the workers are aborted: a worker started
// just after the abort is then still caught, because runWorkers tests stopping() once its workers
// run.
void SyncJob::cancel() {
    shouldKillCrawl = true;
    requestStop();
    abortUploadAndDownloadProcess();
}

// ---------------------------------------------------------------------------
// The run

void SyncJob::run() {
    // A run cancelled before it began touches nothing: no status, no history row, no batch.
    if (shouldKillCrawl) return;
    bool success = true;
    try {
        try {
            token = services_.token();
            // Workers only set the flag from here on.
            SettingHelper::setErrorOccuredDuringSync(false);
            NotificationHelper::setSyncFailureReason("");
            errorInThisRun = false;
            validatePreviousCrawl();
            setStatus(101, 7);
            NotificationHelper::setDowloadCount("0/0");
            NotificationHelper::setUploadCount("0/0");
            NotificationHelper::setFileBeingUploaded("");
            NotificationHelper::setFileBeingDownloaded("");
            // Comes after validatePreviousCrawl, which leaves the earlier run's time in
            // crawlTimeStamp. From here the stamp is this run's own, except while
            // resumeInterruptedTransfers borrows it.
            runStartMillis = platform::current().clock().nowMillis();
            crawlTimeStamp = std::to_string(runStartMillis);
            // Before anything is resumed or written into it: a missing or
            // replaced sync folder gets nothing, and what a killed run left
            // queued waits until it is back or accepted.
            checkSyncFolder();

            chooseGateway();
            // Transfers a killed run left over resume through the gateway
            // just chosen.
            resumeInterruptedTransfers();
            if (stopping()) throw InterruptedException();
            crawlTimeStamp = std::to_string(runStartMillis);

            // The order matters: closeDeadRunsBatch reports every id in the batch file as FAILED,
            // and openBatch writes this run's id into that same file. Opened first, the new batch
            // would be closed as a dead one.
            closeDeadRunsBatch();
            openBatch();

            auto miniClouds = syncCorvanaFolder();
            // No list means the crawl was stopped, whereas an empty list is a normal result. This
            // return skips closeBatch, so the batch id stays in its file and the next run reports
            // it as FAILED.
            if (!miniClouds) {
                syncJobLog()->info("The sync run was stopped");
                jobSucceded = false;
                return;
            }
            if (stopping()) throw InterruptedException();
            if (errorInThisRun) SettingHelper::setErrorOccuredDuringSync(true);

            // The counts are copied before the reset below, since the history row and the tooltip
            // need the transfer's figures after the display has gone back to "0/0" for the media
            // step.
            const std::string down = NotificationHelper::getDowloadCount();
            const std::string up = NotificationHelper::getUploadCount();
            setStatus(101, 15);
            NotificationHelper::setDowloadCount("0/0");
            NotificationHelper::setUploadCount("0/0");
            NotificationHelper::setFileBeingUploaded("");
            NotificationHelper::setFileBeingDownloaded("");

            mediaStep();
            if (stopping()) throw InterruptedException();

            // Each mini cloud is recorded as a folder directly in the sync folder: its name as
            // fileName, the sync folder's name as the path.
            std::vector<FileTO> synced;
            for (const auto& m : *miniClouds) {
                FileTO f;
                f.fileName = m.miniCloudName;
                f.abstractFilePath = paths_.syncFolderName;
                synced.push_back(std::move(f));
            }
            writeToSyncedFilesDB(synced);
            crawlFinPostProcessor(up, down);

            // The totals only decide which message is shown; the text itself uses the saved count
            // strings. With both totals at zero there is no message.
            const int totalDown = NotificationHelper::getTotalDownloadCount();
            const int totalUp = NotificationHelper::getTotalUploadCount();
            const std::string& added = SyncLiterals::SYNC_COMPLETE_MESSAGE_TOOLTIP();
            if (totalDown > 0 && totalUp > 0)
                updateSystrayToolTipNotification(SyncLiterals::SYNC_COMPLETE_TEXT_TOOLTIP,
                                                 down + " " + added + "\n" + up + " file(s) uploaded");
            else if (totalDown > 0)
                updateSystrayToolTipNotification(SyncLiterals::SYNC_COMPLETE_TEXT_TOOLTIP, down + " " + added);
            else if (totalUp > 0)
                updateSystrayToolTipNotification(SyncLiterals::SYNC_COMPLETE_TEXT_TOOLTIP, up + " file(s) uploaded");

            if (SettingHelper::isErrorOccuredDuringSync()) {
                // Something stays for the next run: the counts stand as the
                // workers left them.
                setStatus(100, 3);
            } else {
                setStatus(100, NotificationHelper::cloudSpaceExceeded.load() ? 10 : 12);
                NotificationHelper::setDowloadCount("0/0");
                NotificationHelper::setUploadCount("0/0");
            }
            NotificationHelper::setFileBeingUploaded("");
            NotificationHelper::setFileBeingDownloaded("");
            NotificationHelper::setLastSyncTime(runStartMillis);

            // A run that leaves entries for the next one did not complete
            // its batch.
            closeBatch(SettingHelper::isErrorOccuredDuringSync() ? "FAILED" : "COMPLETED");
            retireAcceptances();
        } catch (const CrawlAdapterException& e) {
            syncJobLog()->error("CrawlAdapterException {}", e.what());
            rollBackCrawlAndNotification(0);
            closeBatch("FAILED");
            // Last in the handler because it may throw. By then the rollback is done and the batch
            // is reported; the throw goes straight to the outer handlers and skips the tray icon
            // update below.
            checkIfClientTokensValid(e);
            success = false;
        } catch (const BaseException& e) {
            syncJobLog()->error("BaseException {}", e.what());
            rollBackCrawlAndNotification(1);
            setAsideDamagedPreviousSnapshot();
            closeBatch("FAILED");
            checkIfClientTokensValid(e);
        }
        NotificationHelper::setTotalDownloadCount(0);
        updateSystrayImageAccordingToStage(success ? SyncConstants::CORVANA_IMAGE()
                                                   : SyncConstants::CORVANA_NOINTERNET_ICON());
        // Also tested after a run that went through. The throw is caught by the outer handler for
        // std::exception, which marks the job as not succeeded.
        if (SettingHelper::isDeviceBlocked()) {
            deviceBlocked = true;
            throw std::runtime_error("Device Blocked");
        }
    } catch (const InterruptedException&) {
        syncJobLog()->error("To exit crawl Thread");
        abortUploadAndDownloadProcess();
        jobSucceded = false;
    } catch (const std::exception& e) {
        passFaults(e);
        syncJobLog()->error("Exception occured in crawl service {}", e.what());
        jobSucceded = false;
    }
}

// ---------------------------------------------------------------------------
// Recovery

void SyncJob::validatePreviousCrawl() {
    setStatus(101, 7);
    pendingResume.reset();
    ImageTableHistoryImpl history(imageTableHistoryDBURL, "0", baseURlForImageTables);
    if (!history.createImageTableHistory()) syncJobLog()->error("SQLException while Creating new Image Table History");
    std::optional<ActivityTO> row;
    try {
        row = activityHistory->getCurrentStatusFromActivityHistoryTable();
    } catch (const std::exception& e) {
        passFaults(e);
        syncJobLog()->error("Reading the previous sync activity failed: {}", e.what());
        return;
    }
    if (!row || !row->activityName) return;
    crawlTimeStamp = timeToMillis(row->activityTimeStamp);
    syncJobLog()->debug("Validating previous crawl, The previous crawl time stamp is:{}", crawlTimeStamp);
    const std::string& state = *row->activityName;
    if (state == "SCANNING" || state == "CLOUD_DISCOVERY") {
        // Died while crawling: the half-made snapshot goes.
        ActivityTO aborted = *row;
        aborted.activityName = "ABORTED";
        getAndDeleteCurrentImageTable(aborted);
    } else if (state == "UPLOAD_DOWNLOAD_RUNNING" || state == "UNEXPECTED_TERMINATION" || state == "EXITED") {
        pendingResume = *row;
    }
}

// Sends and fetches what a killed run left queued, as an activity of its own but under the old
// run's time stamp. It needs the gateway from chooseGateway and the row that validatePreviousCrawl
// put aside; the row is taken out first, so it is resumed once at most.
void SyncJob::resumeInterruptedTransfers() {
    if (!pendingResume) return;
    ActivityTO row = *pendingResume;
    pendingResume.reset();
    // The old run's stamp is put in place because addOrUpdateToActivityHistory and transferArgs
    // both read crawlTimeStamp, and the queued rows belong to that run's snapshot. The saved stamp
    // is put back on the last line.
    const std::string runStamp = crawlTimeStamp;
    crawlTimeStamp = timeToMillis(row.activityTimeStamp);
    // The counts are of files, as the workers count them.
    const Text u = "0/" + std::to_string(UploadTableImpl(uploadTableURL).fileRowCount());
    const Text d = "0/" + std::to_string(DownloadTableImpl(downloadTableURL).fileRowCount());
    // A run that died while transferring keeps its row, marked as cut short
    // with what it did of its totals; one the user exited was marked at the
    // exit. The resumed transfers are a row of their own.
    if (orEmpty(row.activityName) != "EXITED")
        addOrUpdateToActivityHistory(row.activityID, "UNEXPECTED_TERMINATION", parseCount(u, row.uploadCount),
                                     parseCount(d, row.downloadCount), true);
    acitivityId = updateActivityHistoryBasedOnUploadDownloadFailureStatus(u, d);
    setStatus(101, 8);
    NotificationHelper::setCurrentCrawlTimeStamp(crawlTimeStamp);
    NotificationHelper::setCurrentActivityId(acitivityId);
    ImageTableHistoryImpl history(imageTableHistoryDBURL, "0", baseURlForImageTables);
    currentImageTableName = orEmpty(history.getCurrentImageTableName());
    if (!currentImageTableName.empty()) {
        // The workers' folder requests go to the cloud address in use; the
        // crawl start has not read it yet.
        readCurrentAddress();
        // Nothing queued in a mini cloud's folder moves before the mini
        // clouds are judged (renamed, held back, restricted): the crawl's
        // workers send it.
        heldBackFolders = miniCloudFoldersToJudge();
        restrictedFolders.clear();
        if (acceptedNewSyncFolder) {
            // The accepted folder is compared with the last snapshot first:
            // what waits goes with the crawl's transfers (an upload whose
            // file is gone is then judged with the rest of the folder).
            syncJobLog()->info("The queued transfers wait for the accepted sync folder's comparison");
        } else {
            startUploadDownload();
            // A stop leaves by exception before crawlFinPostProcessor, so the row added above is
            // not finished here. While it is the latest row and reads UPLOAD_DOWNLOAD_RUNNING, the
            // next run's validatePreviousCrawl picks it up for resuming.
            if (stopping()) throw InterruptedException();
        }
        crawlFinPostProcessor(NotificationHelper::getUploadCount(), NotificationHelper::getDowloadCount());
    } else {
        // Without a snapshot the workers would have no table to record finished entries in, so the
        // new row is closed as ABORTED and the queues are left alone.
        syncJobLog()->error("No snapshot to resume the transfers with; the next crawl queues them again");
        addOrUpdateToActivityHistory(acitivityId, "ABORTED", u, d, true);
    }
    resetNotificationValues(12, 100);
    crawlTimeStamp = runStamp;
}

std::set<std::string> SyncJob::miniCloudFoldersToJudge() {
    // Judged again by the crawl (renamed, held back, accepted, or made
    // anew); until then nothing is sent from them or downloaded into them.
    std::set<std::string> missing;
    readFromFolderDaoAndInitialiseSet();
    const auto rootPath = root_.parse(paths_.syncFolderName);
    if (!rootPath) return missing;
    // The missing names are gathered for the warnings; what is held back is the whole old set.
    // With the set {A, B} and B gone from the disk, only B is warned about, yet both A and B are
    // returned. If the folder cannot be opened or looked at, every name counts as missing.
    try {
        const fs::SyncFolder top = root_.open(*rootPath, false);
        for (const std::string& name : *oldSetOfFolders) {
            if (!fs::SyncPath::isValidComponent(name)) continue;
            const auto st = top.stat(name);
            if (!st || !S_ISDIR(st->st_mode)) missing.insert(name);
        }
    } catch (const std::system_error& e) {
        syncJobLog()->error("The shared folders could not be looked at: {}", e.what());
        missing = *oldSetOfFolders;
    }
    for (const std::string& name : missing)
        syncJobLog()->warn("The shared folder {} is not there: what waits for download in it waits", name);
    std::set<std::string> all = *oldSetOfFolders;
    all.insert(missing.begin(), missing.end());
    return all;
}

// Writes one row for either purpose. An update returns 0, so only the result of an insert is of
// use as an id. Absent counts are stored as the text "null", and the row's time comes from
// crawlTimeStamp, which must therefore hold the right run's stamp at the time of the call.
std::int64_t SyncJob::addOrUpdateToActivityHistory(std::int64_t id, const std::string& activityName,
                                                   const Text& uploadCount, const Text& downloadCount, bool update) {
    ActivityTO a;
    a.activityName = activityName;
    a.uploadCount = uploadCount ? uploadCount : Text("null");
    a.downloadCount = downloadCount ? downloadCount : Text("null");
    a.activityTimeStamp = millisToTime(crawlTimeStamp);
    a.activityID = id;
    a.batchId = batchId;
    if (update) {
        if (!activityHistory->updateEventToActivityHistoryTable(a))
            syncJobLog()->error("Could not update the sync activity {} to {}", id, activityName);
        return 0;
    }
    return activityHistory->addEventToActivityHistoryTable(a);
}

// Adds a new row in spite of its name; the id passed on is 0 and the caller keeps the returned one
// as acitivityId.
std::int64_t SyncJob::updateActivityHistoryBasedOnUploadDownloadFailureStatus(const Text& uploadCount,
                                                                              const Text& downloadCount) {
    return addOrUpdateToActivityHistory(0, "UPLOAD_DOWNLOAD_RUNNING", uploadCount, downloadCount, false);
}

// Takes the minor status first and the main status second, the reverse of setStatus: (12, 100)
// sets main 100 and minor 12.
void SyncJob::resetNotificationValues(int minor, int main) {
    setStatus(main, minor);
    NotificationHelper::setDowloadCount("0/0");
    NotificationHelper::setUploadCount("0/0");
    NotificationHelper::setFileBeingUploaded("");
    NotificationHelper::setFileBeingDownloaded("");
}

// Removes the newest snapshot both from the history and from the disk. Without a current name it
// does nothing. The file calls use an error code, so a file that cannot be deleted does not break
// off the recovery.
void SyncJob::getAndDeleteCurrentImageTable(const ActivityTO& activity) {
    ImageTableHistoryImpl history(imageTableHistoryDBURL, "0", baseURlForImageTables);
    Text newest = history.getCurrentImageTableName();
    if (!newest) return;
    syncJobLog()->debug("Deleting the current image table");
    history.deleteImageTable(newest, activity);
    std::error_code ec;
    std::filesystem::path file = std::filesystem::path(baseURlForImageTables) / *newest;
    if (std::filesystem::exists(file, ec)) std::filesystem::remove(file, ec);
}

void SyncJob::rollBackCrawlAndNotification(int mode) {
    syncJobLog()->debug("Rolling Back Crawl And Notification");
    std::optional<ActivityTO> latest;
    try {
        latest = activityHistory->getCurrentStatusFromActivityHistoryTable();
    } catch (const std::exception& e) {
        passFaults(e);
    }
    // Only a run still crawling loses its snapshot. Once the transfers have begun the snapshot and
    // the queues belong together and are kept for resuming. If the history could not be read,
    // nothing is deleted either; only the status is set.
    if (latest && latest->activityName &&
        (*latest->activityName == "SCANNING" || *latest->activityName == "CLOUD_DISCOVERY")) {
        ActivityTO a;
        a.activityID = acitivityId;
        a.activityName = "ABORTED";
        a.uploadCount = "null";
        a.downloadCount = "null";
        a.activityTimeStamp = millisToTime(crawlTimeStamp);
        a.batchId = batchId;
        getAndDeleteCurrentImageTable(a);
        clearRunLists();
    }
    setStatus(100, mode != 0 ? 3 : 1);
}

// Acts only when the previous snapshot proves damaged. The file is moved aside first, then its
// registration goes, then the member is cleared so that the rest of this object no longer uses it,
// and the user is told last.
void SyncJob::setAsideDamagedPreviousSnapshot() {
    if (!previousImageTableName) return;
    const std::string name = *previousImageTableName;
    if (!setAsideIfDamaged(std::filesystem::path(baseURlForImageTables) / name, std::chrono::system_clock::now()))
        return;
    // The next run is a first one: it sends no deletions.
    unregisterSnapshots(imageTableHistoryDBURL, {name});
    previousImageTableName.reset();
    updateSystrayToolTipNotification(DAMAGED_SNAPSHOT_TITLE, DAMAGED_SNAPSHOT_NOTICE);
}

// Turns the two flags that end a session into a std::runtime_error. As it is thrown inside a
// handler of the inner try, only the outer handlers can catch it. With neither flag set it returns
// and the run ends in the usual way.
void SyncJob::checkIfClientTokensValid(const BaseException& cause) {
    if (deviceBlocked) throw std::runtime_error(std::string("deviceBlocked: ") + cause.what());
    if (sessionExpired) throw std::runtime_error(std::string("Session Expired: ") + cause.what());
}

// ---------------------------------------------------------------------------
// Gateway and batch

void SyncJob::chooseGateway() {
    std::int64_t wait = FIRST_GATEWAY_WAIT_MS;
    for (int attempt = 0;;) {
        Text gateway;
        if (auto policy = services_.currentSyncPolicy()) {
            auto list = services_.gatewayList(policy->policyGroupName);
            const Text& algorithm = policy->zantrexSelectionAlgorithm;
            // NEAREST is also the choice when the policy names no algorithm; any other name leads
            // to the prioritised choice.
            if (!algorithm || algorithm->empty() || *algorithm == "NEAREST")
                gateway = services_.nearestGateway("BOTH", list);
            else
                gateway = services_.prioritisedGateway("BOTH", list);
        }
        if (gateway && !gateway->empty()) {
            SettingHelper::setSyncUploadIpAddress(gateway);
            return;
        }
        ++attempt;
        syncJobLog()->debug("SleepTime is{}", wait);
        if (!platform::current().sleeper().sleepFor(std::chrono::milliseconds(wait), stopToken()))
            syncJobLog()->error("Thread interupted error");
        wait *= 4;
        if (attempt >= GATEWAY_ATTEMPTS) {
            syncJobLog()->debug("Could not get Gateway IP ");
            throw CrawlAdapterException("could not find privacy gateway ip");
        }
        if (stopping()) throw InterruptedException();
    }
}

std::filesystem::path SyncJob::openBatchFile() const {
    return std::filesystem::path(baseURlForImageTables) / "syncBatch";
}

// Reports the batches that earlier runs left open. With the file holding "17", an empty line and
// "18", both ids are reported as FAILED; if only the report for 18 comes back as "-1", the file is
// rewritten with 18 alone and the next run tries it again. Carriage returns and spaces at the end
// of a line are dropped.
void SyncJob::closeDeadRunsBatch() {
    deadBatches.clear();
    if (baseURlForImageTables.empty()) return;
    std::error_code ec;
    if (!std::filesystem::exists(openBatchFile(), ec)) return;
    std::string kept;
    try {
        kept = platform::readWholeFile(openBatchFile());
    } catch (const std::exception& e) {
        passFaults(e);
        syncJobLog()->warn("The open sync batch could not be read: {}", e.what());
        return;  // left as it is for the next run
    }
    // One id a line: a batch that could not be closed stays for the next run.
    std::istringstream lines(kept);
    for (std::string id; std::getline(lines, id);) {
        while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
        if (id.empty()) continue;
        syncJobLog()->info("Closing the sync batch {} that an earlier run left open", id);
        if (backupBatchInitiated("FAILED", id) == Text("-1")) deadBatches.push_back(id);
    }
    keepOpenBatches();
}

// Rewrites the whole file from the two sources of open ids, deadBatches and the current batch, so
// both have to be up to date before the call. With no id left the file is removed. A failure is
// only logged: the sync does not depend on this file.
void SyncJob::keepOpenBatches() {
    if (baseURlForImageTables.empty()) return;
    std::string text;
    for (const auto& id : deadBatches) text += id + "\n";
    if (batchOpen) text += *batchId + "\n";
    try {
        if (text.empty()) {
            std::error_code ec;
            std::filesystem::remove(openBatchFile(), ec);
        } else {
            platform::writeFileAtomically(openBatchFile(), text);
        }
    } catch (const std::exception& e) {
        passFaults(e);
        syncJobLog()->error("The open sync batches could not be kept: {}", e.what());
    }
}

void SyncJob::openBatch() {
    batchId = backupBatchInitiated("STARTED", "");
    // A missing id, an empty one and "-1" all mean that no batch was opened. The run goes on
    // without one, and closeBatch then does nothing.
    batchOpen = batchId && !batchId->empty() && *batchId != "-1";
    if (batchOpen) keepOpenBatches();
}

void SyncJob::closeBatch(const std::string& status) {
    if (!batchOpen) return;
    // batchOpen and the file stay as they are when the report fails, so the id is still on disk
    // for closeDeadRunsBatch.
    if (backupBatchInitiated(status, batchId) == Text("-1")) return;  // the next run closes it
    batchOpen = false;
    keepOpenBatches();
}

// Exceptions from the service become "-1", so callers have one value to test for a failed report
// and a batch problem does not end the sync.
Text SyncJob::backupBatchInitiated(const std::string& status, const Text& id) {
    try {
        BatchReport report;
        report.status = status;
        report.batchId = id;
        report.jobType = "SYNC";
        syncJobLog()->debug("the STATUS:{}", status);
        return services_.batchReport(report);
    } catch (const std::exception& e) {
        passFaults(e);
        syncJobLog()->error(" Exception inside  put batch {}", e.what());
        return "-1";
    }
}

// ---------------------------------------------------------------------------
// Cloud address retry

ResponseTO SyncJob::retryWithUpdatedIp(std::optional<ResponseTO> response) {
    // Only a missing response, 404 and 400 count as the wrong address. Any other code, 401 or 500
    // for instance, came from a cloud that answered, and is returned without trying the next
    // address.
    auto failed = [](const std::optional<ResponseTO>& r) {
        return !r || r->responseCode == 404 || r->responseCode == 400;
    };
    services_.refreshCloudAddresses();
    if (!syncAdapter) syncAdapter = services_.syncAdapter();
    // The local address is tried first, without a port; the public one follows only if that failed
    // too, and only with a readable HTTPS port. currentIP and currentPort keep the last address
    // tried, and transferArgs hands them to the workers.
    if (failed(response)) {
        currentIP = orEmpty(SettingHelper::getLocalIpAddress());
        currentPort.reset();
        response = syncAdapter->initiateCrawlRequest(currentIP, currentPort, token);
        remapNetworkDrive(response, currentIP);
    }
    if (failed(response)) {
        currentIP = orEmpty(SettingHelper::getPublicIpAddress());
        Text https = SettingHelper::getHttpsPort();
        int port = 0;
        if (https && !https->empty() &&
            std::from_chars(https->data(), https->data() + https->size(), port).ec == std::errc()) {
            currentPort = port;
            response = syncAdapter->initiateCrawlRequest(currentIP, currentPort, token);
            remapNetworkDrive(response, currentIP);
        }
    }
    // The settings are written only once an address has answered, so a failed round does not
    // replace the stored current address.
    if (!failed(response)) {
        SettingHelper::setCurrentHttpsPort(currentPort ? Text(std::to_string(*currentPort)) : Text());
        SettingHelper::setCurrentCloudIpAddress(currentIP);
        SettingHelper::applyChangesForIpSettings();
    }
    if (!response) return ResponseTO{};
    return *response;
}

void SyncJob::remapNetworkDrive(const std::optional<ResponseTO>& response, const std::string& ip) {
    (void)ip;
    // Nothing is remapped without a response or with the media hub switched off. Errors further
    // down are caught, since a drive that cannot be mapped must not end the crawl.
    if (!response || !SettingHelper::isMediaHubEnabled()) return;
    try {
        WindowsSettingsHelper::dsconnectWebDAVasNetworkDrive();
        SettingHelper::setMediaHubEnabled(false);
        SettingHelper::applyChangesToSharedPreferences(false);
        std::optional<int> port;
        Text http = SettingHelper::getHttpPort();
        int p = 0;
        if (SettingHelper::getPublicIpAddress() == SettingHelper::getCurrentCloudIpAddress() && http &&
            std::from_chars(http->data(), http->data() + http->size(), p).ec == std::errc())
            port = p;
        WindowsSettingsHelper::detectAndRemoveExistingNetworkDrives(port);
        WindowsSettingsHelper::mapNetworkDrive(SettingHelper::getMediaUserName(), SettingHelper::getMediaPassword(),
                                               "*", port);
    } catch (const std::exception& e) {
        passFaults(e);
        syncJobLog()->error("Error while connecting to WebDav {}", e.what());
    }
}

// ---------------------------------------------------------------------------
// Workers

SyncTransferArgs SyncJob::transferArgs(const std::string& table) const {
    SyncTransferArgs a;
    a.ip = currentIP;
    a.port = currentPort;
    a.cloudName = orEmpty(SettingHelper::getCloudName());
    a.tableURL = table;
    a.devicePath = deviceUserPath;
    a.snapshotDbPath = snapshotDbPath();
    a.crawlTimeStamp = crawlTimeStamp;
    a.snapshotFolder = baseURlForImageTables;
    a.snapshotTableName = currentImageTableName;
    a.token = token;
    a.gateway = SettingHelper::getSyncUploadIpAddress();
    a.syncFolderName = paths_.syncFolderName;
    a.waitingFolders = heldBackFolders;
    a.waitingFolders.insert(restrictedFolders.begin(), restrictedFolders.end());
    return a;
}

void SyncJob::runWorkers(std::vector<SyncWorker*> workers) {
    for (SyncWorker* w : workers)
        if (w->job) w->job->start();
    // Closes a gap: a stop that came after the workers were created but before they were started
    // found no live thread to stop. The joins run without workersMutex, because an abort from
    // another thread needs that lock while this thread waits.
    if (stopping()) abortUploadAndDownloadProcess();
    for (SyncWorker* w : workers)
        if (w->job) w->job->join();
}

// May run on the cancelling thread while the run creates workers, hence the lock around the three
// slots. Empty slots are skipped, and a job that is not alive gets the flag and the abort but no
// stop request.
void SyncJob::abortUploadAndDownloadProcess() {
    syncJobLog()->debug("Aborting Upload And Download Process");
    std::lock_guard lock(workersMutex);
    for (SyncWorker* w : {&dt, &ut, &mt}) {
        if (!w->job) continue;
        // The flag first, then the request in flight, then the waits.
        w->job->isTerminated = true;
        if (w->abort) w->abort();
        if (w->job->isAlive()) w->job->requestStop();
    }
}

WindowsSyncJob::~WindowsSyncJob() {
    // Repeated here although the base destructor does the same: once this destructor has finished,
    // virtual calls from the running thread would no longer reach the overrides of this class.
    stopAndJoin();
}

void WindowsSyncJob::startUploadDownload() {
    syncJobLog()->debug("Starting Upload Download Threads");
    syncJobLog()->debug("IP:{} Cloud name:{}", currentIP, orEmpty(SettingHelper::getCloudName()));
    {
        // The slots are replaced under the lock so that an abort never sees one half assigned. A
        // factory that is not set gives an empty worker, which runWorkers passes over. The lock
        // ends before the workers run, as waiting under it would block every abort.
        std::lock_guard lock(workersMutex);
        dt = workers_.download ? workers_.download(transferArgs(downloadTableURL)) : SyncWorker{};
        ut = workers_.upload ? workers_.upload(transferArgs(uploadTableURL)) : SyncWorker{};
    }
    if (!ut.job) syncJobLog()->warn("No upload worker is wired: the upload table waits for the next run");
    runWorkers({&dt, &ut});
    // The download worker clears the error flag when it starts; what the run
    // itself left for the next run stays reported.
    if (errorInThisRun) SettingHelper::setErrorOccuredDuringSync(true);
}

// Runs the media worker alone and waits for it. Unlike the transfer workers it takes the address
// from the settings and reads the token anew instead of using the run's copy.
void WindowsSyncJob::startMediaUpload(const std::vector<MediaTO>& media) {
    SyncMediaArgs a;
    a.ip = SettingHelper::getCurrentCloudIpAddress();
    a.port = currentPort;
    a.cloudName = orEmpty(SettingHelper::getCloudName());
    a.token = services_.token();
    a.media = media;
    a.mediaDbPath = paths_.mediaDb;
    {
        std::lock_guard lock(workersMutex);
        mt = workers_.media ? workers_.media(a) : SyncWorker{};
    }
    if (!mt.job) {
        syncJobLog()->warn("No media worker is wired: {} media files wait for the next run", media.size());
        return;
    }
    runWorkers({&mt});
}

// While a sync counts as started the animation is shown and the picture asked for is ignored.
void WindowsSyncJob::updateSystrayImageAccordingToStage(const std::string& picture) {
    if (NotificationHelper::isBackUpStarted())
        UIHelper::displaySyncingGif();
    else
        UIHelper::updateSystrayImageAccordingToStage(picture);
}

void WindowsSyncJob::updateSystrayToolTipNotification(const std::string& title, const std::string& text) {
    UIHelper::updateSystrayToolTipNotification(title, text);
}

void WindowsSyncJob::refreshExplorer() {
    // The view is refreshed only when the run had something to move; otherwise nothing in the
    // folder changed through a transfer.
    if (totalFilestoUploadCount > 0 || totalFilestoDownloadCount > 0) DirectoryRefreshHelper().refreshDirectory();
}

}  // namespace quillon

namespace quillon {

// Performs the run directly on the caller's thread and returns when it is over. The status pair is
// read after run() and comes from NotificationHelper rather than from the job, so it shows the
// last status set there.
SyncRunResult runSyncOnce(SyncJobPaths paths, SyncRunServices services, SyncWorkerFactory workers) {
    WindowsSyncJob job(std::move(paths), std::move(services), std::move(workers));
    job.run();
    SyncRunResult r;
    r.succeeded = job.jobSucceded.load();
    r.deviceBlocked = job.deviceBlocked.load();
    r.sessionExpired = job.sessionExpired.load();
    auto [main, minor] = NotificationHelper::getStatusPair();
    r.mainStatus = main;
    r.minorStatus = minor;
    return r;
}

}  // namespace quillon
