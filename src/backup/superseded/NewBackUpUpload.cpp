/*
 * Sends the crawled rows in id order and keeps the database in step with what the receiving side
 * has confirmed. run settles the policy, the pace and the gateway, then hands the ids to
 * processRow, which chooses between a whole file and parts. Without a gateway the base class sends
 * the file and its outcome is known at once. With one, the rows written into the shared stream
 * wait in inStream_ until closeStream learns the answer and settles them together. So closeStream
 * has to run before the last updateRestartId and before failedList is written to the table.
 */
#include "backup/superseded/NewBackUpUpload.h"

#include <cstdio>

#include "api/BackupAdapter.h"
#include "api/MultiPartBackupAdapter.h"
#include "backup/MultiThreadBackupUpload.h"
#include "backup/upload/TokenBucketRateLimiter.h"
#include "model/Ascii.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "model/NotificationHelper.h"
#include "model/StringLiterals.h"
#include "model/elements/FileElements.h"
#include "model/elements/ObjectUtils.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace stdfs = std::filesystem;

namespace {

constinit const logging::FileLogger newBackUpUploadLog{"NewBackUpUpload"};

const char* flag(bool b) {
    return b ? "true" : "false";
}

// The texts a section's header lines carry for the entry: none may end its
// line early.
bool headerSafe(const BackupTO& entry) {
    // These three texts come from the file system and the crawl and are written as header values.
    // A missing text is read as empty and passes.
    for (const Text* t : {&entry.fileName, &entry.abstractFilePath, &entry.md5checksum})
        if (ascii::hasLineBreakOrNul(orEmpty(*t))) return false;
    return true;
}

}  // namespace

// The base class receives a copy of files, not a moved value, because the crawl DAO is built from
// files.backUpCrawlDb after the base has been constructed.
NewBackUpUpload::NewBackUpUpload(Text cloudAddress, std::optional<int> port, Text cloudName, Text token,
                                 DatabaseFiles files, Text keyStorePath, std::vector<DedupTO> dedupSet, bool restart,
                                 std::int64_t restartIdGiven, Text type, SupersededUploadHooks hooks)
    : SupersededUpload("NewBackUpUpload", std::move(cloudAddress), port, std::move(cloudName), std::move(token),
                       std::move(keyStorePath), std::move(dedupSet), files, std::move(hooks)),
      newBackUpCrawlDAOImpl(files.backUpCrawlDb),
      restart_(restart),
      givenRestartId_(restartIdGiven) {
    backupType = std::move(type);
    restartId = restartIdGiven;
}

NewBackUpUpload::~NewBackUpUpload() {
    // The thread runs this class's run and uses its members, so it has to end here. Once this body
    // returns the members are destroyed, and the base destructor would come too late.
    stopAndJoin();
}

void NewBackUpUpload::abortUploadProcesses() {
    SupersededUpload::abortUploadProcesses();
    // The lock keeps closeStream from moving the adapter away between the null check and the
    // cancel. The base call before it covers the requests that go out one at a time through
    // backUpAdapter.
    std::lock_guard lock(streamMutex_);
    if (multiPartBackupAdapter) multiPartBackupAdapter->cancelUpload();
}

std::string NewBackUpUpload::getFileSnapshotPath(const std::string& path) {
    // The helper hands back the path it was given when there is no snapshot copy, so comparing the
    // two texts tells the cases apart.
    std::string snapshot = ObjectUtils::getFileSnapshotPath(path);
    if (snapshot != path)
        newBackUpUploadLog()->info("returning file snap shot path:{}", snapshot);
    else
        newBackUpUploadLog()->info("snap shot for the file does not exist  path:{}", path);
    return snapshot;
}

std::string NewBackUpUpload::chunkName(int number, const std::string& md5) {
    // Part 1 becomes "part000001." followed by the checksum. The zeros make the names sort as text
    // in part order up to 999999. The buffer holds the longest int with room to spare.
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "part%06d.", number);
    return prefix + md5;
}

std::int64_t NewBackUpUpload::chunkBytes(const std::optional<BackupPolicyTO>& policy) {
    // Zero and negative sizes fall back to 4 like a missing policy, which gives 4194304 bytes; a
    // chunkSize of 8 gives 8388608. The product is taken in 64 bits, so sizes of 2048 MiB and
    // above do not overflow.
    const std::int64_t mib = policy && policy->chunkSize > 0 ? policy->chunkSize : 4;
    return mib * 1048576;
}

