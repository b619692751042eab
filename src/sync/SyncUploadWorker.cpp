/*
 * Sends queued sync folders to the cloud one request at a time and keeps three records in step
 * with the result: the upload table, the run's snapshot table and the sync error flag.
 * uploadFolder leads: it resolves and checks the path, handleHttpRequests sends with one retry,
 * actOnCode turns the server's code into success or failure, and folderSent or markFailed books
 * the outcome. Deletes for sent folders are batched, so a run must end with flushSentFolders.
 * Progress is shared between threads under one process-wide mutex, the address in use under
 * ipMutex.
 */
#include "sync/SyncUploadWorker.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "db/ActivityHistoryDAO.h"
#include "db/ImageTableDAO.h"
#include "db/QueueTableDAO.h"
#include "model/AdapterResponseCodes.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "model/NotificationHelper.h"
#include "model/fs/FileNameRules.h"
#include "model/fs/SyncPath.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/UniqueFd.h"
#include "settings/SettingHelper.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger syncUploadWorkerLog{"SyncUploadWorker"};

// The first component of a wire path ("Corvana\a\b" -> "Corvana").
std::string firstComponent(const std::string& wirePath) {
    // Without a separator find_first_of gives npos and substr returns the whole text; a path that
    // starts with a separator gives an empty name.
    const auto end = wirePath.find_first_of("\\/");
    return wirePath.substr(0, end);
}

// 419: the installation's storage is full.
constexpr int CLOUD_STORAGE_FULL_CODE = 1006;

// One mutex for the whole process rather than one per worker, because the NotificationHelper
// values it guards are static and shared by all workers. The function-local static is created on
// first use, in a thread-safe way.
std::mutex& progressMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// The parameter is moved from in the first member initializer, so the later ones must read args
// and never args_. This relies on args being declared before the other members in the class, since
// declaration order decides initialization order.
SyncUploadWorker::SyncUploadWorker(SyncUploadArgs args_)
    : BaseJob(THREAD_NAME),
      args(std::move(args_)),
      uploadTable(args.uploadTableURL),
      uploadAdapter(std::make_unique<SyncAdapter>(args.cloudName, args.keystorePath)),
      addressServices(AddressLookupServices::real(args.cloudName, args.keystorePath)),
      gatewayForLog([] { return PolicyManagementServerHelper::getPrivacyGatewayIP("ALL", true); }),
      uploadIPInUse(args.uploadIP) {}

// The thread must end before this class's members are destroyed, as it uses them. By the time this
// runs the subclass part is already gone, so a subclass whose run() touches its own members has to
// stop and join in its own destructor.
SyncUploadWorker::~SyncUploadWorker() {
    stopAndJoin();
}

void SyncUploadWorker::abortUploadProcesses() {
    if (uploadAdapter) uploadAdapter->cancelHttpPut();
}

// Returns a copy made under the lock, because actOnCode may assign the address while another
// thread reads it.
std::string SyncUploadWorker::currentUploadIP() const {
    std::lock_guard lock(ipMutex);
    return uploadIPInUse;
}

bool SyncUploadWorker::updateUI(int count, const Text& name) {
    // The count and its text change together for the tray's reader.
    std::lock_guard lock(progressMutex());
    NotificationHelper::setTotalUploadCount(count);
    NotificationHelper::setUploadCount(std::to_string(count) + "/" + std::to_string(totalsize));
    // An absent name leaves the last shown name in place; the counts still change, for example to
    // "3/10" for count 3 of totalsize 10.
    if (name) NotificationHelper::setFileBeingUploaded(name);
    return false;
}

void SyncUploadWorker::countConfirmed() {
    std::lock_guard lock(progressMutex());
    // The increment happens inside the lock, not just the display. Otherwise two threads could
    // count 7 and 8 and then publish them in the order 8, 7, leaving the tray one behind.
    const int count = ++uploadCount;
    NotificationHelper::setTotalUploadCount(count);
    NotificationHelper::setUploadCount(std::to_string(count) + "/" + std::to_string(totalsize));
}

