/*
 * Uploads a list of backup entries one after another, directly or through a gateway picked at the
 * start of the run, and records their state in the backup image table. Control passes from run()
 * to uploadEntry(), which sends an entry whole or cut into parts. A failed entry goes into
 * failedList, and run() takes such entries out of the list and the image only once the loop has
 * ended. The steps share the gateway addresses and the dedup map, so run() fills these before the
 * first entry is sent.
 */
#include "backup/superseded/BackUpUpload.h"

#include <algorithm>
#include <cstdio>

#include "api/BackupAdapter.h"
#include "model/Ascii.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "model/NotificationHelper.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon {

namespace stdfs = std::filesystem;

namespace {

constinit const logging::FileLogger backUpUploadLog{"BackUpUpload"};

}  // namespace

// files is handed to the base without std::move because backUpImageDAOImpl still reads
// files.backUpDb after the base has been built.
BackUpUpload::BackUpUpload(Text cloudAddress, std::optional<int> port, Text cloudName, Text token,
                           std::vector<BackupTO> list, DatabaseFiles files, Text keyStorePath,
                           std::vector<DedupTO> dedupSet, SupersededUploadHooks hooks)
    : SupersededUpload("BackUpUpload", std::move(cloudAddress), port, std::move(cloudName), std::move(token),
                       std::move(keyStorePath), std::move(dedupSet), files, std::move(hooks)),
      uploadList(std::move(list)),
      backUpImageDAOImpl(files.backUpDb) {}

// The join belongs in this destructor, not only in the base's: run() uses uploadList and
// backUpImageDAOImpl, which are destroyed as soon as this body ends.
BackUpUpload::~BackUpUpload() {
    stopAndJoin();
}

// Zero padding makes the names sort in part order: number 7 with checksum abc gives
// "part000000007.abc". The prefix fits its buffer for any int.
std::string BackUpUpload::chunkName(int number, const std::string& md5) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "part%09d.", number);
    return prefix + md5;
}

std::vector<std::string> BackUpUpload::splitAndWrite(const stdfs::path& file, const stdfs::path& folder) {
    return cutIntoParts(file, folder, CHUNK_SIZE, chunkName);
}

Text BackUpUpload::putEntryInPortal(const BackupTO& entry) {
    return backUpAdapter->uploadExternalBackUpFile(entry, orEmpty(uploadIP_), port_, orEmpty(entry.clientData), token_);
}

// Removes before inserting, so that a change of status replaces the entry's row instead of adding
// a second one.
void BackUpUpload::storeStatus(const BackupTO& entry) {
    backUpImageDAOImpl.removeListFromTable({entry});
    backUpImageDAOImpl.insertFileToBackupImageTable(entry);
}

// Keeps a copy of the entry as it is now and leaves the image alone; run() matches the copies by
// file name and path at the end.
void BackUpUpload::fail(BackupTO& entry) {
    failedList.push_back(entry);
}

// ---------------------------------------------------------------------------
// The run

void BackUpUpload::resumeInterruptedRow() {
    if (uploadList.empty()) return;
    // The row found here comes from an earlier run. If the list holds the same file, that entry is
    // marked STARTED and the row's gateway becomes prevIPForGateway, which is later sent along
    // with the upload.
    auto started = backUpImageDAOImpl.searchFilename();
    if (!started || started->empty()) return;
    BackupTO row = started->front();
    bool passedOne = false;
    bool matched = false;
    for (auto& entry : uploadList) {
        if (entry.fileName == row.fileName && entry.abstractFilePath == row.abstractFilePath) {
            entry.bkupStatus = STARTED;
            prevIPForGateway = row.gatewayIP;
            matched = true;
            break;
        }
        passedOne = true;
    }
    // The old row stays untouched only when the very first entry matches. With the list A, B and a
    // row for B, passing A sets passedOne and the row is stored as FAILED; the same happens when
    // nothing matches.
    if (passedOne || !matched) {
        row.bkupStatus = FAILED;
        storeStatus(row);
    }
    // The resumed entry first; entries without a status last, in their order.
    std::stable_sort(uploadList.begin(), uploadList.end(), [](const BackupTO& a, const BackupTO& b) {
        // Two entries without a status compare as equal in both directions, which the sort needs
        // for a valid ordering and which lets stable_sort keep their order.
        if (!a.bkupStatus) return false;
        if (!b.bkupStatus) return true;
        return *a.bkupStatus > *b.bkupStatus;
    });
}