double NewBackUpUpload::permitsPerSecond(const std::optional<BackupPolicyTO>& policy) {
    return permitsPerSecondForThrottleSpeed(policy ? policy->networkThrottleSpeed : 0);
}

std::vector<std::string> NewBackUpUpload::splitAndWrite(const stdfs::path& file, const stdfs::path& folder) {
    newBackUpUploadLog()->info("Inside chunk file split and write");
    // The part size comes from currentPolicy, which run loads; a call made before any run cuts at
    // 4 MiB.
    return cutIntoParts(file, folder, chunkBytes(currentPolicy), chunkName);
}

void NewBackUpUpload::storeStatus(const BackupTO& entry) {
    newBackUpCrawlDAOImpl.updateEventToNewBackupCrawlTable(entry);
}

void NewBackUpUpload::fail(BackupTO& entry) {
    // The status is set before the copy is taken, so failedList carries FAILED. The table itself
    // is updated for the whole list at the end of run, not here.
    entry.bkupStatus = FAILED;
    failedList.push_back(entry);
}

void NewBackUpUpload::updateRestartId(std::int64_t id) {
    // The stored id only moves forward within a run: with 5 confirmed, a call with 5 or less
    // writes nothing and a call with 6 does. Without an activity row there is nowhere to keep it.
    if (!backupActivityTO || id <= confirmedId_) return;
    backupActivityTO->restartID = id;
    backupActivityHistoryDAOImpl.updateRestartIdINBackupActivityHistoryTable(*backupActivityTO);
    confirmedId_ = id;
}

void NewBackUpUpload::updateFailReasonInActivityTable(std::int32_t code) {
    if (!backupActivityTO) return;
    backupActivityTO->failCode = code;
    backupActivityHistoryDAOImpl.updateFailCodeToBackupActivityHistoryTable(*backupActivityTO);
}

// ---------------------------------------------------------------------------
// The run

