#pragma once
// One sync run (thread object; the scheduler makes a new one per trigger):
// repair what an interrupted run left, choose the privacy gateway, report the
// batch, crawl and exchange the difference with the server once per mini
// cloud (a shared sub-folder of the sync folder) and once for the rest of the
// sync folder, run the transfer workers, offer new media files, record the
// synced entries and report the end.
//
// Safety rules of this implementation:
// - Every path the server names (deletes, renames, mini-cloud folders) is
//   parsed as a SyncPath below the sync folder and reached through directory
//   handles that never follow a link; the sync folder itself and a mini-cloud
//   root are never deleted or renamed by a server list.
// - A server delete removes a file only while it is unchanged since this
//   run's crawl (same modification time as its snapshot row, or same MD5)
//   and not in this run's new or modified lists; a folder goes only when all
//   below it qualifies, otherwise the rest stays and the error flag is set.
// - A server rename never replaces an existing entry.
// - When the sync folder cannot be listed, the run fails before anything is
//   resumed, written or sent: a missing tree must not look like a mass
//   deletion. So does a sync folder that is not the one synced before (its
//   inode, birth time and file system's identity are kept in the record
//   "syncFolder" beside the sync databases, written as soon as a run has
//   checked the folder; see SyncFolderIdentity.h): moved away and made
//   again, replaced, or the empty mount point of a disk not mounted. Without
//   a record, an empty folder where the newest snapshot holds entries fails
//   the same way. Transfers a killed run left queued wait in their tables
//   until the folder is back or accepted. The file "syncFolder.accept"
//   beside the record is the user's choice to sync the present folder
//   anyway, compared with the previous snapshot (the refusal names it); it
//   goes once a run with it has ended. The folder is checked again just
//   before each delta is sent.
// - A mini-cloud folder the previous snapshot holds that is missing, not a
//   folder or cannot be listed stops only that mini cloud: nothing of it is
//   sent, its entries stay in the snapshot as they were, the run ends with
//   the error flag and names the file "miniCloud-<id>.accept" beside the
//   record by which the user accepts the folder as it is now (it is then
//   compared with the previous snapshot: acceptedAsIs). A mini cloud the
//   previous snapshot holds nothing of (new, or its local tree was removed
//   when it was restricted), or that the server lists under a name this
//   device never synced, is synced as on a first run too: its delta names
//   no last successful crawl, so the cloud sends all of it. A renamed one's folder follows the new
//   name on the device when it can.
// - A folder below the sync folder that cannot be listed keeps the entries
//   the previous snapshot holds below it (none reads as deleted); the run
//   ends with the error flag and says which folder.
// - A stop during the crawl returns before the delta request.
// - The run clears SettingHelper::errorOccuredDuringSync once, before its
//   workers start; the run and the workers only set it afterwards.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/MediaAdapter.h"
#include "api/SyncAdapter.h"
#include "db/ActivityHistoryDAO.h"
#include "db/ImageTableDAO.h"
#include "db/ImageTableHistoryDAO.h"
#include "db/QueueTableDAO.h"
#include "model/BaseJob.h"
#include "model/TransferObjects.h"
#include "model/elements/DeviceElements.h"
#include "model/fs/SyncFolderIdentity.h"
#include "model/fs/SyncPath.h"
#include "status/PolicyManagementServerHelper.h"
#include "sync/SyncWorkers.h"

namespace quillon {

// The files and folders a run works on (from the settings by default).
struct SyncJobPaths {
    std::string syncDb, folderDb, syncedFilesDb, imageTableHistoryDb, activityDb;
    std::string downloadTable, uploadTable, dodTable, baseDb, mediaDb;
    std::string devicePath;                  // the folder that holds the sync folder
    std::string syncFolderName = "Corvana";  // the sync folder's own name
    static SyncJobPaths fromSettings();
};

// What the run asks outside its own stores; each empty member gets the
// agent's default (the policy helper, the settings, new request clients).
struct SyncRunServices {
    std::function<Text()> token;
    std::function<std::optional<SyncPolicyTo>()> currentSyncPolicy;
    std::function<std::optional<std::vector<GatewayTO>>(const Text& policyGroup)> gatewayList;
    std::function<Text(const Text& type, const std::optional<std::vector<GatewayTO>>&)> nearestGateway;
    std::function<Text(const Text& type, const std::optional<std::vector<GatewayTO>>&)> prioritisedGateway;
    std::function<Text(const BatchReport&)> batchReport;
    std::function<std::unique_ptr<SyncAdapter>()> syncAdapter;
    std::function<std::unique_ptr<MediaAdapter>()> mediaAdapter;
    // Looks the cloud's addresses up again and saves them in the settings;
    // true when found.
    std::function<bool()> refreshCloudAddresses;
};

class SyncBaseJob : public BaseJob {
  public:
    using BaseJob::BaseJob;