void BackUpUpload::run() {
    uploadCount = 0;
    failedList.clear();
    resumeInterruptedRow();
    const bool gateway = policyOn() && externalStorage();
    if (gateway && !uploadList.empty()) {
        SettingHelper::setMaxVersionsToKeep(getMaxVersionsFromPolicy());
        Text chosen;
        try {
            chosen = hooks_.chooseGateway(Text("ALL"));
            backUpUploadLog()->info("Nearest Gateway:{}", orNull(chosen));
        } catch (const std::exception& e) {
            passFaults(e);
            backUpUploadLog()->error("Error in geting privacy gateway {}", e.what());
        }
        // Without a gateway the run ends before any entry is tried, so uploadCount stays 0 and
        // failedList stays empty.
        if (!present(chosen)) {
            backUpUploadLog()->error("Error duriing geting privacy gateway");
            updateSystrayToolTipNotification("Privacy Gateway Not Found", "Unable to connect to the server.");
            return;
        }
        uploadIPForGateway = chosen;
        runGateway_ = chosen;
        // An address taken over from an interrupted row wins; otherwise the previous and the
        // current gateway are the same.
        if (!prevIPForGateway) prevIPForGateway = uploadIPForGateway;
        // Maps checksum to backup id; if a checksum occurs twice in the set, the later id replaces
        // the earlier one.
        for (const auto& d : dedupSet_) dedupHashMap[orEmpty(d.md5Value)] = orEmpty(d.backupId);
        if (!dedupSet_.empty()) backUpUploadLog()->info("Size of dedup files hashMap {}", dedupHashMap.size());
    }
    for (auto& entry : uploadList) {
        if (stopRequested()) {
            backUpUploadLog()->info("isTerminated: {}", stopRequested());
            break;
        }
        double threshold = 1;
        if (policyOn()) {
            // Leaves the loop without failing the remaining entries, so they stay in uploadList,
            // as they do after a stop request.
            if (machineLimitReached()) break;
            threshold = getCurrentPolicyPFTSize();
        }
        // An exception costs only the entry that raised it; the loop goes on with the next one.
        try {
            uploadEntry(entry, gateway, threshold);
        } catch (const std::exception& e) {
            passFaults(e);
            backUpUploadLog()->error("Exception Occurred while backing up  file: {}", e.what());
            fail(entry);
        }
    }
    // End steps: failed entries leave the list and the image.
    if (!failedList.empty()) {
        backUpImageDAOImpl.removeListFromTable(failedList);
        std::erase_if(uploadList, [&](const BackupTO& e) {
            return std::any_of(failedList.begin(), failedList.end(), [&](const BackupTO& f) {
                return f.fileName == e.fileName && f.abstractFilePath == e.abstractFilePath;
            });
        });
    }
    NotificationHelper::setFileBeingBackedup(Text(""));
    NotificationHelper::setTotalBackupCount(uploadCount);
    NotificationHelper::setFileBeingBackedup(Text());
}

void BackUpUpload::uploadEntry(BackupTO& entry, bool gateway, double threshold) {
    std::error_code ec;
    const auto length = entry.isFolder ? 0 : static_cast<std::int64_t>(stdfs::file_size(orEmpty(entry.clientData), ec));
    // If the size cannot be read from disk, ec is set and the crawled fileSize decides instead; a
    // folder counts as length 0.
    bool chunked = isChunkable(entry.isFolder, ec ? entry.fileSize : length, threshold);
    if (policyOn() && !entry.isFolder) {
        // isFileDedup is overwritten for each file, so an id found for one file does not carry
        // over to the next. A file with a known id is sent whole, whatever its size.
        auto it = dedupHashMap.find(orEmpty(entry.md5checksum));
        isFileDedup = it == dedupHashMap.end() ? std::string() : it->second;
        if (present(isFileDedup)) {
            backUpUploadLog()->info("Is file a dedup value:{}", *isFileDedup);
            chunked = false;
        }
    }
    backUpUploadLog()->info("IS FILE CHUNKABLE: {}", chunked);
    if (!chunked) {
        const bool ok = gateway ? uploadFileViaGateway(entry) : uploadFile(entry);
        if (!ok) fail(entry);
        return;
    }
    uploadInParts(entry, gateway);
    backUpUploadLog()->info(" IS isNormalUpload {}", false);
}

void BackUpUpload::uploadInParts(BackupTO& entry, bool gateway) {
    if (!localFileAsCrawled(entry, true)) {
        fail(entry);
        return;
    }
    const std::string folder = createChunkFolder(entry);
    const std::string chunkPath = folder + "/";
    std::vector<std::string> names;
    try {
        names = splitAndWrite(orEmpty(entry.clientData), folder);
    } catch (const std::exception& e) {
        passFaults(e);
        // A file that cannot be cut whole-and-unchanged is not sent in parts
        // nor whole: it fails and its parts go.
        backUpUploadLog()->error("Split and write catch skipping chunk file {}", e.what());
        deleteChunkFolder(entry);
        backupStatisticsDAOImpl.updateFailedStatusFileNameIntoTable(entry, Text("File Modified"));
        fail(entry);
        return;
    }
    if (stopRequested()) {
        deleteChunkFolder(entry);
        fail(entry);
        return;
    }
    if (names.empty()) {
        backUpUploadLog()->info("List of chunks size is zero");
        deleteChunkFolder(entry);
        fail(entry);
        return;
    }
    ChunkFileElement chunk;
    chunk.fileChunks = names;
    const std::int32_t versions = SettingHelper::getMaxVersionsToKeep();
    // The parts must remain on disk until this call returns, and every way out after the cut
    // deletes the chunk folder.
    if (!uploadChunkFiles(entry, chunkPath, chunk, names.front(), gateway, versions)) {
        deleteChunkFolder(entry);
        fail(entry);
        return;
    }
    if (gateway) {
        completeFile(entry);
        backUpUploadLog()->info("Chunk File merged successfully");
        deleteChunkFolder(entry);
        entry.bkupStatus = COMPLETED;
        storeStatus(entry);
        // Puts back the address chosen at the start of the run, so that the next entry begins with
        // it.
        uploadIPForGateway = runGateway_;
        return;
    }
    // Without a gateway, sending the parts is not enough: the entry counts as complete only when
    // storeChunks answers 200.
    const int answer = storeChunks(entry, chunk, versions);
    deleteChunkFolder(entry);
    if (answer != 200) {
        backUpUploadLog()->info(" Chunk File not merged");
        fail(entry);
        return;
    }
    completeFile(entry);
    entry.bkupStatus = COMPLETED;
    entry.gatewayIP = uploadIP_;
    storeStatus(entry);
}

