// The crawl and delta cycle of a sync run: mini-cloud folders, the crawl into
// the new snapshot, the difference against the previous one, the delta
// exchange, the application of the server's answer, the media offer, the
// synced-files index and the end-of-run snapshot clean-up.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "db/DatabaseBootstrap.h"
#include "db/FolderDAO.h"
#include "db/MediaDAO.h"
#include "db/SyncPolicyDAO.h"
#include "db/SyncedFilesDAO.h"
#include "model/Checkpoints.h"
#include "model/Exceptions.h"
#include "model/GeneralHelperConstant.h"
#include "model/MD5Generator.h"
#include "model/NotificationHelper.h"
#include "model/StringLiterals.h"
#include "model/SyncLiterals.h"
#include "model/elements/ObjectUtils.h"
#include "model/fs/FileSystemUtility.h"
#include "model/fs/SyncFolderIdentity.h"
#include "model/xml/CrawlReplyReader.h"
#include "model/xml/CreateXmlObject.h"
#include "model/xml/Xmlparser.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "settings/SettingHelper.h"
#include "sync/ConflictFileNameGenerator.h"
#include "sync/PendingDeletions.h"
#include "sync/PreviousSnapshotIndex.h"
#include "sync/SyncJob.h"
#include "sync/UnchangedDeleter.h"

namespace quillon {

namespace {

constinit const logging::FileLogger syncCrawlLog{"SyncJob"};

// Thrown from the crawl's hook when a stop is requested.
struct CrawlStopped {};

std::string key(const Text& path, const Text& name) {
    return orEmpty(path) + '\0' + orEmpty(name);
}

}  // namespace

// The delta of the mini cloud at hand, read from the snapshots row by row:
// on a first run every entry of the current snapshot is new; afterwards the
// differences against the previous one, within the rows its crawl and
// carry-over wrote when the run knows them. Each call reads afresh.
class DeltaRows {
  public:
    DeltaRows(const SyncJob& job, ImageTableImpl& snapshots) : job_(job), store_(snapshots) {}

    using Visit = ImageTableImpl::RowVisitor;
    bool added(const Visit& visit) {
        if (!job_.deltaMiniCloudId) return true;
        if (firstRun())
            return store_.forEachEntryWithMiniCloudId(job_.currentImageTableName, *job_.deltaMiniCloudId, visit);
        if (const auto& w = job_.deltaWindow)
            return store_.forEachNewlyCreatedFile(*job_.previousImageTableName, job_.currentImageTableName,
                                                  *job_.deltaMiniCloudId, {w->crawledAfter, w->crawledUpTo}, visit);
        return store_.forEachNewlyCreatedFile(*job_.previousImageTableName, job_.currentImageTableName,
                                              *job_.deltaMiniCloudId, visit);
    }
    bool modified(const Visit& visit) {
        if (!job_.deltaMiniCloudId || firstRun()) return true;
        if (const auto& w = job_.deltaWindow)
            return store_.forEachModifiedFile(*job_.previousImageTableName, job_.currentImageTableName,
                                              *job_.deltaMiniCloudId, {w->crawledAfter, w->crawledUpTo}, visit);
        return store_.forEachModifiedFile(*job_.previousImageTableName, job_.currentImageTableName,
                                          *job_.deltaMiniCloudId, visit);
    }
    bool deleted(const Visit& visit) {
        if (!job_.deltaMiniCloudId || firstRun()) return true;
        if (const auto& w = job_.deltaWindow) {
            if (w->carriedGone == 0) return true;
            return store_.forEachDeletedFile(job_.currentImageTableName, *job_.deltaMiniCloudId,
                                             {w->carriedAfter, w->carriedUpTo}, visit);
        }
        return store_.forEachDeletedFile(job_.currentImageTableName, *job_.deltaMiniCloudId, visit);
    }

  private:
    bool firstRun() const { return !job_.previousImageTableName || job_.deltaAsFirstRun; }

