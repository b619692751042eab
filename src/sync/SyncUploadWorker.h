#pragma once
// What the two sync upload workers share: the constructor arguments, the
// progress texts, the paths of the entries, the change check, the table
// updates of a sent or failed entry, and the folder path (one PUT per folder
// to the cloud address, its result codes, one retry after a network failure
// through a renewed address).
//
// Subclasses: MultiThreadSyncUploadJob (the live worker, files through the
// upload engine) and SyncUploadJob (the earlier single-stream uploader).
//
// Outcome of an entry (rows of the upload table, rows of the run's snapshot):
//   sent             its upload row is deleted (a folder's with the other
//                    sent folders' in one transaction: every 250 rows, half
//                    a second, when the files begin and at the run's end);
//   vanished/changed its upload row is deleted, its snapshot row kept (one
//                    is written for a vanished entry that has none), so the
//                    next run sends it as deleted or modified;
//   failed           its upload row stays, its snapshot row is deleted and
//                    SettingHelper::errorOccuredDuringSync is set (never
//                    cleared here: the sync run clears it).

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/SyncAdapter.h"
#include "db/QueueTableDAO.h"
#include "model/BaseJob.h"
#include "model/TransferObjects.h"
#include "sync/SyncWorkers.h"
#include "sync/UploadAddressRenewal.h"

namespace quillon {

// The constructor arguments both workers take, in the order the sync run has
// them.
struct SyncUploadArgs {
    std::string uploadIP;                // cloud address for folder requests
    std::optional<int> port;             // its port (absent: none)
    std::string cloudName;               // cloud name of the settings
    std::string uploadTableURL;          // database file of the upload table
    std::string fullDevicePath;          // folder that holds the sync folder
    std::string currentImageTablePath;   // database file of the run's snapshot
    std::string basePathForImageTables;  // folder of the snapshot files
    std::string currentImageTableName;   // the snapshot's table name
    Text token;                          // the device's token
    std::string keystorePath;            // key store of the request clients
    Text uploadIPForGateway;             // privacy gateway chosen by the run
};

class SyncUploadWorker : public BaseJob {
  public:
    static constexpr const char* THREAD_NAME = "Upload thread";
    static constexpr const char* TEMP_DOWNLOAD_PREFIX = ".cvsdn";
    static constexpr std::chrono::milliseconds RETRY_PAUSE{60000};

    explicit SyncUploadWorker(SyncUploadArgs args);
    ~SyncUploadWorker() override;

    // Aborts the folder request in flight (any thread).
    virtual void abortUploadProcesses();
    // Progress: total count, "count/total" and the name being sent (when
    // given). Always false.
    bool updateUI(int count, const Text& name);
    // Progress: one more file confirmed by the server; the count and its
    // text move together, never back, whichever thread confirms.
    void countConfirmed();
    // Progress: the name of the file whose bytes go now (the counts stay).
    void showSending(const Text& name);

    // Test seams: the address lookup of the renewal, and the gateway logged
    // after a failed ping (PolicyManagementServerHelper's sync choice).
    void setAddressLookup(AddressLookupServices services) { addressServices = std::move(services); }
    void setGatewayForLog(std::function<Text()> f) { gatewayForLog = std::move(f); }
    // Test seam: called while a large file is split, with the number of
    // parts written so far (0: the file was looked at, nothing read yet).
    void setSplitObserver(std::function<void(int partsWritten)> f) { splitObserver = std::move(f); }
    // Mini-cloud folders (names directly in the sync folder named
    // syncFolderName) the run holds: what is queued at or below them is not
    // sent and stays queued.
    void setWaitingFolders(std::set<std::string> names, std::string syncFolderName) {
        waitingFolders = std::move(names);
        waitingIn = std::move(syncFolderName);
    }

    int getUploadCount() const { return uploadCount.load(); }
    int getTotalSize() const { return totalsize; }
    const std::string& getBatchId() const { return batchId; }
    // The address folder requests go to now.
    std::string currentUploadIP() const;