// ---------------------------------------------------------------------------
// Whole files through the gateway

bool BackUpUpload::uploadFileViaGateway(BackupTO& entry) {
    NotificationHelper::setFileBeingBackedup(entry.clientData);
    NotificationHelper::setTotalBackupCount(uploadCount);
    // Parts left in this entry's chunk folder are of no use to a whole-file upload.
    deleteChunkFolder(entry);
    if (!localFileAsCrawled(entry, true)) return false;
    if (!handleHttpRequestsFromGateway(entry)) {
        entry.bkupStatus = FAILED;
        storeStatus(entry);
        return false;
    }
    completeFile(entry);
    entry.bkupStatus = COMPLETED;
    storeStatus(entry);
    return true;
}

bool BackUpUpload::handleHttpRequestsFromGateway(BackupTO& entry) {
    serverErrorRetryCounter = 1;
    Text gatewayAddress = uploadIPForGateway;
    NotificationHelper::setFileBeingBackedup(entry.clientData);
    if (entry.isFolder) {
        // The checksum of a folder is the text "null", not an absent value. The folder gets its
        // image row below but is never sent.
        entry.md5checksum = "null";
    } else {
        Text md5 = MD5Generator::generateMD5OfFile(orEmpty(entry.clientData));
        if (present(md5))
            entry.md5checksum = md5;
        else
            backUpUploadLog()->error("error when setting md5 while handling http request from gateway");
    }
    // An entry resumed as STARTED skips this and keeps its status. For others the row is written
    // before sending, so an interruption leaves a trace with the gateway used.
    if (!entry.bkupStatus) {
        entry.bkupStatus = STARTED;
        entry.gatewayIP = uploadIPForGateway;
        storeStatus(entry);
    }
    int failures = 0;
    while (true) {
        if (entry.isFolder) return true;
        if (stopRequested()) return false;
        int r = 0;
        try {
            r = backUpAdapter->uploadFileUsingGateway(entry, orEmpty(gatewayAddress), port_, orEmpty(entry.clientData),
                                                      orEmpty(cloudName_), SettingHelper::readTokenFromFile(),
                                                      Text(lowerUserName()), SettingHelper::getDeviceUUId(),
                                                      SettingHelper::getOsName(), prevIPForGateway, isFileDedup,
                                                      SettingHelper::getMaxVersionsToKeep(), Text(""), Text(""));
        } catch (const CrawlAdapterException& e) {
            backUpUploadLog()->error("Exception occurred  CrawlAdapterException: {}", e.what());
            ++failures;
            // Only exceptions count towards GATEWAY_ATTEMPTS. Each one below the limit moves the
            // retry to another address held in the local gatewayAddress; uploadIPForGateway is not
            // assigned here.
            if (failures >= GATEWAY_ATTEMPTS) {
                isTerminated = true;
                return false;
            }
            gatewayAddress = sleepAndGetNearestGateway(gatewayAddress);
            continue;
        }
        backUpUploadLog()->info("Response for uploading file:{}", r);
        switch (r) {
            case 3:
                NotificationHelper::cloudSpaceExceeded = false;
                return true;
            case 4:
                isTerminated = true;
                return false;
            case 500:
                ++serverErrorRetryCounter;
                // The counter starts at 1 for each entry: the first 500 makes it 2, which waits
                // and retries, and the second makes it 3, which gives up.
                if (serverErrorRetryCounter % 2 == 1) return false;
                backUpUploadLog()->info("Response 500 retry true");
                if (!waitAMinute()) {
                    backUpUploadLog()->info("Thread interrupted in chunk response empty block");
                    return false;
                }
                continue;
            case 1011:
                updateSystrayToolTipNotification("User Limit Exceeded",
                                                 "The storage space limit has been reached.  Please contact your "
                                                 "Administrator.");
                PolicyManagementServerHelper::updateFailCodeToActivityHistory(1981);
                isTerminated = true;
                return false;
            default:
                reactToRefusal(r, entry);
                return false;
        }
    }
}

}  // namespace quillon
