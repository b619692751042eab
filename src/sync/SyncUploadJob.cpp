/*
 * Sends the rows of the upload table through one multipart stream, folders before files, and
 * settles the file rows only when the whole stream is confirmed. runSteps() reads the rows page by
 * page and passes each file to uploadWholeFile() or, above a size limit, to uploadFileAsChunks(),
 * which splits it into part files first. Both add a sent row to written, and finishMultiStream()
 * deletes those rows and counts them if the stream ends with status 200. Rows still in written
 * when run() gets control back are marked failed. The factory at the end chooses between this
 * worker and the multi-stream one.
 */
#include "sync/SyncUploadJob.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "api/RateLimiter.h"
#include "db/QueueTableDAO.h"
#include "model/Checkpoints.h"
#include "model/Exceptions.h"
#include "model/InFlightArtefacts.h"
#include "model/InstallSettings.h"
#include "model/MD5Generator.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "model/fs/CrawlArtefacts.h"
#include "model/fs/FileDigest.h"
#include "model/fs/SyncPath.h"
#include "platform/Ascii.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/UniqueFd.h"
#include "settings/SettingHelper.h"
#include "status/UIHelper.h"
#include "sync/MultiThreadSyncUploadJob.h"

namespace quillon {

namespace {

constinit const logging::FileLogger syncUploadJobLog{"SyncUploadJob"};

// write() may take fewer bytes than it was given, so the loop moves on by what was taken: of 10
// bytes with 4 written, the next call gets the remaining 6. A call interrupted by a signal is
// repeated; any other error throws with the path in its text.
void writeAll(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "write " + path.string());
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

SyncUploadJob::SyncUploadJob(std::string uploadIP, std::optional<int> port, std::string cloudName,
                             std::string uploadTableURL, std::string fullDevicePath, std::string currentImageTablePath,
                             std::string basePathForImageTables, std::string currentImageTableName, Text token,
                             std::string keystorePath, Text uploadIPForGateway)
    : SyncUploadWorker(SyncUploadArgs{std::move(uploadIP), port, std::move(cloudName), std::move(uploadTableURL),
                                      std::move(fullDevicePath), std::move(currentImageTablePath),
                                      std::move(basePathForImageTables), std::move(currentImageTableName),
                                      std::move(token), std::move(keystorePath), std::move(uploadIPForGateway)}) {}

SyncUploadJob::~SyncUploadJob() {
    // The thread works on this object's members, so it must have ended before they are destroyed.
    stopAndJoin();
}

// The steps after the try block run on every path that a catch handles, so an exception in
// runSteps() still settles the rows. The order matters: written is emptied by a confirmed finish,
// and only what is left in it is marked failed, before endOfRun() closes the run on the table.
void SyncUploadJob::run() {
    try {
        runSteps();
    } catch (const CrawlAdapterException& e) {
        syncUploadJobLog()->error("error in multipart backup adapter finish {}", e.what());
    } catch (const BaseException& e) {
        syncUploadJobLog()->error("BaseException {}", e.what());
    } catch (const std::exception& e) {
        // The run's outermost guard: whatever failed, the rows below are marked failed.
        syncUploadJobLog()->error("Exception Occurred {}", e.what());
    }
    // Also needed here, since runSteps() flushes only when it meets a file row: a table with
    // folders alone would otherwise never get there.
    flushSentFolders();
    // Whatever did not reach a confirmed finish failed.
    for (const auto& row : written) markFailed(row);
    written.clear();
    uploadTable.endOfRun();
}

void SyncUploadJob::runSteps() {
    uploadCount = 0;
    // The sending order (row ids, read once; its size is the row count),
    // then the rows a page at a time.
    // The counters count files: the folders (first in the order) are sent
    // but not counted.
    std::size_t folderRows = 0;
    const auto order = uploadTable.selectSortedRowIds(&folderRows);
    // A null order means the table could not be read, an empty one that there is nothing to send.
    // Both end the run here, but only the first is logged as an error.
    if (!order || order->empty()) {
        if (!order) syncUploadJobLog()->error("DatabaseException: the upload table cannot be read");
        syncUploadJobLog()->info("No records in Upload Table");
        updateUI(0, std::nullopt);
        platform::current().sleeper().sleepFor(std::chrono::milliseconds(150), stopToken());
        return;
    }
    syncUploadJobLog()->debug("upload  Gateway IP: {}", orNull(args.uploadIPForGateway));
    // Without a gateway address there is nowhere to open the stream. The run is flagged as having
    // an error and no row has been touched yet, so all of them stay in the table.
    if (!args.uploadIPForGateway || args.uploadIPForGateway->empty()) {
        SettingHelper::setErrorOccuredDuringSync(true);
        updateUI(0, std::nullopt);
        return;
    }
    // With 12 row ids of which 3 are folders, the total shown is 9.
    totalsize = static_cast<int>(order->size() - folderRows);
    readBatchId();
    try {
        // This must succeed before the loop, because the write methods and finishMultiStream() use
        // the adapter without checking it for null.
        multiPartBackupAdapter = std::make_unique<MultiPartBackupAdapter>(
            *args.uploadIPForGateway, std::nullopt, "/sync/upload/files/all", args.cloudName, args.keystorePath);
    } catch (const std::exception& e) {
        passFaults(e);
        syncUploadJobLog()->error("error in while processing multipart backup adapter {}", e.what());
        return;
    }

    const std::span<const std::int64_t> ids(*order);
    const std::size_t pageRows = MultiThreadSyncUploadJob::PAGE_ROWS;
    bool leave = false;
    // The last page may be short: 250 ids in pages of 100 would give pages of 100, 100 and 50. The
    // min() keeps subspan() within the ids.
    for (std::size_t at = 0; at < ids.size() && !leave; at += pageRows) {
        auto page = uploadTable.selectRows(ids.subspan(at, std::min(pageRows, ids.size() - at)));
        // An unreadable page ends the loop but not the method, so the files already written still
        // get their finish below.
        if (!page) break;
        for (auto& [rowId, row] : *page) {
            const auto started = std::chrono::steady_clock::now();
            // A stop is noticed between rows, never inside a section. Leaving both loops instead
            // of returning lets finishMultiStream() confirm what was already written.
            if (stopRequested()) {
                syncUploadJobLog()->debug("Terminated");
                leave = true;
                break;
            }
            // A download's temporary file is never sent.
            if (isTempDownload(row)) {
                removeRow(row);
                continue;
            }
            // Held with its mini cloud: it waits in the table.
            if (waitsWithItsFolder(row)) continue;
            const auto path = entryPath(row);
            // A row without a usable path is marked failed and the others go on.
            if (!path) {
                markFailed(row);
                continue;
            }
            struct stat st {};
            // The size is taken from the disk now. It becomes the file-size header and decides
            // between whole and split sending. A missing entry, a symbolic link (lstat does not
            // follow it) or anything else that is not a regular file gets 0.
            row.fileSize = ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
            syncUploadJobLog()->debug("File to be uploaded :{}  fileSize: {}", orEmpty(row.fileName), row.fileSize);
            if (!row.isFolder) flushSentFolders();  // the folders come first
            if (row.isFolder)
                uploadFolder(row);
            else if (!(row.fileSize > sizeFor5MB ? uploadFileAsChunks(row, *path) : uploadWholeFile(row, *path)))
                leave = true;
            syncUploadJobLog()->debug(
                "Total time taken to upload : {}",
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                    .count());
            if (leave) break;
        }
    }
    updateUI(uploadCount.load(), std::nullopt);
    finishMultiStream();
}

// Builds the headers that whole files and parts have in common; the split path adds its chunk
// headers to copies of this list. It is a list of pairs, so order is kept and a name may occur
// twice, as fileMD5 does. Values come from the row as it is now, so row.fileSize must be set
// before the call.
std::vector<std::pair<std::string, std::string>> SyncUploadJob::fileHeaders(const FileTO& row,
                                                                            const std::string& gateway) const {
    return {
        {"gatewayName", gateway},
        {"fileMD5", orNull(row.md5checksum)},
        {"maxVersions", std::to_string(SettingHelper::getMaxVersionsToKeep())},
        {"is-base-folder", "false"},
        {"is-folder", row.isFolder ? "true" : "false"},
        {"is-exists", "true"},
        {"fileMD5", orNull(row.md5checksum)},
        {"modified", std::to_string(row.lastModifiedTimestamp)},
        {"backupBatchId", batchId},
        {"userUnderLegalHold", "false"},
        {"userName", ascii::lower(orNull(SettingHelper::getUserName()))},
        {"deviceUUID", orNull(SettingHelper::getDeviceUUId())},
        {"file-path", row.abstractFilePath ? fs::wireFormOf(*row.abstractFilePath) : orNull(row.abstractFilePath)},
        {"file-name", orNull(row.fileName)},
        {"cloudName", args.cloudName},
        {"token", orNull(args.token)},
        {"osType", orNull(SettingHelper::getOsName())},
        {"file-size", std::to_string(row.fileSize)},
    };
}

namespace {

// Opens a file for a section's body (nullptr when it cannot be opened as a
// regular file).
std::unique_ptr<SteadyFile> openSteady(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting if the path is a FIFO with no writer, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. Either would then be refused by the
    // S_ISREG test.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return nullptr;
    struct stat st {};
    // Checked on the descriptor, so the answer holds for the file that was opened even if the path
    // is replaced meanwhile. On refusal the UniqueFd goes out of scope and closes it; otherwise
    // SteadyFile takes it over.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return std::make_unique<SteadyFile>(std::move(fd), path.string(), st);
}

}  // namespace

// Writes one section in the fixed order of the stream: start, headers, body. An exception from
// here can leave a section half written, so callers must stop using the stream after it.
void SyncUploadJob::writeEntry(const std::vector<std::pair<std::string, std::string>>& headers, OpenedFile& body) {
    UnlimitedRateLimiter unlimited;
    multiPartBackupAdapter->addFormField();
    for (const auto& [name, value] : headers) multiPartBackupAdapter->addHeaderField(name, value);
    multiPartBackupAdapter->addFilePart(body, unlimited);
}

// Sends a file of the part folder as one section. A file that cannot be opened throws, which makes
// uploadFileAsChunks() give up the stream: parts sent before it would lack the rest of their file.
void SyncUploadJob::writeEntry(const std::vector<std::pair<std::string, std::string>>& headers,
                               const fs::PartFolder& folder, const std::string& name) {
    // Through the folder's descriptor, never through a link put in the
    // part's place.
    fs::OpenedSource source = fs::openSourceAt(folder.fd(), name.c_str());
    if (!source.opened()) {
        syncUploadJobLog()->error("Cannot open {}/{} for upload: {}", folder.path(), name, std::strerror(source.error));
        throw CrawlAdapterException("IO EXCeption");
    }
    SteadyFile file(std::move(source.fd), folder.path() + "/" + name, source.st);
    writeEntry(headers, file);
}

// Fills st with the state the caller later compares against, so it is the reference for every
// check that the file stayed the same. On false the caller skips the file and returns true, since
// nothing has been written to the stream.
bool SyncUploadJob::stillAsRecorded(const FileTO& row, const std::filesystem::path& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) != 0) {
        syncUploadJobLog()->debug("File not found");
        removeGoneRow(row);
        return false;
    }
    return !changedSinceRecorded(path, st, row);
}

