#pragma once
// The crawl operations of the backup run: rotation and rollback of the table
// generations, the walk of the chosen folders into the NEW tables, and the
// change detection against the previous crawl. The backup run owns one
// instance per run and calls these in its order.
//
// Generations: NewBkupCrawl / NewPrev_BkupCrawl / OldBkupCrawl live in the
// crawl database, NEWBKITABLE / NEWPREV_BKITABLE / OldPrevBKIT in the backup
// database. Each family rotates in a transaction of its own that also writes
// the rotation's marker into that family's file. The run records the
// rotation it is about to make with its SCANNING row; a rollback moves back
// only the families that carry that marker, so neither a kill between the
// two rotations nor one before the first shifts a family the cut-off crawl
// did not rotate.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/BackupTreeWalk.h"
#include "backup/FilesBeSkippedAsPerPolicy.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackedUpFilesDAO.h"
#include "db/BackupGenerationsDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/DatabaseFiles.h"
#include "model/OrderedWorkPool.h"
#include "model/TransferObjects.h"
#include "model/elements/DeviceElements.h"
#include "model/fs/SyncFolderIdentity.h"

namespace quillon {

class BackupCrawler {
  public:
    static constexpr std::size_t CRAWL_LIMIT_FOR_DB_INSERT = 5000;
    // Beside the backup database: the identities of the folders backed up
    // (see SyncFolderIdentity.h), and the file by which the user accepts the
    // folders now at their places as the ones to back up.
    static constexpr const char* FOLDERS_RECORD = "backupFolders";
    static constexpr const char* FOLDERS_ACCEPT = "backupFolders.accept";

    // Stores on the backup, crawl and activity databases of `files`.
    explicit BackupCrawler(const DatabaseFiles& files);

    // Creates the generation tables and Dedup_Table where they are missing.
    void createTables();

    // Rotation before a crawl: the previous run's FAILED rows and the files
    // its upload did not get to leave NEWBKITABLE, Dedup_Table is emptied,
    // both families move one step.
    // True when the image family shifted (logged only).
    bool doDataBaseChanges();
    // The marker of the rotation this crawl will make (above every family's
    // marker); the run records it with its SCANNING row.
    std::int64_t planRotation();
    // Before the crawl of a new run: when the latest activity row is SCANNING
    // (a crawl was cut off) the families that its recorded rotation shifted
    // move back and the row becomes ABORTED.
    void validatePreviousBackupCrawlStatus();
    // The whole crawl of a run: rotation, the policy's rules (loaded once),
    // every folder of the list. Sets crawlTimeStamp and backupSizeOnDisk.
    void scanFileSystem(const std::vector<BackupFolderTO>& folders, std::int64_t lastCrawlTime);
    // Walks one folder into the NEW tables; false when it could not be listed
    // (its previous image rows are kept then, unless it is gone).
    bool scanFileSystemByType(const std::string& path, std::int64_t lastCrawlTime);
    // The system-folder rule; only on Windows (false elsewhere, where pseudo
    // file systems are left out by the walk instead).
    bool isFileToBeSkipped(std::string_view path) const;
    // After the crawl (for an incremental run, lastCrawlTime not 0): files
    // new to the image become crawl rows (hashed only when they are not crawl
    // rows already), files gone from it are added to `deletedSet`, and the
    // server's failed files of the previous run become crawl rows again.
    void updateCrawlTableAndGetDeletedFiles(std::vector<BackupTO>& deletedSet, std::int64_t lastCrawlTime,
                                            const BackupStatusElement* status = nullptr);

    std::string crawlTimeStamp;
    std::int64_t backupSizeOnDisk = 0;
    std::int32_t noOfDBWritesForCrawlFileLimit = 0;
    // Entries that could not be backed up because their names cannot be sent
    // (not valid UTF-8, a control character, a line break); each was logged.
    std::size_t entriesLeftOutForNames = 0;
    // Folders of the last crawl whose content was not walked, each with its
    // reason: the walk's own (a system file system, a loop) and those that
    // could not be listed ("unreadable: " and the system's reason). What the
    // previous crawl saw below one that could not be listed stays.
    std::vector<NotWalked> foldersNotWalked;
    FilesBeSkippedAsPerPolicy policy;
    // The policy whose rules the crawl applies (the run's order names its
    // container's); absent: the status holder's current policy.
    std::optional<std::string> policyName;

    // Threads that read the content of added entries for their checksum (the
    // records come out in the same order with any number); 0: one per
    // hardware thread, 1: read in the crawl's own thread.
    unsigned hashThreads = 0;

    // An incremental crawl keeps the current file list's rows through the
    // rotation and compares the walk with them, entry by entry, writing
    // nothing while they agree (an unchanged tree then writes no row and
    // needs no comparison of the lists afterwards); from the first entry
    // that differs on, the rest of the kept rows go and the walk's rows are
    // written. The lists end the same either way. False: the rotation
    // empties the current list and the walk writes every row.
    bool reuseImageRows = true;

