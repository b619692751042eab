#pragma once
// The producer of a backup run's upload, on its own thread "backUpUpload":
// loads the run's activity row and backup policy, chooses the privacy
// gateway, runs the upload engine as its backup owner (one upload thread, two
// waiting results, "/upload/files/all"), and walks the crawl rows of
// NewBkupCrawl in id order (read in pages) from the first id to process:
// folders are skipped, a file that cannot be read (gone, unreadable, or no
// longer a regular file: a link or special file is never followed or read)
// is left out and ends FAILED, a large file
// is split into parts in a part folder beside it (after waiting for room in
// the staging budget), every other file is hashed and queued whole (a small
// file hashed ahead with the bytes it was hashed from, which its upload
// sends). A folder that cannot take the part folder (read-only: a mount, a
// snapshot, a folder the user may only read) has its file split into the
// agent's own part folder (SettingHelper::getBaseChunkFolderUrl), or sent
// whole when that cannot take it either. A file written, truncated or grown
// while it is split is not sent: its parts are dropped and it is left out as
// "changed" for the next run; the parts of a split that failed are never
// queued, and a split file is sent with the size its parts hold.
//
// Restart watermark: the activity row's restartID holds W, the highest id up
// to which every row was either in a batch the gateway confirmed (200), a
// folder, or ended FAILED. Each confirmed batch offers the new W to the run's
// watermark writer (WatermarkWriter), which stores it from its own thread at
// most once a second, and at the end of the run or on a stop: the upload
// thread never waits for the database. A run resumed at W + 1 sends again at
// most the files of the batches confirmed since the last store and of the
// one batch that was not confirmed; never a file of a batch confirmed before
// the last store.
//
// A file left out, by the producer or by its batch (CleanupInterface::
// entrySkipped), is logged with its reason and listed (notBackedUp()); its
// crawl row ends FAILED and it leaves the current file list, so that no
// later crawl takes it for backed up: the next run offers it again. It
// costs the run nothing else (no fail code, the other files go on).
//
// The run ends when the engine reports its end (its end marker or a failed
// batch): the producer stops, the workers and the upload pool are waited for
// and run() returns. A stop (requestStop, the job's stopToken) cancels the
// request in flight.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/HeldContent.h"
#include "backup/WholeFileHashAhead.h"
#include "backup/upload/CleanupInterface.h"
#include "backup/upload/StagingBudget.h"
#include "backup/upload/UploadConfig.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackedUpFilesDAO.h"
#include "db/BackupGenerationsDAO.h"
#include "db/DatabaseFiles.h"
#include "model/BaseJob.h"
#include "model/TransferObjects.h"
#include "model/fs/PartFolder.h"

namespace quillon {

// What the split decision reads of one file.
struct SplitInputs {
    std::int32_t pftSize = 0;    // the policy's split threshold, MiB (0: never split)
    std::int32_t chunkSize = 4;  // the policy's part size, MiB
    bool isDirectory = false;
    std::int64_t length = 0;    // the file's current length, bytes
    bool deduplicated = false;  // its crawl checksum is one the server holds
    std::int64_t fileSize = 0;  // the crawl row's size, bytes
    // Free space of the volume holding its folder, KiB; absent when the probe
    // failed (the answer is kept then).
    std::optional<std::int64_t> freeKiB;
};

// A file of the run that was not backed up, and why ("gone", "unreadable",
// "changed", "bad name", with the system's reason when there is one).
struct NotBackedUp {
    std::string path;
    std::string reason;
    bool operator==(const NotBackedUp&) const = default;
};

class MultiThreadBackupUpload : public BaseJob, private CleanupInterface {
  public:
    static constexpr const char* FAILED = "FAILED";
    static constexpr const char* CVCHNKZ = "cvchnkz";
    static constexpr const char* THREAD_NAME = "backUpUpload";
    static constexpr std::size_t PAGE_SIZE = 1000;