void NewBackUpUpload::run() {
    uploadCount = 0;
    failedList.clear();
    inStream_.clear();
    streamBroken_ = false;
    backupActivityTO = backupActivityHistoryDAOImpl.getCurrentStatusFromBackupActivityHistoryTable();
    if (backupActivityTO) {
        batchIdForBackup = backupActivityTO->batchId;
        newBackUpUploadLog()->info("Backup batch ID:{}", orNull(batchIdForBackup));
        // The starting mark equals the id already on record, so a run that finishes no row does
        // not write the restart id again.
        confirmedId_ = restart_ ? givenRestartId_ : 0;
    }
    currentPolicy = firstPolicy();
    if (currentPolicy) {
        newBackUpUploadLog()->info("Chunk size to keep.{}", currentPolicy->chunkSize);
        if (currentPolicy->chunkSize == 0) currentPolicy->chunkSize = 4;
    }
    permits = permitsPerSecond(currentPolicy);
    // One limiter serves the whole run, so the pace holds across files and parts and does not
    // start afresh with each of them.
    TokenBucketRateLimiter limiter(permits, stopToken());
    newBackUpUploadLog()->info("newbackupupload  serverErrorRetryCounter:{}", serverErrorRetryCounter);

    if (externalStorage()) {
        // This must come before the first row: the maxVersions header and the direct part upload
        // both read the value back from SettingHelper.
        SettingHelper::setMaxVersionsToKeep(getMaxVersionsFromPolicy());
        newBackUpUploadLog()->info("$$$$$$backup type>>>>>>>>{}", orNull(backupType));
        Text chosen;
        try {
            chosen = hooks_.chooseGateway(backupType);
            newBackUpUploadLog()->info("Nearest Gateway:{}", orNull(chosen));
        } catch (const std::exception& e) {
            passFaults(e);
            newBackUpUploadLog()->error("Error in get privacy gateway {}", e.what());
        }
        // An exception and an empty answer end here alike. The run returns before any row is
        // looked up, so the rows and the restart id stay as they were.
        if (!present(chosen)) {
            newBackUpUploadLog()->error("Error in get privacy gateway");
            updateFailReasonInActivityTable(2304);
            updateSystrayToolTipNotification("Privacy Gateway Not Found", "Unable to connect to the server.");
            return;
        }
        uploadIPForGateway = chosen;
        if (!prevIPForGateway) prevIPForGateway = uploadIPForGateway;
        // If two dedup entries share a checksum, the later one wins. The map is filled only with
        // external storage, so on the direct route this run adds nothing to it.
        for (const auto& d : dedupSet_) dedupHashMap[orEmpty(d.md5Value)] = orEmpty(d.backupId);
        newBackUpUploadLog()->info("Size of dedup hashMap{}", dedupHashMap.size());
    }

    // The upper end is read once, so rows added to the table during the walk are left for another
    // run.
    const std::int64_t highest = newBackUpCrawlDAOImpl.getHighestId();
    if (restart_) {
        // The given id is the last one done: a restart with 41 begins at row 42.
        restartId = givenRestartId_ + 1;
        newBackUpUploadLog()->info("Inside restart so id is: {}", restartId);
    } else {
        restartId = 1;
        newBackUpUploadLog()->info("Fresh backup so id is:{}", restartId);
    }
    firstRowProcessed = restartId;
    // Starting one below the first row means that a walk stopped at once reports no progress: for
    // a start at 42 this is 41, the id already stored.
    std::int64_t lastWalked = restartId - 1;
    for (; restartId <= highest; ++restartId) {
        // Stop leaves lastWalked at the row before, so the row in hand is not counted as done.
        if (processRow(restartId, limiter) == RowEnd::Stop) break;
        lastWalked = restartId;
        // Once a row waits in the stream the stored id stands still. If rows 1 and 2 are settled
        // on their own and row 3 enters the stream, the id stays at 2 however far the walk goes,
        // until the gateway has answered. A row that failed on its own counts as walked too.
        if (inStream_.empty()) updateRestartId(lastWalked);
    }

    // End steps.
    const bool confirmed = [&] {
        closeStream();
        return finishStatus == 200;
    }();
    // The rows held back by the stream are released in one step here. When no stream was opened,
    // the loop has already stored the id row by row and nothing is owed.
    if (confirmed && !streamBroken_) updateRestartId(lastWalked);
    // This has to follow closeStream, which may add the rows of an unconfirmed stream to the list.
    if (!failedList.empty()) newBackUpCrawlDAOImpl.updateFailedEventForBackupList(failedList);
    NotificationHelper::setFileBeingBackedup(Text(""));
    NotificationHelper::setTotalBackupCount(uploadCount);
    NotificationHelper::setFileBeingBackedup(Text());
}

NewBackUpUpload::RowEnd NewBackUpUpload::processRow(std::int64_t id, RateLimiter& limiter) {
    std::optional<BackupTO> row = newBackUpCrawlDAOImpl.getBackupFileFromTableWithID(id);
    // An id without a row is a gap and counts as walked.
    if (!row) return RowEnd::Next;
    BackupTO& entry = *row;
    entry.restartId = id;
    // The local path is adjusted before anything reads it; the size check, the cutting and the
    // sending below all use this field.
    entry.clientData =
        MultiThreadBackupUpload::checkForMacBasePath(orEmpty(entry.clientData), StringLiterals::FILE_SEPARATOR());
    // The check stands before the statistics insert, so a row that is not going to be sent is not
    // recorded as reached.
    if (stopRequested()) {
        newBackUpUploadLog()->info("Terminated: {}", stopRequested());
        return RowEnd::Stop;
    }
    if (!entry.isFolder && recordStatistics) backupStatisticsDAOImpl.insertFileNameIntoTable(entry);
    bool gateway = false;
    // Without a policy, files of 1 MiB and more are cut and go straight to the cloud. With one,
    // its own threshold applies, and the gateway is used only if external storage is on and an
    // address was chosen.
    double threshold = 1;
    if (policyOn()) {
        if (machineLimitReached()) return RowEnd::Stop;
        gateway = externalStorage() && present(uploadIPForGateway);
        threshold = getCurrentPolicyPFTSize();
    }
    std::error_code ec;
    const auto length = entry.isFolder ? 0 : static_cast<std::int64_t>(stdfs::file_size(orEmpty(entry.clientData), ec));
    // When the size cannot be read, the crawled size decides the route. The send methods check the
    // file again themselves, so a vanished file still fails there.
    bool chunked = isChunkable(entry.isFolder, ec ? entry.fileSize : length, threshold);
    // Cleared for each row because addHeaderToMultipart sends it; a value left over would tie this
    // file to the previous file's backup id.
    isFileDedup = std::string();
    if (policyOn() && !entry.isFolder) {
        auto it = dedupHashMap.find(orEmpty(entry.md5checksum));
        if (it != dedupHashMap.end()) isFileDedup = it->second;
        if (present(isFileDedup)) {
            newBackUpUploadLog()->info("File Dedup value:{}", *isFileDedup);
            // Content already known under a backup id goes as a whole file, even above the
            // threshold.
            chunked = false;
        }
    }
    newBackUpUploadLog()->info("File chunkable: {}", chunked);
    try {
        const bool ok = chunked ? sendInParts(entry, gateway, limiter) : sendWhole(entry, gateway, limiter);
        if (!ok) fail(entry);
    } catch (const std::exception& e) {
        // An exception costs this row only: it is listed as failed and the walk goes on, unless
        // the stream broke as well.
        passFaults(e);
        newBackUpUploadLog()->error("Exception Occurred while backing up  file: {}", e.what());
        fail(entry);
    }
    return streamBroken_ ? RowEnd::Stop : RowEnd::Next;
}

