/*
 * Gives the uploaders of the earlier path their common ground: policy lookups, cutting files, part
 * folders, waits, address changes, totals and the sending of one request at a time. uploadFile
 * takes a whole file through the local check, the request loop and the bookkeeping. For a cut file
 * the derived class calls cutIntoParts, uploadChunkFiles and storeChunks in that order and does
 * its own bookkeeping. Row states go through storeStatus, which the derived class directs to its
 * own table. The loops share the stop request and isTerminated, and a failed connection may change
 * the address used for later requests.
 */
#include "backup/superseded/SupersededUpload.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>
#include <stdexcept>
#include <system_error>

#include "api/BackupAdapter.h"
#include "api/CloudIPHelper.h"
#include "backup/MultiThreadBackupUpload.h"
#include "model/Ascii.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "model/NotificationHelper.h"
#include "model/PropertyHelper.h"
#include "model/elements/FileElements.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/RemoveTree.h"
#include "platform/SystemInfo.h"
#include "settings/SettingHelper.h"
#include "status/DunmereIPHelper.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon {

namespace stdfs = std::filesystem;

namespace {

// Messages from this class appear under this one logger name, whichever uploader is running.
constinit const logging::FileLogger supersededUploadLog{"BackUpUpload"};

bool trueText(const Text& t) {
    // A missing setting counts as off, and the case of the letters does not matter.
    return t && ascii::equalsIgnoreCase(*t, "true");
}

}  // namespace

// The adapter is built from the members, not the parameters, because the parameters have been
// moved from by then.
SupersededUpload::SupersededUpload(std::string threadName, Text uploadIP, std::optional<int> port, Text cloudName,
                                   Text token, Text keyStorePath, std::vector<DedupTO> dedupSet, DatabaseFiles files,
                                   SupersededUploadHooks hooks)
    : BaseJob(std::move(threadName)),
      uploadIP_(std::move(uploadIP)),
      port_(port),
      cloudName_(std::move(cloudName)),
      token_(std::move(token)),
      keyStorePath_(std::move(keyStorePath)),
      dedupSet_(std::move(dedupSet)),
      files_(std::move(files)),
      hooks_(std::move(hooks)),
      backUpAdapter(std::make_shared<BackupAdapter>(orEmpty(cloudName_), orEmpty(keyStorePath_))),
      backupStatisticsDAOImpl(files_.backUpDb),
      backupActivityHistoryDAOImpl(files_.activityDb),
      backupPolicyDAOImpl(files_.backUpDb) {
    // Only hooks left empty get the real implementation, so a caller can replace one and keep the
    // others.
    if (!hooks_.chooseGateway)
        hooks_.chooseGateway = [](const Text& type) {
            return PolicyManagementServerHelper::getPrivacyGatewayIP(type, false);
        };
    if (!hooks_.usedMemory) hooks_.usedMemory = [] { return platform::SystemInfo::usedMemoryPercent(); };
    if (!hooks_.lookupAddresses) {
        // The cloud name and key store path are captured as copies, so the hook does not depend on
        // this object.
        hooks_.lookupAddresses = [cloud = cloudName_, store = orEmpty(keyStorePath_)](std::span<Text> addresses,
                                                                                      std::span<Text> ports) {
            return NetworkHelper::updateGaeIpFromServer(cloud, store, addresses, ports);
        };
    }
}

SupersededUpload::~SupersededUpload() = default;

std::string SupersededUpload::lowerUserName() {
    return ascii::lower(orEmpty(SettingHelper::getUserName()));
}

void SupersededUpload::abortUploadProcesses() {
    backUpAdapter->cancelHttpPut();
}

void SupersededUpload::stop() {
    // The request to stop comes first. The cancelled call then returns to a loop that sees it; the
    // other way round, the loop could start another attempt before the stop was known.
    requestStop();
    abortUploadProcesses();
}