// Sends a file as a single section. All checks come before writeEntry(), so until then a problem
// costs only this file and the stream stays usable (true). Only a failure while writing returns
// false.
bool SyncUploadJob::uploadWholeFile(const FileTO& row, const std::filesystem::path& path) {
    updateUI(uploadCount.load(),
             orEmpty(row.abstractFilePath) + platform::current().fileSeparator() + orEmpty(row.fileName));
    struct stat st {};
    if (!stillAsRecorded(row, path, st)) return true;
    const auto headers = fileHeaders(row, currentUploadIP());
    for (const auto& h : headers)
        if (ascii::hasLineBreakOrNul(h.second)) {
            syncUploadJobLog()->error("{} cannot travel in a header; it is not sent", path.string());
            markFailed(row);
            return true;
        }
    // The section's body is the file as recorded: its size and time when it
    // is opened, and again after its last byte (SteadyFile).
    const auto file = openSteady(path);
    if (!file) {
        syncUploadJobLog()->error("Cannot open {} for upload", path.string());
        markFailed(row);
        return true;
    }
    struct stat opened {};
    // The headers already carry row.fileSize, so the opened file must have that size: 1000
    // announced and 1200 opened would not match. Comparing the time to the nanosecond as well
    // catches a rewrite that kept the size.
    if (::fstat(file->fd(), &opened) != 0 || opened.st_size != row.fileSize || opened.st_size != st.st_size ||
        opened.st_mtim.tv_sec != st.st_mtim.tv_sec || opened.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
        syncUploadJobLog()->warn("{} changed before it was sent; it is not sent now", path.string());
        markFailed(row);
        return true;
    }
    try {
        writeEntry(headers, *file);
    } catch (const std::exception& e) {
        passFaults(e);
        // A section written in part breaks the stream for every later file.
        syncUploadJobLog()->error("Exception {}", e.what());
        markFailed(row);
        return false;
    }
    // Written is not yet confirmed: the row stays in the table, and uncounted, until
    // finishMultiStream() sees the final status.
    written.push_back(row);
    return true;
}