    virtual void createUploadDownloadTables() = 0;
    virtual void sendWebRequest(const Text& miniCloudId, const Text& miniCloudName) = 0;
    virtual void sleepThread(std::int64_t millis) = 0;
    virtual void startCrawl(const Text& miniCloudId, const Text& miniCloudName,
                            const std::vector<std::string>& exclusions) = 0;
    virtual void startMediaUpload(const std::vector<MediaTO>& media) = 0;
    virtual void startUploadDownload() = 0;
    virtual void updateSystrayImageAccordingToStage(const std::string& picture) = 0;

    std::string currentImageTableName;
    Text previousImageTableName;
    std::string folderDBURL, syncedFilesDBURL, imageTableHistoryDBURL, activityHistoryDBURL;
    std::string downloadTableURL, uploadTableURL, dodTableURL, baseURlForImageTables, deviceUserPath;
};

class SyncJob : public SyncBaseJob {
  public:
    static constexpr const char* DEFAULT_MINI_CLOUD_ID = "0";
    static constexpr int GATEWAY_ATTEMPTS = 4;
    static constexpr std::int64_t FIRST_GATEWAY_WAIT_MS = 5000;
    static constexpr const char* SYNC_FAILED_TITLE = "Sync Failed";
    static constexpr const char* SYNC_INCOMPLETE_TITLE = "Sync incomplete";

    explicit SyncJob(SyncJobPaths paths = SyncJobPaths::fromSettings(), SyncRunServices services = {},
                     SyncWorkerFactory workers = defaultSyncWorkers());
    ~SyncJob() override;

    void run() override;
    // The scheduler's cancel: the crawl stops at its next check, the wait for
    // the workers ends with the workers stopped.
    void cancel();

    // ---- run and recovery
    // Repairs a run that died while crawling (its snapshot goes); a run that
    // died during its transfers is noted and resumed by run() once the
    // gateway is chosen.
    void validatePreviousCrawl();
    Text backupBatchInitiated(const std::string& status, const Text& batchId);
    std::int64_t addOrUpdateToActivityHistory(std::int64_t id, const std::string& activityName, const Text& uploadCount,
                                              const Text& downloadCount, bool update);
    std::int64_t updateActivityHistoryBasedOnUploadDownloadFailureStatus(const Text& uploadCount,
                                                                         const Text& downloadCount);
    void resetNotificationValues(int minor, int main);
    void getAndDeleteCurrentImageTable(const ActivityTO& activity);
    void rollBackCrawlAndNotification(int mode);
    // After a failed run: the previous snapshot, when it fails the start-up
    // check of the databases, is set aside and leaves the register (the next
    // run is a first one), and the user is told.
    void setAsideDamagedPreviousSnapshot();
    void checkIfClientTokensValid(const BaseException& cause);
    ResponseTO retryWithUpdatedIp(std::optional<ResponseTO> response);
    std::unique_ptr<ImageTableHistoryImpl> createCurrentImageTable();
    void createImageTableAndUpdateActivity(ImageTableHistoryImpl& store);
    std::int64_t getLastSuccessfullCrawlTimestamp(const Text& previousTable);
    virtual void refreshExplorer() {}
    virtual void remapNetworkDrive(const std::optional<ResponseTO>& response, const std::string& ip);
    virtual void abortUploadAndDownloadProcess();