double SupersededUpload::checkSystemUsage() {
    const std::optional<double> used = hooks_.usedMemory();
    if (!used) {
        supersededUploadLog()->error("error while checking system usage");
        // An unknown reading counts as no load, so with a limit above zero a failed measurement
        // does not end the backup.
        return 0;
    }
    supersededUploadLog()->info("Total used system memory in percentage.......: {}", *used);
    supersededUploadLog()->info("System memory percentage is:{}", *used);
    return *used;
}

void SupersededUpload::write(std::string_view bytes, const stdfs::path& file) {
    CorvanaFileSystemUtils().write(bytes, file);
}

// ---------------------------------------------------------------------------
// Policy values

std::optional<BackupPolicyTO> SupersededUpload::firstPolicy() {
    // Read from the database on each call, so the getters below follow a policy that changes
    // during a run. When several policies are stored only the first one counts.
    auto policies = backupPolicyDAOImpl.getBackupPolicyDetails();
    if (!policies || policies->empty()) return std::nullopt;
    return policies->front();
}

std::int32_t SupersededUpload::getCpuUtilFromUser() {
    const auto p = firstPolicy();
    // Without a policy the machine may be used up to 80 percent.
    return p ? p->cpuUtilization : 80;
}

std::int32_t SupersededUpload::getCurrentPolicyPFTSize() {
    const auto p = firstPolicy();
    if (!p) return 0;
    // 0 means that files are not to be cut; isChunkable reads it that way.
    return orEmpty(p->pftEnabled) == "true" ? p->pftSize : 0;
}

std::int32_t SupersededUpload::getMaxVersionsFromPolicy() {
    const auto p = firstPolicy();
    if (!p) return 0;
    supersededUploadLog()->info("MaxVersions to Keep {}", p->maxVersions);
    // Besides returning the number, this passes the legal hold setting on, as "false" when the
    // policy leaves it empty. Without a policy the setting is left untouched.
    SettingHelper::setIsLegalHoldEnabled(present(p->legalHoldEnabled) ? p->legalHoldEnabled : Text("false"));
    return p->maxVersions;
}

bool SupersededUpload::policyOn() {
    return trueText(SettingHelper::getIsEnableBackupPolicy());
}

bool SupersededUpload::externalStorage() {
    return trueText(SettingHelper::getIsExternalStorageSelected());
}

// ---------------------------------------------------------------------------
// Cutting

bool SupersededUpload::isChunkable(bool isFolder, std::int64_t length, double thresholdMiB) {
    if (isFolder || thresholdMiB == 0) return false;
    // Compared as a fraction, not in whole MiB. With a threshold of 1, a file of 1048576 bytes is
    // cut and one of 1048575 bytes goes whole.
    return static_cast<double>(length) / 1048576.0 >= thresholdMiB;
}