    const SyncJob& job_;
    ImageTableImpl& store_;
};

// ---------------------------------------------------------------------------
// The cycle

std::optional<std::vector<MiniCloudElement>> SyncJob::syncCorvanaFolder() {
    // A sync folder that cannot be listed, or that is not the folder synced
    // before, must not look like a mass deletion (run() checks it first).
    if (!syncFolderIdentity) checkSyncFolder();
    createCurrentImageTable();
    if (acceptedNewSyncFolder && previousImageTableName)
        // The user's choice: this folder as it is now, compared with what
        // the last snapshot holds (nothing reads as deleted; what it lacks
        // comes back from the cloud).
        syncCrawlLog()->warn("The sync folder {} was accepted as the one to sync: compared with the last snapshot",
                             syncFolder());
    recheckSyncFolder();

    auto list = initiateCrawl();
    if (!list) throw BaseException("The mini-cloud list could not be read");
    // Every name the list gives stays out of the default crawl, also that of
    // an entry dropped below as a repeat.
    std::vector<std::string> exclusions;
    if (list->restrictedMiniClouds)
        for (const auto& m : list->restrictedMiniClouds->miniClouds) exclusions.push_back(orEmpty(m.miniCloudName));
    if (list->userMiniClouds)
        for (const auto& m : list->userMiniClouds->miniClouds) exclusions.push_back(orEmpty(m.miniCloudName));
    dropRepeatedMiniClouds(*list);
    createFoldersToCrawl(list);
    exclusions.insert(exclusions.end(), heldBackFolders.begin(), heldBackFolders.end());
    exclusions.insert(exclusions.end(), restrictedFolders.begin(), restrictedFolders.end());
    exclusions.insert(exclusions.end(), awayFolders.begin(), awayFolders.end());
    totalFilestoUploadCount = 0;
    totalFilestoDownloadCount = 0;

    std::vector<MiniCloudElement> clouds;
    if (list->userMiniClouds)
        for (const auto& m : list->userMiniClouds->miniClouds) {
            if (fs::SyncPath::isValidComponent(orEmpty(m.miniCloudName)) && m.id && *m.id != DEFAULT_MINI_CLOUD_ID)
                clouds.push_back(m);
            else
                syncCrawlLog()->error("Mini cloud \"{}\" (id {}) refused: not a folder name", orEmpty(m.miniCloudName),
                                      orNull(m.id));
        }
    MiniCloudElement base;
    base.id = DEFAULT_MINI_CLOUD_ID;
    base.miniCloudName = GeneralHelperConstant::FOLDER_CORVANA;
    clouds.push_back(base);

    crawledMiniCloudIds.clear();
    seedCurrentSnapshot(clouds);
    Checkpoints::pass("sync.seeded");
    for (const auto& m : clouds) {
        deltaMiniCloudId.reset();
        deltaWindow.reset();
        deltaUploadCount = 0;
        deltaAsFirstRun = false;
        NotificationHelper::setCurrentCrawlTimeStamp(crawlTimeStamp);
        if (!heldBackMiniClouds.count(orEmpty(m.id))) startCrawl(m.id, m.miniCloudName, exclusions);
        // A stop during the crawl: nothing is sent, nothing applied.
        if (stopping()) return std::nullopt;
        // A mini cloud whose folder is missing or cannot be listed sends
        // nothing and keeps its entries as they were; the rest syncs on.
        if (heldBackMiniClouds.count(orEmpty(m.id))) {
            if (!seededUpTo && previousImageTableName &&
                !ImageTableImpl(snapshotDbPath(), baseURlForImageTables)
                     .carryPreviousEntries(*previousImageTableName, currentImageTableName, m.id,
                                           [](std::string_view, std::string_view) { return true; }))
                throw DatabaseException("Couldnt add old files from previous image table");
            continue;
        }
        keepEditsOfStaleCopies();
        addOrUpdateToActivityHistory(acitivityId, "CLOUD_DISCOVERY", std::nullopt, std::nullopt, true);
        sendWebRequest(m.id, m.miniCloudName);
        Checkpoints::pass("sync.deltaAnswered");
        removeNotToAddEntries();
        createUploadDownloadTables();
        deleteFilesFromHost();
        renameFilesInHost();
        if (stopping()) return std::nullopt;
        totalFilestoUploadCount += deltaUploadCount;
        totalFilestoDownloadCount += deltaDownloadCount;
        Checkpoints::pass("sync.betweenMiniClouds");
    }

    const std::string u = "0/" + std::to_string(totalFilestoUploadCount);
    const std::string d = "0/" + std::to_string(totalFilestoDownloadCount);
    NotificationHelper::setCurrentStatus(MainStatus(101), MinorStatus(8));
    addOrUpdateToActivityHistory(acitivityId, "UPLOAD_DOWNLOAD_RUNNING", u, d, true);
    if (errorInThisRun) SettingHelper::setErrorOccuredDuringSync(true);
    Checkpoints::pass("sync.tablesFilled");
    startUploadDownload();
    Checkpoints::pass("sync.afterWorkers");
    return clouds;
}

void SyncJob::seedCurrentSnapshot(const std::vector<MiniCloudElement>& clouds) {
    seededUpTo.reset();
    if (!seedSnapshots || !previousImageTableName) return;
    // A mini cloud synced as on a first run starts from nothing.
    std::vector<std::string> ids;
    for (const auto& m : clouds)
        if (!freshMiniClouds.count(orEmpty(m.id)) && !acceptedAsIs.count(orEmpty(m.id))) ids.push_back(orEmpty(m.id));
    ImageTableImpl store(snapshotDbPath(), baseURlForImageTables);
    seededUpTo = store.seedFromPrevious(*previousImageTableName, currentImageTableName, ids);
    if (seededUpTo)
        syncCrawlLog()->debug("The current image table starts with the previous one's rows (up to row {})",
                              *seededUpTo);
    else
        syncCrawlLog()->info("The previous image table's rows are carried over row by row");
}

void SyncJob::dropRepeatedMiniClouds(MiniCloudCompleteElementList& list) {
    // One folder is one mini cloud and one mini cloud one folder: the first
    // entry of an id or a folder name stands, a later one naming either again
    // is dropped (crawled twice, the folder would be sent twice, or its rows
    // moved from one id to the other). A plain repeat changes nothing; one
    // that contradicts the first leaves its folder unsynced, so the run ends
    // with the error flag.
    if (!list.userMiniClouds) return;
    std::set<std::string> ids, names;
    std::vector<MiniCloudElement> kept;
    for (auto& m : list.userMiniClouds->miniClouds) {
        const std::string id = orEmpty(m.id), name = orEmpty(m.miniCloudName);
        const bool idTaken = ids.count(id) > 0, nameTaken = names.count(name) > 0;
        if (!idTaken && !nameTaken) {
            ids.insert(id);
            names.insert(name);
            kept.push_back(std::move(m));
            continue;
        }
        const bool sameEntry = std::any_of(kept.begin(), kept.end(), [&](const MiniCloudElement& k) {
            return orEmpty(k.id) == id && orEmpty(k.miniCloudName) == name;
        });
        if (sameEntry) {
            syncCrawlLog()->warn("Mini cloud \"{}\" (id {}) listed again: synced once", name, id);
        } else {
            syncCrawlLog()->error("Mini cloud \"{}\" (id {}) names a mini cloud or folder listed before: left out",
                                  name, id);
            markError();
        }
    }
    list.userMiniClouds->miniClouds = std::move(kept);
}

std::filesystem::path SyncJob::syncFolderRecord() const {
    return std::filesystem::path(baseURlForImageTables) / SYNC_FOLDER_RECORD;
}

std::filesystem::path SyncJob::syncFolderAcceptance() const {
    return std::filesystem::path(baseURlForImageTables) / SYNC_FOLDER_ACCEPT;
}

std::string SyncJob::acceptanceHint() const {
    return ". To sync the folder now at that place as it is, create the file " + syncFolderAcceptance().string();
}

void SyncJob::recheckSyncFolder() {
    // The folder may have been replaced, or its disk unmounted, while the
    // run crawled it: what the crawl missed would be sent as deleted.
    if (!syncFolderIdentity) return;
    const auto present = folderIdentity(syncFolder());
    if (!present || !syncFolderIdentity->sameFolder(*present))
        refuseSyncFolder("The sync folder " + syncFolder() +
                         " changed during the sync (replaced, or its disk was unmounted); nothing is synced until "
                         "it is back or the new one is accepted" +
                         acceptanceHint());
}

void SyncJob::refuseSyncFolder(const std::string& reason) {
    syncCrawlLog()->error("{}", reason);
    NotificationHelper::setSyncFailureReason(reason);
    updateSystrayToolTipNotification(SYNC_FAILED_TITLE, reason);
    throw BaseException(reason);
}

void SyncJob::checkSyncFolder() {
    std::error_code ec;
    const std::filesystem::path folder = syncFolder();
    const std::string shown = folder.string();
    const auto recorded = readFolderIdentity(syncFolderRecord());
    acceptedNewSyncFolder = std::filesystem::exists(syncFolderAcceptance(), ec);
    // The newest snapshot: the one this run's crawl is compared with, or the
    // one a run cut short during its transfers left for them (checked before
    // they resume, so both count).
    Text latest = ImageTableHistoryImpl(imageTableHistoryDBURL, "0", baseURlForImageTables).getCurrentImageTableName();
    if (latest && !std::filesystem::exists(std::filesystem::path(baseURlForImageTables) / *latest, ec)) latest.reset();
    const bool syncedBefore = latest.has_value() || recorded.has_value();
    const bool guarded = syncedBefore && !acceptedNewSyncFolder;
    const auto status = std::filesystem::symlink_status(folder, ec);
    if (!std::filesystem::is_directory(status)) {
        if (std::filesystem::exists(status))
            refuseSyncFolder("The sync folder " + shown + " is not a folder; nothing is synced");
        if (guarded)
            refuseSyncFolder("The sync folder " + shown +
                             " is missing; nothing is synced until it is back or a new one is accepted" +
                             acceptanceHint());
        std::filesystem::create_directories(folder, ec);
    }
    const auto present = folderIdentity(folder);
    DIR* d = present ? ::opendir(folder.c_str()) : nullptr;
    if (!d) refuseSyncFolder("The sync folder " + shown + " cannot be read; nothing is synced");
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    if (guarded) {
        if (recorded && !recorded->sameFolder(*present))
            refuseSyncFolder("The sync folder " + shown +
                             " is not the folder synced before (replaced, or its disk is not mounted); nothing is "
                             "synced until it is back or the new one is accepted" +
                             acceptanceHint());
        if (!recorded && empty && latest) {
            // No record (a folder synced by an earlier version, or a run
            // stopped before it wrote one): an empty folder where the last
            // run held files is not taken as deletions.
            ImageTableImpl previous(std::filesystem::path(baseURlForImageTables) / *latest, baseURlForImageTables);
            if (previous.lastRowId(*latest).value_or(1) > 0)
                refuseSyncFolder("The sync folder " + shown +
                                 " is empty where the last sync held files; nothing is synced until they are back "
                                 "or the empty folder is accepted" +
                                 acceptanceHint());
        }
    }
    syncFolderIdentity = present;
    // Recorded before any snapshot or transfer relies on it.
    recordSyncFolder();
}

void SyncJob::recordSyncFolder() {
    if (!syncFolderIdentity) return;
    try {
        // A record of the old form (no file-system identity) is written
        // again in the new one.
        const auto recorded = readFolderIdentity(syncFolderRecord());
        if (!recorded || *recorded != *syncFolderIdentity) writeFolderIdentity(syncFolderRecord(), *syncFolderIdentity);
    } catch (const std::exception& e) {
        passFaults(e);
        syncCrawlLog()->error("The sync folder's record could not be written: {}", e.what());
    }
}

void SyncJob::retireAcceptances() {
    // The user's choice held for one run, which has ended.
    std::error_code ec;
    if (acceptedNewSyncFolder) std::filesystem::remove(syncFolderAcceptance(), ec);
    for (const auto& id : acceptedMiniClouds) std::filesystem::remove(miniCloudAcceptance(id), ec);
}

std::filesystem::path SyncJob::miniCloudAcceptance(const std::string& id) const {
    return std::filesystem::path(baseURlForImageTables) / ("miniCloud-" + id + ".accept");
}

void SyncJob::queuedTransfersFollow(const std::string& from, const std::string& to) {
    // Queued uploads and downloads go under the name the server gives now:
    // never sent, or made again, under the old one.
    const std::string sep = StringLiterals::FILE_SEPARATOR();
    const std::string oldPath = paths_.syncFolderName + sep + from, newPath = paths_.syncFolderName + sep + to;
    UploadTableImpl uploads(uploadTableURL);
    DownloadTableImpl downloads(downloadTableURL);
    uploads.createUploadTable();
    downloads.createDownloadTable();
    if (!uploads.moveFolder(oldPath, newPath, sep) || !downloads.moveFolder(oldPath, newPath, sep))
        throw DatabaseException("The queued transfers of " + oldPath + " could not follow its rename");
}

void SyncJob::followRename(const Text& id, const std::string& from, const std::string& to) {
    // A rename is not new content: the previous rows, the queued transfers
    // and the deletions still to apply go under the new name, and the mini
    // cloud is compared with what it held as one that kept its name.
    const std::string sep = StringLiterals::FILE_SEPARATOR();
    const std::string oldPath = paths_.syncFolderName + sep + from, newPath = paths_.syncFolderName + sep + to;
    if (previousImageTableName &&
        ImageTableImpl(std::filesystem::path(baseURlForImageTables) / *previousImageTableName, baseURlForImageTables)
            .moveMiniCloudFolder(*previousImageTableName, id, oldPath, newPath, sep)) {
        syncCrawlLog()->info("Mini cloud {} is now named {}: its entries follow the rename", orEmpty(id), to);
    } else {
        syncCrawlLog()->warn("Mini cloud {} is now named {}: synced as a new one", orEmpty(id), to);
        freshMiniClouds.insert(orEmpty(id));
    }
    try {
        queuedTransfersFollow(from, to);
        const PendingDeletions record(pendingDeletionsRecord());
        std::vector<FileTO> waiting = record.read();
        bool moved = false;
        for (FileTO& f : waiting) {
            const std::string path = orEmpty(f.abstractFilePath);
            if (orEmpty(f.miniCloudId) != orEmpty(id) || !(path == oldPath || path.starts_with(oldPath + sep)))
                continue;
            f.abstractFilePath = newPath + path.substr(oldPath.size());
            moved = true;
        }
        if (moved) record.write(waiting);
    } catch (const std::exception& e) {
        passFaults(e);
        syncCrawlLog()->error("What waits in {} could not follow its rename to {}: {}", from, to, e.what());
        markError();
    }
}

std::filesystem::path SyncJob::miniCloudFoldersRecord() const {
    return std::filesystem::path(baseURlForImageTables) / "miniCloudFolders";
}

void SyncJob::reportLeftUndone(const std::string& what) {
    syncCrawlLog()->error("{}", what);
    markError();
    std::string reason = NotificationHelper::getSyncFailureReason();
    reason += reason.empty() ? what : "\n" + what;
    NotificationHelper::setSyncFailureReason(reason);
    updateSystrayToolTipNotification(SYNC_INCOMPLETE_TITLE, what);
}

void SyncJob::waitForMiniCloudName(const Text& id, const std::string& folder, const std::string& name, bool taken) {
    heldBackMiniClouds.insert(orEmpty(id));
    // The old folder stays a mini cloud's: out of the main folder's crawl,
    // never deleted or renamed by a server list.
    heldBackFolders.insert(folder);
    miniCloudRoots.insert(folder);
    const std::string shown = (std::filesystem::path(syncFolder()) / folder).string();
    const std::string wanted = (std::filesystem::path(syncFolder()) / name).string();
    if (taken)
        reportLeftUndone("The shared folder " + shown + " is now named " + name + " on the cloud, but " + wanted +
                         " here is not that folder; nothing of the shared folder is synced, and " + wanted +
                         " stays out of the sync, until that name is free (rename or move " + wanted + ")");
    else
        reportLeftUndone(
            "The shared folder " + shown + " is now named " + name +
            " on the cloud and could not be renamed to it here; nothing of it is synced until it is (rename it to " +
            name + ")");
}

void SyncJob::holdBackMiniCloud(const Text& id, const std::string& name, const std::string& why) {
    heldBackMiniClouds.insert(orEmpty(id));
    heldBackFolders.insert(name);
    std::string how;
    if (fs::SyncPath::isValidComponent(orEmpty(id)))
        how = ". To sync the folder now at that place as it is, create the file " +
              miniCloudAcceptance(orEmpty(id)).string();
    reportLeftUndone("The shared folder " + (std::filesystem::path(syncFolder()) / name).string() + " " + why +
                     "; nothing of it is synced until it is back or accepted" + how);
}

bool SyncJob::inHeldBackFolder(std::string_view filePath, std::string_view fileName) const {
    return atOrBelowAny(heldBackFolders, filePath, fileName, paths_.syncFolderName);
}

std::unique_ptr<ImageTableHistoryImpl> SyncJob::createCurrentImageTable() {
    ImageTableHistoryImpl probe(imageTableHistoryDBURL, "0", baseURlForImageTables);
    probe.createImageTableHistory();
    auto store = std::make_unique<ImageTableHistoryImpl>(
        imageTableHistoryDBURL, std::to_string(probe.nextSnapshotStamp()), baseURlForImageTables);
    createImageTableAndUpdateActivity(*store);
    previousImageTableName = store->getPreviousImageTableName();
    if (previousImageTableName && *previousImageTableName == currentImageTableName) previousImageTableName.reset();
    std::error_code ec;
    if (previousImageTableName &&
        !std::filesystem::exists(std::filesystem::path(baseURlForImageTables) / *previousImageTableName, ec)) {
        // Set aside as damaged (or lost): this run knows no earlier one and
        // reads nothing as deleted.
        syncCrawlLog()->warn("The previous image table {} is gone: synced as on a first run", *previousImageTableName);
        unregisterSnapshots(imageTableHistoryDBURL, {*previousImageTableName});
        previousImageTableName.reset();
    }
    lastSuccessfulCrawlTimeStamp = getLastSuccessfullCrawlTimestamp(previousImageTableName);
    syncCrawlLog()->debug("The previous image table name is: {}", orNull(previousImageTableName));
    syncCrawlLog()->debug("The current image table name is: {}", currentImageTableName);
    return store;
}

void SyncJob::createImageTableAndUpdateActivity(ImageTableHistoryImpl& store) {
    ActivityTO a;
    a.activityName = "SCANNING";
    a.uploadCount = "null";
    a.downloadCount = "null";
    std::int64_t ms = 0;
    std::from_chars(crawlTimeStamp.data(), crawlTimeStamp.data() + crawlTimeStamp.size(), ms);
    a.activityTimeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    a.batchId = batchId;
    auto created = store.createImageTable(a);
    if (!created || !created->imageTableName) throw DatabaseException("Exception occured while  creating image table");
    currentImageTableName = *created->imageTableName;
    acitivityId = created->activityId;
    NotificationHelper::setCurrentActivityId(acitivityId);
}

std::int64_t SyncJob::getLastSuccessfullCrawlTimestamp(const Text& previousTable) {
    if (!previousTable) return lastSuccessfulCrawlTimeStamp;
    auto row = activityHistory->getlastSuccessfullEntryFromActivityHistoryTable();
    if (row && row->activityTimeStamp)
        lastSuccessfulCrawlTimeStamp =
            std::chrono::duration_cast<std::chrono::milliseconds>(row->activityTimeStamp->time_since_epoch()).count();
    return lastSuccessfulCrawlTimeStamp;
}

// ---------------------------------------------------------------------------
// Crawl start and mini-cloud folders

void SyncJob::readCurrentAddress() {
    currentIP = orEmpty(SettingHelper::getCurrentCloudIpAddress());
    currentPort.reset();
    if (Text https = SettingHelper::getCurrentHttpsPort(); https && !https->empty()) {
        int port = 0;
        if (*https == "null")
            syncCrawlLog()->debug("Port value is null");
        else if (std::from_chars(https->data(), https->data() + https->size(), port).ec == std::errc())
            currentPort = port;
    }
}

std::optional<MiniCloudCompleteElementList> SyncJob::initiateCrawl() {
    readCurrentAddress();
    syncAdapter = services_.syncAdapter();
    ResponseTO answer = syncAdapter->initiateCrawlRequest(currentIP, currentPort, token);
    if (answer.responseCode == 404 || answer.responseCode == 400) answer = retryWithUpdatedIp(answer);
    if (answer.responseCode == 404 || answer.responseCode == 400)
        throw CrawlAdapterException(" Could resolve ip ,cloud not found");
    syncCrawlLog()->debug("Response for Initiate Crawl: {}", answer.responseCode);
    switch (answer.responseCode) {
        case 500:
            syncCrawlLog()->debug("Error occurred in crawl Service in cloud; HTTP_INTERNAL_ERROR");
            throw CrawlAdapterException("Error in cloud");
        case 421:
            sessionExpired = true;
            throw BaseException("Device Session Expired");
        case 420:
            deviceBlocked = true;
            throw BaseException("Device Blocked");
        case 0:
            throw CrawlAdapterException("reponse null");
        default:
            break;
    }
    if (!answer.response) return std::nullopt;
    return Xmlparser::parseinitiateCrawlXml(answer.response);
}

void SyncJob::readFromFolderDaoAndInitialiseSet() {
    if (oldSetOfFolders) return;
    FolderDaoImpl folders(folderDBURL);
    folders.createFolderDB();
    auto names = folders.getFolderListForCrawl();
    if (!names) throw DatabaseException("Couldnt access Folder table; getFolderListForCrawl");
    oldSetOfFolders.emplace(names->begin(), names->end());
}

void SyncJob::clearAndReplaceFolderDb(const std::set<std::string>& names) {
    FolderDaoImpl folders(folderDBURL);
    if (!folders.applySelectedFolders(std::vector<std::string>(names.begin(), names.end())))
        throw DatabaseException("Couldnt reload new entries ");
    oldSetOfFolders = names;
}

void SyncJob::createFoldersToCrawl(const std::optional<MiniCloudCompleteElementList>& list) {
    readFromFolderDaoAndInitialiseSet();
    miniCloudRoots.clear();
    auto rootPath = root_.parse(paths_.syncFolderName);
    fs::SyncFolder top = root_.open(*rootPath, false);

    freshMiniClouds.clear();
    heldBackMiniClouds.clear();
    heldBackFolders.clear();
    acceptedMiniClouds.clear();
    awayFolders.clear();
    acceptedAsIs.clear();
    if (acceptedNewSyncFolder && previousImageTableName) acceptedAsIs.insert(DEFAULT_MINI_CLOUD_ID);
    std::optional<ImageTableImpl> previous;
    if (previousImageTableName)
        previous.emplace(std::filesystem::path(baseURlForImageTables) / *previousImageTableName, baseURlForImageTables);
    // The folder (directly in the sync folder) the previous snapshot holds a
    // mini cloud's entries in: "" when it holds none, absent when it cannot
    // be read.
    const std::string sep = StringLiterals::FILE_SEPARATOR();
    const std::string rootPrefix = paths_.syncFolderName + sep;
    const auto heldIn = [&](const Text& id) -> std::optional<std::string> {
        std::optional<FileTO> row;
        if (!previous->anyEntryWithMiniCloudId(*previousImageTableName, id, row)) return std::nullopt;
        const std::string path = row ? orEmpty(row->abstractFilePath) : std::string();
        if (!path.starts_with(rootPrefix)) return std::string();
        return path.substr(rootPrefix.size(), path.find(sep, rootPrefix.size()) - rootPrefix.size());
    };
    // Each mini cloud's folder in the previous snapshot, and the old names
    // of those the server renamed (old name to new name): a folder still
    // under such a name holds the renamed one's files, not another's.
    std::map<std::string, std::optional<std::string>> heldFolders;
    std::map<std::string, std::string> renamedFrom;
    if (previous && list && list->userMiniClouds)
        for (const auto& a : list->userMiniClouds->miniClouds) {
            const std::string name = orEmpty(a.miniCloudName);
            if (!fs::SyncPath::isValidComponent(name)) continue;
            const auto held = heldFolders.emplace(orEmpty(a.id), heldIn(a.id)).first->second;
            if (held && !held->empty() && *held != name) renamedFrom.emplace(*held, name);
        }

    // What this device recorded as each mini cloud's folder (by id): a folder
    // is a mini cloud's only when it is the one recorded, whatever its name.
    FolderIdentities recorded = readFolderIdentities(miniCloudFoldersRecord());
    const FolderIdentities recordedBefore = recorded;
    const auto identityOf = [&](const std::string& folder) -> std::optional<FolderIdentity> {
        if (!fs::SyncPath::isValidComponent(folder)) return std::nullopt;
        return folderIdentity(std::filesystem::path(syncFolder()) / folder);
    };
    // Folders this run gave to a mini cloud (renamed to its name): never
    // another one's.
    std::map<std::string, std::string> given;
    // Whether the folder (directly in the sync folder) is the mini cloud's
    // own: the one recorded for it; with no record (one an earlier version
    // synced), the folder its previous rows are in.
    const auto ownFolder = [&](const std::string& id, const std::string& folder,
                               const std::optional<std::string>& held) {
        if (const auto g = given.find(folder); g != given.end() && g->second != id) return false;
        const auto present = identityOf(folder);
        if (!present) return false;
        if (const auto r = recorded.find(id); r != recorded.end()) return r->second.sameFolder(*present);
        return held && *held == folder;
    };
    // The folder recorded as the mini cloud's, under whatever name it now
    // has (the user renamed it by hand).
    const auto foundByIdentity = [&](const std::string& id) -> std::optional<std::string> {
        const auto r = recorded.find(id);
        if (r == recorded.end()) return std::nullopt;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(syncFolder(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string folder = it->path().filename().string();
            if (!fs::SyncPath::isValidComponent(folder) || given.count(folder)) continue;
            // The inode first: the full identity only of a folder that may be it.
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_ino != r->second.inode) continue;
            if (const auto present = identityOf(folder); present && r->second.sameFolder(*present)) return folder;
        }
        return std::nullopt;
    };

    // The folder recorded as the mini cloud's anywhere in the sync folder
    // (renamed, or moved into a sub-folder, by the user): its path below the
    // sync folder, "/" between the components.
    const auto foundAnywhere = [&](const std::string& id) -> std::optional<std::string> {
        if (auto found = foundByIdentity(id)) return found;
        const auto r = recorded.find(id);
        if (r == recorded.end()) return std::nullopt;
        const std::filesystem::path base(syncFolder());
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator
                 it(base, std::filesystem::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (it->is_symlink(typeError) || !it->is_directory(typeError)) continue;
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_ino != r->second.inode) continue;
            if (const auto present = folderIdentity(it->path()); present && r->second.sameFolder(*present))
                return it->path().lexically_relative(base).generic_string();
        }
        return std::nullopt;
    };
    // A mini cloud held back while its own folder is elsewhere here keeps
    // that folder: it stays out of the main folder's crawl (never sent as
    // the user's own), and the balloon says where it is.
    const auto keptAway = [&](const std::string& id) -> std::string {
        const auto away = foundAnywhere(id);
        if (!away) return {};
        awayFolders.insert(*away);
        return " (its folder is now " + (std::filesystem::path(syncFolder()) / *away).string() +
               ", which stays out of the sync until it is moved back)";
    };