// Cuts the source into parts of at most PART_SIZE bytes and returns their names in file order.
// Each part is written under a temporary number, synced, and only then renamed to its final name,
// so a final name never stands for a part still being written. Errors throw and leave the parts
// made so far for the caller to remove. The observer gets 0 before the start and then the number
// of finished parts.
std::vector<std::string> SyncUploadJob::splitAndWrite(const std::filesystem::path& source,
                                                      const fs::PartFolder& partFolder,
                                                      const std::function<void(int)>& observer) {
    syncUploadJobLog()->debug("Inside split and write function");
    if (observer) observer(0);
    Checkpoints::pass("partFolder.beforeSplit");
    // With O_NOFOLLOW the open fails if the path itself has become a symbolic link.
    fs::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) throw std::system_error(errno, std::generic_category(), "open " + source.string());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error(source.string() + " is not a regular file");
    // The length is fixed here. Bytes appended later are not read, and a file that shrinks throws
    // below. A length of 0 gives an empty list, which the caller treats as a failure.
    const std::int64_t length = st.st_size;
    std::vector<std::string> names;
    std::vector<char> buffer(static_cast<std::size_t>(PART_SIZE));
    std::int64_t done = 0;
    int n = 0;
    while (done < length) {
        // With a part size of 5 and a length of 12, the parts would be 5, 5 and 2 bytes.
        const std::int64_t want = std::min<std::int64_t>(PART_SIZE, length - done);
        std::int64_t got = 0;
        // read() may return less than asked for, so the part is filled in a loop; otherwise a
        // short read would make a short part in the middle of the file.
        while (got < want) {
            const ssize_t r = ::read(in.get(), buffer.data() + got, static_cast<std::size_t>(want - got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw std::system_error(errno, std::generic_category(), "read " + source.string());
            if (r == 0) throw std::runtime_error(source.string() + " became shorter while it was split");
            got += r;
        }
        done += got;
        ++n;
        const std::string temporaryName = std::to_string(n - 1);
        const auto temporary = std::filesystem::path(partFolder.path()) / temporaryName;
        {
            // The inner block closes the part file before it is renamed.
            platform::UniqueFd out = partFolder.create(temporaryName);
            if (out.get() < 0) throw std::system_error(errno, std::generic_category(), "create " + temporary.string());
            writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got), temporary);
            // EINVAL is accepted because it means that the file does not support syncing, not that
            // data was lost.
            if (::fsync(out.get()) != 0 && errno != EINVAL)
                throw std::system_error(errno, std::generic_category(), "sync " + temporary.string());
        }
        // The digest is taken from the buffer, that is, from the bytes read from the source,
        // without reading the part back.
        Md5 md5;
        md5.update(buffer.data(), static_cast<std::size_t>(got));
        char name[64];
        // The third part is written as "2" and renamed to "part000000003." followed by its digest.
        // The zero padding makes the order by name the same as the order in the file.
        std::snprintf(name, sizeof name, "part%09d.", n);
        const std::string partName = name + md5.hexDigest();
        // Both names are resolved through the folder's descriptor, so the rename stays in the
        // folder that was created even if its path now leads elsewhere.
        if (::renameat(partFolder.fd(), temporaryName.c_str(), partFolder.fd(), partName.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "rename " + temporary.string());
        names.push_back(partName);
        if (observer) observer(n);
    }
    syncUploadJobLog()->debug("End of split and write function");
    return names;
}