std::vector<std::string> SupersededUpload::cutIntoParts(
    const stdfs::path& file, const stdfs::path& folder, std::int64_t chunkBytes,
    const std::function<std::string(int, const std::string&)>& name) {
    // The names come back in file order and the parts lie in folder, which must exist. A file of
    // 10 MiB with 4 MiB parts yields three: 4, 4 and 2 MiB. An empty file yields an empty list.
    std::vector<std::string> names;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // A file that is gone gives an empty list, while one that exists but cannot be opened is
        // an error, so the caller can tell the two apart.
        if (!stdfs::exists(file, ec)) return names;
        throw std::runtime_error("the file cannot be read: " + file.string());
    }
    std::error_code ec;
    // The length is fixed before the first read. The loop cuts exactly this many bytes, and the
    // check at the end compares against it.
    const auto length = static_cast<std::int64_t>(stdfs::file_size(file, ec));
    if (ec) throw std::runtime_error("the file's length cannot be read: " + file.string());
    supersededUploadLog()->info("Inside split and write function");
    std::string buffer;
    std::int64_t done = 0;
    int number = 0;
    while (done < length) {
        // The last part takes what is left, so no part is padded.
        const std::int64_t size = std::min(chunkBytes, length - done);
        if (size < chunkBytes) supersededUploadLog()->info("CHUNK SIZE: {}", size);
        buffer.resize(static_cast<std::size_t>(size));
        in.read(buffer.data(), static_cast<std::streamsize>(size));
        // Fewer bytes than planned means the file was shortened meanwhile; going on would produce
        // parts of a content that never existed as a whole.
        if (in.gcount() != static_cast<std::streamsize>(size))
            throw std::runtime_error("the file became shorter while it was cut: " + file.string());
        done += size;
        ++number;
        // The part is written under a plain number first, "0" for part 1, and gets its real name
        // only once its bytes are complete.
        const stdfs::path raw = folder / std::to_string(number - 1);
        write(buffer, raw);
        // Taken from the bytes in memory, the same ones that were written, so the file need not be
        // read again.
        const std::string digest = MD5Generator::generateMD5OfString(buffer);
        const std::string partName = name(number, digest);
        stdfs::rename(raw, folder / partName);
        names.push_back(partName);
    }
    // A file that grew while it was cut was not sent whole.
    const auto after = static_cast<std::int64_t>(stdfs::file_size(file, ec));
    // The length is read again by path, and peek looks through the open stream for a byte after
    // the last part. Either one alone is enough to reject the cut.
    if (ec || after != length || in.peek() != std::char_traits<char>::eof())
        throw std::runtime_error("the file changed length while it was cut: " + file.string());
    supersededUploadLog()->info("End of split and write function");
    return names;
}

std::string SupersededUpload::createChunkFolder(const BackupTO& entry) {
    const std::string folder = MultiThreadBackupUpload::partFolderFor(entry);
    // An entry for the same folder may remain from before, and emplace would leave it in place
    // instead of registering anew.
    partFolders_.erase(folder);
    partFolders_.emplace(folder, InFlightArtefacts::Registration(folder));
    // Parts left from an earlier attempt must not mix with the new ones. A failure here is only
    // logged, since creating the folder below decides whether the work can go on.
    std::error_code ec = platform::removeTree(folder);
    if (ec) supersededUploadLog()->error("Exception while creating folder {}", ec.message());
    ec.clear();
    stdfs::create_directories(folder, ec);
    if (ec) {
        supersededUploadLog()->error("Error in create chunk folder {}", ec.message());
        // sendInParts calls this outside its own try block, so the exception travels up to
        // processRow, which marks the row as failed.
        throw std::runtime_error("Error in create chunk folder");
    }
    return folder;
}

void SupersededUpload::deleteChunkFolder(const BackupTO& entry) {
    const std::string folder = MultiThreadBackupUpload::partFolderFor(entry);
    std::error_code ec;
    // symlink_status looks at the path itself, so a link is found even when its target is gone.
    // With nothing there the removal is skipped, which makes the call harmless for files that were
    // not cut.
    if (stdfs::exists(stdfs::symlink_status(folder, ec))) {
        if (const std::error_code failed = platform::removeTree(folder))
            supersededUploadLog()->error("Chunk folder deletion Failed {}", failed.message());
    }
    // The registration is given up only after the removal has been tried.
    partFolders_.erase(folder);
}

// ---------------------------------------------------------------------------
// Waits and addresses

void SupersededUpload::reactToRefusal(int code, const BackupTO& entry) {
    // Some answers concern the whole installation or device and raise isTerminated: 1006, 1008 and
    // 1009. With 1007 only this file is lost, and the user is told. Any other code has no further
    // effect, and the caller simply reports the file as failed.
    switch (code) {
        case 1006:
            updateSystrayToolTipNotification("Cloud disk space full",
                                             "  Your Corvana Installation has reached its maximum storage limit.");
            // Stays set until a later whole-file upload succeeds; handleHttpRequests clears it
            // then.
            NotificationHelper::cloudSpaceExceeded = true;
            isTerminated = true;
            return;
        case 1007:
            updateSystrayToolTipNotification("Upload failed  ", " The file " + orEmpty(entry.fileName) +
                                                                    "  could not be uploaded due to lack of disk "
                                                                    "space on the server.");
            return;
        case 1008:
            isTerminated = true;
            return;
        case 1009:
            SettingHelper::setDeviceBlocked(true);
            isTerminated = true;
            return;
        default:
            return;
    }
}