    // What the run may replace (tests, the benchmark); absent members take
    // the agent's own.
    struct Hooks {
        // The gateway for the backup type; absent when none answers.
        std::function<Text(const Text& backupType)> chooseGateway;
        // Free space in KiB of the volume holding the folder; absent on failure.
        std::function<std::optional<std::int64_t>(const std::string& folder)> freeSpaceKiB;
        std::shared_ptr<StagingBudget> stagingBudget;
        // Replaces the engine's 5 s batch window (tests).
        std::optional<std::chrono::milliseconds> batchWindow;
        // Replaces the engine's 50 files per batch (tests).
        std::optional<std::size_t> batchLimit;
        // Threads reading whole files for their digests ahead of the
        // producer (absent or 0: one per hardware thread; 1: the producer
        // reads each file itself when it reaches it). The queue is the same
        // either way.
        std::optional<unsigned> hashThreads;
        // Where the pool keeps the bytes of the small files it read, for
        // their upload (absent: a budget of HeldContentBudget::DEFAULT_BOUND).
        std::shared_ptr<HeldContentBudget> heldContent;
        // Replaces the 1 s between two stores of the watermark (tests).
        std::optional<std::chrono::milliseconds> watermarkInterval;
        // Called on the producer's thread with the file being split and the
        // number of its parts written so far, after each part (tests: a file
        // written in the middle of its split).
        std::function<void(const std::string& source, std::int64_t partsWritten)> afterSplitPart;
        // Called on the thread reading a file sent whole for its digest, with
        // the file and the bytes read so far, after each read (tests: a file
        // written in the middle of its digest).
        std::function<void(const std::string& source, std::uint64_t read)> duringDigestRead;
        // The engine's read hook (UploadOwnerConfig::readFault): called before
        // each read of a section's body (tests: a file written while it is
        // sent).
        std::function<bool(const std::string& path, std::int64_t offset)> duringUploadRead;
    };

    // `firstIdToProcess`: the crawl row id the walk starts at (1 for a fresh
    // run). The connection values are kept for the record: the upload tasks
    // take cloud name, key store and token from the settings.
    MultiThreadBackupUpload(Text uploadIP, std::optional<int> port, Text cloudName, Text token, Text keyStorePath,
                            std::vector<DedupTO> dedupSet, bool restart, std::int64_t firstIdToProcess, Text backupType,
                            DatabaseFiles files, Hooks hooks = {});
    ~MultiThreadBackupUpload() override;

    void run() override;

    // The tray notice of an account without external storage: backups go
    // only to external storage through a privacy gateway.
    static constexpr const char* NO_EXTERNAL_STORAGE_TITLE = "No External Storage";
    static constexpr const char* NO_EXTERNAL_STORAGE_MESSAGE =
        "External storage is not selected for this account: nothing can be backed up. Please contact your "
        "Administrator.";

    // How the run ended.
    enum class Outcome { NotRun, NoExternalStorage, NoGateway, Ended };
    Outcome outcome() const { return outcome_.load(); }
    // The confirmed watermark (see above) at the end of the run.
    std::int64_t watermark() const;
    const Text& uploadIPForGateway() const { return uploadIPForGateway_; }
    // The ordering run's container (sent with every part) and policy; set
    // before start(). Unset: the status holder's, read when the run starts.
    void setOrder(std::string container, std::string policy) {
        orderContainer_ = std::move(container);
        orderPolicy_ = std::move(policy);
    }
    std::int64_t firstIdToProcess() const { return restartId_; }
    // The files left out so far, in the order they were left out.
    std::vector<NotBackedUp> notBackedUp() const;

    // ---- The rules of the producer, on their own (tests) --------------------

    // Split, or send whole: pftSize not 0, not a directory, pftSize <= L and
    // chunkSize < L (L the length in MiB as a 32-bit float); not for a
    // de-duplicated file; not unless the size in KiB is below the free KiB.
    static bool currentFileChunkable(const SplitInputs& in);
    // "Macintosh" + sep loses its first 9 characters, else "ROOT" + sep its
    // first 4; any other path is unchanged.
    static std::string checkForMacBasePath(const std::string& path, std::string_view separator);
    // The part folder of a record: beside the file on Linux
    // ("<folder>/.cvchnkz<code>"), below abstractFilePath under Windows
    // ("<abstractFilePath>\cvchnkz<code>").
    static std::string partFolderFor(const BackupTO& record);
    // The part folder of a record in the agent's own part folder, for a file
    // whose folder cannot take one ("<base chunk folder>/cvchnkz<code of the
    // full path>": files of the same name in other folders do not meet);
    // empty when the agent has no such folder.
    static std::string ownPartFolderFor(const BackupTO& record);
    // The parts in the open part folder, oldest first (a stable sort by
    // modification time), each with its MD5 and the shared list of all part
    // names. Only finished parts count (fs::PartFolder::parts).
    static std::vector<ChunkFileTO> getExistingFileNames(const fs::PartFolder& folder);
    // Free space in KiB through statvfs; absent on failure.
    static std::optional<std::int64_t> freeSpaceKiBOf(const std::string& folder);

