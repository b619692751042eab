#pragma once
// The sync upload worker (thread "Upload thread"): sends every row of the
// upload table that the sync run filled.
//
// - Folders first (the table's sorted read puts them first, parents before
//   children): one PUT each to the cloud address, on this thread.
// - Files through the upload engine as its sync owner (three batches in
//   flight): whole, or split first into a ".cvchnkz<code>" folder beside the
//   file when the sync policy's part rule says so (isFileChunkable).
// - Progress: "0/<files>" once the rows are counted, the name of the file
//   whose first section goes now, one more counted as each file's batch
//   answered 200 (folders show their path, uncounted).
// - A file's row is deleted once its batch answered 200, in one transaction
//   with the rows of the other batches confirmed meanwhile: CLOSE_OUT_WAIT
//   after the first of them (a commit, with its disk syncs, every half
//   second at most; by the close-out thread when no later answer came
//   sooner), or at once when they made CLOSE_OUT_ROWS rows (what waits in
//   memory); the rest when the engine ended. Rows are
//   deleted by their ids, each only while it still holds its entry. The
//   row of a file that vanished or changed while queued is deleted and its
//   snapshot row kept (the next run sends it as deleted or modified); a file
//   that failed (its batch refused, unreadable, its parts gone, never sent
//   because the run stopped) keeps its row, leaves the run's snapshot and
//   sets SettingHelper::errorOccuredDuringSync.
//
// The sync run makes it with the constructor below and drives it through
// BaseJob: start(), join(), requestStop() (with abortUploadProcesses()).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backup/upload/CleanupInterface.h"
#include "backup/upload/StagingBudget.h"
#include "backup/upload/UploadConfig.h"
#include "model/fs/PartFolder.h"
#include "sync/SyncUploadWorker.h"

namespace quillon {

class UploadEngine;

// The part rule: true when a file of `size` bytes goes in parts under the
// policy's `pftEnabled` (exactly "true"), `pftSize` (MiB) and `chunkSize`
// (MiB, 0 read as 4). Sizes compare in single precision, as the server's
// policy values were always compared.
bool isFileChunkable(std::int64_t size, const Text& pftEnabled, std::int32_t pftSize, std::int32_t chunkSize);

class MultiThreadSyncUploadJob : public SyncUploadWorker, private CleanupInterface {
  public:
    static constexpr std::size_t PAGE_ROWS = 1000;
    static constexpr std::size_t CLOSE_OUT_ROWS = 20000;
    static constexpr std::chrono::milliseconds CLOSE_OUT_WAIT{500};

    MultiThreadSyncUploadJob(std::string uploadIP, std::optional<int> port, std::string cloudName,
                             std::string uploadTableURL, std::string fullDevicePath, std::string currentImageTablePath,
                             std::string basePathForImageTables, std::string currentImageTableName, Text token,
                             std::string keystorePath, Text uploadIPForGateway);
    ~MultiThreadSyncUploadJob() override;

    void run() override;

    // Test seam: changes the engine's configuration before the run starts
    // (batch window, read faults).
    void setEngineTweak(std::function<void(UploadOwnerConfig&)> tweak) { engineTweak = std::move(tweak); }
    // Test seam: hears how many records wait in the engine's file queue just
    // before each whole file is queued (at its capacity the queueing waits).
    void setQueueObserver(std::function<void(std::size_t waiting)> f) { queueObserver = std::move(f); }
    // Test seam: the budget of part bytes on disk (1 GiB by default).
    void setStagingBudget(std::shared_ptr<StagingBudget> budget) { stagingBudget = std::move(budget); }
    // Test seam: the number of confirmed rows that are deleted together
    // (CLOSE_OUT_ROWS by default; the wait stays CLOSE_OUT_WAIT).
    void setCloseOutRows(std::size_t rows) { closeOutRows = rows; }
    // Test seam: hears each group of confirmed rows just after it was
    // deleted (on the thread that deleted it), before the checkpoint
    // "sync.uploadBatchConfirmed" passes.
    void setCloseOutObserver(std::function<void(std::size_t rows)> f) { closeOutObserver = std::move(f); }
    // The part names of the open part folder, oldest first, into the
    // record's part list (each part's MD5 is the one its name carries; only
    // finished parts count, fs::PartFolder::parts).
    static std::vector<std::string> getExistingFileNames(const fs::PartFolder& partFolder, BackupTO& record);