    // A restricted (withdrawn) mini cloud's folder is found as a listed one's
    // is, whatever name the server withdraws it under (renamed meanwhile):
    // the folder recorded as its own, else (no record: an earlier version
    // synced it) the one its previous rows are in, else the listed name.
    restrictedFolders.clear();
    if (list && list->restrictedMiniClouds) {
        // What waits for upload there is the user's change: kept here.
        std::optional<std::unordered_set<std::string>> queuedUploads;
        for (const auto& r : list->restrictedMiniClouds->miniClouds) {
            const std::string name = orEmpty(r.miniCloudName);
            if (!fs::SyncPath::isValidComponent(name)) {
                syncCrawlLog()->error("Restricted mini cloud \"{}\" refused: not a folder name", name);
                continue;
            }
            miniCloudRoots.insert(name);
            // Its queued transfers are never sent into it or made there.
            restrictedFolders.insert(name);
            const std::string id = orEmpty(r.id);
            std::optional<std::string> folder;
            bool own = false;
            if (recorded.count(id)) {
                folder = foundByIdentity(id);
                own = folder.has_value();
            } else {
                if (previous)
                    if (const auto held = heldIn(r.id); held && !held->empty() && top.stat(*held)) folder = *held;
                if (!folder && top.stat(name)) folder = name;
            }
            if (!folder) continue;
            if (*folder != name) {
                syncCrawlLog()->info("Restricted mini cloud {} ({}) is in the folder {}", id, name, *folder);
                miniCloudRoots.insert(*folder);
                restrictedFolders.insert(*folder);
            }
            // Only a folder this device recorded as a mini cloud goes, and
            // then only what is unchanged since the last snapshot.
            if (!own && (oldSetOfFolders->empty() || !oldSetOfFolders->count(*folder))) {
                syncCrawlLog()->warn("Restricted folder {} was never recorded as a mini cloud: kept", *folder);
                markError();
                continue;
            }
            // What is kept of it stays known as its folder once its rows
            // are gone.
            if (!own)
                if (const auto present = identityOf(*folder)) recorded[id] = *present;
            std::optional<ImageTableImpl> store;
            std::string table = previousImageTableName ? *previousImageTableName : currentImageTableName;
            store.emplace(std::filesystem::path(baseURlForImageTables) / table, baseURlForImageTables);
            if (!queuedUploads) {
                queuedUploads.emplace();
                UploadTableImpl uploads(uploadTableURL);
                uploads.createUploadTable();
                for (const FileTO& f : uploads.selectListFromTable())
                    queuedUploads->insert(key(f.abstractFilePath, f.fileName));
            }
            UnchangedDeleter deleter(*store, table, *queuedUploads);
            if (!deleter.remove(top, *rootPath, *folder)) {
                syncCrawlLog()->error("Failed to delete unshared folder. Continuing sync");
                markError();
            }
        }
    }

