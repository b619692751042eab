#include "sync/MultiThreadSyncUploadJob.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "backup/upload/TokenBucketRateLimiter.h"
#include "backup/upload/UploadEngine.h"
#include "db/QueueTableDAO.h"
#include "db/SyncPolicyDAO.h"
#include "model/Checkpoints.h"
#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "model/InFlightArtefacts.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "model/fs/CrawlArtefacts.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"
#include "status/UIHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger multiThreadSyncUploadJobLog{"MultiThreadSyncUploadJob"};

constexpr std::int32_t DEFAULT_CHUNK_MB = 4;
// Permits per second when the policy sets no throttle (speed 0).
constexpr double NO_THROTTLE_RATE = 64;

std::string key(const FileTO& f) {
    std::string k = orEmpty(f.abstractFilePath);
    k += '\0';
    k += orEmpty(f.fileName);
    return k;
}

FileTO keyRow(const std::string& k) {
    FileTO f;
    const auto nul = k.find('\0');
    f.abstractFilePath = k.substr(0, nul);
    f.fileName = k.substr(nul + 1);
    return f;
}

std::int32_t partSize(const SyncPolicyTo& policy) {
    return policy.chunkSize == 0 ? DEFAULT_CHUNK_MB : policy.chunkSize;
}

std::int64_t millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

bool isFileChunkable(std::int64_t size, const Text& pftEnabled, std::int32_t pftSize, std::int32_t chunkSize) {
    const float mb = static_cast<float>(size) / 1048576.0f;
    const std::int32_t chunk = chunkSize == 0 ? DEFAULT_CHUNK_MB : chunkSize;
    return pftEnabled && *pftEnabled == "true" && static_cast<float>(pftSize) <= mb && static_cast<float>(chunk) < mb;
}

MultiThreadSyncUploadJob::MultiThreadSyncUploadJob(std::string uploadIP, std::optional<int> port, std::string cloudName,
                                                   std::string uploadTableURL, std::string fullDevicePath,
                                                   std::string currentImageTablePath,
                                                   std::string basePathForImageTables,
                                                   std::string currentImageTableName, Text token,
                                                   std::string keystorePath, Text uploadIPForGateway)
    : SyncUploadWorker(SyncUploadArgs{std::move(uploadIP), port, std::move(cloudName), std::move(uploadTableURL),
                                      std::move(fullDevicePath), std::move(currentImageTablePath),
                                      std::move(basePathForImageTables), std::move(currentImageTableName),
                                      std::move(token), std::move(keystorePath), std::move(uploadIPForGateway)}) {}

MultiThreadSyncUploadJob::~MultiThreadSyncUploadJob() {
    stopAndJoin();
}

void MultiThreadSyncUploadJob::run() {
    try {
        runSteps();
    } catch (const BaseException& e) {
        multiThreadSyncUploadJobLog()->error("BaseException {}", e.what());
    } catch (const InterruptedException& e) {
        multiThreadSyncUploadJobLog()->error("Interrupted probably cause of disconnection of account {}", e.what());
    } catch (const std::exception& e) {
        passFaults(e);
        multiThreadSyncUploadJobLog()->error("Exception Occurred {}", e.what());
    }
    flushSentFolders();
    uploadTable.endOfRun();
}

bool MultiThreadSyncUploadJob::loadCurrentSyncPolicy() {
    auto policy = SyncPolicyDAOImpl(orEmpty(SettingHelper::getSyncdburl())).getSyncPolicyDetails();
    if (!policy) return false;
    multiThreadSyncUploadJobLog()->debug("CHUNK SIZE TO KEEP {}", policy->chunkSize);
    multiThreadSyncUploadJobLog()->debug("COMPRESSION ENABLED {}", policy->compressionEnabled);
    SettingHelper::setMaxVersionsToKeep(policy->maxVersions);
    if (policy->chunkSize == 0) policy->chunkSize = DEFAULT_CHUNK_MB;
    currentPolicy = std::move(policy);
    return true;
}