  private:
    void runSteps();
    bool loadCurrentSyncPolicy();
    // Each false when the loop must end (an interrupted wait).
    // `rowId`: the row's id in the upload table.
    bool sendRow(UploadEngine& engine, FileTO row, std::int64_t rowId);
    bool putInSizeQueue(UploadEngine& engine, const FileTO& row, std::int64_t rowId, const std::filesystem::path& path,
                        const struct stat* st);
    bool uploadFileAsChunks(UploadEngine& engine, const FileTO& row, std::int64_t rowId,
                            const std::filesystem::path& path);
    void shutDownAllServices(UploadEngine& engine);
    BackupTO recordOf(const FileTO& row, const std::filesystem::path& path) const;
    // `partFolder`: the part folder of a split file (empty for a whole one).
    void track(const FileTO& row, std::int64_t rowId, fs::PartFolderHandle partFolder = {});
    bool untrack(const FileTO& row);
    // A queued file that was never confirmed: failed.
    void settleUnconfirmed();
    // Deletes the rows of confirmed files in one transaction; `last`: the
    // run's last close-out.
    void removeSent(const std::vector<QueuedRowKey>& rows, bool last);
    // The close-out thread: deletes a waiting group's rows CLOSE_OUT_WAIT
    // after its first batch answered, when no later answer did it sooner.
    void closeOutWhenDue(std::stop_token stop);
    void startCloseOuts();
    // Ends the close-out thread (the last group goes with settleUnconfirmed).
    void stopCloseOuts();

    // CleanupInterface (upload threads)
    void fileSending(const BackupTO& record) override;
    void runCleanup(const FileTO& file, int status) override;
    void updateTooltipNotification(int) override {}
    void updateUIWrapper(const FileTO& file, int count, std::int64_t totalUploadSize) override;
    void entrySkipped(const BackupTO& record, SkipReason reason) override;
    void batchFailed(int status, int failCode) override;
    void updateActivityTotals() override {}
    void batchConfirmed() override;

    std::optional<SyncPolicyTo> currentPolicy;
    std::shared_ptr<StagingBudget> stagingBudget = std::make_shared<StagingBudget>();
    std::function<void(UploadOwnerConfig&)> engineTweak;
    std::function<void(std::size_t)> queueObserver;
    std::size_t closeOutRows = CLOSE_OUT_ROWS;
    std::function<void(std::size_t)> closeOutObserver;

    // Close-outs commit one at a time (two at once would only meet in
    // SQLite's busy wait): the observer and the checkpoint after a group see
    // the table as that group left it.
    std::mutex closeOutMutex;
    std::mutex trackMutex;
    std::unordered_map<std::string, std::int64_t> unconfirmed;  // folder NUL name of each queued file: its row id
    std::unordered_map<std::string, fs::PartFolderHandle> partFolders;         // the same key: the split file's parts
    std::unordered_map<std::thread::id, std::vector<QueuedRowKey>> confirmed;  // per upload thread, this batch
    std::vector<QueuedRowKey> closing;                                         // of confirmed batches, not deleted yet
    std::chrono::steady_clock::time_point closingSince;                        // when the first of them came
    std::condition_variable_any closingWake;  // a first row waits in `closing` (under trackMutex)
    std::jthread closeOutThread;
};

class WindowsSyncUploadJob : public MultiThreadSyncUploadJob {
  public:
    // The key store comes from the settings.
    WindowsSyncUploadJob(std::string uploadIP, std::optional<int> port, std::string cloudName,
                         std::string uploadTableURL, std::string fullDevicePath, std::string currentImageTablePath,
                         std::string basePathForImageTables, std::string currentImageTableName, Text token,
                         Text uploadIPForGateway);
    // The balloon goes to the tray bridge.
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override;
};

}  // namespace quillon