    // ---- crawl, difference and delta
    std::optional<std::vector<MiniCloudElement>> syncCorvanaFolder();
    std::optional<MiniCloudCompleteElementList> initiateCrawl();
    void createFoldersToCrawl(const std::optional<MiniCloudCompleteElementList>& list);
    // Leaves the first entry of each mini-cloud id and folder name in the
    // allowed list.
    void dropRepeatedMiniClouds(MiniCloudCompleteElementList& list);
    void readFromFolderDaoAndInitialiseSet();
    void clearAndReplaceFolderDb(const std::set<std::string>& names);
    void startCrawl(const Text& miniCloudId, const Text& miniCloudName,
                    const std::vector<std::string>& exclusions) override;
    // `present` tells whether a carried entry is still there (empty: a look
    // at the disk); `nothingGone`: the crawl saw every entry of a seeded
    // snapshot, none need be looked for.
    void getFilesToAddModifyAndDelete(const Text& miniCloudId, ImageTableImpl& store,
                                      const ImageTableImpl::PresenceCheck& present = {}, bool nothingGone = false);
    // An accepted folder's entries of the previous snapshot that it lacks
    // (keys of folder path and name) are queued for download, before the
    // delta, so none of them is sent as deleted. One this device announced
    // and never sent asks for whatever version the cloud holds.
    void fetchWhatTheFolderLacks(const Text& miniCloudId, const std::set<std::string>& missing);
    void sendWebRequest(const Text& miniCloudId, const Text& miniCloudName) override;
    void parseAndExtractResponse(const GzipTO& answer, const Text& miniCloudId);
    void removeNotToAddEntries();
    void createUploadDownloadTables() override;
    // A file changed here whose newer version waits in the download queue is
    // moved to a conflict name before the delta is sent (both versions kept).
    void keepEditsOfStaleCopies();
    void deleteFilesFromHost();
    // The record of the cloud's deletions that could not be applied yet.
    std::filesystem::path pendingDeletionsRecord() const;
    void renameFilesInHost();
    bool scanFileSystem(const std::vector<MediaFolderTO>& folders, std::vector<MediaTO>& found);
    void createAndSendRequestAndUpdatedatabase(bool firstRun, std::vector<MediaTO>& media);
    std::vector<MediaTO> sendWebRequest(const std::string& body, bool firstRun);
    void writeToSyncedFilesDB(const std::vector<FileTO>& miniClouds);
    void crawlFinPostProcessor(const Text& uploadCount, const Text& downloadCount);
    static std::string parseCount(const Text& remaining, const Text& previous);

    void sleepThread(std::int64_t) override {}

    // ---- state (public for the scheduler and the tests)
    std::int64_t acitivityId = 0;
    Text batchId = "";
    std::string crawlTimeStamp;
    std::int64_t lastSuccessfulCrawlTimeStamp = 0;
    Text token;
    std::string currentIP;
    std::optional<int> currentPort;
    int totalFilestoUploadCount = 0;
    int totalFilestoDownloadCount = 0;
    // The new, modified and deleted entries of a mini cloud are not held in
    // lists: they are read from the snapshots when they are needed (see
    // DeltaRows in SyncCrawl.cpp), so a million entries cost no memory.
    // The mini cloud whose delta is at hand (absent before its crawl), and
    // how many entries of it went into the upload table.
    std::optional<Text> deltaMiniCloudId;
    int deltaUploadCount = 0;
    // The delta at hand is a first run's (all of it new, nothing deleted, no
    // last successful crawl).
    bool deltaAsFirstRun = false;
    // Where that delta lies in the current snapshot: the rows its crawl
    // wrote (the only ones that can be new or modified) and the rows carried
    // over after them (the only ones that can be deleted), with how many of
    // those are gone. Absent when the lists are read from the whole
    // snapshots (a first run, or a mini cloud crawled twice in one run).
    // The carried rows lie after the crawled ones when they were copied,
    // before them when the snapshot was seeded (seededUpTo).
    struct DeltaWindow {
        std::int64_t crawledAfter = 0, crawledUpTo = 0, carriedGone = 0;
        std::int64_t carriedAfter = 0, carriedUpTo = INT64_MAX;
    };
    std::optional<DeltaWindow> deltaWindow;
    // Unchanged rows are kept without copying them: before the crawls the
    // current snapshot is seeded with the previous one's rows (see
    // ImageTableImpl::seedFromPrevious), each crawl writes only the entries
    // that changed and the seeded rows of entries gone are flagged. The
    // snapshot and the lists end as the carry-over makes them (the rows in
    // another order). False, or a seed that could not be made: the crawls
    // write into an empty snapshot and the rest is carried over row by row.
    bool seedSnapshots = true;
    // The largest row id of the seeded rows; absent when not seeded.
    std::optional<std::int64_t> seededUpTo;
    // Seeds the current snapshot for the mini clouds about to be crawled.
    void seedCurrentSnapshot(const std::vector<MiniCloudElement>& clouds);
    std::set<std::string> crawledMiniCloudIds;
    // The download entries of the answer at hand are not held either: they
    // wait in a stage file beside the download queue (replyStagePath) until
    // the answer was read whole, and go into the queue with the uploads.
    int deltaDownloadCount = 0;
    std::vector<FileTO> deletedFromServerFileTOList, filesnotToAddFileTOList;
    std::vector<RenamedTO> conflictedFilesFileTOList;
    std::optional<std::set<std::string>> oldSetOfFolders;
    // Empties the crawl's, the difference's and the reply's lists.
    void clearRunLists();

