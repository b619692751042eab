#pragma once
// The sync download worker (thread "Download thread"): brings onto the disk
// everything the sync run queued in the download table, in one request to the
// privacy gateway whose reply streams every file.
//
// - The request's "files" document is written from the table's pages while it
//   is sent; the entries it names are the only ones the reply may write
//   (exact name and folder), each at most until its status part closes it.
// - A received file counts only as the version the cloud listed: bytes
//   whose digest is not the queued row's checksum (an older body the cloud
//   still serves, say) are neither placed nor recorded; the entry fails and
//   stays queued, so the next run asks for it again. The snapshot thus never
//   holds a checksum the file on disk does not have, and no later crawl takes
//   received bytes for a change of this device.
// - Every destination is a SyncPath below the sync folder, reached through
//   directory handles that never follow a link.
// - A file already at the destination is never lost: equal content is left
//   as it is; a local file changed since the crawl, different from its
//   snapshot entry, or waiting for upload is first renamed to its conflict
//   name; a folder in the way fails the entry.
// - An entry whose name this file system can never hold (a backslash or a
//   line break in it, a name over the longest one) is neither requested nor
//   made: it leaves the queue with one warning, stays on the cloud and fails
//   nothing (neverPlacedHere).
// - Entries at or below a mini-cloud folder the run holds back
//   (setWaitingFolders) are not requested and stay queued, and nothing of
//   the run makes that folder.
// - Closed entries are recorded in the snapshot and removed from the table
//   by one writer thread per run, in groups of 250 entries or whatever
//   closed within 200 ms, one transaction over both files per group. The
//   stream hands them over without waiting, unless 16 groups' worth wait
//   already. The end of the run and a stop write what is waiting; a failed
//   write fails the run. A kill downloads again at most what the writer
//   holds: the entries waiting (at most 16 groups' worth), the group being
//   written (it took what had waited, so at most 16 groups' worth too) and
//   the one entry placed and not handed over yet; 8001 entries at the
//   shipped sizes. Their rows stay queued: the next run downloads them
//   again, finds the same content in place and needs no conflict copy.
//
// Progress: "0/<files>" once the rows are counted, the name of the file
// whose bytes come now (or of the folder being made), one more counted as
// each file is placed (folders are not counted).
//
// Outcome: the download table, the snapshot table, the status holder and
// SettingHelper::errorOccuredDuringSync (cleared at the start, set when an
// entry fails or no gateway was given).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/SyncAdapter.h"
#include "db/ActivityHistoryDAO.h"
#include "db/ImageTableDAO.h"
#include "db/QueueTableDAO.h"
#include "model/BaseJob.h"
#include "model/TransferObjects.h"
#include "model/fs/SyncPath.h"
#include "model/stream/DownloadStreamReaders.h"
#include "sync/GroupWriter.h"

namespace quillon {

class SyncDownloadJob : public BaseJob {
  public:
    static constexpr const char* TMP_DOWNLOAD_NAME = ".cvsdn.tmp";
    static constexpr const char* THREAD_NAME = "Download thread";

    SyncDownloadJob(std::string downloadIP, std::optional<int> port, std::string cloudName,
                    std::string downloadTableURL, std::string devPath, std::string imagedbUrl, std::string timeStamp,
                    std::string baseUrl, std::string curTableName, Text token, std::string keystorePath,
                    Text downloadIPForGateway);
    ~SyncDownloadJob() override;

    void run() override;
    // Cancels the download request in flight (from another thread).
    virtual void abortDownloadProcesses();

    // The sync folder's name below devPath (the first component of every
    // server path). Default: the last name of the sync folder setting, else
    // "Corvana".
    void setSyncFolderName(std::string name) { syncFolderName = std::move(name); }
    // Rows per page of the table reads; entries and time of a close-out
    // group.
    void setPaging(std::size_t pageRows, std::size_t groupEntries, std::chrono::milliseconds groupTime);
    // Entries of a close-out group alone (the queue holds 16 groups' worth).
    void setGroupEntries(std::size_t entries) { groupEntries = entries > 0 ? entries : 1; }
    // Threads that write received files beside the reading (0: the reading
    // thread writes and places every file). Placement and close-out run in
    // stream order on one thread either way.
    void setPlacementThreads(std::size_t threads) { placementThreads = threads; }
    // Mini-cloud folders (names directly in the sync folder) held back by
    // the run: the queued entries at or below them are not requested and
    // stay queued, and no download makes those folders.
    void setWaitingFolders(std::set<std::string> names) { waitingFolders = std::move(names); }

    int getDownloadCount() const { return downloadCount; }
    int getTotalSize() const { return totalsize; }
    const std::string& getBatchId() const { return batchId; }

  protected:
    // Opens the download table and the snapshot (the first step of run).
    void openStores();
    // The request body: the "files" document of the table's file rows,
    // written page by page as the transport asks for bytes; every entry
    // written is one the reply may close.
    StreamBody requestBody();
    // Closes one entry named by a status part (found by its exact key).
    void doPostchanges(bool success, const std::string& fileName, const std::string& filePath, int downloadStatus);
    // Waits until every entry closed so far is written (throws when a
    // group could not be).
    void flush();

    // Called after each folder of the folder loop was made and queued for the
    // close-out (a progress seam; nothing by default).
    virtual void folderCreated(const FileTO& folder) { (void)folder; }