    std::set<std::string> names;
    if (list && list->userMiniClouds) {
        // Renamed mini clouds first: an old folder one of them leaves is free
        // for the mini cloud now listed under that name; of those, one whose
        // new name is another renamed one's old name after that one.
        const auto rank = [&](const MiniCloudElement* m) {
            const auto held = heldFolders.find(orEmpty(m->id));
            const std::string name = orEmpty(m->miniCloudName);
            if (held == heldFolders.end() || !held->second || held->second->empty() || *held->second == name) return 2;
            return renamedFrom.count(name) ? 1 : 0;
        };
        std::vector<const MiniCloudElement*> order;
        for (const auto& a : list->userMiniClouds->miniClouds) order.push_back(&a);
        std::stable_sort(order.begin(), order.end(),
                         [&](const MiniCloudElement* l, const MiniCloudElement* r) { return rank(l) < rank(r); });
        for (const MiniCloudElement* m : order) {
            const MiniCloudElement& a = *m;
            const std::string name = orEmpty(a.miniCloudName);
            if (!fs::SyncPath::isValidComponent(name)) {
                syncCrawlLog()->error("Mini cloud \"{}\" refused: not a folder name", name);
                continue;
            }
            miniCloudRoots.insert(name);
            names.insert(name);
            const std::string id = orEmpty(a.id);
            std::error_code ec;
            const bool acceptedHere =
                fs::SyncPath::isValidComponent(id) && std::filesystem::exists(miniCloudAcceptance(id), ec);
            // The sync folder accepted as it is takes its mini clouds' folders
            // as they are too.
            const bool accepted = acceptedHere || (acceptedNewSyncFolder && previous);
            if (acceptedHere) acceptedMiniClouds.insert(id);
            if (accepted) {
                // The user's choice: the folder as it is now. Compared with
                // what the last snapshot holds of it (under the name the
                // server gives it now); with nothing there, as a first run.
                const std::optional<std::string> held = previous ? heldFolders[id] : std::nullopt;
                if (held && !held->empty()) {
                    syncCrawlLog()->warn(
                        "The mini-cloud folder {} was accepted as it is: compared with the last snapshot", name);
                    if (*held != name) followRename(a.id, *held, name);
                    if (!freshMiniClouds.count(id)) acceptedAsIs.insert(id);
                } else {
                    syncCrawlLog()->warn("The mini-cloud folder {} was accepted as it is: synced as on a first run",
                                         name);
                    freshMiniClouds.insert(id);
                }
            }
            const std::string shown = (std::filesystem::path(syncFolder()) / name).string();
            try {
                auto st = top.stat(name);
                const bool isFolder = st && S_ISDIR(st->st_mode);
                if (!accepted && previous) {
                    std::optional<std::string> held = heldFolders[id];
                    // Its recorded folder, though the snapshot holds nothing
                    // of it now (its only files failed to upload).
                    if (held && held->empty())
                        if (auto found = foundByIdentity(id)) held = std::move(found);
                    const bool syncedBefore = held && !held->empty();
                    const bool ownUnderName = isFolder && ownFolder(id, name, held);
                    if (syncedBefore && *held == name) {
                        if (!isFolder) {
                            // Synced before and gone (or no folder now): what
                            // it held must not read as deleted.
                            holdBackMiniCloud(a.id, name, (st ? "is not a folder" : "is missing") + keptAway(id));
                            continue;
                        }
                        if (!ownUnderName) {
                            // Made again (by hand, or by a program saving
                            // into it) or replaced: not the folder synced.
                            holdBackMiniCloud(
                                a.id, name, "is not the folder synced before (made again or replaced)" + keptAway(id));
                            continue;
                        }
                    } else if (syncedBefore && !ownUnderName) {
                        // Listed under a name this device never synced (the
                        // server renamed it). Its folder: the old one while
                        // it is its own, else the one recorded as its own.
                        std::optional<std::string> from;
                        if (ownFolder(id, *held, held))
                            from = *held;
                        else
                            from = foundByIdentity(id);
                        if (!from) {
                            // Its folder is gone here: it waits as when its
                            // folder went under the old name.
                            if (isFolder) {
                                heldBackMiniClouds.insert(id);
                                heldBackFolders.insert(name);
                                reportLeftUndone("The folder " + shown + " is not the shared folder now named " + name +
                                                 " on the cloud" + keptAway(id) +
                                                 "; nothing of the shared folder is synced, and " + shown +
                                                 " stays out of the sync, until that name is free (rename or move " +
                                                 shown + ")");
                            } else {
                                holdBackMiniCloud(a.id, name, (st ? "is not a folder" : "is missing") + keptAway(id));
                            }
                            // What waits under its old name waits with it.
                            heldBackFolders.insert(*held);
                            continue;
                        }
                        if (!st && top.renameNoReplace(*from, name)) {
                            syncCrawlLog()->info("The mini-cloud folder {} was renamed to {}", *from, name);
                            given[name] = id;
                            st = top.stat(name);
                        } else {
                            // Its folder is still here under the old name: the
                            // mini cloud waits, its files where they are, for
                            // the new name to be free (what holds that name
                            // is not its folder and is never merged into it).
                            waitForMiniCloudName(a.id, *from, name, st.has_value());
                            names.erase(name);
                            names.insert(*from);
                            continue;
                        }
                        followRename(a.id, *held, name);
                    } else if (syncedBefore) {
                        // Its own folder holds the new name already (renamed
                        // here by hand, or by a run cut short).
                        followRename(a.id, *held, name);
                    } else if (held && isFolder && !ownUnderName) {
                        // Nothing of it synced here, and a folder that is not
                        // its own holds its name: never merged into it.
                        heldBackMiniClouds.insert(id);
                        heldBackFolders.insert(name);
                        if (const auto renamed = renamedFrom.find(name); renamed != renamedFrom.end())
                            reportLeftUndone("The folder " + shown +
                                             " holds the files of the shared folder now named " + renamed->second +
                                             " on the cloud; the shared folder now named " + name +
                                             " is not synced until that folder is renamed to " + renamed->second);
                        else
                            reportLeftUndone("The folder " + shown + " is not the shared folder " + name +
                                             "; nothing of the shared folder is synced, and " + shown +
                                             " stays out of the sync, until that name is free (rename or move " +
                                             shown + ")");
                        continue;
                    } else if (!held && !isFolder) {
                        holdBackMiniCloud(a.id, name, st ? "is not a folder" : "is missing");
                        continue;
                    }
                }
                if (st && !S_ISDIR(st->st_mode)) {
                    std::string conflict = ConflictFileNameGenerator::generateConflictFileName(name);
                    if (top.renameNoReplace(name, conflict))
                        top.makeFolder(name);
                    else
                        syncCrawlLog()->error("Could not move {} aside for the mini cloud", name);
                } else if (!st) {
                    top.makeFolder(name);
                }
                // The folder this mini cloud is synced in, from now on.
                if (const auto present = identityOf(name)) recorded[id] = *present;
                Checkpoints::pass("sync.miniCloudFolder");
            } catch (const std::exception& e) {
                passFaults(e);
                syncCrawlLog()->error("Could not make the mini-cloud folder {}: {}", name, e.what());
                markError();
            }
        }
    }
    if (recorded != recordedBefore) {
        try {
            writeFolderIdentities(miniCloudFoldersRecord(), recorded);
        } catch (const std::exception& e) {
            passFaults(e);
            syncCrawlLog()->error("The mini-cloud folders' record could not be written: {}", e.what());
        }
    }
    if (names == *oldSetOfFolders)
        syncCrawlLog()->debug("No change in new and old Set Of Folders");
    else
        clearAndReplaceFolderDb(names);
}