void SyncUploadWorker::showSending(const Text& name) {
    std::lock_guard lock(progressMutex());
    NotificationHelper::setFileBeingUploaded(name);
}

std::optional<std::filesystem::path> SyncUploadWorker::entryPath(const FileTO& row) const {
    const std::string folder = orEmpty(row.abstractFilePath);
    std::string why;
    // The root name handed to the parser is the row's own first component, so "Corvana\a\b" is
    // parsed against "Corvana".
    auto parsed = fs::SyncPath::parse(folder, firstComponent(folder), &why);
    if (!parsed || !fs::SyncPath::isValidComponent(orEmpty(row.fileName))) {
        // When the folder parses but the file name is refused, why is still empty, hence the
        // fallback text.
        syncUploadWorkerLog()->error("Refusing the upload row {} / {}: {}", folder, orEmpty(row.fileName),
                                     why.empty() ? "not a plain name" : why);
        return std::nullopt;
    }
    return parsed->under(args.fullDevicePath) / orEmpty(row.fileName);
}

void SyncUploadWorker::removeRow(const FileTO& row) const {
    uploadTable.removeFromTable(row);
}

// The snapshot row is secured before the upload row is deleted. In the reverse order a failed
// snapshot write would leave the entry in neither table, and nothing would lead a later run to it.
void SyncUploadWorker::removeGoneRow(const FileTO& row) const {
    ImageTableImpl images(args.currentImageTablePath, args.basePathForImageTables);
    if (!images.findEntry(args.currentImageTableName, row.abstractFilePath, row.fileName)) {
        FileTO entry = row;  // the snapshot's columns, as the delta announced them
        entry.isExists = true;
        if (!images.storeImageInformation(entry, args.currentImageTableName)) {
            // Without its snapshot row no later delta would withdraw it: the
            // row stays queued and the next run records it again.
            syncUploadWorkerLog()->error("{} is gone but could not be recorded; it is tried again next run",
                                         orEmpty(row.fileName));
            markFailed(row);
            return;
        }
    }
    removeRow(row);
}

void SyncUploadWorker::markFailed(const FileTO& row) const {
    ImageTableImpl images(args.currentImageTablePath, args.basePathForImageTables);
    // A failed removal is only logged; the error flag is set regardless, so the run still counts
    // as incomplete. The upload row is deliberately not touched here.
    if (!images.removeFilTOFromTable(row, args.currentImageTableName))
        syncUploadWorkerLog()->error("The snapshot row of {} could not be removed", orEmpty(row.fileName));
    SettingHelper::setErrorOccuredDuringSync(true);
    syncUploadWorkerLog()->debug("Error occured during sync");
}

void SyncUploadWorker::markFailed(const std::vector<FileTO>& rows) const {
    // An empty list must return before the flag is set, or a run without failures would be marked
    // as failed.
    if (rows.empty()) return;
    ImageTableImpl images(args.currentImageTablePath, args.basePathForImageTables);
    if (!images.removeFilTOListFromTable(rows, args.currentImageTableName))
        syncUploadWorkerLog()->error("The snapshot rows of {} files could not be removed", rows.size());
    SettingHelper::setErrorOccuredDuringSync(true);
    syncUploadWorkerLog()->debug("Error occured during sync");
}

// Uses lstat, so a symbolic link put in the file's place is not followed and fails the
// regular-file test. The inode is compared too, which catches a different file moved in with the
// same size and time. A path that can't be examined counts as changed.
bool SyncUploadWorker::unchangedSince(const std::filesystem::path& path, const struct stat& before) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_size == before.st_size &&
           now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           now.st_ino == before.st_ino;
}