bool SupersededUpload::waitAMinute() {
    // The stop request is checked again after the sleep, so a stop that arrives at its very end
    // still counts. Callers treat false as the end of their work on the file.
    return platform::current().sleeper().sleepFor(WAIT, stopToken()) && !stopRequested();
}

Text SupersededUpload::updateIpToUse(int a, int b, const Text& current) {
    // a and b are positions in the looked-up addresses, the preferred one and its alternative, and
    // must be below 3. handleHttpRequests passes 0 and 1.
    std::array<Text, 3> addresses;
    std::array<Text, 2> ports;
    if (hooks_.lookupAddresses(addresses, ports)) {
        // No value tells the caller to keep the address it has.
        if (!present(addresses[0]) && !present(addresses[1])) return std::nullopt;
        const Text& first = addresses[static_cast<std::size_t>(a)];
        if (present(first) && first != current) {
            // The old port belonged to the old address, so it is dropped along with it.
            port_.reset();
            return first;
        }
        // The preferred address is the one that just failed, so the alternative is taken. At the
        // next failure the preferred one differs from the current address again, and the two
        // alternate.
        if (first == current) {
            port_.reset();
            return addresses[static_cast<std::size_t>(b)];
        }
        return current;
    }
    // Reached only when the lookup itself failed. The nearest address is then sought directly,
    // provided a domain is configured and a policy is on.
    if (!PropertyHelper::values().MAIN_KDMX_DOMAIN.empty() && policyOn()) {
        Text vault = DunmereIPHelper().getNearestDunmereByResponseTime();
        if (present(vault)) {
            // The address found replaces all three stored addresses, so later readers of the
            // settings get it as well.
            SettingHelper::setGaeLocalIpAddress(vault);
            SettingHelper::setPublicIpAddress(vault);
            SettingHelper::setCurrentCloudIpAddress(vault);
            return vault;
        }
        return SettingHelper::getCurrentCloudIpAddress();
    }
    return current;
}

Text SupersededUpload::sleepAndGetNearestGateway(const Text& gateway) {
    // After an interrupted wait the old gateway is returned unchanged; the caller has to check for
    // the stop itself.
    if (!waitAMinute()) {
        supersededUploadLog()->info("Exception in upload file via gateway");
        return gateway;
    }
    // The gateway in use still answers: the failure was the request's own.
    if (present(gateway) && backUpAdapter->pingGatewayIP(*gateway) == 200) return gateway;
    Text chosen;
    try {
        chosen = hooks_.chooseGateway(backupType);
    } catch (const std::exception& e) {
        passFaults(e);
        supersededUploadLog()->error("error in get privacy gateway IP {}", e.what());
    }
    supersededUploadLog()->info("the pGGateway IP in catch$%$%$%$%$%{}", orNull(chosen));
    // A failed choice keeps the old gateway, so a usable address is not replaced by an empty one.
    return present(chosen) ? chosen : gateway;
}

// ---------------------------------------------------------------------------
// Totals and the machine check

bool SupersededUpload::machineLimitReached() {
    if (!policyOn()) return false;
    // The reading loses its fraction before the comparison, and reaching the limit is enough. With
    // a limit of 80, a reading of 79.9 becomes 79 and passes, while 80.0 stops the run.
    if (static_cast<std::int32_t>(checkSystemUsage()) < getCpuUtilFromUser()) return false;
    supersededUploadLog()->info("Machine utils Exceeded");
    PolicyManagementServerHelper::updateFailCodeToActivityHistory(912);
    PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit("FAILED");
    updateSystrayToolTipNotification("Machine Utils Exceeded",
                                     "Your machine utilization exceeded the limits set in the policy");
    return true;
}