void MultiThreadSyncUploadJob::runSteps() {
    uploadCount = 0;
    const bool havePolicy = loadCurrentSyncPolicy();
    // The sending order (row ids, read once; its size is the row count),
    // then the rows a page at a time.
    // The counters count files: the folders (first in the order) are sent
    // but not counted.
    std::size_t folderRows = 0;
    const auto order = uploadTable.selectSortedRowIds(&folderRows);
    if (!order || order->empty()) {
        if (!order)
            multiThreadSyncUploadJobLog()->error("DatabaseException: the upload table cannot be read");
        else
            multiThreadSyncUploadJobLog()->debug("Upload List is empty");
        multiThreadSyncUploadJobLog()->info("No records in Upload Table");
        updateUI(0, std::nullopt);
        platform::current().sleeper().sleepFor(std::chrono::milliseconds(150), stopToken());
        return;
    }
    multiThreadSyncUploadJobLog()->debug("upload  Gateway IP: {}", orNull(args.uploadIPForGateway));
    if (!args.uploadIPForGateway || args.uploadIPForGateway->empty()) {
        SettingHelper::setErrorOccuredDuringSync(true);
        updateUI(0, std::nullopt);
        return;
    }
    if (!havePolicy) {
        multiThreadSyncUploadJobLog()->error("Exception Occurred: no sync policy is stored; nothing is sent");
        // The rows wait for the next run: the run must not report it complete.
        SettingHelper::setErrorOccuredDuringSync(true);
        return;
    }
    totalsize = static_cast<int>(order->size() - folderRows);
    // "0/<files>" from the start: the first batch answers only after its
    // files have gone.
    updateUI(0, std::nullopt);
    readBatchId();

    UploadOwnerConfig config = UploadOwnerConfig::forSync();
    config.uploadIPForGateway = *args.uploadIPForGateway;
    config.batchIdForBackup = batchId;
    config.currentPolicy.compressionEnabled = currentPolicy->compressionEnabled;
    config.stagingBudget = stagingBudget;
    double rate = NO_THROTTLE_RATE;
    if (currentPolicy->networkThrottleSpeed != 0) {
        // The product wraps in 32 bits as the policy's value always did.
        const auto product =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(currentPolicy->networkThrottleSpeed) * 1024u);
        rate = product / 32.0;
        multiThreadSyncUploadJobLog()->debug("number of permits->{}", rate);
        if (rate <= 0) {
            // A negative speed (or one that wraps) is a broken policy value.
            multiThreadSyncUploadJobLog()->error("rate must be positive");
            rate = NO_THROTTLE_RATE;
        }
    } else {
        // A policy without a throttle is the usual case, not a fault.
        multiThreadSyncUploadJobLog()->debug("No network throttle in the sync policy; number of permits->{}", rate);
    }
    config.rateLimiter = std::make_shared<TokenBucketRateLimiter>(rate, stopToken());
    if (engineTweak) engineTweak(config);

    UploadEngine engine(std::move(config), *this, stopToken());
    startCloseOuts();
    engine.start();
    try {
        const std::span<const std::int64_t> ids(*order);
        bool leave = false;
        for (std::size_t at = 0; at < ids.size() && !leave; at += PAGE_ROWS) {
            auto page = uploadTable.selectRows(ids.subspan(at, std::min(PAGE_ROWS, ids.size() - at)));
            if (!page) {
                multiThreadSyncUploadJobLog()->error("DatabaseException: the upload table cannot be read any more");
                break;
            }
            for (auto& [rowId, row] : *page) {
                if (isTempDownload(row)) {
                    removeRow(row);
                    continue;
                }
                // Held with its mini cloud: it waits in the table.
                if (waitsWithItsFolder(row)) continue;
                if (engine.interrupted()) {
                    multiThreadSyncUploadJobLog()->debug("Backup upload thread interupted>>>>>>>");
                    leave = true;
                    break;
                }
                if (stopRequested()) {
                    multiThreadSyncUploadJobLog()->debug("Terminated");
                    leave = true;
                    break;
                }
                if (!sendRow(engine, std::move(row), rowId)) {
                    leave = true;
                    break;
                }
            }
        }
    } catch (...) {
        // The engine's threads are told the run is over and stopped.
        engine.stop();
        engine.join();
        stopCloseOuts();
        settleUnconfirmed();
        throw;
    }
    shutDownAllServices(engine);
    updateUI(uploadCount.load(), std::nullopt);
}

