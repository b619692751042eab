/*
 * Runs a whole backup in one pass: the selected folders are walked into a crawl table, the crawl
 * is compared with the image table, the differences are validated with the cloud, and the files
 * left are given to an uploader. run() holds the backup slot and turns exceptions into an outcome,
 * while cycle() does the steps in an order that matters, since each reads tables or members the
 * previous one filled. The activity row in the history database follows the run and lets a later
 * run close a batch that was left open. Progress counters shared through NotificationHelper decide
 * at the end whether the backup counts as complete. The agent's form at the end supplies the tray
 * notices and the upload itself, and passes a stop on to it.
 */
#include "backup/superseded/BackUpJob.h"

#include <algorithm>
#include <charconv>
#include <stop_token>
#include <typeinfo>
#include <unordered_set>

#include "api/BackupAdapter.h"
#include "backup/BackupTreeWalk.h"
#include "backup/BackupValidation.h"
#include "backup/FilesBeSkippedAsPerPolicy.h"
#include "backup/superseded/BackUpUpload.h"
#include "backup/superseded/NewBackUpUpload.h"
#include "db/BackupGenerationsDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/CrawlLifecycle.h"
#include "model/Ascii.h"
#include "model/BackupFoldersToBeSkipped.h"
#include "model/Exceptions.h"
#include "model/NotificationHelper.h"
#include "model/SyncConstants.h"
#include "model/elements/ObjectUtils.h"
#include "model/fs/CrawlArtefacts.h"
#include "model/xml/CreateXmlObject.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"
#include "status/PolicyManagementServerHelper.h"
#include "status/UIHelper.h"

namespace quillon {

namespace stdfs = std::filesystem;

namespace {

constinit const logging::FileLogger backUpJobLog{"BackUpJob"};

std::string nowMs() {
    return std::to_string(platform::current().clock().nowMillis());
}

bool empty(const Text& t) {
    return !t || t->empty();
}

// The Windows system folders by name (only where the platform plays Windows).
bool systemFolderName(std::string_view name) {
    if (!platform::current().isWindows()) return false;
    for (const auto& constant : backupFoldersToBeSkippedValues)
        if (ascii::equalsIgnoreCase(name, constant.name)) return true;
    // The prefix also covers names such as "Program Files (x86)", and any other name that begins
    // this way, in any letter case.
    return ascii::lower(name).starts_with("program files");
}

// The name rules of both crawls: hidden entries and the Windows system
// folders are left out (the agent's left-overs went by the walk's artefact
// rule before).
bool crawlAcceptsName(std::string_view name) {
    if (name.starts_with(".")) return false;
    if (systemFolderName(name)) {
        backUpJobLog()->info("LIST OF FILES FROM ENUM SKIPPING FILE {}", fs::printable(name));
        return false;
    }
    return true;
}

// The keys of an entry as the change detection compares them.
struct EntryKey {
    std::string name, path;
    // Size and time are no part of the key, so a file changed in place still matches its image
    // entry and is not taken for a deleted one.
    bool operator==(const EntryKey&) const = default;
};
struct EntryKeyHash {
    std::size_t operator()(const EntryKey& k) const {
        // The shift keeps the hash dependent on which string is the name and which the path; a
        // plain XOR would give 0 whenever both are equal.
        return std::hash<std::string>()(k.name) ^ (std::hash<std::string>()(k.path) << 1);
    }
};
EntryKey keyOf(const BackupTO& e) {
    return {orEmpty(e.fileName), orEmpty(e.abstractFilePath)};
}

// The image table kept by the validation: each group's already stored
// entries are added, its deleted entries leave.
class ImageTableStore final : public ValidationStore {
  public:
    // The table is borrowed, so it must outlive this store.
    explicit ImageTableStore(BackUpImageDAOImpl& image) : image_(image) {}
    void dedupsAnswered(const std::vector<DedupTO>&) override {}
    void groupAnswered(const std::vector<BackupTO>& notToAdd, const std::vector<BackupTO>& deletedSent) override {
        // An empty list writes nothing. A failed write throws, so that an image table lagging
        // behind the cloud's answer is not passed over in silence.
        if (!notToAdd.empty() && !image_.insertListIntoTable(notToAdd))
            throw DatabaseException("insert list into table failed");
        if (!deletedSent.empty() && !image_.removeListFromTable(deletedSent))
            throw DatabaseException("remove list from table failed");
    }