    // A chosen folder that is not the one backed up before (replaced by
    // another, or the empty mount point of a disk not mounted) is kept as a
    // missing one is: what the previous crawl saw there stays, nothing reads
    // as deleted. The crawl records the identity of every folder it walked.
    // The folders so kept by the last crawl, as walked:
    std::vector<std::string> replacedFolders;
    // The folders the last crawl walked (listed), as walked: a run whose
    // batch completes records its crawl's time for them. An incremental
    // crawl takes for each folder the earlier of the last crawl's time and
    // the one so recorded for the folder.
    std::vector<std::string> foldersWalked;
    // The folders that the device's other containers back up, as they were
    // chosen. What lies below one of them inside this crawl's folders is
    // that container's to judge: the crawl walks it as its own, but keeps
    // the previous rows there that it did not see (a folder reached through
    // a link, an unmounted disk, a file its own rules skip), and it keeps
    // the previous rows of the files its own rules skip in a folder that
    // lies inside one of them. Each is taken by its chosen and its real path.
    std::vector<std::string> otherContainersFolders;
    // Where the identities are kept, and the acceptance file.
    std::filesystem::path foldersRecord;
    std::filesystem::path foldersAcceptance;
    // Reads a folder's identity (tests put a folder on another file system).
    std::function<std::optional<FolderIdentity>(const std::filesystem::path&)> identityOf = folderIdentity;

    // The run's stop: the walk ends at its next entry, and the reading of
    // added entries at its next page, with InterruptedException.
    std::stop_token stop;

    // Called between the rotations of the two families (tests stop there).
    std::function<void()> betweenRotations;
    // Called after each list the crawl has handed to its database connection.
    std::function<void()> afterFlush;

    NewBackUpCrawlDAOImpl crawlDao;
    NewBackupImageDAOImpl imageDao;
    BackupActivityHistoryDAOImpl activityDao;
    BackupPolicyDAOImpl policyDao;
    BackUpFolderDAOImpl folderDao;
    // What the backup holds of each file (see BackedUpFilesDAO.h): an
    // incremental crawl looks at a file with a row by that row, not by the
    // last crawl's time.
    BackedUpFilesDAO backedUpDao;
    // Files read by the last crawl because their status alone had changed.
    std::size_t filesReadForStatusChange = 0;

  private:
    class Visitor;
    // Keeps the crawl's held connections open for the outermost of nested
    // operations and closes them when it ends.
    class Writes;
    using AddedHashPool = OrderedWorkPool<BackupTO>;
    // The records of entries new to the image, in their order; the pool is
    // made on first use and kept for the next pages.
    std::vector<BackupTO> describeAdded(const std::vector<BackUpCrawlFileTO>& files,
                                        std::unique_ptr<AddedHashPool>& pool) const;
    void flush(const char* imageText, const char* crawlText, bool always);
    bool rotate(bool keepImageRows);
    // Before the rotation: the files of the crawl table that no upload
    // confirmed leave the current file list, so that they count as added
    // again (the next crawl of their folder offers them, whatever runs
    // between).
    void forgetUnsentFiles();
    void walkFolders(const std::vector<BackupFolderTO>& folders, std::int64_t lastCrawlTime);
    // Records the identities of the folders walked (`walked`: by their walked path).
    void recordFolders(FolderIdentities recorded, const FolderIdentities& walked, bool accepted);
    // The kept rows of the current file list (see reuseImageRows).
    void startReuse();
    // True when the entry is the next kept row (its Id the next one too).
    bool reuseMatches(std::string_view name, const std::string& path, bool isFolder, std::int64_t size);
    // Drops the kept rows that did not match; the walk writes from here on.
    void stopReuse();
    // At the end of the walk: drops the kept rows of entries gone since.
    void finishReuse();
    // Copies the previous list's rows below a folder the walk could not
    // list, after the rows the walk has seen so far.
    void keepPreviousRowsBelow(const std::string& folder);
    // Copies the previous list's rows below none of the crawl's folders
    // (those of other containers) after the rows the walk wrote.
    void keepPreviousRowsOutside(const std::vector<std::string>& folders);
    // Copies what the previous list held and the walk did not write below
    // the other containers' folders inside the crawl's folders, and of the
    // entries left to other containers (see otherContainersFolders).
    void keepPreviousRowsOfOthers(const std::vector<std::string>& innerFolders);

    // The connections the crawl writes its lists through (opened on first
    // use, closed when the operation that wrote ends).
    CrawlWriteSession imageWrites_;
    CrawlWriteSession crawlWrites_;
    int writesDepth_ = 0;
    std::int64_t plannedRotation_ = 0;

    // The folder being walked lies inside another container's folder: the
    // files its own rules skip are noted in leftToOthers_.
    bool walkingInsideOther_ = false;
    std::vector<std::string> leftToOthers_;

    bool reusing_ = false;
    FileListRows reuseRows_;
    std::size_t reuseNext_ = 0;
    std::int64_t reuseMatched_ = 0;  // the Id of the last kept row the walk matched
    // The last crawl's walk matched every kept row: the current list equals
    // the previous one (no change to look for).
    bool imageListUnchanged_ = false;

    // True when the file may hold other content than the one backed up
    // (`known`); reads it when only its status change time moved.
    // scanFileSystemByType, looking at the files the backup holds by their
    // rows when `byBackedUpState`.
    bool walkFolder(const std::string& path, std::int64_t lastCrawlTime, bool byBackedUpState);
    bool differsFromBackedUp(const WalkEntry& e, const BackedUpFile& known);

    // The rows of BackedUpFileState during an incremental walk, and the
    // status change times of the files found equal to them.
    BackedUpFiles backedUp_;
    std::vector<std::pair<std::string, std::int64_t>> sameContent_;

    std::vector<LocalFile> backupImageList_;
    std::vector<BackupTO> crawledFileList_;
};

// The crawl record of an entry the walk saw, as the backup records carry it
// (checksum "null": the content is not read here).
BackupTO crawlRecordOf(std::string_view name, const std::string& path, bool isFolder, std::int64_t size,
                       std::int64_t mtimeMs);

}  // namespace quillon