bool MultiThreadSyncUploadJob::sendRow(UploadEngine& engine, FileTO row, std::int64_t rowId) {
    const auto started = std::chrono::steady_clock::now();
    // The folders come first: their rows leave the table before the files go.
    if (!row.isFolder) flushSentFolders();
    const auto path = entryPath(row);
    if (!path) {
        markFailed(row);
        return true;
    }
    struct stat st {};
    const bool exists = ::lstat(path->c_str(), &st) == 0;
    row.fileSize = exists && S_ISREG(st.st_mode) ? st.st_size : 0;
    multiThreadSyncUploadJobLog()->debug("File to be uploaded :{}  fileSize: {}", orEmpty(row.fileName), row.fileSize);
    bool goOn = true;
    if (!row.isFolder &&
        isFileChunkable(row.fileSize, currentPolicy->pftEnabled, currentPolicy->pftSize, currentPolicy->chunkSize))
        goOn = uploadFileAsChunks(engine, row, rowId, *path);
    else if (row.isFolder)
        uploadFolder(row);
    else
        goOn = putInSizeQueue(engine, row, rowId, *path, exists ? &st : nullptr);
    multiThreadSyncUploadJobLog()->debug("Total time taken to upload : {}", millisSince(started));
    return goOn;
}

BackupTO MultiThreadSyncUploadJob::recordOf(const FileTO& row, const std::filesystem::path& path) const {
    BackupTO r;
    r.fileName = row.fileName;
    r.fileSize = row.fileSize;
    r.abstractFilePath = row.abstractFilePath;
    r.isExists = row.isExists;
    r.md5checksum = row.md5checksum;
    r.isFolder = row.isFolder;
    r.lastModifiedTimestamp = row.lastModifiedTimestamp;
    r.metaData = row.metaData;
    r.miniCloudId = row.miniCloudId;
    r.clientData = path.string();
    return r;
}

bool MultiThreadSyncUploadJob::putInSizeQueue(UploadEngine& engine, const FileTO& row, std::int64_t rowId,
                                              const std::filesystem::path& path, const struct stat* st) {
    BackupTO record = recordOf(row, path);
    if (st != nullptr && S_ISREG(st->st_mode)) {
        // Changed since the run recorded it: the next run finds it again.
        if (changedSinceRecorded(path, *st, row)) return true;
        // The row's MD5 belongs to the content of this size and time; the
        // batch leaves the file out when either has changed by then.
        record.digestFileSize = st->st_size;
        record.digestModifiedTime = modifiedMillis(*st);
    }
    track(row, rowId);
    if (queueObserver) queueObserver(engine.shared().chunkFileQueue.size());
    try {
        engine.queueWhole(std::move(record));
    } catch (const InterruptedException&) {
        multiThreadSyncUploadJobLog()->debug("Thread is interupted here so set boolean ingterupt to true>>>>>>");
        untrack(row);
        return false;
    }
    return true;
}