// ---------------------------------------------------------------------------
// Crawl and difference

void SyncJob::startCrawl(const Text& miniCloudId, const Text& miniCloudName,
                         const std::vector<std::string>& exclusions) {
    syncCrawlLog()->debug("Here for mini cloud id:{}", orNull(miniCloudId));
    ImageTableImpl store(snapshotDbPath(), baseURlForImageTables);
    const std::string sep = StringLiterals::FILE_SEPARATOR();

    // The previous snapshot as a compact index (path hashes to time and
    // flag), read row by row.
    const bool base = miniCloudId && *miniCloudId == DEFAULT_MINI_CLOUD_ID;
    bool fresh = !base && freshMiniClouds.count(orEmpty(miniCloudId)) > 0;
    PreviousSnapshotIndex previous;
    bool previousRead = false;
    if (previousImageTableName && !fresh) {
        std::string full;
        const bool read = store.forEachEntryWithMiniCloudId(*previousImageTableName, miniCloudId, [&](FileTO&& f) {
            full.assign(deviceUserPath)
                .append(sep)
                .append(orEmpty(f.abstractFilePath))
                .append(sep)
                .append(orEmpty(f.fileName));
            previous.add(full, f.lastModifiedTimestamp, f.isExists);
        });
        if (!read) previous = PreviousSnapshotIndex{};
        previous.seal();
        previousRead = read;
    }
    const bool previousHolds = !previous.empty();
    // A mini cloud the previous snapshot holds nothing of (new, or its local
    // tree was removed) asks for all of it, as on a first run.
    if (!base && previousRead && !previousHolds) fresh = true;
    deltaAsFirstRun = fresh;
    // A folder accepted as it is now: no file is taken as unchanged by its
    // time (a copy or a restored backup keeps old times), each is compared
    // with the previous snapshot by its checksum.
    const bool asIs = !fresh && previousImageTableName && acceptedAsIs.count(orEmpty(miniCloudId)) > 0;
    PreviousSnapshotIndex none;
    none.seal();
    std::set<std::string> missing;

    CrawlFilter filter;
    std::int32_t maxSize = -1;
    {
        SyncPolicyDAOImpl policy(paths_.syncDb);
        if (auto inclusions = policy.getInclusionExtensions())
            for (const auto& [k, v] : *inclusions)
                if (v) filter[k] = *v;
        if (auto details = policy.getSyncPolicyDetails()) maxSize = details->maxFileSize;
    }

    FileSystemUtility crawler;
    crawler.beforeHash = [this, &previous](const std::string& path) {
        previous.changed(path);
        beforeHashing(path);
        Checkpoints::pass("sync.crawl");
        if (stopping()) throw CrawlStopped{};
    };
    // The crawl hands its records over in batches, all written into the
    // snapshot in one transaction (one commit for the crawl).
    const bool firstRun = !previousImageTableName || fresh;
    const auto crawledAfter = store.lastRowId(currentImageTableName);
    std::unique_ptr<SyncRowWriter> writer = store.openWriter(currentImageTableName);
    if (!crawledAfter || !writer)
        throw DatabaseException("Database Operation Failed for inserting records to current image table");
    std::size_t crawled = 0;
    std::string written;
    const CrawlSink sink = [&](std::vector<FileTO>& batch) {
        if (!writer->add(batch))
            throw DatabaseException("Database Operation Failed for inserting records to current image table");
        crawled += batch.size();
        // The rows written again need no flag of a seeded snapshot.
        if (seededUpTo && previousHolds)
            for (const FileTO& f : batch) {
                written.assign(deviceUserPath)
                    .append(sep)
                    .append(orEmpty(f.abstractFilePath))
                    .append(sep)
                    .append(orEmpty(f.fileName));
                previous.written(written);
            }
    };
    bool listed = false;
    try {
        listed = crawler.crawlFolderInto(base ? syncFolder() : syncFolder() + sep + orEmpty(miniCloudName),
                                         deviceUserPath, (asIs ? none : previous).lookup(), miniCloudId,
                                         base ? &exclusions : nullptr, filter, maxSize, sink);
    } catch (const CrawlStopped&) {
        writer->commit();  // what the crawl handed over stays, as a finished batch does
        return;
    } catch (const std::system_error& e) {
        throw BaseException(std::string("The crawl failed: ") + e.what());
    }
    if (!writer->commit())
        throw DatabaseException("Database Operation Failed for inserting records to current image table");
    writer.reset();
    if (stopping()) return;
    if (!listed) {
        // A mini cloud that was synced before and cannot be listed now would
        // read as everything deleted: it is left out of this run.
        if (base) throw BaseException("The folder of mini cloud " + orNull(miniCloudName) + " cannot be read");
        if (previousHolds) {
            holdBackMiniCloud(miniCloudId, orEmpty(miniCloudName), "cannot be read");
            return;
        }
    }
    // Folders below that could not be listed keep what the previous
    // snapshot holds below them.
    std::vector<std::string> unlisted;
    for (const std::string& folder : crawler.unlistedFolders) {
        unlisted.push_back(folder + sep);
        reportLeftUndone("The folder " + folder +
                         " cannot be read; nothing in it is synced and none of its files is deleted anywhere "
                         "until it can be read again");
    }
    if (crawled == 0) syncCrawlLog()->debug("No Files/folders present Selected");

    deltaMiniCloudId = miniCloudId;
    deltaWindow.reset();
    const bool crawledBefore = !crawledMiniCloudIds.insert(orEmpty(miniCloudId)).second;
    if (!firstRun) {
        // An entry the crawl skipped as unchanged was there a moment ago; the
        // rest are looked for on the disk.
        std::string full;
        const auto present = [&](std::string_view filePath, std::string_view fileName) {
            full.assign(deviceUserPath).append(sep).append(filePath).append(sep).append(fileName);
            if (previous.skippedAsUnchanged(full)) return true;
            // A held-back mini cloud's own folder entry (the main folder
            // holds it) stays as it was.
            if (base && inHeldBackFolder(filePath, fileName)) return true;
            // A listed mini cloud's folder entry is its own, never the main
            // folder's to send as deleted (another took its old name).
            if (base && filePath == paths_.syncFolderName && miniCloudRoots.count(std::string(fileName))) return true;
            for (const std::string& folder : unlisted)
                if (full.starts_with(folder)) return true;
            std::error_code ec;
            const bool there = std::filesystem::exists(full, ec);
            if (!there && asIs) missing.insert(key(std::string(filePath), std::string(fileName)));
            return there;
        };
        const auto crawledUpTo = store.lastRowId(currentImageTableName);
        if (!crawledUpTo) throw DatabaseException("Couldnt add old files from previous image table");
        if (!crawledBefore) {
            deltaWindow = DeltaWindow{*crawledAfter, *crawledUpTo, 0, *crawledUpTo, INT64_MAX};
            if (seededUpTo && !asIs) {
                deltaWindow->carriedAfter = 0;
                deltaWindow->carriedUpTo = *seededUpTo;
            }
        }
        // Every entry the previous snapshot holds as existing was skipped as
        // unchanged or written again: none of its seeded rows can be gone.
        const bool nothingGone = !asIs && seededUpTo && previousRead && previous.skippedEveryExisting();
        getFilesToAddModifyAndDelete(miniCloudId, store, present, nothingGone);
        if (asIs) fetchWhatTheFolderLacks(miniCloudId, missing);
    } else {
        syncCrawlLog()->debug("First time crawl,no previous table present");
    }
}

void SyncJob::getFilesToAddModifyAndDelete(const Text& miniCloudId, ImageTableImpl& store,
                                           const ImageTableImpl::PresenceCheck& present, bool nothingGone) {
    const std::string& p = *previousImageTableName;
    const std::string& c = currentImageTableName;
    std::int64_t gone = 0;
    bool carried = false;
    if (seededUpTo && !acceptedAsIs.count(orEmpty(miniCloudId))) {
        // The seeded rows the crawl did not write again stand for the
        // carried ones: only those gone are flagged.
        const std::string sep = StringLiterals::FILE_SEPARATOR();
        std::string full;
        const ImageTableImpl::PresenceCheck onDisk = [&](std::string_view filePath, std::string_view fileName) {
            full.assign(deviceUserPath).append(sep).append(filePath).append(sep).append(fileName);
            std::error_code ec;
            return std::filesystem::exists(full, ec);
        };
        carried =
            nothingGone || store.flagSeededEntries(c, miniCloudId, *seededUpTo, present ? present : onDisk, &gone);
    } else {
        carried = present ? store.carryPreviousEntries(p, c, miniCloudId, present, &gone)
                          : store.addPreviousFilesFromPreviousImageTable(p, c, deviceUserPath, miniCloudId);
    }
    if (!carried) throw DatabaseException("Couldnt add old files from previous image table");
    if (deltaWindow && (present || seededUpTo)) {
        deltaWindow->carriedGone = gone;
    } else {
        deltaWindow.reset();
    }
    // The three lists are read from the two snapshots where they are used.
    std::size_t deleted = 0, modified = 0, added = 0;
    DeltaRows rows(*this, store);
    if (!rows.deleted([&](FileTO&&) { ++deleted; }) || !rows.modified([&](FileTO&&) { ++modified; }) ||
        !rows.added([&](FileTO&&) { ++added; }))
        throw DatabaseException("Couldnt add old files from previous image table");
    syncCrawlLog()->debug("Number of files to be deleted :{}", deleted);
    syncCrawlLog()->debug("Number of files to be modified :{}", modified);
    syncCrawlLog()->debug("Number of files which are totally new ,to be uploaded also :{}", added);
}