void SupersededUpload::updateTotalUploadSize(const BackupTO& entry) {
    // Uses the size from the crawl, which localFileAsCrawled has matched against the file on disk
    // before sending.
    totalUploadSize += entry.fileSize;
    supersededUploadLog()->info("Total uploading size till now:{}", totalUploadSize.load());
    NotificationHelper::setTotalUploadSize(totalUploadSize);
    // The row is fetched afresh so that only the two fields below change and the rest keeps its
    // stored values. The count is kept as text, such as "3/120".
    auto row = backupActivityHistoryDAOImpl.getCurrentStatusFromBackupActivityHistoryTable();
    if (!row) return;
    row->totalUploadSize = totalUploadSize;
    row->backupUploadCount = std::to_string(NotificationHelper::getTotalBackupCount()) + "/" +
                             std::to_string(NotificationHelper::getNoOfFilesToBeBackedUp());
    backupActivityHistoryDAOImpl.updateEventToBackupActivityHistoryTable(*row);
}

void SupersededUpload::completeFile(const BackupTO& entry) {
    // Folders take part in neither the file count nor the size.
    if (entry.isFolder) return;
    ++uploadCount;
    NotificationHelper::setFileBeingBackedup(entry.clientData);
    // Has to come before updateTotalUploadSize, which reads this count back for the activity row.
    NotificationHelper::setTotalBackupCount(uploadCount);
    updateTotalUploadSize(entry);
    backupStatisticsDAOImpl.updateStatusFileNameIntoTable(entry);
}

// ---------------------------------------------------------------------------
// Whole files straight to the cloud

bool SupersededUpload::localFileAsCrawled(const BackupTO& entry, bool recordFailure) {
    const stdfs::path local = orEmpty(entry.clientData);
    // Clears the file shown as being backed up and, if asked, records the reason. uploadFile
    // passes false for recordFailure, while the gateway and part routes pass true.
    auto failed = [&](const char* text, const char* reason) {
        supersededUploadLog()->info("{}{}", text, local.string());
        NotificationHelper::setFileBeingBackedup(Text(""));
        NotificationHelper::setTotalBackupCount(uploadCount);
        if (recordFailure && !entry.isFolder)
            backupStatisticsDAOImpl.updateFailedStatusFileNameIntoTable(entry, Text(reason));
        return false;
    };
    struct stat st {};
    // lstat does not follow links, so a link is judged by its own time and size and not by its
    // target's.
    if (::lstat(local.c_str(), &st) != 0) return failed("File doesnt exist: ", "File Not Found");
    if (entry.isFolder) return true;
    // Brought to milliseconds to match the crawl's timestamp: 12 s and 345678901 ns give 12345. An
    // earlier time than the crawl's is accepted, a later one is not, and the length must be equal.
    const std::int64_t mtimeMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    // A later time, or another length, than the crawl saw: the content is not
    // the one whose checksum was validated.
    if (mtimeMs > entry.lastModifiedTimestamp || static_cast<std::int64_t>(st.st_size) != entry.fileSize)
        return failed("File modified: ", "File Modified");
    return true;
}

bool SupersededUpload::uploadFile(BackupTO& entry) {
    NotificationHelper::setFileBeingBackedup(entry.clientData);
    NotificationHelper::setTotalBackupCount(uploadCount);
    // Whole files need no parts, so a folder left by an earlier attempt to cut this file is
    // cleared.
    deleteChunkFolder(entry);
    if (!localFileAsCrawled(entry, false)) return false;
    if (!handleHttpRequests(entry)) return false;
    // The totals and the COMPLETED state are written only after the request was accepted; a failed
    // upload leaves the row as STARTED until the caller marks it.
    completeFile(entry);
    entry.bkupStatus = COMPLETED;
    entry.gatewayIP = uploadIP_;
    storeStatus(entry);
    return true;
}