bool MultiThreadSyncUploadJob::uploadFileAsChunks(UploadEngine& engine, const FileTO& row, std::int64_t rowId,
                                                  const std::filesystem::path& path) {
    multiThreadSyncUploadJobLog()->debug("Large file path: {}", path.string());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        multiThreadSyncUploadJobLog()->debug("File not found");
        removeGoneRow(row);
        return true;
    }
    if (changedSinceRecorded(path, st, row)) return true;

    const bool windows = platform::current().isWindows();
    const std::string name =
        std::string(windows ? "" : ".") + "cvchnkz" + CorvanaFileSystemUtils().convertStringTOBase64(row.fileName);
    // Only a part folder an earlier run left is removed, never one another
    // transfer (the backup of the same file) is using: this one then takes
    // a name of its own. A user's entry of that name stays as it is, and the
    // file goes whole. What is there when no folder could be made is not
    // touched either.
    fs::NewPartFolder made = fs::makePartFolder((path.parent_path() / name).string());
    switch (made.room) {
        case fs::PartFolderRoom::Free:
            break;
        case fs::PartFolderRoom::Taken:
        case fs::PartFolderRoom::InUse:
            return putInSizeQueue(engine, row, rowId, path, &st);
        case fs::PartFolderRoom::Failed:
            multiThreadSyncUploadJobLog()->error("Error in create chunk folder {}: it cannot be cleared or made",
                                                 made.path);
            markFailed(row);
            return true;
    }
    const fs::PartFolderHandle folder = made.folder;
    const std::string folderText = made.path;
    // Handed on to the engine with the parts.
    InFlightArtefacts::instance().add(folderText);
    made.registration.release();
    auto giveUp = [&](const std::string& why) {
        multiThreadSyncUploadJobLog()->error("{}", why);
        folder->remove();
        InFlightArtefacts::instance().remove(folderText);
        markFailed(row);
        return true;
    };
    // On Windows the folder would be hidden; here the leading dot hides it.

    try {
        stagingBudget->waitForRoom(stopToken());
    } catch (const InterruptedException&) {
        folder->remove();
        InFlightArtefacts::instance().remove(folderText);
        return false;
    }
    multiThreadSyncUploadJobLog()->debug(" chunck src : {}", path.string());
    multiThreadSyncUploadJobLog()->debug("chunck dest : {}/", folderText);
    if (splitObserver) splitObserver(0);
    try {
        CorvanaFileSystemUtils().splitAndWrite(path, *folder, partSize(*currentPolicy),
                                               currentPolicy->compressionEnabled);
    } catch (const std::exception& e) {
        passFaults(e);
        return giveUp(std::string("exception in split and write ") + e.what());
    }
    // Parts of a file written to meanwhile would join into content that never
    // existed on disk, sent under the digest of another.
    if (!unchangedSince(path, st)) return giveUp(path.string() + " changed while it was split; it is not sent");
    FileTO sized = row;
    sized.fileSize = st.st_size;
    BackupTO record = recordOf(sized, path);
    const auto names = getExistingFileNames(*folder, record);
    if (names.empty()) return giveUp("List of chunksBackupTO  batch size is zero");
    std::int64_t bytes = 0;
    for (const auto& n : names) {
        struct stat part {};
        if (::fstatat(folder->fd(), n.c_str(), &part, AT_SYMLINK_NOFOLLOW) == 0) bytes += part.st_size;
    }
    record.partFolder = folder;
    stagingBudget->stage(folderText, bytes);
    multiThreadSyncUploadJobLog()->debug("Queue size: {} upload filesize: {}",
                                         engine.shared().fileSizeBlockingQueue.size(), record.fileSize);
    track(row, rowId, folder);
    try {
        engine.queueSplit(std::move(record));
    } catch (const InterruptedException& e) {
        multiThreadSyncUploadJobLog()->error("Interrupted Exception {}", e.what());
        untrack(row);
        // Released by the engine.
        folder->remove();
        return false;
    }
    return true;
}

std::vector<std::string> MultiThreadSyncUploadJob::getExistingFileNames(const fs::PartFolder& partFolder,
                                                                        BackupTO& record) {
    std::vector<fs::PartFolder::Part> parts = partFolder.parts();
    std::sort(parts.begin(), parts.end(), [](const fs::PartFolder::Part& a, const fs::PartFolder::Part& b) {
        return a.modifiedNs != b.modifiedNs ? a.modifiedNs < b.modifiedNs : a.name < b.name;
    });
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    record.chunkFileList.clear();
    for (const auto& p : parts) {
        ChunkFileTO chunk;
        // A finished part's name carries its MD5.
        chunk.md5Checksum = Text(p.name.substr(p.name.find('.') + 1));
        chunk.fileName = p.name;
        chunk.filePath = partFolder.path();
        chunk.chunkFileNames = names;
        record.chunkFileList.push_back(std::move(chunk));
    }
    return names;
}

void MultiThreadSyncUploadJob::shutDownAllServices(UploadEngine& engine) {
    engine.finishProduction();
    multiThreadSyncUploadJobLog()->debug("Loop finished for sync");
    engine.join();
    stopCloseOuts();
    settleUnconfirmed();
}