    const SyncJobPaths& paths() const { return paths_; }
    const fs::SyncRoot& syncRoot() const { return root_; }
    // The absolute sync folder.
    std::string syncFolder() const;

  protected:
    // Called before the crawl hashes a file (a seam for progress and tests).
    virtual void beforeHashing(const std::string& absolutePath) { (void)absolutePath; }
    bool stopping() const { return shouldKillCrawl.load() || stopRequested(); }
    // The run's own failures that leave entries for the next run.
    void markError();
    // A folder directly in the sync folder that is (or was recorded as) a
    // mini cloud: server lists never delete or rename it.
    bool isMiniCloudRoot(const std::string& name);
    void chooseGateway();
    // The batch a run opened is kept in a file beside the sync databases
    // until its closing report: a run that died with its batch open leaves
    // the id there, and the next run closes that batch as FAILED first.
    std::filesystem::path openBatchFile() const;
    void closeDeadRunsBatch();
    void openBatch();
    // The run's own batch, COMPLETED or FAILED (nothing when none is open).
    void closeBatch(const std::string& status);
    // Writes the ids still open (a dead run's batch the server did not take
    // the close of, and this run's own) to the file, or removes it.
    void keepOpenBatches();
    // currentIP and currentPort from the settings (the cloud address in use).
    void readCurrentAddress();
    // The transfers of a run that died after its crawl, found by
    // validatePreviousCrawl, run on the tables they left.
    void resumeInterruptedTransfers();
    // New media files offered to the server, the rest uploaded.
    void mediaStep();
    // Runs a worker to its end (started, joined); stops it when the run is
    // cancelled meanwhile.
    void runWorkers(std::vector<SyncWorker*> workers);
    std::string snapshotDbPath() const;
    // The sync folder's identity against the record (see the safety rules);
    // fails the run with the reason shown (refuseSyncFolder) when it is not
    // to be synced.
    void checkSyncFolder();
    [[noreturn]] void refuseSyncFolder(const std::string& reason);
    // Just before a delta (which may hold deletions) is sent: the sync
    // folder is still the one checked at the start, else the run fails.
    void recheckSyncFolder();
    // What the user does to accept the present folder, for the refusals.
    std::string acceptanceHint() const;
    // Once the folder passed the check: the folder synced is the one
    // recorded.
    void recordSyncFolder();
    // At the end of a run: the user's acceptances it used go.
    void retireAcceptances();
    // The user's choice to sync a mini cloud's folder as it is now.
    std::filesystem::path miniCloudAcceptance(const std::string& id) const;
    // The identities of the folders the mini clouds are synced in, by id: a
    // folder made again or replaced under a mini cloud's name, or a user's
    // folder holding a new or renamed one's name, is not its folder.
    std::filesystem::path miniCloudFoldersRecord() const;
    // A renamed mini cloud's queued transfers follow its folder's rename.
    void queuedTransfersFollow(const std::string& from, const std::string& to);
    // A renamed mini cloud's rows (previous snapshot, queues, deletions still
    // to apply) follow its folder's rename; synced as a new one when the
    // previous snapshot's rows cannot be moved.
    void followRename(const Text& id, const std::string& from, const std::string& to);
    // Leaves the mini cloud out of this run (its snapshot rows kept as they
    // were) and says why.
    void holdBackMiniCloud(const Text& id, const std::string& name, const std::string& why);
    // Holds back a mini cloud the server renamed whose folder is still here
    // under the old name and cannot take the new one (taken: something else
    // holds that name here) and says so.
    void waitForMiniCloudName(const Text& id, const std::string& folder, const std::string& name, bool taken);
    // Says what the run left undone (the error flag, the reason shown).
    void reportLeftUndone(const std::string& what);
    std::filesystem::path syncFolderRecord() const;
    std::filesystem::path syncFolderAcceptance() const;
    std::string replyStagePath() const { return downloadTableURL + ".reply"; }
    SyncTransferArgs transferArgs(const std::string& table) const;