bool SupersededUpload::handleHttpRequests(BackupTO& entry) {
    const std::string local = orEmpty(entry.clientData);
    supersededUploadLog()->info("Trying to upload file: {}", local);
    NotificationHelper::setFileBeingBackedup(entry.clientData);
    entry.bkupStatus = STARTED;
    entry.gatewayIP = uploadIP_;
    // Stored before the first request, so a run cut off in the middle leaves a trace of which file
    // was under way and where it was going.
    storeStatus(entry);
    // Only a connection failure leads to another attempt. An answer from the server, good or bad,
    // ends the loop at once.
    for (int attempt = 1; attempt <= DIRECT_ATTEMPTS; ++attempt) {
        if (stopRequested()) return false;
        int result = 0;
        try {
            // The token is read from its file for each attempt, so one renewed during the wait is
            // picked up.
            result = backUpAdapter->uploadBackUpFile(entry, orEmpty(uploadIP_), port_, local,
                                                     SettingHelper::readTokenFromFile());
        } catch (const CrawlAdapterException& e) {
            supersededUploadLog()->error("Exception occurred  CrawlAdapterException retry: {}", e.what());
            if (!waitAMinute()) {
                supersededUploadLog()->info("InterruptedException");
                return false;
            }
            continue;
        }
        switch (result) {
            case 3:
            case 4:
                NotificationHelper::cloudSpaceExceeded = false;
                return true;
            default:
                reactToRefusal(result, entry);
                return false;
        }
    }
    // Every attempt failed on the connection: try another address next time.
    Text next = updateIpToUse(0, 1, uploadIP_);
    // The new address serves the next file; this one is still reported as failed.
    if (present(next)) uploadIP_ = next;
    return false;
}

// ---------------------------------------------------------------------------
// Parts straight to the cloud or through the gateway, one request each