// Whole milliseconds, with the rest cut off: 12 s and 345678901 ns give 12345. Row timestamps are
// compared in this unit, so a difference below one millisecond is not seen.
std::int64_t SyncUploadWorker::modifiedMillis(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool SyncUploadWorker::isTempDownload(const FileTO& row) {
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    // A missing name is treated as empty and gives false.
    return orEmpty(row.fileName).rfind(TEMP_DOWNLOAD_PREFIX, 0) == 0;
}

bool SyncUploadWorker::changedSinceRecorded(const std::filesystem::path& path, const struct stat& st,
                                            const FileTO& row) const {
    // The cheap time test comes first so that the file is hashed only when its time is newer than
    // the recorded one.
    if (S_ISDIR(st.st_mode) || modifiedMillis(st) <= row.lastModifiedTimestamp) return false;
    syncUploadWorkerLog()->debug("File modified");
    const Text md5 = MD5Generator::generateMD5OfFile(path);
    // A file that was merely touched has a newer time but the same MD5 and is still sent. If
    // either checksum is absent, sameness can't be shown and the file counts as changed.
    if (md5 && row.md5checksum && *md5 == *row.md5checksum) return false;
    syncUploadWorkerLog()->info("{} changed after the run recorded it; it waits for the next run", path.string());
    removeRow(row);
    // The run leaves it for the next one: its batch did not complete.
    SettingHelper::setErrorOccuredDuringSync(true);
    return true;
}

void SyncUploadWorker::deleteLeftoverChunkFolder(const FileTO& row) const {
    auto path = entryPath(row);
    if (!path) return;
    // The folder is looked for beside the entry, in its parent directory, not inside the entry
    // itself.
    const auto folder =
        path->parent_path() / (platform::current().isWindows() ? std::string("CHUNK") : std::string(".CHUNK"));
    std::error_code ec;
    // symlink_status does not follow links, so a link with this name is left alone even when it
    // points to a directory.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return;
    if (!std::filesystem::is_empty(folder, ec) || ec) return;
    // remove deletes a directory only while it is empty, so a part written after the is_empty
    // check makes it fail with an error instead of being lost. If the folder has vanished
    // meanwhile, it returns false without an error and nothing is logged.
    if (std::filesystem::remove(folder, ec))
        syncUploadWorkerLog()->debug("chunk folder deleted successfully");
    else if (ec)
        syncUploadWorkerLog()->error("Chunk folder deletion Failed {}", ec.message());
}

bool SyncUploadWorker::uploadFolder(const FileTO& row) {
    const auto started = std::chrono::steady_clock::now();
    const std::string shown =
        orEmpty(row.abstractFilePath) + platform::current().fileSeparator() + orEmpty(row.fileName);
    // Only the name is new here; the count is passed on as it stands, since sending a folder does
    // not raise it.
    updateUI(uploadCount.load(), shown);
    deleteLeftoverChunkFolder(row);
    auto path = entryPath(row);
    if (!path) {
        markFailed(row);
        return false;
    }
    syncUploadWorkerLog()->debug("File path: {}", path->string());
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
        syncUploadWorkerLog()->debug("File not found");
        removeGoneRow(row);
        return false;
    }
    // No markFailed on this path: changedSinceRecorded has already deleted the upload row and set
    // the error flag, and the snapshot row must stay for the next run to see the difference.
    if (changedSinceRecorded(*path, st, row)) return false;
    const bool sent = handleHttpRequests(row, *path);
    if (sent) {
        const auto db = std::chrono::steady_clock::now();
        folderSent(row);
        syncUploadWorkerLog()->debug(
            "DB time: {}",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - db).count());
    } else {
        markFailed(row);
    }
    syncUploadWorkerLog()->debug(
        "Total upload and db time: {}",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return sent;
}

void SyncUploadWorker::folderSent(const FileTO& row) {
    // Only the folder path and name are copied, as the key for the later delete; the other columns
    // are not kept while the row waits.
    FileTO k;
    k.abstractFilePath = row.abstractFilePath;
    k.fileName = row.fileName;
    // The clock starts with the oldest waiting row. It is checked only when another folder
    // arrives, so a last small batch, say 3 folders, stays here until flushSentFolders is called
    // directly.
    if (sentFolders.empty()) sentFoldersSince = std::chrono::steady_clock::now();
    sentFolders.push_back(std::move(k));
    if (sentFolders.size() >= SENT_FOLDER_ROWS ||
        std::chrono::steady_clock::now() - sentFoldersSince >= SENT_FOLDER_WAIT)
        flushSentFolders();
}