  private:
    BackUpImageDAOImpl& image_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The crawl

class BackUpJob::CrawlVisitor final : public WalkVisitor {
  public:
    // An empty map is turned into null here, which spares visit() a pointless lookup for each
    // file. The job, map and policy are borrowed for the length of the walk.
    CrawlVisitor(BackUpJob& job, const std::map<std::string, std::int64_t>* lastModified,
                 const FilesBeSkippedAsPerPolicy& policy)
        : job_(job), lastModified_(lastModified && !lastModified->empty() ? lastModified : nullptr), policy_(policy) {}

    bool acceptName(std::string_view name) override { return crawlAcceptsName(name); }

    bool visit(const WalkEntry& e) override {
        // Files refused by the policy return before they reach the crawl list, so the later
        // comparison sees them as absent. Folders are not put to this test.
        if (!e.isFolder && policy_.skipsFile(e.path, e.size)) return false;
        if (!e.isFolder && lastModified_) {
            auto it = lastModified_->find(e.path);
            // The times must be equal, not merely older: with 1000 recorded, a file now at 999 is
            // listed as changed just like one at 1001.
            if (it != lastModified_->end() && it->second == e.mtimeMs) return false;
        }
        job_.crawledFileList_.emplace_back(e.path);
        // Entering a folder.
        if (e.isFolder) job_.flushCrawl("Files to be inserted ", true);
        return true;
    }

    void unreadable(const std::string& folderPath, int) override {
        backUpJobLog()->error("exception while crawl {}", fs::printable(folderPath));
    }

    // The list is checked against the limit only when a folder is entered or left, so a folder
    // with very many files can hold more than the limit in memory until then.
    void leftFolder() override { job_.flushCrawl(" Files to be inserted ", true); }