void SyncJob::fetchWhatTheFolderLacks(const Text& miniCloudId, const std::set<std::string>& missing) {
    if (missing.empty() || !previousImageTableName) return;
    DownloadTableImpl downloads(downloadTableURL);
    UploadTableImpl uploads(uploadTableURL);
    if (!downloads.createDownloadTable() || !uploads.createUploadTable())
        throw CrawlAdapterException("couldnt insert to upload/download table");
    // Each queue is looked into only when it holds anything.
    const bool downloadsWait = downloads.getRowCountFromTable() > 0;
    const bool uploadsWait = uploads.getRowCountFromTable() > 0;
    std::vector<FileTO> fetch;
    ImageTableImpl store(snapshotDbPath(), baseURlForImageTables);
    const bool read = store.forEachEntryWithMiniCloudId(*previousImageTableName, miniCloudId, [&](FileTO&& f) {
        if (!f.isExists || !missing.count(key(f.abstractFilePath, f.fileName))) return;
        // A newer version queued already comes as it is.
        if (downloadsWait && downloads.containsEntry(f.abstractFilePath, f.fileName)) return;
        if (uploadsWait && uploads.containsEntry(f.abstractFilePath, f.fileName)) {
            // Announced by this device and never sent: that version will
            // never come. The cloud's own version is asked for instead, and
            // the next delta lists it as it is (or withdraws the entry when
            // the cloud holds none).
            syncCrawlLog()->info("{} {} was announced and never sent; the cloud's version is fetched instead",
                                 orNull(f.abstractFilePath), orNull(f.fileName));
            uploads.removeFromTable(f);
            if (!f.isFolder) f.md5checksum = std::string("null");
        }
        fetch.push_back(std::move(f));
    });
    if (!read) throw DatabaseException("Couldnt add old files from previous image table");
    if (fetch.empty()) return;
    syncCrawlLog()->info("{} entries the accepted folder lacks come back from the cloud", fetch.size());
    if (!downloads.insertListToTable(fetch)) throw CrawlAdapterException("couldnt insert to upload/download table");
}

// ---------------------------------------------------------------------------
// Delta exchange

void SyncJob::sendWebRequest(const Text& miniCloudId, const Text& miniCloudName) {
    if (!token) throw BaseException("Auth token not found");
    // The "crawl" document goes straight into the gzip stream entry by entry
    // (no element tree of the lists), without the pause after large lists
    // (it has no effect on the exchange).
    ImageTableImpl store(snapshotDbPath(), baseURlForImageTables);
    DeltaRows rows(*this, store);
    using Read = bool (DeltaRows::*)(const DeltaRows::Visit&);
    auto from = [&rows](Read read) -> CreateXmlObject::FileToSource {
        return [&rows, read](const CreateXmlObject::FileToVisitor& visit) {
            return (rows.*read)([&visit](FileTO&& f) {
                if (f.abstractFilePath) f.abstractFilePath = fs::wireFormOf(*f.abstractFilePath);
                visit(f);
            });
        };
    };
    // A file deleted here while a newer version of it waits in the download
    // queue (its download failed) is not sent as deleted: that version was
    // never seen here, so it is downloaded again rather than deleted.
    DownloadTableImpl downloads(downloadTableURL);
    const bool waiting = downloads.createDownloadTable() && downloads.getRowCountFromTable() > 0;
    const CreateXmlObject::FileToSource deleted = [&](const CreateXmlObject::FileToVisitor& visit) {
        return rows.deleted([&](FileTO&& f) {
            if (waiting && downloads.containsEntry(f.abstractFilePath, f.fileName)) {
                syncCrawlLog()->info("{} {} not sent as deleted: a newer version waits for download",
                                     orNull(f.abstractFilePath), orNull(f.fileName));
                return;
            }
            if (f.abstractFilePath) f.abstractFilePath = fs::wireFormOf(*f.abstractFilePath);
            visit(f);
        });
    };
    auto bytes = CreateXmlObject::createCrawlGzipFromSources(
        deleted, from(&DeltaRows::modified), from(&DeltaRows::added), crawlTimeStamp,
        std::to_string(deltaAsFirstRun ? 0 : lastSuccessfulCrawlTimeStamp));
    if (!bytes) throw BaseException("Bean utils or Simple Xml Exception occcurred; bytes = null");
    recheckSyncFolder();
    if (!syncAdapter) syncAdapter = services_.syncAdapter();
    GzipTO answer =
        syncAdapter->getDeltaGzip(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                  currentIP, currentPort, miniCloudId, miniCloudName, token);
    bytes.reset();
    switch (answer.responseCode) {
        case 500:
            syncCrawlLog()->debug("Error occurred in crawl Service in cloud; HTTP_INTERNAL_ERROR");
            throw BaseException("Error in cloud");
        case 421:
            sessionExpired = true;
            throw BaseException("Device Session Expired");
        case 401:
            sessionExpired = true;
            throw BaseException("Unauthorized");
        case 420:
            deviceBlocked = true;
            throw BaseException("Device Blocked");
        default:
            break;
    }
    if (answer.response.empty()) throw CrawlAdapterException("crawlresponseObject; reponse null");
    parseAndExtractResponse(answer, miniCloudId);
}

void SyncJob::clearRunLists() {
    deletedFromServerFileTOList.clear();
    filesnotToAddFileTOList.clear();
    conflictedFilesFileTOList.clear();
    deltaDownloadCount = 0;
}

namespace {

// Takes the answer's lists as the reader hands them over: the download
// entries into the stage file, the rest into the run's lists. A list given
// again replaces what the earlier one gave; a list whose entry cannot be
// converted ends there (as converting it whole does).
class ReplyIntake final : public xml::CrawlReplyHandler {
  public:
    ReplyIntake(SyncJob& job, DownloadReplyStage& stage, const Text& miniCloudId)
        : job_(job), stage_(stage), miniCloudId_(miniCloudId) {}

    int downloads = 0;

    void listStarted(xml::CrawlReplyList list) override {
        cut_[index(list)] = false;
        switch (list) {
            case xml::CrawlReplyList::Deleted:
                job_.deletedFromServerFileTOList.clear();
                break;
            case xml::CrawlReplyList::NotToAdd:
                job_.filesnotToAddFileTOList.clear();
                break;
            case xml::CrawlReplyList::Rename:
                job_.conflictedFilesFileTOList.clear();
                break;
            case xml::CrawlReplyList::Download:
                if (downloads > 0 && !stage_.reset()) throw DatabaseException("The answer could not be staged");
                downloads = 0;
                break;
        }
    }