  protected:
    // The entry's path on disk, or absent when the row's folder path is not
    // a path below the sync folder (or the name is not a plain name).
    std::optional<std::filesystem::path> entryPath(const FileTO& row) const;
    // Deletes the row from the upload table.
    void removeRow(const FileTO& row) const;
    // An entry gone before it was sent: its row is deleted, and the run's
    // snapshot gets a row for it when it has none (an earlier run that
    // announced it failed to send it and dropped its snapshot row), so that
    // the next run finds it gone and sends it as deleted: the cloud must not
    // keep an entry it was told of and never got.
    void removeGoneRow(const FileTO& row) const;
    // A failed entry: its snapshot row goes, the sync error flag is set.
    void markFailed(const FileTO& row) const;
    // Many failed entries: their snapshot rows go in one transaction.
    void markFailed(const std::vector<FileTO>& rows) const;
    // True when the file at `path` still has the size and modification time
    // of `before` (its parts then hold the content the row describes).
    static bool unchangedSince(const std::filesystem::path& path, const struct stat& before);
    // True when the file changed after the run recorded it: newer time and
    // another MD5 (the row is deleted then). A folder is never changed.
    bool changedSinceRecorded(const std::filesystem::path& path, const struct stat& st, const FileTO& row) const;
    // The folder path: progress, the leftover part folder, existence and
    // change checks, the request, the table updates. True when sent.
    bool uploadFolder(const FileTO& row);
    // Deletes the rows of the folders sent so far (worker thread; every run
    // ends with it).
    void flushSentFolders();
    // The leftover "CHUNK" (".CHUNK" off Windows) folder of the row's folder,
    // deleted when it is an empty directory.
    void deleteLeftoverChunkFolder(const FileTO& row) const;
    // The folder request with at most two attempts. True on success.
    bool handleHttpRequests(const FileTO& row, const std::filesystem::path& path);
    // The code table; true for success.
    bool actOnCode(int code, const FileTO& row, const std::filesystem::path& path, const std::string& address,
                   const std::string& conflict);
    Text updateIpToUse(int first, int second, const Text& current);
    // The "cloud full" refusal (419, or a user quota): balloon, flags, stop.
    void cloudFull();
    // The "device blocked" refusal (420): recorded for the sync run, which
    // carries it out when it ends; this worker stops.
    void deviceBlockedByServer();
    // Reads the batch id of the run's activity row.
    void readBatchId();

    // Whether the row waits with its held mini-cloud folder.
    bool waitsWithItsFolder(const FileTO& row) const {
        return atOrBelowAny(waitingFolders, orEmpty(row.abstractFilePath), orEmpty(row.fileName), waitingIn);
    }

    static std::int64_t modifiedMillis(const struct stat& st);
    static bool isTempDownload(const FileTO& row);

    const SyncUploadArgs args;
    std::set<std::string> waitingFolders;
    std::string waitingIn;
    // The upload table, one object for the run: its operations (the worker's
    // page reads, the upload threads' deletes) take turns on the object's
    // lock, which wakes the next at once, rather than meet on the database
    // file's lock, where SQLite's busy wait sleeps in steps of milliseconds.
    mutable UploadTableImpl uploadTable;
    std::unique_ptr<SyncAdapter> uploadAdapter;
    std::atomic<int> uploadCount{0};
    int totalsize = 0;
    std::string batchId;
    AddressLookupServices addressServices;
    std::function<Text()> gatewayForLog;
    std::function<void(int)> splitObserver;

  private:
    // A sent folder's row waits here: a delete of its own costs a journal
    // commit, many times the folder's request. Worker thread only.
    void folderSent(const FileTO& row);
    static constexpr std::size_t SENT_FOLDER_ROWS = 250;
    static constexpr std::chrono::milliseconds SENT_FOLDER_WAIT{500};
    std::vector<FileTO> sentFolders;
    std::chrono::steady_clock::time_point sentFoldersSince;

    mutable std::mutex ipMutex;
    std::string uploadIPInUse;
    std::atomic<bool> cloudFullShown{false};
};

}  // namespace quillon