bool NewBackUpUpload::sendWhole(BackupTO& entry, bool gateway, RateLimiter& limiter) {
    newBackUpUploadLog()->info("Normal Upload  {}", !gateway);
    // The base method sends and settles the file by itself. On the gateway route below, true for a
    // file means only that it was written into the stream, not that it was accepted.
    if (!gateway) return uploadFile(entry);
    NotificationHelper::setFileBeingBackedup(entry.clientData);
    NotificationHelper::setTotalBackupCount(uploadCount);
    deleteChunkFolder(entry);
    // Checked before the stream is touched, so a missing or changed file fails alone and leaves
    // the shared request usable.
    if (!localFileAsCrawled(entry, true)) return false;
    serverErrorRetryCounter = 1;
    if (!entry.bkupStatus) {
        entry.bkupStatus = STARTED;
        entry.gatewayIP = uploadIPForGateway;
        storeStatus(entry);
    }
    if (entry.isFolder) {
        // A folder is known to the server by its files' paths: no part.
        entry.bkupStatus = COMPLETED;
        storeStatus(entry);
        return true;
    }
    // Also tested before the part is begun: this entry fails, while the stream and the rows
    // already in it are unaffected.
    if (!headerSafe(entry)) {
        newBackUpUploadLog()->error("a name or path with a line break cannot travel in a part: {}",
                                    orEmpty(entry.clientData));
        return false;
    }
    try {
        MultiPartBackupAdapter& s = stream();
        s.addFormField();
        addHeaderToMultipart(entry, uploadIPForGateway, orEmpty(entry.clientData));
        s.addFilePart(stdfs::path(orEmpty(entry.clientData)), limiter);
    } catch (const std::exception& e) {
        passFaults(e);
        newBackUpUploadLog()->error("CrawlAdapterException {}", e.what());
        // The failure may have left a part half written, so nothing more can follow it. processRow
        // sees the flag and ends the walk.
        streamBroken_ = true;
        return false;
    }
    // Added only after the part went out in full. A row whose part failed is listed by processRow
    // instead, so it does not enter failedList twice.
    inStream_.push_back(entry);
    return true;
}