void SyncUploadWorker::flushSentFolders() {
    if (sentFolders.empty()) return;
    if (!uploadTable.removeEntries(sentFolders))
        syncUploadWorkerLog()->error("The rows of {} sent folders could not be deleted; they go again next run",
                                     sentFolders.size());
    // Cleared after a failed delete too, so a batch is tried once and the list can't keep growing.
    sentFolders.clear();
}

// Only CrawlAdapterException leads to a second attempt; a result code, good or bad, ends the loop
// through actOnCode. Traced for two network failures: attempts becomes 1, pause of 60 s, new
// address, second request; attempts becomes 2, another 60 s pause and renewal, then false. A stop
// request during a pause ends it at once with false.
bool SyncUploadWorker::handleHttpRequests(const FileTO& row, const std::filesystem::path& path) {
    std::string address = currentUploadIP();
    syncUploadWorkerLog()->debug("Trying to upload file:{}", orEmpty(row.fileName));
    int attempts = 0;
    while (true) {
        std::string conflict;
        try {
            const auto before = std::chrono::steady_clock::now();
            const int code = uploadAdapter->uploadFile(row, address, args.port, path, &conflict, args.token);
            syncUploadWorkerLog()->trace("Time after upload=={}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                      std::chrono::steady_clock::now() - before)
                                                                      .count());
            syncUploadWorkerLog()->trace("Response after trying to upload:{}", code);
            return actOnCode(code, row, path, address, conflict);
        } catch (const CrawlAdapterException& e) {
            syncUploadWorkerLog()->error("Exception occurred  CrawlAdapterException: {}", e.what());
            ++attempts;
            // The folders sent before the pause leave the table now.
            flushSentFolders();
            if (!platform::current().sleeper().sleepFor(RETRY_PAUSE, stopToken())) return false;
            // The ping's answer decides only whether a log line is written; the address is renewed
            // either way.
            if (uploadAdapter->pingGatewayIP(address) != 200)
                syncUploadWorkerLog()->debug("the PG Gateway IP in catch{}",
                                             orNull(gatewayForLog ? gatewayForLog() : Text{}));
            Text next = updateIpToUse(0, 1, address);
            if (!next || next->empty() || attempts >= 2) return false;
            // The new address stays local to this call until a request through it succeeds;
            // actOnCode then stores it for later folders.
            address = *next;
        } catch (const InterruptedException& e) {
            syncUploadWorkerLog()->error("Exception in upload file via gateway{}", e.what());
            updateIpToUse(0, 1, address);
            return false;
        } catch (const std::exception& e) {
            passFaults(e);
            syncUploadWorkerLog()->error("exception{}", e.what());
            updateIpToUse(0, 1, address);
            return false;
        }
    }
}