    const std::string downloadIP;
    const std::optional<int> port;
    const std::string cloudName;
    const std::string downloadTableURL;
    const std::string devPath;
    const std::string imagedbUrl;
    const std::string baseUrl;
    const std::string curTableName;
    const std::string timeStamp;
    const Text token;
    const Text downloadIPForGateway;
    int downloadCount = 0;
    int totalsize = 0;
    std::string batchId;
    std::unique_ptr<SyncAdapter> downloadAdapter;
    ActivityHistoryImpl activityHistory;

  private:
    struct Closed;
    // Groups waiting at most for the writer before the stream waits.
    static constexpr std::size_t kWaitingGroups = 16;

    void runSteps();
    int parseResponse();
    bool downloadFile(const FileTO& folder);
    void place(const stream::SyncStreamReader::Received& received);
    // True when the local file `name` (in the folder whose table form is
    // `filePath`, with the content digest `localMd5`) holds nothing this
    // device changed: not touched since the crawl, as the snapshot recorded
    // it, and not waiting for upload.
    bool unchangedHere(const std::string& name, const struct stat& st, const std::string& filePath,
                       const std::string& localMd5);
    // Whether the entry waits in the upload queue (holds a change of this device).
    static bool queuedForUpload(const std::string& filePath, const std::string& name);
    // Deletes the local folder `name` (in the server's folder `serverPath`)
    // where the cloud now holds a file, except what of it holds changes;
    // true when it is gone.
    bool removeReplacedFolder(const fs::SyncFolder& folder, const std::string& name, const std::string& serverPath);
    // A local file (or other non-folder) where a queued folder is to be made
    // gives way first: deleted when unchanged here, else kept under a
    // conflict name.
    void clearWayForFolders();
    void writeCounters(const Text& fileName);
    // Hands a finished entry to the writer.
    void close(Closed closed);
    // One group in one transaction (on the writer's thread).
    void writeGroup(std::vector<Closed>& group);

    std::string syncFolderName;
    std::set<std::string> waitingFolders;
    // Whether the queued entry waits with its mini cloud (waitingFolders);
    // counts it when it does.
    bool waits(const FileTO& entry);
    // Why the entry, a name another system could give, can never be placed
    // in this sync folder: its name holds a backslash, its name or a folder
    // of its path a line break, or one of them is longer than the file
    // system's longest name. Empty when it can be placed, or when the usual
    // refusal applies (a path outside the sync folder, an empty name, "."
    // or "..": no device makes those).
    std::string neverPlacedHere(const std::string& filePath, const std::string& name) const;
    // Takes such an entry out of the queue, with one warning naming it; it
    // stays as it is on the cloud.
    void leaveOnTheCloud(const FileTO& entry, const std::string& why);
    // The longest name the sync folder's file system holds, in bytes.
    std::size_t longestName = 255;
    std::atomic<std::size_t> waitingEntries = 0;
    std::size_t pageRows = 1000;
    std::size_t groupEntries = 250;
    std::size_t placementThreads = 2;
    std::chrono::milliseconds groupTime{200};
    std::int64_t crawlTime = 0;
    std::unique_ptr<DownloadTableImpl> downloadTable;
    std::unique_ptr<ImageTableImpl> imageTable;
    // The requested entries not closed yet, by folder (its components in
    // the wire form), NUL, name, each with its folder as the table holds it
    // (the request body, the admission and the close-out run on different
    // threads).
    // An open entry: its folder as the table holds it, and the checksum
    // the cloud listed for it (what the received bytes must be to count as
    // that version).
    struct OpenEntry {
        std::string folder;
        std::string listedMd5;
    };
    std::mutex openMutex;
    std::unordered_map<std::string, OpenEntry> open;
    std::string openKey(const std::string& fileName, const std::string& filePath) const;
    // The table's folder of an open entry the server named (its own text
    // when none is open).
    std::string tableFolder(const std::string& fileName, const std::string& filePath);
    // Throws stream::PartFailure when the received bytes are not the
    // version the cloud listed for the entry (a listed checksum that is
    // absent or "null" checks nothing).
    void checkListedVersion(const stream::SyncStreamReader::Received& received);
    // The writer's own connection (the stream's thread reads the same files
    // meanwhile), kept for the run.
    std::unique_ptr<DownloadTableImpl> writerDownloadTable;
    std::unique_ptr<GroupWriter<Closed>> writer;
};

// The concrete worker of the desktop agent: the key store from the settings,
// and the tray's tooltip through the notifier set for the sync engine.
class WindowsSyncDownloadJob : public SyncDownloadJob {
  public:
    WindowsSyncDownloadJob(std::string downloadIP, std::optional<int> port, std::string cloudName,
                           std::string downloadTableURL, std::string devPath, std::string imagedbUrl,
                           std::string timeStamp, std::string baseUrl, std::string curTableName, Text token,
                           Text downloadIPForGateway);

    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override;
};

// Where the sync engine's balloon and tooltip texts go (the tray bridge sets
// it when the agent starts; nothing is shown before).
using SyncTrayNotifier = std::function<void(const std::string& title, const std::string& message)>;
void setSyncTrayNotifier(SyncTrayNotifier notifier);
void notifySyncTray(const std::string& title, const std::string& message);

}  // namespace quillon