// Sends a large file as one section per part, followed by a section with the list of the parts. Up
// to the first writeEntry() a problem only marks this row failed and returns true; a failure while
// sending returns false, as the stream is then incomplete. The row is added to written only after
// the part folder has been removed.
bool SyncUploadJob::uploadFileAsChunks(const FileTO& row, const std::filesystem::path& path) {
    updateUI(uploadCount.load(), row.abstractFilePath);
    struct stat st {};
    if (!stillAsRecorded(row, path, st)) return true;
    // The parts go into the file's own folder (never a folder of the user's).
    const bool windows = platform::current().isWindows();
    // Only a part folder an earlier run left is removed, never one another
    // transfer (the backup of the same file) is using: this one then takes
    // a name of its own. An entry of the user's by that name stays as it is
    // and this file is not sent now.
    fs::NewPartFolder made =
        fs::makePartFolder((path.parent_path() / (std::string(windows ? "" : ".") + "cvchnkz" +
                                                  CorvanaFileSystemUtils().convertStringTOBase64(row.fileName)))
                               .string());
    // No folder was made for this transfer, so there is nothing to clean up on this path.
    if (made.room != fs::PartFolderRoom::Free) {
        syncUploadJobLog()->error("Error in creating folder {}: the name is taken or cannot be made", made.path);
        markFailed(row);
        return true;
    }
    const fs::PartFolderHandle folder = made.folder;
    // Held in a local so that it lasts until the method returns, and so covers the cleanUp()
    // calls.
    const InFlightArtefacts::Registration registration = std::move(made.registration);
    // Every return below has to call this first, or the parts stay on disk beside the user's file.
    // Only the last call looks at the result.
    auto cleanUp = [&] { return folder->remove(); };
    syncUploadJobLog()->debug("FilePath {}", path.string());
    std::vector<std::string> names;
    try {
        names = splitAndWrite(path, *folder, splitObserver);
    } catch (const std::exception& e) {
        passFaults(e);
        syncUploadJobLog()->error("exception in split and write {}", e.what());
        cleanUp();
        markFailed(row);
        return true;
    }
    // Parts of a file written to meanwhile would join into content that never
    // existed on disk, sent under the digest of another.
    if (!unchangedSince(path, st)) {
        syncUploadJobLog()->error("{} changed while it was split; it is not sent", path.string());
        cleanUp();
        markFailed(row);
        return true;
    }
    if (names.empty()) {
        syncUploadJobLog()->debug("LIst of chunks size is zero");
        cleanUp();
        markFailed(row);
        return true;
    }
    const auto base = fileHeaders(row, orEmpty(args.uploadIPForGateway));
    // Checked before the first part goes out, while the file can still be skipped without harm to
    // the stream.
    for (const auto& h : base)
        if (ascii::hasLineBreakOrNul(h.second)) {
            syncUploadJobLog()->error("{} cannot travel in a header; it is not sent", path.string());
            cleanUp();
            markFailed(row);
            return true;
        }
    Checkpoints::pass("partFolder.beforeSend");
    // The parts are read only from the folder the split wrote, and only while
    // its name still names it: a folder put in its place is never used.
    if (!folder->stillNamed()) {
        cleanUp();
        markFailed(row);
        return true;
    }
    try {
        for (const auto& part : names) {
            // A fresh copy for each part, so that the chunk headers of one part do not pile up on
            // the next.
            auto headers = base;
            // The digest is the text after the first dot of the part name: "part000000003.abc"
            // gives "abc".
            headers.emplace_back("chunkFileMD5", part.substr(part.find('.') + 1));
            headers.emplace_back("chunkFileName", part);
            headers.emplace_back("isNormalFile", "false");
            headers.emplace_back("isAChunkFile", "true");
            writeEntry(headers, *folder, part);
        }
        std::string joined;
        // Two parts give "part000000001.aa,part000000002.bb": the names in file order, separated
        // by commas and with none at the ends.
        for (const auto& part : names) joined += (joined.empty() ? "" : ",") + part;
        if (!folder->write("chunkvalues", joined))
            syncUploadJobLog()->error("Cannot write the part list of {}: {}", path.string(), std::strerror(errno));
        // The closing section differs from the parts by isAChunkFile being "false". Its body is
        // the list, while chunkFileMD5 and chunkFileName are those of the last part. names is not
        // empty here, so back() is valid.
        auto headers = base;
        headers.emplace_back("chunkFileMD5", names.back().substr(names.back().find('.') + 1));
        headers.emplace_back("chunkFileName", names.back());
        headers.emplace_back("isNormalFile", "false");
        headers.emplace_back("isAChunkFile", "false");
        writeEntry(headers, *folder, "chunkvalues");
    } catch (const std::exception& e) {
        passFaults(e);
        syncUploadJobLog()->error("Exception {}", e.what());
        cleanUp();
        markFailed(row);
        return false;
    }
    syncUploadJobLog()->debug("Chunk File merged successfully. ");
    // A part folder replaced before it went: whatever was sent, the file is
    // not counted (its row waits for the next run).
    if (cleanUp() == fs::PartFolder::Removal::Replaced) {
        markFailed(row);
        return true;
    }
    written.push_back(row);
    return true;
}