    void files(xml::CrawlReplyList list, FileEntries&& entries) override {
        if (cut_[index(list)]) return;
        std::vector<FileTO> rows = ObjectUtils::convertToFileTO(entries, miniCloudId_);
        cut_[index(list)] = rows.size() < entries.size();
        for (FileTO& f : rows)
            if (f.abstractFilePath) f.abstractFilePath = fs::localFormOf(*f.abstractFilePath);
        entries.clear();
        if (list == xml::CrawlReplyList::Download) {
            if (!stage_.add(rows)) throw DatabaseException("The answer could not be staged");
            downloads += static_cast<int>(rows.size());
            return;
        }
        auto& into =
            list == xml::CrawlReplyList::Deleted ? job_.deletedFromServerFileTOList : job_.filesnotToAddFileTOList;
        into.insert(into.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }

    void renames(std::vector<RenamedElement>&& entries) override {
        if (cut_[index(xml::CrawlReplyList::Rename)]) return;
        std::vector<RenamedTO> rows = ObjectUtils::convertToRenamedTO(entries);
        cut_[index(xml::CrawlReplyList::Rename)] = rows.size() < entries.size();
        for (RenamedTO& r : rows)
            if (r.abstractFilePath) r.abstractFilePath = fs::localFormOf(*r.abstractFilePath);
        auto& into = job_.conflictedFilesFileTOList;
        into.insert(into.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }

  private:
    static std::size_t index(xml::CrawlReplyList list) { return static_cast<std::size_t>(list); }

    SyncJob& job_;
    DownloadReplyStage& stage_;
    const Text& miniCloudId_;
    bool cut_[4] = {false, false, false, false};
};

}  // namespace

void SyncJob::parseAndExtractResponse(const GzipTO& answer, const Text& miniCloudId) {
    // The answer is read as a stream: its download entries wait in the stage
    // file until the whole answer was read, so an answer that turns out
    // unreadable half-way leaves nothing a later step or run would act on.
    clearRunLists();
    DownloadReplyStage stage(replyStagePath());
    if (!stage.reset()) throw DatabaseException("The answer could not be staged");
    ReplyIntake intake(*this, stage, miniCloudId);
    bool read = false;
    try {
        read = Xmlparser::readCrawlGzip(answer.response, intake);
    } catch (...) {
        clearRunLists();
        stage.remove();
        throw;
    }
    if (!read) {
        clearRunLists();
        stage.remove();
        syncCrawlLog()->debug("Exception occured during string parsing");
        throw BaseException("couldnt parse String");
    }
    deltaDownloadCount = intake.downloads;
    syncCrawlLog()->debug("Number of files to download:{}", deltaDownloadCount);
    syncCrawlLog()->debug("Number of files to delete:{}", deletedFromServerFileTOList.size());
    syncCrawlLog()->debug("Number of files to not to upload:{}", filesnotToAddFileTOList.size());
    syncCrawlLog()->debug("Number of files conflicting :{}", conflictedFilesFileTOList.size());
}

void SyncJob::removeNotToAddEntries() {
    // The entries the server already holds are left out of the new files
    // when they go into the upload table (createUploadDownloadTables).
    syncCrawlLog()->debug("Files the cloud holds already: {}", filesnotToAddFileTOList.size());
}

void SyncJob::createUploadDownloadTables() {
    DownloadTableImpl downloads(downloadTableURL);
    UploadTableImpl uploads(uploadTableURL);
    downloads.createDownloadTable();
    uploads.createUploadTable();
    // The answer's download entries, staged while it was read.
    {
        DownloadReplyStage stage(replyStagePath());
        if (deltaDownloadCount > 0 && !downloads.appendStaged(replyStagePath()))
            throw CrawlAdapterException("couldnt insert to upload/download table");
        stage.remove();
    }

    // New entries (without those the server holds already), then modified
    // ones, read from the snapshots and written in one transaction.
    std::unordered_multimap<std::string, const FileTO*> notToAdd;
    for (const auto& f : filesnotToAddFileTOList) notToAdd.emplace(key(f.abstractFilePath, f.fileName), &f);
    auto writer = uploads.openWriter();
    if (!writer) throw CrawlAdapterException("couldnt insert to upload/download table");
    deltaUploadCount = 0;
    bool written = true;
    auto add = [&](FileTO&& f) {
        if (!notToAdd.empty()) {
            auto [from, to] = notToAdd.equal_range(key(f.abstractFilePath, f.fileName));
            for (auto it = from; it != to; ++it)
                if (*it->second == f) return;
        }
        if (written && writer->add(f)) {
            ++deltaUploadCount;
        } else {
            written = false;
        }
    };
    ImageTableImpl store(snapshotDbPath(), baseURlForImageTables);
    DeltaRows rows(*this, store);
    bool read = rows.added(add);
    read = read && rows.modified(add);
    if (!read || !written || !writer->commit()) {
        deltaUploadCount = 0;
        throw CrawlAdapterException("couldnt insert to upload/download table");
    }
}

bool SyncJob::isMiniCloudRoot(const std::string& name) {
    readFromFolderDaoAndInitialiseSet();
    return miniCloudRoots.count(name) > 0 || oldSetOfFolders->count(name) > 0;
}

void SyncJob::keepEditsOfStaleCopies() {
    // A file changed here while a newer version of it waits in the download
    // queue (its download failed, or has not come yet) was edited from a
    // stale copy. Sent as an edit it would replace that version on the
    // cloud, and the download would then find nothing to keep. It goes to a
    // conflict name instead and is sent as a new file; the waiting version
    // takes the name once its download succeeds.
    if (!deltaMiniCloudId) return;
    DownloadTableImpl downloads(downloadTableURL);
    if (!downloads.createDownloadTable() || downloads.getRowCountFromTable() == 0) return;
    // The queued entries (path and name) with the checksum of the version
    // waiting ("" for a folder).
    std::unordered_map<std::string, std::string> queued;
    for (const bool folders : {false, true}) {
        QueueCursor cursor;
        while (true) {
            auto page = downloads.selectSortedPage(folders, cursor, 1000);
            if (!page) throw DatabaseException("The download queue could not be read");
            if (page->empty()) break;
            for (const FileTO& f : *page)
                queued[key(f.abstractFilePath, f.fileName)] = f.isFolder ? std::string() : orEmpty(f.md5checksum);
        }
    }
    ImageTableImpl store(snapshotDbPath(), baseURlForImageTables);
    std::vector<FileTO> stale;
    {
        DeltaRows rows(*this, store);
        auto check = [&](FileTO&& f) {
            if (f.isFolder) return;
            const auto it = queued.find(key(f.abstractFilePath, f.fileName));
            // The same content as the version waiting is no conflict.
            if (it == queued.end() || (!it->second.empty() && it->second == orEmpty(f.md5checksum))) return;
            stale.push_back(std::move(f));
        };
        if (!rows.added(check) || !rows.modified(check))
            throw DatabaseException("The new and modified entries could not be read");
    }
    std::vector<RenamedTO> moved;
    std::vector<FileTO> unsent;
    for (FileTO& f : stale) {
        const std::string name = orEmpty(f.fileName);
        std::optional<std::string> kept;
        try {
            auto parent = root_.parse(orEmpty(f.abstractFilePath));
            if (parent && fs::SyncPath::isValidComponent(name))
                kept = ConflictFileNameGenerator::renameToConflictName(root_.open(*parent, false), name);
        } catch (const std::exception& e) {
            passFaults(e);
            syncCrawlLog()->error("Could not move {} aside: {}", name, e.what());
        }
        if (!kept) {
            unsent.push_back(std::move(f));
            continue;
        }
        syncCrawlLog()->info("{} {} was changed here while a newer version waits for download: kept as {}",
                             orNull(f.abstractFilePath), name, *kept);
        updateSystrayToolTipNotification(SyncLiterals::FILE_CONFLICT_TEXT_TOOLTIP,
                                         std::string(SyncLiterals::FILE_CONFLICT_MESSAGE_TOOLTIP1) + name +
                                             SyncLiterals::FILE_CONFLICT_MESSAGE_TOOLTIP2 + *kept +
                                             SyncLiterals::FILE_CONFLICT_MESSAGE_TOOLTIP3);
        RenamedTO r;
        r.abstractFilePath = f.abstractFilePath;
        r.oldFileName = name;
        r.newfileName = *kept;
        moved.push_back(std::move(r));
    }
    // The crawled row follows the file to its new name: new in this delta.
    if (!moved.empty() && !store.updateTable(moved, currentImageTableName))
        throw DatabaseException("The conflicting copies could not be recorded");
    if (unsent.empty()) return;
    // A copy that could not be moved is not sent now: its row goes back to
    // what the previous snapshot held (none for a new one), so the download
    // keeps it under a conflict name and a later run sends it.
    markError();
    std::vector<FileTO> previousRows;
    if (previousImageTableName) {
        ImageTableImpl previous(std::filesystem::path(baseURlForImageTables) / *previousImageTableName,
                                baseURlForImageTables);
        for (const FileTO& f : unsent)
            if (auto row = previous.findEntry(*previousImageTableName, f.abstractFilePath, f.fileName))
                previousRows.push_back(std::move(*row));
    }
    if (!store.removeFilTOListFromTable(unsent, currentImageTableName) ||
        (!previousRows.empty() && !store.storeImageInformation(previousRows, currentImageTableName)))
        throw DatabaseException("The conflicting copies could not be recorded");
}

std::filesystem::path SyncJob::pendingDeletionsRecord() const {
    return std::filesystem::path(baseURlForImageTables) / "pendingDeletions";
}

void SyncJob::deleteFilesFromHost() {
    // Deletions of this mini cloud an earlier run could not apply are tried
    // again with those of the answer.
    const PendingDeletions record(pendingDeletionsRecord());
    const std::string cloudId = deltaMiniCloudId ? orEmpty(*deltaMiniCloudId) : std::string();
    std::vector<FileTO> waiting, retried;
    for (FileTO& f : record.read()) (orEmpty(f.miniCloudId) == cloudId ? retried : waiting).push_back(std::move(f));
    if (deletedFromServerFileTOList.empty() && retried.empty()) return;
    syncCrawlLog()->debug("deleting Files From Host");
    std::unordered_set<std::string> pending;
    ImageTableImpl store(snapshotDbPath(), baseURlForImageTables);
    {
        DeltaRows rows(*this, store);
        auto note = [&pending](FileTO&& f) { pending.insert(key(f.abstractFilePath, f.fileName)); };
        if (!rows.added(note) || !rows.modified(note))
            throw DatabaseException("The new and modified entries could not be read; nothing deleted");
    }
    std::vector<FileTO> deletions = deletedFromServerFileTOList;
    {
        // A waiting entry changed here since is sent by this delta: the
        // change stands and its deletion is dropped.
        std::unordered_set<std::string> listed;
        for (const auto& e : deletions) listed.insert(key(e.abstractFilePath, e.fileName));
        for (auto& e : retried)
            if (!pending.count(key(e.abstractFilePath, e.fileName)) &&
                listed.insert(key(e.abstractFilePath, e.fileName)).second)
                deletions.push_back(std::move(e));
    }
    UnchangedDeleter deleter(store, currentImageTableName, pending);
    std::vector<FileTO> notApplied;
    for (const auto& e : deletions) {
        syncCrawlLog()->debug("Deleting {} {}", orNull(e.abstractFilePath), orNull(e.fileName));
        std::string why;
        auto parent = root_.parse(orEmpty(e.abstractFilePath), &why);
        const std::string name = orEmpty(e.fileName);
        if (!parent || !fs::SyncPath::isValidComponent(name)) {
            syncCrawlLog()->error("Server delete of \"{}\" \"{}\" refused: {}", orNull(e.abstractFilePath), name,
                                  why.empty() ? "not a name" : why);
            continue;
        }
        if (parent->below().empty() && isMiniCloudRoot(name)) {
            syncCrawlLog()->error("Server delete of the mini-cloud folder {} refused", name);
            continue;
        }
        try {
            fs::SyncFolder folder = root_.open(*parent, false);
            if (!deleter.remove(folder, *parent, name)) markError();
        } catch (const std::system_error& failure) {
            // Gone already (or its folder is): nothing left to delete. Any
            // other failure leaves the entry as it is, still to be deleted.
            if (failure.code() != std::errc::no_such_file_or_directory &&
                failure.code() != std::errc::not_a_directory) {
                syncCrawlLog()->error("Error while force deleting directory,IOException {}", failure.what());
                notApplied.push_back(e);
            }
        }
    }
    notApplied.insert(notApplied.end(), deleter.failed.begin(), deleter.failed.end());
    // What was deleted, refused or kept as changed leaves the snapshot; what
    // could not be deleted keeps its row, so no later crawl offers it as new.
    std::unordered_set<std::string> stays;
    for (auto& e : notApplied) {
        stays.insert(key(e.abstractFilePath, e.fileName));
        e.miniCloudId = cloudId;
    }
    std::erase_if(deletions, [&](const FileTO& e) { return stays.count(key(e.abstractFilePath, e.fileName)) > 0; });
    store.removeFilTOListFromTable(deletions, currentImageTableName);
    if (!deleter.kept.empty()) store.removeFilTOListFromTable(deleter.kept, currentImageTableName);
    if (!notApplied.empty()) {
        markError();
        syncCrawlLog()->error(
            "{} deletions from the cloud could not be applied here; they are tried again by the "
            "next run",
            notApplied.size());
    }
    waiting.insert(waiting.end(), notApplied.begin(), notApplied.end());
    if (retried.empty() && notApplied.empty()) return;
    try {
        record.write(waiting);
    } catch (const std::system_error& e) {
        markError();
        syncCrawlLog()->error("The deletions still to apply could not be recorded: {}", e.what());
    }
}

void SyncJob::renameFilesInHost() {
    if (conflictedFilesFileTOList.empty()) return;
    std::vector<RenamedTO> done;
    // Copies that could not take the server's name (taken, too long for the
    // file system, or the rename failed) stay where they are but leave the
    // upload queue and the snapshot: never sent under the contested name,
    // they count as changed here, so the download of the cloud's version
    // keeps them under a conflict name, and the next run sends them as new.
    std::vector<FileTO> aside;
    for (const auto& r : conflictedFilesFileTOList) {
        auto parent = root_.parse(orEmpty(r.abstractFilePath));
        const std::string from = orEmpty(r.oldFileName);
        const std::string to = orEmpty(r.newfileName);
        if (!parent || !fs::SyncPath::isValidComponent(from) || !fs::SyncPath::isValidComponent(to)) {
            syncCrawlLog()->error("Server rename of \"{}\" \"{}\" refused", orNull(r.abstractFilePath), from);
            continue;
        }
        if (parent->below().empty() && (isMiniCloudRoot(from) || isMiniCloudRoot(to))) {
            syncCrawlLog()->error("Server rename of the mini-cloud folder {} refused", from);
            continue;
        }
        syncCrawlLog()->debug("{} being renamed to {}", from, to);
        bool renamed = false;
        try {
            fs::SyncFolder folder = root_.open(*parent, false);
            if (!folder.stat(from)) continue;
            renamed = folder.renameNoReplace(from, to);
            if (!renamed) syncCrawlLog()->error("Rename of {} to {} skipped: the new name is taken", from, to);
        } catch (const std::exception& e) {
            passFaults(e);
            syncCrawlLog()->error("Rename of {} to {} failed: {}", from, to, e.what());
        }
        if (!renamed) {
            markError();
            FileTO entry;
            entry.abstractFilePath = UnchangedDeleter::platformPath(*parent);
            entry.fileName = from;
            aside.push_back(std::move(entry));
            continue;
        }
        updateSystrayToolTipNotification(SyncLiterals::FILE_CONFLICT_TEXT_TOOLTIP,
                                         std::string(SyncLiterals::FILE_CONFLICT_MESSAGE_TOOLTIP1) + from +
                                             SyncLiterals::FILE_CONFLICT_MESSAGE_TOOLTIP2 + to +
                                             SyncLiterals::FILE_CONFLICT_MESSAGE_TOOLTIP3);
        RenamedTO d = r;
        d.abstractFilePath = UnchangedDeleter::platformPath(*parent);
        done.push_back(std::move(d));
    }
    if (!aside.empty()) {
        UploadTableImpl uploads(uploadTableURL);
        uploads.createUploadTable();
        if (!uploads.removeEntries(aside) || !ImageTableImpl(snapshotDbPath(), baseURlForImageTables)
                                                  .removeFilTOListFromTable(aside, currentImageTableName))
            throw DatabaseException("The conflicting copies could not be taken out of the upload queue");
    }
    if (done.empty()) return;
    UploadTableImpl uploads(uploadTableURL);
    uploads.createUploadTable();
    uploads.updateTable(done);
    ImageTableImpl(snapshotDbPath(), baseURlForImageTables).updateTable(done, currentImageTableName);
}

// ---------------------------------------------------------------------------
// Media

void SyncJob::mediaStep() {
    MediaFolderDAOImpl folders(paths_.mediaDb);
    MediaImageDAOImpl images(paths_.mediaDb);
    folders.createMediaTable();
    images.createTable();
    auto list = folders.getAllFolderToBackUpFiles();
    std::vector<MediaTO> found;
    bool first = scanFileSystem(list.value_or(std::vector<MediaFolderTO>{}), found);
    if (found.empty()) return;
    createAndSendRequestAndUpdatedatabase(first, found);
    NotificationHelper::setCurrentStatus(MainStatus(101), MinorStatus(8));
    Checkpoints::pass("sync.media");
    if (!found.empty()) startMediaUpload(found);
}

bool SyncJob::scanFileSystem(const std::vector<MediaFolderTO>& folders, std::vector<MediaTO>& found) {
    MediaImageDAOImpl images(paths_.mediaDb);
    auto recorded = images.readAllEntriesFromTable();
    if (!recorded) throw DatabaseException("Sql Exception occurred while readAllEntries From BackupTable");
    const bool first = recorded->empty();
    std::unordered_set<MediaTO> seen(found.begin(), found.end());
    for (const auto& folder : folders) {
        const std::string type = orEmpty(folder.mediaType);
        std::span<const std::string_view> extensions;
        if (type == "Music" && SettingHelper::isTempEnableMusicMediaSync())
            extensions = GeneralHelperConstant::supportedExtensionsForMusic;
        else if (type == "Picture" && SettingHelper::isTempEnablePicturesMediaSync())
            extensions = GeneralHelperConstant::supportedExtensionsForPictures;
        else if (type == "Video" && SettingHelper::isTempEnableVideosMediaSync())
            extensions = GeneralHelperConstant::supportedExtensionsForVideos;
        else
            continue;
        FileSystemUtility crawler;
        for (auto& m : crawler.crawlFolderEfficientStoringFullPathsForMedia(orEmpty(folder.folderPath), {}, extensions,
                                                                            folder.mediaType))
            if (seen.insert(m).second) found.push_back(std::move(m));
    }
    std::unordered_set<MediaTO> known(recorded->begin(), recorded->end());
    std::erase_if(found, [&](const MediaTO& m) { return known.count(m) > 0; });
    return first;
}

void SyncJob::createAndSendRequestAndUpdatedatabase(bool firstRun, std::vector<MediaTO>& media) {
    MediaValidationElement request;
    for (const auto& m : media) {
        MediaElement e;
        ObjectUtils::copyMediaTOtoMediaElement(m, e);
        request.filesToAddList->mediaFileElementList.push_back(std::move(e));
    }
    auto bytes = CreateXmlObject::createGzipByteArrayForValidateMediaRequest(request);
    if (!bytes) throw BaseException("gzip byte array is null,serialization failed");
    auto known = sendWebRequest(std::string(bytes->begin(), bytes->end()), firstRun);
    std::unordered_set<MediaTO> drop(known.begin(), known.end());
    std::erase_if(media, [&](const MediaTO& m) { return drop.count(m) > 0; });
    if (!known.empty() && !MediaImageDAOImpl(paths_.mediaDb).insertListIntoTable(known))
        throw DatabaseException("insert list into table failed");
}

std::vector<MediaTO> SyncJob::sendWebRequest(const std::string& body, bool firstRun) {
    auto adapter = services_.mediaAdapter();
    auto answer = adapter->validateDeltaForMedia(body, currentIP, firstRun, services_.token());
    if (!answer) throw CrawlAdapterException(" null gzipResponse (connection error)");
    const int status = answer->responseCode;
    if (status == 421 || status == 400 || status == 404)
        throw CrawlAdapterException(" HTTP_DEVICE_SESSION_EXPIRED or HTTP_BAD_REQUEST or HTTP_NOT_FOUND:" +
                                    std::to_string(status));
    if (status == 420) {
        SettingHelper::setDeviceBlocked(true);
        throw CrawlAdapterException(" User Device Blocked");
    }
    if (status != 200) throw CrawlAdapterException(" Server Error" + std::to_string(status));
    auto reply = Xmlparser::parseMediaListResponse(answer->response);
    if (!reply) throw CrawlAdapterException(" backupListResponseElement; parsed response null");
    if (!reply->filesNotToAddList) return {};
    return ObjectUtils::convertMediaElementToMediaTO(reply->filesNotToAddList->mediaFileElementList, std::nullopt);
}

// ---------------------------------------------------------------------------
// End of a run

void SyncJob::writeToSyncedFilesDB(const std::vector<FileTO>& miniClouds) {
    try {
        SyncedFilesDaoImpl synced(paths_.syncedFilesDb, baseURlForImageTables);
        if (!synced.createSyncedFilesDB()) syncCrawlLog()->error("Couldnt Create Synced files Table");
        synced.insertFileTOListToTable(currentImageTableName);
        synced.insertFileTOListToTable(miniClouds);
        if (!SettingHelper::isErrorOccuredDuringSync()) {
            syncCrawlLog()->debug("Writing files to Syncedfiles Database");
            syncCrawlLog()->debug("Inserting parent folder to SyncedFiles table");
            synced.insertParentFolder();
        }
    } catch (const std::exception& e) {
        passFaults(e);
        syncCrawlLog()->error("Exception in writeToSyncedFilesDB:{}", e.what());
    }
    refreshExplorer();
}

void SyncJob::crawlFinPostProcessor(const Text& uploadCount, const Text& downloadCount) {
    ImageTableHistoryImpl history(imageTableHistoryDBURL, "0", baseURlForImageTables);
    Text oldest = history.getOldestImageTableName();
    syncCrawlLog()->debug("Deleteing oldest image table {}", orNull(oldest));
    if (oldest && *oldest != currentImageTableName) {
        syncCrawlLog()->debug("Deleting the oldest image table");
        ActivityTO a;
        a.activityID = acitivityId;
        a.activityName = "FINISHED";
        a.uploadCount = uploadCount ? uploadCount : Text("null");
        a.downloadCount = downloadCount ? downloadCount : Text("null");
        std::int64_t ms = 0;
        std::from_chars(crawlTimeStamp.data(), crawlTimeStamp.data() + crawlTimeStamp.size(), ms);
        a.activityTimeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
        a.batchId = batchId;
        history.deleteImageTable(oldest, a);
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path(baseURlForImageTables) / *oldest, ec);
    }
    addOrUpdateToActivityHistory(acitivityId, "FINISHED", uploadCount, downloadCount, true);
    clearRunLists();
}

std::string SyncJob::parseCount(const Text& remaining, const Text& previous) {
    if (!remaining || !previous) return "";
    auto r = remaining->find('/');
    auto p = previous->find('/');
    if (r == std::string::npos || p == std::string::npos) return "";
    auto number = [](std::string_view s, std::int64_t& out) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && end == s.data() + s.size();
    };
    std::int64_t left = 0, total = 0;
    if (!number(std::string_view(*remaining).substr(r + 1), left) ||
        !number(std::string_view(*previous).substr(p + 1), total)) {
        syncCrawlLog()->error(
            "NumberFormatException while tring to get upload count /download count before download/upload "
            "terminated: {} {}",
            *remaining, *previous);
        return "";
    }
    if (total - left < 0) return "";
    return std::to_string(total - left) + "/" + std::to_string(total);
}

}  // namespace quillon