bool SupersededUpload::uploadChunkFiles(BackupTO& entry, const std::string& chunkPath, ChunkFileElement& chunk,
                                        const std::string& firstChunkName, bool gateway, std::int32_t versions) {
    NotificationHelper::setFileBeingBackedup(entry.clientData);
    NotificationHelper::setTotalBackupCount(uploadCount);
    if (!entry.bkupStatus) {
        entry.bkupStatus = STARTED;
        entry.gatewayIP = uploadIPForGateway;
        storeStatus(entry);
    }
    // Counts empty answers for this file, starting from 1; the branch for an empty answer below
    // depends on that start.
    serverErrorRetryCounter = 1;
    Text address = uploadIP_;
    if (gateway) {
        address = uploadIPForGateway;
        // The previous gateway is pinged only if it differs from the current one, and the result
        // is not used.
        if (present(prevIPForGateway) && !ascii::equalsIgnoreCase(orEmpty(address), *prevIPForGateway))
            backUpAdapter->pingGatewayIP(*prevIPForGateway);
    }
    std::string name = firstChunkName;
    int retries = 0;
    // Counts a retry; false (the run ends) above the bound.
    auto counted = [&] {
        // The bound covers the whole file, not each part, and refusals, lost connections and empty
        // answers all draw on it. Going past it raises isTerminated.
        if (++retries <= CHUNK_RETRIES) return true;
        supersededUploadLog()->error("END of loop and retrycount exceeded");
        isTerminated = true;
        return false;
    };
    while (true) {
        // The server leads this loop: each answer names the part it wants next and "-1" says it
        // has them all. A branch that continues without changing name sends the same part again.
        if (stopRequested()) return false;
        chunk.deviceUUID = SettingHelper::getDeviceUUId();
        chunk.checksum = MD5Generator::generateMD5OfFile(chunkPath + name);
        chunk.fileCompletePath = chunkPath + name;
        chunk.fileName = name;
        std::string next;
        try {
            next = backUpAdapter->getNextChunkValue(
                entry, orEmpty(address), std::nullopt, orEmpty(cloudName_), SettingHelper::readTokenFromFile(), chunk,
                SettingHelper::getOsName(), SettingHelper::getDeviceUUId(), SettingHelper::getUserName(), isFileDedup,
                gateway, prevIPForGateway, versions, Text(""), Text(""));
        } catch (const UploadChunkFileException& e) {
            // Lack of space on the server costs this file only, whereas the user limit below ends
            // the whole run.
            if (e.getErrorStatus() == 507) {
                updateSystrayToolTipNotification("Upload failed  ", " The file " + orEmpty(entry.fileName) +
                                                                        "  could not be uploaded due to lack of "
                                                                        "disk space on the server.");
                supersededUploadLog()->error("disk space full error {}", e.what());
                return false;
            }
            if (e.getErrorStatus() == 1011) {
                updateSystrayToolTipNotification("User Limit Exceeded",
                                                 "The storage space limit has been reached.  Please contact your "
                                                 "Administrator.");
                PolicyManagementServerHelper::updateFailCodeToActivityHistory(1981);
                isTerminated = true;
                supersededUploadLog()->error("user storage exceeded {}", e.what());
                return false;
            }
            // Any other refusal: the same part again after the wait, counted.
            supersededUploadLog()->error("chunk refused with {}", e.getErrorStatus());
            // Counted before waiting, so the last refusal returns without another pause.
            if (!counted() || !waitAMinute()) return false;
            continue;
        } catch (const CrawlAdapterException& e) {
            supersededUploadLog()->error("Exception occurred  inside chunk crawl adapter exception: {}", e.what());
            if (!counted()) return false;
            // This call does the waiting and may bring another gateway; the part in hand is then
            // sent again to the address returned.
            address = sleepAndGetNearestGateway(address);
            if (stopRequested()) return false;
            continue;
        }
        if (next == "-1") {
            supersededUploadLog()->info("Chunk File uploaded successfully {}", next);
            return true;
        }
        if (next.empty()) {
            ++serverErrorRetryCounter;
            // The first empty answer raises the counter to 2, which is even, and the part is tried
            // again. The second raises it to 3 and the file is given up. Good answers in between
            // do not reset it.
            if (serverErrorRetryCounter % 2 == 1) return false;
            supersededUploadLog()->info("Empty chunk file value");
            if (!counted()) return false;
            if (!waitAMinute()) {
                supersededUploadLog()->info("Thread interrupted in chunk response empty block");
                return false;
            }
            continue;
        }
        supersededUploadLog()->info("Next Chunk File value {}", next);
        // The name becomes part of a local path in the next round, so only names that were cut
        // from this file are accepted.
        if (std::find(chunk.fileChunks.begin(), chunk.fileChunks.end(), next) == chunk.fileChunks.end()) {
            // A name that is none of this file's parts: nothing local to send.
            supersededUploadLog()->error("the server asked for an unknown part {}", next);
            return false;
        }
        name = next;
    }
}

int SupersededUpload::storeChunks(const BackupTO& entry, const ChunkFileElement& chunk, std::int32_t versions) {
    // Runs after uploadChunkFiles, which filled in the deviceUUID used here. The 0 remains when
    // the connection fails, so a caller testing for 200 needs no separate error path.
    int answer = 0;
    try {
        answer = backUpAdapter->storeFileInExternalStorage(
            entry, orEmpty(uploadIP_), std::nullopt, orEmpty(cloudName_), SettingHelper::readTokenFromFile(), chunk,
            SettingHelper::getOsName(), chunk.deviceUUID, Text(""), Text(lowerUserName()), false, Text(""),
            prevIPForGateway, versions);
    } catch (const CrawlAdapterException& e) {
        supersededUploadLog()->error(" Chunk File not merged {}", e.what());
    }
    return answer;
}

}  // namespace quillon