bool NewBackUpUpload::sendInParts(BackupTO& entry, bool gateway, RateLimiter& limiter) {
    if (!localFileAsCrawled(entry, true)) return false;
    const std::string folder = createChunkFolder(entry);
    // uploadChunkFiles and the code below append the part name directly, so the path needs its
    // closing slash.
    const std::string chunkPath = folder + "/";
    std::vector<std::string> names;
    newBackUpUploadLog()->info("inside before split and backup>>>>>>>>>");
    try {
        // Cutting throws when the file changes length under it. No part has been sent at that
        // point, so the folder can go and only this row fails.
        names = splitAndWrite(orEmpty(entry.clientData), folder);
    } catch (const std::exception& e) {
        passFaults(e);
        newBackUpUploadLog()->error("Inside split and write catch skipping chunk file {}", e.what());
        deleteChunkFolder(entry);
        backupStatisticsDAOImpl.updateFailedStatusFileNameIntoTable(entry, Text("File Modified"));
        return false;
    }
    // The list is empty when the file has vanished since the check or has no bytes.
    if (names.empty() || stopRequested()) {
        if (names.empty()) newBackUpUploadLog()->info("List of chunks size is zero");
        deleteChunkFolder(entry);
        return false;
    }
    if (!gateway) {
        ChunkFileElement chunk;
        chunk.fileChunks = names;
        const std::int32_t versions = SettingHelper::getMaxVersionsToKeep();
        const bool sent = uploadChunkFiles(entry, chunkPath, chunk, names.front(), false, versions);
        // Storing is asked for only when all requested parts went up; 0 stands for parts that did
        // not and fails the test for 200 below.
        const int answer = sent ? storeChunks(entry, chunk, versions) : 0;
        // Removed before the answer is judged, because neither outcome needs the local parts any
        // more.
        deleteChunkFolder(entry);
        if (answer != 200) {
            newBackUpUploadLog()->info(" Chunk File not merged. ");
            return false;
        }
        completeFile(entry);
        newBackUpUploadLog()->info("Chunk File merged successfully ");
        entry.bkupStatus = COMPLETED;
        entry.gatewayIP = uploadIP_;
        storeStatus(entry);
        return true;
    }
    if (!headerSafe(entry)) {
        deleteChunkFolder(entry);
        return false;
    }
    NotificationHelper::setFileBeingBackedup(entry.clientData);
    NotificationHelper::setTotalBackupCount(uploadCount);
    if (!entry.bkupStatus) {
        entry.bkupStatus = STARTED;
        entry.gatewayIP = uploadIPForGateway;
        storeStatus(entry);
    }
    serverErrorRetryCounter = 1;
    try {
        MultiPartBackupAdapter& s = stream();
        // Each part repeats the entry's headers and adds its own name and checksum, the checksum
        // being read from the part file on disk.
        for (const auto& name : names) {
            const std::string md5 = orEmpty(MD5Generator::generateMD5OfFile(chunkPath + name));
            s.addFormField();
            addHeaderToMultipart(entry, uploadIPForGateway, orEmpty(entry.clientData));
            addChunkHeaders(md5, name, true);
            s.addFilePart(stdfs::path(chunkPath + name), limiter);
        }
        sendChunkValues(entry, chunkPath, names, limiter);
    } catch (const std::exception& e) {
        passFaults(e);
        newBackUpUploadLog()->error("CrawlAdapterException {}", e.what());
        streamBroken_ = true;
        deleteChunkFolder(entry);
        return false;
    }
    // The parts went out with the request: the folder is no longer needed.
    deleteChunkFolder(entry);
    inStream_.push_back(entry);
    return true;
}

// ---------------------------------------------------------------------------
// The stream

MultiPartBackupAdapter& NewBackUpUpload::stream() {
    // Creation is locked against a cancel from another thread. The reference stays valid after the
    // lock is released because only closeStream, on the run's own thread, takes the adapter away.
    std::lock_guard lock(streamMutex_);
    if (!multiPartBackupAdapter) {
        multiPartBackupAdapter = std::make_unique<MultiPartBackupAdapter>(
            orEmpty(uploadIPForGateway), std::nullopt, REQUEST_URL, orEmpty(cloudName_), orEmpty(keyStorePath_));
        streamOpened = true;
    } else {
        newBackUpUploadLog()->debug("connection not null>>>>>>>>");
    }
    return *multiPartBackupAdapter;
}