// Ends the stream and settles all files in written together, as there is one status for the whole
// stream. With 200 the rows are deleted and counted; with any other status written stays filled.
void SyncUploadJob::finishMultiStream() {
    const int status = multiPartBackupAdapter->finish();
    syncUploadJobLog()->info("The upload stream finished with status {}", status);
    if (status != 200) return;  // run() fails every written row
    if (!uploadTable.removeEntries(written))
        syncUploadJobLog()->error("The rows of {} sent files could not be deleted; they go again next run",
                                  written.size());
    // Counted even if the delete failed, because the files did arrive. The size has to be read
    // before clear(), which in turn keeps run() from marking these rows failed.
    uploadCount += static_cast<int>(written.size());
    written.clear();
    updateUI(uploadCount.load(), std::nullopt);
}

// Differs from the base constructor only in taking the key store path from the settings instead of
// a parameter.
WindowsSyncSingleStreamUploadJob::WindowsSyncSingleStreamUploadJob(
    std::string uploadIP, std::optional<int> port, std::string cloudName, std::string uploadTableURL,
    std::string fullDevicePath, std::string currentImageTablePath, std::string basePathForImageTables,
    std::string currentImageTableName, Text token, Text uploadIPForGateway)
    : SyncUploadJob(std::move(uploadIP), port, std::move(cloudName), std::move(uploadTableURL),
                    std::move(fullDevicePath), std::move(currentImageTablePath), std::move(basePathForImageTables),
                    std::move(currentImageTableName), std::move(token), orEmpty(SettingHelper::getKeystorePath()),
                    std::move(uploadIPForGateway)) {}