void MultiThreadSyncUploadJob::track(const FileTO& row, std::int64_t rowId, fs::PartFolderHandle partFolder) {
    std::lock_guard lock(trackMutex);
    unconfirmed[key(row)] = rowId;
    if (partFolder) partFolders[key(row)] = std::move(partFolder);
}

bool MultiThreadSyncUploadJob::untrack(const FileTO& row) {
    std::lock_guard lock(trackMutex);
    partFolders.erase(key(row));
    return unconfirmed.erase(key(row)) > 0;
}

namespace {

// The parts of a split file the engine gave up (skipped, refused or never
// sent before a stop) are a copy of the user's file: they go at once rather
// than wait for the next crawl. A name that no longer names the folder made
// is left as it is.
void removeGivenUpParts(const fs::PartFolderHandle& folder) {
    if (folder) folder->remove();
}

}  // namespace

void MultiThreadSyncUploadJob::settleUnconfirmed() {
    std::vector<QueuedRowKey> sent;
    std::unordered_map<std::string, std::int64_t> failed;
    std::unordered_map<std::string, fs::PartFolderHandle> folders;
    {
        std::lock_guard lock(trackMutex);
        sent.swap(closing);
        for (auto& [thread, rows] : confirmed) sent.insert(sent.end(), rows.begin(), rows.end());
        confirmed.clear();
        failed.swap(unconfirmed);
        folders.swap(partFolders);
    }
    // The engine has ended: no part folder of this run is read any more.
    for (const auto& [k, rowId] : failed)
        if (auto it = folders.find(k); it != folders.end()) removeGivenUpParts(it->second);
    removeSent(sent, true);
    // Queued but never confirmed by the server: a refused batch, or a run
    // that ended before the batch went.
    std::vector<FileTO> unsent;
    unsent.reserve(failed.size());
    for (const auto& [k, rowId] : failed) unsent.push_back(keyRow(k));
    markFailed(unsent);
}

void MultiThreadSyncUploadJob::runCleanup(const FileTO& file, int status) {
    if (status != 200) {
        multiThreadSyncUploadJobLog()->debug("status is not ok:{}", status);
        untrack(file);
        markFailed(file);
        return;
    }
    std::lock_guard lock(trackMutex);
    const std::string k = key(file);
    partFolders.erase(k);
    const auto queued = unconfirmed.find(k);
    // Confirmed once only: a second answer for the file has no row to delete.
    if (queued == unconfirmed.end()) return;
    confirmed[std::this_thread::get_id()].push_back(
        {queued->second, orEmpty(file.abstractFilePath), orEmpty(file.fileName)});
    unconfirmed.erase(queued);
}

void MultiThreadSyncUploadJob::batchConfirmed() {
    std::vector<QueuedRowKey> rows;
    {
        std::lock_guard lock(trackMutex);
        auto it = confirmed.find(std::this_thread::get_id());
        if (it == confirmed.end()) return;
        if (closing.empty()) {
            closingSince = std::chrono::steady_clock::now();
            closingWake.notify_all();
        }
        closing.insert(closing.end(), std::make_move_iterator(it->second.begin()),
                       std::make_move_iterator(it->second.end()));
        confirmed.erase(it);
        // Each delete is a journal commit (milliseconds of disk sync): the
        // confirmed rows of several batches go in one.
        if (closing.size() < closeOutRows && std::chrono::steady_clock::now() - closingSince < CLOSE_OUT_WAIT) return;
        rows.swap(closing);
    }
    removeSent(rows, false);
}

void MultiThreadSyncUploadJob::startCloseOuts() {
    closeOutThread = std::jthread([this](std::stop_token stop) { closeOutWhenDue(std::move(stop)); });
}

void MultiThreadSyncUploadJob::stopCloseOuts() {
    if (!closeOutThread.joinable()) return;
    closeOutThread.request_stop();
    closeOutThread.join();
}