    SyncJobPaths paths_;
    SyncRunServices services_;
    SyncWorkerFactory workers_;
    fs::SyncRoot root_;
    std::unique_ptr<SyncAdapter> syncAdapter;
    std::unique_ptr<ActivityHistoryImpl> activityHistory;
    std::int64_t runStartMillis = 0;
    bool errorInThisRun = false;
    bool batchOpen = false;
    std::vector<std::string> deadBatches;
    std::optional<ActivityTO> pendingResume;
    // The mini clouds of this run's crawl-start answer (never deleted or
    // renamed by a server list).
    std::set<std::string> miniCloudRoots;
    // The sync folder this run checked, and whether the user accepted it.
    std::optional<FolderIdentity> syncFolderIdentity;
    bool acceptedNewSyncFolder = false;
    // Mini clouds (ids) of this run: synced as on a first run, left out
    // (their folder missing or unreadable), accepted by the user.
    std::set<std::string> freshMiniClouds, heldBackMiniClouds, acceptedMiniClouds;
    // Folders (mini-cloud ids, the main folder's included) the user accepted
    // as they are now while the previous snapshot holds them: every file is
    // read again and compared with that snapshot (a file that differs is
    // this device's change, one equal to it unchanged), nothing reads as
    // deleted, and what the folder lacks comes back from the cloud.
    std::set<std::string> acceptedAsIs;
    // The folders (names directly in the sync folder) of the mini clouds
    // held back, a renamed one's under its old name included: they stay out
    // of the main folder's crawl, nothing at or below them is sent, and what
    // waits for download there waits with them (no download makes the folder).
    std::set<std::string> heldBackFolders;
    // The folders of the mini clouds restricted in this run's list (under
    // the listed name and the one their folder has here): what is queued
    // there is never sent into them nor made there.
    std::set<std::string> restrictedFolders;
    // The own folders of held-back mini clouds found elsewhere in the sync
    // folder (renamed or moved by the user; paths below the sync folder):
    // out of the main folder's crawl.
    std::set<std::string> awayFolders;
    // Before the mini clouds are judged (transfers a killed run left): the
    // folders recorded as mini clouds' (those not there now logged).
    std::set<std::string> miniCloudFoldersToJudge();
    // Whether the entry is a held-back mini cloud's folder or lies below one.
    bool inHeldBackFolder(std::string_view filePath, std::string_view fileName) const;

    // The workers of the run (download, upload, media); guarded for the
    // cancel from another thread.
    std::mutex workersMutex;
    SyncWorker dt, ut, mt;
};

// The desktop agent's run: balloons and tray pictures through the tray
// bridge, the Explorer refresh, the media-hub drive re-mapping.
class WindowsSyncJob : public SyncJob {
  public:
    using SyncJob::SyncJob;
    ~WindowsSyncJob() override;

    void startUploadDownload() override;
    void startMediaUpload(const std::vector<MediaTO>& media) override;
    void updateSystrayImageAccordingToStage(const std::string& picture) override;
    void updateSystrayToolTipNotification(const std::string& title, const std::string& text) override;
    void refreshExplorer() override;
};

}  // namespace quillon

namespace quillon {

// What one run left for its caller (the scheduler reads the same flags).
struct SyncRunResult {
    bool succeeded = false;
    bool deviceBlocked = false;
    bool sessionExpired = false;
    int mainStatus = 0, minorStatus = 0;  // the status holder after the run
};

// One whole sync run of the desktop agent (WindowsSyncJob) on the calling
// thread: the command-line driver's and tests' entry point. Paths, services
// and workers default to the agent's.
SyncRunResult runSyncOnce(SyncJobPaths paths = SyncJobPaths::fromSettings(), SyncRunServices services = {},
                          SyncWorkerFactory workers = defaultSyncWorkers());

}  // namespace quillon