    // The tray notice (the Windows subclass forwards it to the tray bridge).
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override;
    // The last notice (title, message) shown by this run.
    std::pair<std::string, std::string> lastNotice() const;

  private:
    // CleanupInterface (the engine's threads).
    void runCleanup(const FileTO& file, int status) override;
    void updateTooltipNotification(int) override {}
    void updateUIWrapper(const FileTO& file, int count, std::int64_t bytes) override;
    void entrySkipped(const BackupTO& record, SkipReason reason) override;
    void batchFailed(int status, int failCode) override;
    void updateActivityTotals() override {}
    void batchConfirmed() override;

    void loadCurrentBackupActivityAndBackupPolicy();
    void updateFailReasonInActivityTable(std::int32_t failCode);
    bool produce(class UploadEngine& engine, std::int64_t id, BackupTO record);
    void markFailed(BackupTO& record);
    // Leaves the file out of the run (see above); `detail`: the system's
    // reason, when there is one.
    void leaveOut(BackupTO record, SkipReason reason, const std::string& detail = {});
    void splitAndQueue(UploadEngine& engine, BackupTO& record);
    // Queues the record with the digest read ahead when it is usable, else
    // with one read now.
    void hashAndQueue(UploadEngine& engine, BackupTO& record, std::optional<AheadDigest> early);
    void queueWhole(UploadEngine& engine, BackupTO record, const AheadDigest& digest);
    // The path a file is read from: its snapshot copy while a snapshot view
    // is there, else the path itself.
    std::string sourceOf(const std::string& path) const;
    // Offers the rows of the page from `next` on that are sent whole to the
    // hash-ahead pool while it has room; `next` moves past them.
    void offerAhead(const std::vector<BackupTO>& page, std::size_t& next);
    void offerWatermark();
    // Stores what the server confirmed of the files sent so far (see
    // BackedUpFilesDAO.h); on the producer's thread.
    void storeConfirmedFiles();

    // Rows reached, queued, confirmed.
    void reached(std::int64_t id);
    void queued(std::int64_t id);
    void resolved(std::int64_t id);

    const Text uploadIP_;
    const std::optional<int> port_;
    const Text cloudName_, token_, keyStorePath_;
    std::vector<DedupTO> dedupSet_;
    const bool restart_;
    std::int64_t restartId_;
    const Text backupType_;
    const DatabaseFiles files_;
    Hooks hooks_;

    NewBackUpCrawlDAOImpl crawlDao_;
    BackupActivityHistoryDAOImpl activityDao_;
    std::optional<BackupActivityTO> backupActivityTO_;
    std::optional<BackupPolicyTO> currentPolicy_;
    std::optional<std::string> orderContainer_, orderPolicy_;
    std::set<std::string> dedupChecksums_;
    Text uploadIPForGateway_;
    std::string batchIdForBackup_;
    bool isFullBackup_ = false;
    std::atomic<Outcome> outcome_{Outcome::NotRun};

    mutable std::mutex watermarkMutex_;
    std::set<std::int64_t> pending_;                          // queued to the engine, not yet confirmed or skipped
    std::int64_t reached_ = 0;                                // every id up to here was reached by the producer
    std::unique_ptr<class WatermarkWriter> watermarkWriter_;  // during run()
    std::pair<std::string, std::string> notice_;
    std::vector<NotBackedUp> notBackedUp_;
    std::vector<fs::PartFolderHandle> partFolders_;    // made by this run
    std::unique_ptr<class WholeFileHashAhead> ahead_;  // during run(), unless hashThreads is 1
    bool snapshotView_ = true;                         // a snapshot view was there at the current page
    bool snapshotViewSeen_ = false;                    // at any page of the run (producer's thread)

    // The files the server confirmed, as their digests (or the cut of their
    // parts) saw them, until stored.
    std::mutex confirmedMutex_;
    std::vector<std::pair<std::string, BackedUpFile>> confirmed_;
    BackedUpFilesDAO backedUpDao_;
};

// The agent's pipeline: notices go to the tray.
class WindowsBackupUploadJob final : public MultiThreadBackupUpload {
  public:
    using MultiThreadBackupUpload::MultiThreadBackupUpload;
    ~WindowsBackupUploadJob() override;
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override;
};

}  // namespace quillon