void MultiThreadSyncUploadJob::closeOutWhenDue(std::stop_token stop) {
    platform::setThreadName("syncCloseOut");
    std::unique_lock lock(trackMutex);
    while (!stop.stop_requested()) {
        if (closing.empty()) {
            closingWake.wait(lock, stop, [&] { return !closing.empty(); });
            continue;
        }
        // A later answer, or the count, may take the group before it is due.
        const auto since = closingSince;
        if (closingWake.wait_until(lock, stop, since + CLOSE_OUT_WAIT,
                                   [&] { return closing.empty() || closingSince != since; }))
            continue;
        if (stop.stop_requested()) break;
        std::vector<QueuedRowKey> rows;
        rows.swap(closing);
        lock.unlock();
        removeSent(rows, false);
        lock.lock();
    }
}

void MultiThreadSyncUploadJob::removeSent(const std::vector<QueuedRowKey>& rows, bool last) {
    if (rows.empty()) return;
    std::lock_guard lock(closeOutMutex);
    multiThreadSyncUploadJobLog()->debug("uploadTable URL{}", args.uploadTableURL);
    if (!(last ? uploadTable.removeLastRows(rows) : uploadTable.removeRows(rows)))
        multiThreadSyncUploadJobLog()->error("The rows of {} sent files could not be deleted; they go again next run",
                                             rows.size());
    if (closeOutObserver) closeOutObserver(rows.size());
    Checkpoints::pass("sync.uploadBatchConfirmed");
}

void MultiThreadSyncUploadJob::fileSending(const BackupTO& record) {
    showSending(record.fileName);
}

void MultiThreadSyncUploadJob::updateUIWrapper(const FileTO&, int, std::int64_t) {
    // The name shown is the file going now (fileSending), not this one.
    countConfirmed();
}

void MultiThreadSyncUploadJob::entrySkipped(const BackupTO& record, SkipReason reason) {
    untrack(record);
    // The engine reads none of its parts any more (it releases them next).
    if (record.partFolder) record.partFolder->remove();
    multiThreadSyncUploadJobLog()->info("{} was not sent: {}", orEmpty(record.clientData), skipReasonText(reason));
    // A whole file that vanished or changed since the run recorded it leaves
    // the table and keeps its snapshot row, as the change check when it was
    // queued does: the next run finds it changed (sent as modified) or gone
    // (sent as deleted, so the cloud drops the entry a delta announced; a
    // vanished one left over from an earlier run gets a snapshot row). A
    // split file whose parts went missing or changed still exists as
    // recorded and must go again.
    if (!record.chunkFileList.empty())
        markFailed(record);
    else if (reason == SkipReason::Gone)
        removeGoneRow(record);
    else if (reason == SkipReason::Changed) {
        removeRow(record);
        // Sent by the next run: this run's batch did not complete.
        SettingHelper::setErrorOccuredDuringSync(true);
    } else
        markFailed(record);
}

void MultiThreadSyncUploadJob::batchFailed(int status, int failCode) {
    multiThreadSyncUploadJobLog()->error("A batch failed with status {} (code {}); its files wait for the next run",
                                         status, failCode);
    SettingHelper::setErrorOccuredDuringSync(true);
    if (status == 449 || status == 507) cloudFull();
    if (status == HttpStatusCodes::HTTP_USERDEVICE_BLOCKED) deviceBlockedByServer();
}

WindowsSyncUploadJob::WindowsSyncUploadJob(std::string uploadIP, std::optional<int> port, std::string cloudName,
                                           std::string uploadTableURL, std::string fullDevicePath,
                                           std::string currentImageTablePath, std::string basePathForImageTables,
                                           std::string currentImageTableName, Text token, Text uploadIPForGateway)
    : MultiThreadSyncUploadJob(std::move(uploadIP), port, std::move(cloudName), std::move(uploadTableURL),
                               std::move(fullDevicePath), std::move(currentImageTablePath),
                               std::move(basePathForImageTables), std::move(currentImageTableName), std::move(token),
                               orEmpty(SettingHelper::getKeystorePath()), std::move(uploadIPForGateway)) {}

void WindowsSyncUploadJob::updateSystrayToolTipNotification(const std::string& title, const std::string& message) {
    UIHelper::updateSystrayToolTipNotification(title, message);
}

}  // namespace quillon