void WindowsSyncSingleStreamUploadJob::updateSystrayToolTipNotification(const std::string& title,
                                                                        const std::string& message) {
    UIHelper::updateSystrayToolTipNotification(title, message);
}

// The caller gets sole ownership of the worker and sees it only as a SyncUploadWorker, so both
// kinds are driven in the same way.
std::unique_ptr<SyncUploadWorker> makeSyncUploadWorker(std::string uploadIP, std::optional<int> port,
                                                       std::string cloudName, std::string uploadTableURL,
                                                       std::string fullDevicePath, std::string currentImageTablePath,
                                                       std::string basePathForImageTables,
                                                       std::string currentImageTableName, Text token,
                                                       Text uploadIPForGateway, std::optional<bool> singleStream) {
    // An explicit argument wins over the setting: false gives the multi-stream worker even when
    // the setting is "true". Without an argument, any setting other than "true" also gives the
    // multi-stream worker.
    const bool single = singleStream.value_or(InstallSettings::get(SyncUploadJob::SETTING) == "true");
    if (single)
        return std::make_unique<WindowsSyncSingleStreamUploadJob>(
            std::move(uploadIP), port, std::move(cloudName), std::move(uploadTableURL), std::move(fullDevicePath),
            std::move(currentImageTablePath), std::move(basePathForImageTables), std::move(currentImageTableName),
            std::move(token), std::move(uploadIPForGateway));
    return std::make_unique<WindowsSyncUploadJob>(
        std::move(uploadIP), port, std::move(cloudName), std::move(uploadTableURL), std::move(fullDevicePath),
        std::move(currentImageTablePath), std::move(basePathForImageTables), std::move(currentImageTableName),
        std::move(token), std::move(uploadIPForGateway));
}

}  // namespace quillon