  private:
    BackUpJob& job_;
    const std::map<std::string, std::int64_t>* lastModified_;
    const FilesBeSkippedAsPerPolicy& policy_;
};

// The DAOs are built from the member `files`, not from the optional parameter, so `files` has to
// be declared before them in the class. Without a given database set or adapter, the settings
// supply them.
BackUpJob::BackUpJob(bool manual_, std::optional<DatabaseFiles> files_, std::shared_ptr<BackupAdapter> adapter)
    : BaseJob("backUpJob"),
      manual(manual_),
      files(files_ ? *files_ : SettingHelper::databaseFiles()),
      backUpAdapter(std::move(adapter)),
      backupCrawlDAOImpl(files.backUpCrawlDb),
      backupStatisticsDAOImpl(files.backUpDb),
      backUpFolderDAOImpl(files.backUpDb),
      backUpImageDAOImpl(files.backUpDb) {
    if (!backUpAdapter)
        backUpAdapter = std::make_shared<BackupAdapter>(orEmpty(SettingHelper::getCloudName()),
                                                        orEmpty(SettingHelper::getKeystorePath()));
    // Read once per job object; a limit changed in the settings later does not reach this job.
    crawlFileLimit = getCrawlLimit();
}

BackUpJob::~BackUpJob() = default;

std::int32_t BackUpJob::getCrawlLimit() {
    const Text limit = SettingHelper::getBackupCrawlLimit();
    std::int32_t value = DEFAULT_CRAWL_LIMIT;
    if (!empty(limit)) {
        std::int32_t parsed = 0;
        const auto [end, ec] = std::from_chars(limit->data(), limit->data() + limit->size(), parsed);
        // All conditions are needed: "500x" parses as 500 but stops before the x, a number too
        // large for 32 bits sets ec, and "0" or "-5" fails the last test. Each of them leaves the
        // default in force.
        if (ec == std::errc() && end == limit->data() + limit->size() && parsed > 0)
            value = parsed;
        else
            backUpJobLog()->error("the crawl limit {} is no positive number; {} is used", *limit, DEFAULT_CRAWL_LIMIT);
    }
    backUpJobLog()->info("returning crawl limit{}", value);
    return value;
}

void BackUpJob::flushCrawl(const char* text, bool onlyAboveLimit) {
    if (crawledFileList_.empty()) return;
    // The limit has to be exceeded: a list of exactly that size waits for more entries. With
    // onlyAboveLimit false, any non-empty list is written.
    if (onlyAboveLimit && crawledFileList_.size() <= CRAWL_LIMIT_FOR_DB_INSERT) return;
    ++noOfDBWritesForCrawlFileLimit;
    backUpJobLog()->info("{}{}", text, crawledFileList_.size());
    backupCrawlDAOImpl.insertListOfFileNamesIntoTable(crawledFileList_);
    // Emptied after the insert, so that no path is written a second time by the next flush.
    crawledFileList_.clear();
}

// A null lastModified switches the comparison of times off, and each file the policy lets through
// is listed.
void BackUpJob::crawlFolder(const std::string& path, const std::map<std::string, std::int64_t>* lastModified,
                            const FilesBeSkippedAsPerPolicy& policy) {
    CrawlVisitor visitor(*this, lastModified, policy);
    BackupTreeWalk walk;
    walk.walk(path, visitor);
}

void BackUpJob::scanFileSystem(const std::vector<BackupFolderTO>& folders) {
    // Cleared before the check for an empty folder list, since cycle() reads the table in either
    // case and would otherwise take an earlier run's rows for the present state.
    backupCrawlDAOImpl.clearEntireTable();
    crawledFileList_.clear();
    if (folders.empty()) return;
    backUpJobLog()->info("START CRAWL {}", nowMs());
    BackupPolicyDAOImpl policies(files.backUpDb);
    // Loaded once per crawl, so all folders are judged by the same rules even if the policy
    // changes during a long walk.
    const FilesBeSkippedAsPerPolicy policy = FilesBeSkippedAsPerPolicy::load(policies, backUpFolderDAOImpl);
    for (const auto& folder : folders) {
        const std::string path = orEmpty(folder.folderPath);
        // This tests the selected folder itself; the policy's file rules are applied further down
        // by the visitor.
        if (policy.policyEnabled && !policy.excludedFolders.empty() &&
            FilesBeSkippedAsPerPolicy::skipExcludedFolders(policy.excludedFolders, path))
            continue;
        // Caught per folder, so that one folder that cannot be walked does not keep the others
        // from being crawled.
        try {
            crawlFolder(path, nullptr, policy);
            // Writes the remainder, however small; cycle() counts and reads the table right after
            // the scan, and would miss paths still held in memory.
            flushCrawl("Files to be inserted ", false);
        } catch (const std::runtime_error& e) {
            passFaults(e);
            backUpJobLog()->error("exception while crawl in runtime exception {}", e.what());
        } catch (const std::exception& e) {
            passFaults(e);
            backUpJobLog()->error("exception while crawl {}", e.what());
        }
    }
    backUpJobLog()->info("END CRAWL :{}", nowMs());
}

// Only informs: a missing folder neither ends the run nor leaves the list. All missing paths are
// gathered into one notice, and a path whose check fails with an error counts as missing, because
// the error_code form returns false instead of throwing.
void BackUpJob::checkIfPathExists(const std::vector<BackupFolderTO>& folders) {
    std::string missing;
    for (const auto& f : folders) {
        std::error_code ec;
        if (!stdfs::exists(orEmpty(f.folderPath), ec)) missing += orEmpty(f.folderPath) + "\n";
    }
    if (!missing.empty()) updateSystrayToolTipNotification("Following folder or drive does not exist", missing);
}

// ---------------------------------------------------------------------------
// Change detection and validation

void BackUpJob::getFilesFromCrawlTable(std::vector<BackupTO>& added, std::vector<BackupTO>& deleted,
                                       const std::vector<BackUpCrawlFileTO>& rows) {
    auto image = backUpImageDAOImpl.readAllEntriesFromBackupImageTable();
    // A failed read must not pass for an empty image, which would make each crawled entry look new
    // and the run look like a first one.
    if (!image) throw DatabaseException("Sql Exception occurred while readAllEntriesFromTable");
    // An image with entries shows that something was recorded before; the flag later tells the
    // validation whether this is a complete backup.
    if (!image->empty()) isFirstTimeCrawl = false;
    added = ObjectUtils::createBackupElementForFileNames(rows);
    // An image entry is deleted unless the crawl still has an entry of its
    // name in its folder.
    std::unordered_set<EntryKey, EntryKeyHash> crawled;
    // Has to be filled before unchanged entries are erased from `added` below, or each unchanged
    // file would be found missing from the crawl and listed as deleted.
    for (const auto& a : added) crawled.insert(keyOf(a));
    deleted.clear();
    // With a.txt and b.txt in the image and a changed a.txt and a new c.txt in the crawl,
    // `deleted` gets b.txt, while a.txt and c.txt stay in `added`.
    for (auto& i : *image)
        if (!crawled.contains(keyOf(i))) deleted.push_back(i);
    // An added entry that the image holds unchanged is not added.
    std::unordered_set<BackupTO> held(image->begin(), image->end());
    // Compares whole entries rather than keys, unlike the deletion test: a changed file therefore
    // remains here although its key is in the image.
    std::erase_if(added, [&](const BackupTO& a) { return held.contains(a); });
}

// Hands `added` on by reference; cycle() builds its upload list from what the vector holds
// afterwards, so it must not copy it earlier.
void BackUpJob::chunkBackupFilesAndCallForUpload(std::vector<BackupTO>& added, const std::vector<BackupTO>& deleted) {
    ImageTableStore store(backUpImageDAOImpl);
    BackupValidation validation(*this, *backUpAdapter, store);
    if (refreshAddress) validation.refreshAddress = refreshAddress;
    validation.crawlFileLimit = crawlFileLimit;
    validation.completeBackup = isFirstTimeCrawl;
    validation.chunkBackupFilesAndCallForUpload(added, deleted);
    // Appended, not assigned, so cycle() has to empty the list after the upload to keep it from
    // growing over several runs of one job.
    dedupToSet.insert(dedupToSet.end(), validation.dedupToSet.begin(), validation.dedupToSet.end());
    // Kept for the end of the run, where a backup that stopped short pings the address the
    // validation used.
    currentIP = validation.currentIP;
    currentPort = validation.currentPort;
}

// ---------------------------------------------------------------------------
// Reports

Text BackUpJob::backupBatchInitiated(const std::string& status, const Text& batchId, std::int32_t totalCount,
                                     std::int32_t errorCode, std::int64_t totalUploadSize,
                                     const Text& uploadedCountText, std::int32_t crawlCount) {
    backUpJobLog()->info("the STATUS:{}", status);
    // Reporting must not end a backup by itself: an exception while the report is built or sent
    // becomes the answer "-1", which callers treat as no batch.
    try {
        BatchReport report;
        report.status = status;
        report.batchId = batchId;
        report.totalCount = totalCount;
        report.errorCode = errorCode;
        report.totalUploadSize = totalUploadSize;
        report.totalUploadedCount = uploadedCountText;
        report.crawlCount = crawlCount;
        report.crawlTimeStamp = "0";
        report.isFullBackup = false;
        report.jobType = "BACKUP";
        std::string folders;
        for (const auto& f : backUpFolderDAOImpl.getAllFolderToBackUpFiles().value_or(std::vector<BackupFolderTO>{}))
            folders += orNull(f.folderPath) + "; ";
        report.policyConfiguredFolders = folders;
        return PolicyManagementServerHelper::backupBatchInitiated(report);
    } catch (const std::exception& e) {
        passFaults(e);
        backUpJobLog()->error(" Exception inside  put batch {}", e.what());
        return Text("-1");
    }
}

// Closes what an earlier run left open, working on the history's current row. The batch status and
// the activity status are repaired separately, because a row may need either or both; without a
// row there is nothing to do.
void BackUpJob::validatePreviousBackupActivity(BackupActivityHistoryDAOImpl& history) {
    auto row = history.getCurrentStatusFromBackupActivityHistoryTable();
    if (!row) return;
    if (orEmpty(row->batchStatus) == "STARTED") {
        row->batchStatus = "FAILED";
        backUpJobLog()->info("the fail code is:{}", row->failCode);
        // Saved before the report is sent, so the row no longer says STARTED even when the cloud
        // cannot be told.
        history.updateEventToBackupActivityHistoryTable(*row);
        const Text answer = backupBatchInitiated("FAILED", row->batchId, 0, row->failCode, row->totalUploadSize,
                                                 row->backupUploadCount, 0);
        // The statistics table still holds the earlier run's files here. Sending them also empties
        // the table, so this must come before cycle() inserts the new list.
        if (answer && *answer != "-1") sendBackupStatisticsToServer(answer);
    }
    if (orEmpty(row->backupActivityStatus) == name(CrawlLifecycle::INPROGRESS)) {
        row->backupActivityStatus = name(CrawlLifecycle::ABORTED);
        history.updateEventToBackupActivityHistoryTable(*row);
    }
}

void BackUpJob::sendBackupStatisticsToServer(const Text& batchId) {
    auto rows = backupStatisticsDAOImpl.getBackUpFiles();
    // Returns before the table is cleared, so rows that could not be read remain for a later
    // attempt.
    if (!rows) {
        backUpJobLog()->error("Error in get backup file statistics from db for send backup file statistics");
        return;
    }
    try {
        BackupStatElement element;
        element.batchId = batchId;
        for (const auto& r : *rows) {
            BackupFilesStatElement e;
            ObjectUtils::copyBackupStatTOtoBackupStatElement(r, e);
            element.fileElementList->fileElementList.push_back(std::move(e));
        }
        const Text xml = CreateXmlObject::createXmlForBackupStatElement(element);
        // Thrown only to reach the handler below, which logs it; the caller does not see a
        // failure.
        if (!xml) throw BaseException("the statistics could not be written");
        backUpAdapter->sendBackupFileStatistics(*xml, orEmpty(SettingHelper::getCurrentCloudIpAddress()), std::nullopt,
                                                SettingHelper::getUserName(), SettingHelper::readTokenFromFile());
    } catch (const std::exception& e) {
        passFaults(e);
        backUpJobLog()->error("Error in create xml Element for send backup file statistics {}", e.what());
    }
    // Reached after a failed send too: the rows belong to this one batch and must not be sent
    // under the id of the next.
    backupStatisticsDAOImpl.clearEntireTable();
}

// ---------------------------------------------------------------------------
// The run

void BackUpJob::run() {
    // Held until run() returns, failure handling included, so no second backup gets in while the
    // history row is being closed.
    const BackupSlot slot;
    if (!slot) {
        backUpJobLog()->info("Backup Started:{}", NotificationHelper::isBackUpStarted());
        outcome = "already running";
        return;
    }
    // Declared outside the try block, so that the handlers see how far cycle() had filled it,
    // above all whether the row already has an id.
    BackupActivityTO activity;
    try {
        cycle(activity);
    } catch (const BaseException& e) {
        backUpJobLog()->error("baseException {}", e.what());
        failure = e.what();
        handleFailure(activity);
    } catch (const std::logic_error& e) {
        // Logic errors and bad casts end as "failed" without touching the history. A row already
        // added stays INPROGRESS until a later run that gets its batch marks it ABORTED through
        // validatePreviousBackupActivity().
        backUpJobLog()->error("Exception :{}", e.what());
        failure = e.what();
        outcome = "failed";
        jobSucceded = false;
    } catch (const std::bad_cast& e) {
        backUpJobLog()->error("Exception :{}", e.what());
        failure = e.what();
        outcome = "failed";
        jobSucceded = false;
    } catch (const std::exception& e) {
        passFaults(e);
        backUpJobLog()->error("Unkown Exception :{}", e.what());
        failure = e.what();
        handleFailure(activity);
    }
}

void BackUpJob::handleFailure(BackupActivityTO& activity) {
    outcome = "aborted";
    // The block is written to the settings only on this path, once the run has failed.
    if (deviceBlocked) SettingHelper::setDeviceBlocked(true);
    activity.backupActivityStatus = name(CrawlLifecycle::ABORTED);
    BackupActivityHistoryDAOImpl history(files.activityDb);
    // An id of 0 means that cycle() had not yet added its row; otherwise the same row is updated,
    // so one run does not leave two.
    if (activity.backupActivityID != 0) {
        history.updateEventToBackupActivityHistoryTable(activity);
    } else {
        // The run ended before its row was added: one records the abort.
        activity.backupActivityTimeStamp = nowMs();
        // "-1" marks a row that belongs to no batch, as in the branch of cycle() where the cloud
        // gives none.
        if (empty(activity.batchId)) activity.batchId = "-1";
        activity.backupActivityID = history.addEventToBackupActivityHistoryTable(activity);
    }
    updateSystrayImageAccordingToStage(SyncConstants::CORVANA_NOINTERNET_ICON());
    NotificationHelper::setBackupStatus(0);
    jobSucceded = false;
}

void BackUpJob::cycle(BackupActivityTO& activity) {
    // These counters outlive the job object, so they are reset here; the uploaded count compared
    // at the end must not include an earlier run's files.
    NotificationHelper::setTotalBackupCount(0);
    NotificationHelper::setNoOfFilesToBeBackedUp(0);
    backUpFolderDAOImpl.createBackUpTable();
    backUpImageDAOImpl.createTable();
    backupCrawlDAOImpl.createBackUpCrawlTable();
    backupStatisticsDAOImpl.createBackupStatisticsTable();
    // A failed read counts as no folders. The list is kept to the end, where its entries get their
    // new sync time.
    std::vector<BackupFolderTO> folders =
        backUpFolderDAOImpl.getAllFolderToBackUpFiles().value_or(std::vector<BackupFolderTO>{});

    scanFileSystem(folders);
    checkIfPathExists(folders);

    // Taken while the table is still full: it is cleared after the upload, yet the final report
    // needs the count as well.
    const std::int64_t crawlCount = backupCrawlDAOImpl.getCountOfTable();
    backUpJobLog()->info("Current count from crawl table is:{}", crawlCount);
    const std::vector<BackUpCrawlFileTO> rows =
        backupCrawlDAOImpl.getCrawlBackUpFiles().value_or(std::vector<BackUpCrawlFileTO>{});
    std::vector<BackupTO> added, deleted;
    getFilesFromCrawlTable(added, deleted, rows);
    // Deletions alone are reason enough to go on, because the validation has to pass them to the
    // cloud even when no file is new.
    if (added.empty() && deleted.empty()) {
        backUpJobLog()->info("No files to be backed up");
        // Clears by the rows read above, so the table is tidied on each regular way out once they
        // have been compared.
        backupCrawlDAOImpl.clearTable(rows);
        outcome = "nothing to back up";
        updateSystrayImageAccordingToStage(SyncConstants::CORVANA_IMAGE());
        return;
    }

    chunkBackupFilesAndCallForUpload(added, deleted);
    // Folders stay in this list for the uploader, but the count and size below leave them out. Two
    // folders and files of 100, 200 and 300 bytes give n = 3, sizeSum = 600 and the progress text
    // "0/3".
    const std::vector<BackupTO> list(added.begin(), added.end());
    std::int32_t n = 0;
    std::int64_t sizeSum = 0;
    for (const auto& e : list) {
        if (e.isFolder) continue;
        ++n;
        sizeSum += e.fileSize;
    }
    // Only folders or deletions were left, and the validation has already dealt with them, so no
    // batch is opened for an upload without files.
    if (n == 0) {
        backUpJobLog()->info("Backup List is zero");
        backupCrawlDAOImpl.clearTable(rows);
        outcome = "nothing to upload";
        updateSystrayImageAccordingToStage(SyncConstants::CORVANA_IMAGE());
        return;
    }

    const auto crawlRows = static_cast<std::int32_t>(crawlCount);
    NotificationHelper::setNoOfFilesToBeBackedUp(n);
    NotificationHelper::setTotalSizeToBeUploaded(sizeSum);
    const std::string planned = std::to_string(n);
    activity.batchStatus = "STARTED";
    // The batch is requested before any history row is written, because the row carries the id the
    // cloud answers with.
    const Text batchId = backupBatchInitiated("STARTED", Text(""), 0, 0, 0, Text("0/" + planned), crawlRows);
    if (empty(batchId) || *batchId == "-1") {
        // No batch to report under: the row records the abort and no batch.
        outcome = "no batch";
        activity.batchStatus = "";
        activity.batchId = "-1";
        activity.backupActivityStatus = name(CrawlLifecycle::ABORTED);
        activity.backupActivityTimeStamp = nowMs();
        activity.backupActivityID =
            BackupActivityHistoryDAOImpl(files.activityDb).addEventToBackupActivityHistoryTable(activity);
        updateSystrayImageAccordingToStage(SyncConstants::CORVANA_NOINTERNET_ICON());
        NotificationHelper::setBackupStatus(0);
        jobSucceded = false;
        return;
    }

    BackupActivityHistoryDAOImpl history(files.activityDb);
    activity.batchId = batchId;
    // Must come before this run's own row is added: it looks at the current row, and would
    // otherwise take the new run for one that was left open.
    validatePreviousBackupActivity(history);
    activity.backupActivityStatus = name(CrawlLifecycle::INPROGRESS);
    activity.backupActivityTimeStamp = nowMs();
    // From here on the id is set, and a failure updates this row instead of adding another.
    activity.backupActivityID = history.addEventToBackupActivityHistoryTable(activity);
    activity.backupUploadCount = "0/" + planned;
    history.updateEventToBackupActivityHistoryTable(activity);

    std::vector<BackupTO> files_;
    for (const auto& e : list)
        if (!e.isFolder) files_.push_back(e);
    // Recorded before the upload starts and after the previous batch's rows were sent and cleared,
    // so the table describes this batch alone.
    backupStatisticsDAOImpl.insertListOfFileNamesIntoTable(files_);
    // The lines below read the final counters, so an override has to return only when the upload
    // has ended.
    startBackUpThread(list, dedupToSet);

    backupCrawlDAOImpl.clearTable(rows);
    // The same job object may run again, and chunkBackupFilesAndCallForUpload() would append to
    // what is left here.
    dedupToSet.clear();
    backUpJobLog()->info("Backup Finished. CrawlTable Deleted");

    const std::int32_t t = NotificationHelper::getTotalBackupCount();
    // Both sides count files: with 3 planned and 2 uploaded the row gets STOPPED and "2/3", and
    // neither the folders' sync time nor the last successful backup moves.
    const bool complete = t == n;
    if (complete) {
        // The folders count as backed up only when every planned file went up.
        const std::int64_t now = platform::current().clock().nowMillis();
        for (auto& f : folders) f.lastSyncTime = now;
        backUpFolderDAOImpl.updateAll(folders);
        SettingHelper::setLastSuccessfulBackup(now);
    }
    activity.backupActivityStatus = name(complete ? CrawlLifecycle::FINISHED : CrawlLifecycle::STOPPED);
    activity.backupUploadCount = std::to_string(t) + "/" + planned;
    activity.totalUploadSize = NotificationHelper::getTotalUploadSize();
    // The result is saved before anything is reported, so the history keeps it even when the cloud
    // does not answer.
    history.updateEventToBackupActivityHistoryTable(activity);

    if (complete) {
        outcome = "uploaded";
        activity.batchStatus = "COMPLETED";
        activity.failCode = 0;
        const Text r = backupBatchInitiated("COMPLETED", activity.batchId, t, 0, activity.totalUploadSize,
                                            activity.backupUploadCount, crawlRows);
        // Without a valid answer the batch keeps its old id and the statistics are not sent, but
        // the row is still marked COMPLETED below.
        if (r && *r != "-1") {
            sendBackupStatisticsToServer(r);
            activity.batchId = r;
        }
        history.updateEventToBackupActivityHistoryTable(activity);
    } else {
        outcome = "stopped short";
        auto current = history.getCurrentStatusFromBackupActivityHistoryTable();
        // The code in the history row takes precedence over the copy held here, which serves only
        // when no row comes back.
        const std::int32_t failCode = current ? current->failCode : activity.failCode;
        // 1992 and 1981 are reported as failed without asking the cloud first, 912 is not reported
        // here at all, and any other code only when the ping below gives 400.
        if (failCode == 1992 || failCode == 1981) {
            PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit("FAILED");
        } else if (failCode != 912) {
            // Falls back to the configured address when the validation left none.
            const std::string host = currentIP.empty() ? orEmpty(SettingHelper::getCurrentCloudIpAddress()) : currentIP;
            if (backUpAdapter->pingOssory(host) == 400) {
                // The cloud answers: the batch ended short, and is reported so.
                PolicyManagementServerHelper::updateFailCodeToActivityHistory(2304);
                PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit("FAILED");
            }
        }
    }
    updateSystrayImageAccordingToStage(SyncConstants::CORVANA_IMAGE());
}

// ---------------------------------------------------------------------------
// BackupCrawlUtility

BackupCrawlUtility::BackupCrawlUtility(stdfs::path crawlDb) : backupCrawlDAOImpl_(std::move(crawlDb)) {}

BackupCrawlUtility::~BackupCrawlUtility() = default;

// Adds to the crawl table without emptying it and applies no backup policy, unlike
// scanFileSystem(). An empty map means that no file is left out for its time.
void BackupCrawlUtility::crawlFolderEfficientStoringFullPaths(const std::string& path,
                                                              const std::map<std::string, std::int64_t>& lastModified) {
    // The shared walk lists each folder in its own order; the entries of a
    // folder are written oldest first.
    class Visitor final : public WalkVisitor {
      public:
        Visitor(BackupCrawlUtility& owner, const std::map<std::string, std::int64_t>& map) : owner_(owner), map_(map) {}
        bool acceptName(std::string_view name) override { return crawlAcceptsName(name); }
        bool visit(const WalkEntry& e) override {
            if (!e.isFolder && !map_.empty()) {
                auto it = map_.find(e.path);
                if (it != map_.end() && it->second == e.mtimeMs) return false;
            }
            // The time comes first in the pair because write() sorts by it.
            pending_.push_back({e.mtimeMs, e.path});
            // Bounds memory to LIST_LIMIT + 1 entries. The sorting covers one write at a time, so
            // entries of two writes are not merged into a common order.
            if (pending_.size() > LIST_LIMIT) {
                backUpJobLog()->info("Exceeding file size list");
                write();
            }
            return true;
        }
        void unreadable(const std::string&, int) override {}
        void finish() {
            if (pending_.empty()) return;
            backUpJobLog()->info("Inside list of files less than 500 ");
            write();
        }

      private:
        void write() {
            // Stable, so equal times keep the order of the walk: (30, a), (10, b), (30, c) are
            // written as b, a, c.
            std::stable_sort(pending_.begin(), pending_.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<stdfs::path> paths;
            paths.reserve(pending_.size());
            for (auto& [time, p] : pending_) paths.emplace_back(p);
            owner_.backupCrawlDAOImpl_.insertListOfFileNamesIntoTable(paths);
            ++owner_.writes;
            // Emptied so that finish() writes only what came after the last full list.
            pending_.clear();
        }
        BackupCrawlUtility& owner_;
        const std::map<std::string, std::int64_t>& map_;
        std::vector<std::pair<std::int64_t, std::string>> pending_;
    } visitor(*this, lastModified);
    BackupTreeWalk walk;
    walk.walk(path, visitor);
    // Needed after the walk, as visit() writes only when the limit is exceeded; a small tree would
    // otherwise leave no rows at all.
    visitor.finish();
}

// ---------------------------------------------------------------------------
// The agent's forms

WindowsSupersededBackUpJob::~WindowsSupersededBackUpJob() {
    // Joined here and not left to the base class: the job's thread calls this class's overrides
    // and uses its members, which are gone once this destructor has ended.
    stopAndJoin();
}

void WindowsSupersededBackUpJob::updateSystrayToolTipNotification(const std::string& title,
                                                                  const std::string& message) {
    UIHelper::updateSystrayToolTipNotification(title, message);
}

void WindowsSupersededBackUpJob::updateSystrayImageAccordingToStage(const std::string& imagePath) {
    UIHelper::updateSystrayImageAccordingToStage(imagePath);
}

// The flag is ignored, and a pause is a stop of the running upload. The pointer is copied under
// the lock and used outside it, which keeps the upload alive without holding the mutex during
// stop(). Before an upload exists the call does nothing.
void WindowsSupersededBackUpJob::pauseBackup(bool) {
    std::shared_ptr<SupersededUpload> upload;
    {
        std::lock_guard lock(uploadMutex_);
        upload = upload_;
    }
    if (upload) upload->stop();
}

void WindowsSupersededBackUpJob::scanFileSystemByType(const BackupFolderTO& folder) {
    // The empty map turns the time check off, so each entry with an accepted name is written,
    // changed or not.
    BackupCrawlUtility(files.backUpCrawlDb).crawlFolderEfficientStoringFullPaths(orEmpty(folder.folderPath), {});
}

namespace {

// The uploaders of the agent's forms: notices go to the tray.
template <class Upload>
class TrayUpload final : public Upload {
  public:
    using Upload::Upload;
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override {
        UIHelper::updateSystrayToolTipNotification(title, message);
    }
};

}  // namespace

// Builds one of two uploaders, makes it reachable for a pause or stop, and blocks until it has
// finished, which cycle() relies on when it reads the counters.
void WindowsSupersededBackUpJob::startBackUpThread(const std::vector<BackupTO>& list,
                                                   const std::vector<DedupTO>& dedupSet) {
    SupersededUploadHooks hooks;
    hooks.chooseGateway = chooseGateway;
    const Text address = SettingHelper::getCurrentCloudIpAddress();
    const Text token = SettingHelper::readTokenFromFile();
    std::shared_ptr<SupersededUpload> upload;
    if (multipart) {
        // The multipart uploader walks NewBkupCrawl: the list becomes its rows.
        NewBackUpCrawlDAOImpl crawl(files.backUpCrawlDb);
        crawl.createTable();
        // Rows left by an earlier run would be uploaded along with this list, so they go first.
        crawl.deleteEntireTable();
        crawl.insertListIntoTable(list);
        auto u = std::make_shared<TrayUpload<NewBackUpUpload>>(address, std::nullopt, SettingHelper::getCloudName(),
                                                               token, files, SettingHelper::getKeystorePath(), dedupSet,
                                                               false, 0, Text("ALL"), hooks);
        u->recordStatistics = false;  // the run recorded the list
        upload = u;
    } else {
        // This uploader gets the list directly and needs no table filled for it.
        upload =
            std::make_shared<TrayUpload<BackUpUpload>>(address, std::nullopt, SettingHelper::getCloudName(), token,
                                                       list, files, SettingHelper::getKeystorePath(), dedupSet, hooks);
    }
    {
        // Published before start(), so that pauseBackup() can reach the upload from its first
        // moment.
        std::lock_guard lock(uploadMutex_);
        upload_ = upload;
    }
    // The job's stop reaches the upload: at once when it came before, else
    // from the stopping thread while the upload runs (its request in flight
    // is cancelled there).
    const std::stop_callback forward(stopToken(), [&upload] { upload->stop(); });
    if (stopRequested()) upload->stop();
    upload->start();
    // Returning earlier would destroy `forward` while the upload still runs, and a stop of the job
    // would no longer reach it.
    upload->join();
}

}  // namespace quillon