void NewBackUpUpload::addHeaderToMultipart(const BackupTO& entry, const Text& gatewayText, const stdfs::path& local) {
    newBackUpUploadLog()->debug("adding header>>>>>>>>>>>");
    std::error_code ec;
    const auto length = entry.isFolder ? 0 : stdfs::file_size(local, ec);
    // The stream must be open already, so callers go through stream() first. For a part, local is
    // still the whole file, and file-size therefore gives the full length; it is 0 when the length
    // cannot be read.
    MultiPartBackupAdapter& s = *multiPartBackupAdapter;
    s.addHeaderField("gatewayName", orEmpty(gatewayText));
    s.addHeaderField("fileMD5", orEmpty(entry.md5checksum));
    s.addHeaderField("dedupifiedBackupId", orEmpty(isFileDedup));
    s.addHeaderField("maxVersions", std::to_string(SettingHelper::getMaxVersionsToKeep()));
    s.addHeaderField("is-base-folder", flag(entry.baseFolder));
    s.addHeaderField("is-folder", flag(entry.isFolder));
    s.addHeaderField("is-exists", "true");
    s.addHeaderField("fileMD5", orEmpty(entry.md5checksum));
    s.addHeaderField("modified", std::to_string(entry.lastModifiedTimestamp));
    s.addHeaderField("backupBatchId", orEmpty(batchIdForBackup));
    s.addHeaderField("userUnderLegalHold", "false");
    s.addHeaderField("userName", lowerUserName());
    s.addHeaderField("deviceUUID", orEmpty(SettingHelper::getDeviceUUId()));
    s.addHeaderField("file-path", orEmpty(entry.abstractFilePath));
    s.addHeaderField("file-name", orEmpty(entry.fileName));
    s.addHeaderField("cloudName", orEmpty(cloudName_));
    s.addHeaderField("prevGatewayName", orEmpty(prevIPForGateway));
    s.addHeaderField("token", orEmpty(token_));
    s.addHeaderField("osType", orEmpty(SettingHelper::getOsName()));
    s.addHeaderField("file-size", std::to_string(ec ? 0 : length));
    s.addHeaderField("restartId", std::to_string(restartId));
}

void NewBackUpUpload::addChunkHeaders(const std::string& md5, const std::string& name, bool isChunk) {
    newBackUpUploadLog()->debug("chunk Md5 checkSum>>>>{}", md5);
    MultiPartBackupAdapter& s = *multiPartBackupAdapter;
    s.addHeaderField("fileChunkNamesa", "");
    s.addHeaderField("chunkFileMD5", md5);
    s.addHeaderField("chunkFileName", name);
    s.addHeaderField("isNormalFile", "false");
    s.addHeaderField("isAChunkFile", flag(isChunk));
}

void NewBackUpUpload::sendChunkValues(const BackupTO& entry, const std::string& chunkPath,
                                      const std::vector<std::string>& names, RateLimiter& limiter) {
    std::string joined;
    // Two parts give "part000001.<md5>,part000002.<md5>", in the order they were cut.
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "," : "") + names[i];
    // The list lies in the part folder, so it is removed together with the parts.
    const stdfs::path values = stdfs::path(chunkPath) / "chunkvalues";
    write(joined, values);
    MultiPartBackupAdapter& s = *multiPartBackupAdapter;
    s.addFormField();
    addHeaderToMultipart(entry, uploadIPForGateway, orEmpty(entry.clientData));
    // The closing part carries the name and checksum of the last part, but its body is the list;
    // isAChunkFile set to false tells it from a real part.
    addChunkHeaders(orEmpty(MD5Generator::generateMD5OfFile(chunkPath + names.back())), names.back(), false);
    s.addFilePart(values, limiter);
}

void NewBackUpUpload::closeStream() {
    std::unique_ptr<MultiPartBackupAdapter> closing;
    {
        std::lock_guard lock(streamMutex_);
        if (!multiPartBackupAdapter) return;
    }
    if (streamBroken_) {
        // A request with a damaged part is dropped, not finished, so no answer is waited for and
        // its rows fail below.
        multiPartBackupAdapter->cancelUpload();
    } else {
        try {
            finishStatus = multiPartBackupAdapter->finish();
            newBackUpUploadLog()->info("the gateway answered the stream with {}", *finishStatus);
        } catch (const std::exception& e) {
            passFaults(e);
            newBackUpUploadLog()->error("error in multipart backup adapter finish call {}", e.what());
        }
    }
    {
        std::lock_guard lock(streamMutex_);
        // The field is emptied under the lock, while the adapter itself is destroyed when this
        // method returns, so a cancel from another thread is not held up by the destruction.
        closing = std::move(multiPartBackupAdapter);
    }
    const bool confirmed = finishStatus == 200 && !streamBroken_;
    // One answer decides for all rows in the stream: with three files written and an answer of
    // 500, all three fail. Only here do gateway files enter the totals.
    for (auto& entry : inStream_) {
        if (confirmed) {
            completeFile(entry);
            entry.bkupStatus = COMPLETED;
            storeStatus(entry);
        } else {
            fail(entry);
        }
    }
    inStream_.clear();
}

}  // namespace quillon