bool SyncUploadWorker::actOnCode(int code, const FileTO& row, const std::filesystem::path& path,
                                 const std::string& address, const std::string& conflict) {
    switch (code) {
        case AdapterResponseCodes::FILE_UPLOAD_CONFLICT: {
            // The server stored the folder under another name: the local one
            // follows, in the same folder, never over an existing entry.
            const bool windows = platform::current().isWindows();
            // A name equal to the current one is refused here as well, because renaming an entry
            // to itself with RENAME_NOREPLACE fails on the existing name.
            if (!fs::isPlainFileName(conflict, windows) || conflict == orEmpty(row.fileName)) {
                syncUploadWorkerLog()->error(
                    "The server's conflict name \"{}\" is not a plain file name; {} is not renamed", conflict,
                    path.string());
                return false;
            }
            // Both names are resolved against this one descriptor, so the entry stays in the same
            // directory even if the parent path is moved or replaced meanwhile. O_PATH is enough
            // for that use.
            const platform::UniqueFd dir(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!dir) {
                syncUploadWorkerLog()->error("Cannot open {}: {}", path.parent_path().string(), std::strerror(errno));
                return false;
            }
            const int renamed =
                ::renameat2(dir.get(), path.filename().c_str(), dir.get(), conflict.c_str(), RENAME_NOREPLACE);
            // Saved at once, since building the log text can overwrite errno.
            const int error = errno;
            if (renamed != 0) {
                syncUploadWorkerLog()->error("Cannot rename {} to {}: {}", path.string(), conflict,
                                             std::strerror(error));
                return false;
            }
            RenamedTO renamedTo;
            renamedTo.abstractFilePath = row.abstractFilePath;
            renamedTo.oldFileName = row.fileName;
            renamedTo.newfileName = conflict;
            renamedTo.isFolder = row.isFolder;
            renamedTo.isExists = row.isExists;
            ImageTableImpl images(args.currentImageTablePath, args.basePathForImageTables);
            // The rename on disk already stands, so a failed snapshot update is logged and the
            // folder still counts as sent.
            if (!images.updateTable({renamedTo}, args.currentImageTableName))
                syncUploadWorkerLog()->error("The snapshot row of {} could not follow the rename",
                                             orEmpty(row.fileName));
            [[fallthrough]];
        }
        // Reached directly or after a completed conflict rename. Success also withdraws the "space
        // exceeded" state that an earlier refusal set.
        case AdapterResponseCodes::FILE_UPLOAD_SUCCESS: {
            NotificationHelper::cloudSpaceExceeded = false;
            std::lock_guard lock(ipMutex);
            if (address != uploadIPInUse) uploadIPInUse = address;
            return true;
        }
        case CLOUD_STORAGE_FULL_CODE:
        case AdapterResponseCodes::USER_STORAGE_EXCEEDED:
            cloudFull();
            return false;
        // Concerns this entry alone: unlike the storage-full codes above, it does not set
        // isTerminated.
        case AdapterResponseCodes::FILE_TOO_LARGE_FOR_CLOUD_DISK_FULL:
            updateSystrayToolTipNotification(
                "Upload failed  ",
                " The file " + orEmpty(row.fileName) + " could not be uploaded due to space restrictions.");
            return false;
        // Further requests would carry the same token, as args is const for the worker's lifetime,
        // so the worker stops.
        case AdapterResponseCodes::AUTH_TOKEN_ERROR:
            isTerminated = true;
            return false;
        case AdapterResponseCodes::DEVICE_BLOCKED:
            deviceBlockedByServer();
            return false;
        // The upload row is dropped so that the entry is not sent from the queue again;
        // uploadFolder then treats the false as a failure and removes the snapshot row too.
        case AdapterResponseCodes::OPERATION_UNAUTHORIZED_FOR_FILE:
            removeRow(row);
            return false;
        default:
            return false;
    }
}

void SyncUploadWorker::cloudFull() {
    // exchange returns the previous value, so only the first caller shows the balloon, even when
    // several threads meet the refusal together. The two flags below are set on each call.
    if (!cloudFullShown.exchange(true))
        updateSystrayToolTipNotification("Cloud disk space full", " Your cloud has reached its maximum storage limit.");
    NotificationHelper::cloudSpaceExceeded = true;
    isTerminated = true;
}

void SyncUploadWorker::deviceBlockedByServer() {
    SettingHelper::setDeviceBlocked(true);
    isTerminated = true;
}

Text SyncUploadWorker::updateIpToUse(int first, int second, const Text& current) {
    return renewSyncUploadAddress(first, second, current, addressServices);
}

void SyncUploadWorker::readBatchId() {
    auto activity =
        ActivityHistoryImpl(orEmpty(SettingHelper::getActivityDBUrl())).getCurrentStatusFromActivityHistoryTable();
    // Without a current activity row the id becomes empty instead of keeping an earlier value.
    batchId = activity ? orEmpty(activity->batchId) : std::string();
}

}  // namespace quillon
