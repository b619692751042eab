#include "backup/MultiThreadBackupUpload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "backup/WatermarkWriter.h"
#include "backup/WholeFileHashAhead.h"
#include "backup/upload/TokenBucketRateLimiter.h"
#include "backup/upload/UploadEngine.h"
#include "db/BackupPolicyDAO.h"
#include "model/Ascii.h"
#include "model/BackupLiterals.h"
#include "model/Checkpoints.h"
#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "model/InFlightArtefacts.h"
#include "model/NotificationHelper.h"
#include "model/elements/ObjectUtils.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "model/fs/CrawlArtefacts.h"
#include "model/fs/FileDigest.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/ProcessRunner.h"
#include "platform/UniqueFd.h"
#include "settings/SettingHelper.h"
#include "status/PolicyManagementServerHelper.h"
#include "status/UIHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger multiThreadBackupUploadLog{"MultiThreadBackupUpload"};

namespace stdfs = std::filesystem;

// The folder part of a path (before its last separator).
std::string folderOf(const std::string& path, std::string_view separator) {
    const auto at = path.rfind(separator);
    return at == std::string::npos ? std::string() : path.substr(0, at);
}

// Makes the transfer's part folder at `folder` (or beside it under a
// numbered name while another transfer uses that, fs::makePartFolder): a
// part folder an earlier run left there is removed first. The error when
// the place is taken by a user's file or folder (left as it is), when the
// old part folder could not be removed (its parts would be listed with the
// new ones), when the new one could not be made, or when every name is in
// use; `made` then holds no folder.
std::error_code createChunkFolder(const std::string& folder, bool hide, fs::NewPartFolder& made) {
    std::error_code ec;
    stdfs::create_directories(stdfs::path(folder).parent_path(), ec);
    made = fs::makePartFolder(folder);
    switch (made.room) {
        case fs::PartFolderRoom::Free:
            break;
        case fs::PartFolderRoom::Taken:
            multiThreadBackupUploadLog()->warn("The part folder {} is the name of a user's entry",
                                               fs::printable(folder));
            return std::make_error_code(std::errc::file_exists);
        case fs::PartFolderRoom::Failed:
            multiThreadBackupUploadLog()->error("Error in create chunk folder {}", fs::printable(folder));
            // Else an old one could not be removed.
            return made.error != 0 ? std::error_code(made.error, std::generic_category())
                                   : std::make_error_code(std::errc::directory_not_empty);
        case fs::PartFolderRoom::InUse:
            multiThreadBackupUploadLog()->warn("The part folders of {} are all in use", fs::printable(folder));
            return std::make_error_code(std::errc::device_or_resource_busy);
    }
    if (!hide) return {};
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            platform::ProcessSpec spec;
            spec.argv = {"attrib", "+h", made.path};
            spec.limits.total = std::chrono::milliseconds(60000);
            if (platform::runProcess(spec).succeeded()) return {};
        } catch (const std::exception& e) {
            passFaults(e);
            multiThreadBackupUploadLog()->error("Make Hidden Folder exception {}", e.what());
            return {};
        }
    }
    return {};
}

// Removes the part folders a killed run left in the agent's own part folder
// (none is in flight: one backup run at a time uses it).
void removeLeftOwnPartFolders() {
    const std::string root = orEmpty(SettingHelper::getBaseChunkFolderUrl());
    if (root.empty()) return;
    platform::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir) return;
    std::error_code ec;
    std::vector<std::string> names;
    for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    for (const auto& name : names) fs::removeIfArtefact(dir.get(), root, name);
}

}  // namespace

MultiThreadBackupUpload::MultiThreadBackupUpload(Text uploadIP, std::optional<int> port, Text cloudName, Text token,
                                                 Text keyStorePath, std::vector<DedupTO> dedupSet, bool restart,
                                                 std::int64_t firstIdToProcess, Text backupType, DatabaseFiles files,
                                                 Hooks hooks)
    : BaseJob(THREAD_NAME),
      uploadIP_(std::move(uploadIP)),
      port_(port),
      cloudName_(std::move(cloudName)),
      token_(std::move(token)),
      keyStorePath_(std::move(keyStorePath)),
      dedupSet_(std::move(dedupSet)),
      restart_(restart),
      restartId_(std::max<std::int64_t>(firstIdToProcess, 1)),
      backupType_(std::move(backupType)),
      files_(std::move(files)),
      hooks_(std::move(hooks)),
      crawlDao_(files_.backUpCrawlDb),
      activityDao_(files_.activityDb),
      backedUpDao_(files_.backUpCrawlDb) {
    if (!hooks_.chooseGateway)
        hooks_.chooseGateway = [](const Text& type) {
            return PolicyManagementServerHelper::getPrivacyGatewayIP(type, false);
        };
    if (!hooks_.freeSpaceKiB) hooks_.freeSpaceKiB = freeSpaceKiBOf;
    if (!hooks_.stagingBudget) hooks_.stagingBudget = std::make_shared<StagingBudget>();
}

MultiThreadBackupUpload::~MultiThreadBackupUpload() {
    stopAndJoin();
}

WindowsBackupUploadJob::~WindowsBackupUploadJob() {
    stopAndJoin();
}

void MultiThreadBackupUpload::updateSystrayToolTipNotification(const std::string& title, const std::string& message) {
    std::lock_guard lock(watermarkMutex_);
    notice_ = {title, message};
}

std::pair<std::string, std::string> MultiThreadBackupUpload::lastNotice() const {
    std::lock_guard lock(watermarkMutex_);
    return notice_;
}

void WindowsBackupUploadJob::updateSystrayToolTipNotification(const std::string& title, const std::string& message) {
    MultiThreadBackupUpload::updateSystrayToolTipNotification(title, message);
    UIHelper::updateSystrayToolTipNotification(title, message);
}

// ---------------------------------------------------------------------------
// Rules

bool MultiThreadBackupUpload::currentFileChunkable(const SplitInputs& in) {
    bool split = false;
    if (in.pftSize != 0 && !in.isDirectory) {
        const float lengthMiB = static_cast<float>(in.length) / 1048576.0F;
        split = static_cast<float>(in.pftSize) <= lengthMiB && static_cast<float>(in.chunkSize) < lengthMiB;
    }
    if (split && in.deduplicated) split = false;
    if (split && in.freeKiB) split = in.fileSize / 1024 < *in.freeKiB;
    return split;
}

std::string MultiThreadBackupUpload::checkForMacBasePath(const std::string& path, std::string_view separator) {
    const std::string mac = "Macintosh" + std::string(separator);
    const std::string root = "ROOT" + std::string(separator);
    if (path.starts_with(mac)) return path.substr(9);
    if (path.starts_with(root)) return path.substr(4);
    return path;
}

std::string MultiThreadBackupUpload::partFolderFor(const BackupTO& record) {
    platform::Platform& p = platform::current();
    const std::string sep = p.fileSeparator();
    const std::string code = CorvanaFileSystemUtils().convertStringTOBase64(record.fileName);
    multiThreadBackupUploadLog()->debug("Hash valuse For the folder>>>>>{}", code);
    if (p.isWindows()) return orEmpty(record.abstractFilePath) + sep + CVCHNKZ + code;
    return folderOf(orEmpty(record.clientData), "/") + "/." + CVCHNKZ + code;
}

std::string MultiThreadBackupUpload::ownPartFolderFor(const BackupTO& record) {
    const std::string root = orEmpty(SettingHelper::getBaseChunkFolderUrl());
    if (root.empty()) return {};
    return root + platform::current().fileSeparator() + CVCHNKZ +
           CorvanaFileSystemUtils().convertStringTOBase64(record.clientData);
}

std::vector<ChunkFileTO> MultiThreadBackupUpload::getExistingFileNames(const fs::PartFolder& folder) {
    // In the order of their names: parts written within one clock tick keep
    // the order of their numbers.
    std::vector<fs::PartFolder::Part> entries = folder.parts();
    std::stable_sort(entries.begin(), entries.end(), [](const fs::PartFolder::Part& a, const fs::PartFolder::Part& b) {
        return a.modifiedNs < b.modifiedNs;
    });
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    std::vector<ChunkFileTO> parts;
    std::vector<unsigned char> buffer;
    for (const auto& e : entries) {
        ChunkFileTO part;
        part.fileName = e.name;
        part.filePath = folder.path();
        const fs::FileDigest digest = fs::digestFileAt(folder.fd(), e.name.c_str(), buffer);
        if (digest.outcome == fs::FileDigest::Outcome::Hashed) part.md5Checksum = digest.md5;
        part.chunkFileNames = names;
        parts.push_back(std::move(part));
    }
    return parts;
}

std::optional<std::int64_t> MultiThreadBackupUpload::freeSpaceKiBOf(const std::string& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) {
        multiThreadBackupUploadLog()->error("error while calculating the free disk space {}",
                                            std::error_code(errno, std::generic_category()).message());
        return std::nullopt;
    }
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize) / 1024;
}

// ---------------------------------------------------------------------------
// The run

void MultiThreadBackupUpload::loadCurrentBackupActivityAndBackupPolicy() {
    backupActivityTO_ = activityDao_.getCurrentStatusFromBackupActivityHistoryTable();
    if (backupActivityTO_) {
        batchIdForBackup_ = orEmpty(backupActivityTO_->batchId);
        isFullBackup_ = ascii::textEqualsIgnoreCase(backupActivityTO_->fullBackup, "true");
        multiThreadBackupUploadLog()->info("Backup batch ID:{}", batchIdForBackup_);
    }
    BackupPolicyDAOImpl policyDao(files_.backUpDb);
    const auto policies = policyDao.getBackupPolicyDetails();
    if (policies && !policies->empty()) {
        const std::string name = orderPolicy_ ? *orderPolicy_ : NotificationHelper::getCurrentPolicyName();
        if (name.empty()) {
            currentPolicy_ = policies->front();
        } else {
            for (const auto& p : *policies)
                if (p.policyGroupName && *p.policyGroupName == name) currentPolicy_ = p;
        }
    }
    if (!currentPolicy_) {
        // Without a policy: nothing is split, parts of 4 MiB, no compression,
        // the slowest throttle; the versions kept stay as they are.
        multiThreadBackupUploadLog()->warn(
            "No backup policy matches \"{}\": files are sent whole at the slowest throttle",
            orderPolicy_ ? *orderPolicy_ : NotificationHelper::getCurrentPolicyName());
        return;
    }
    multiThreadBackupUploadLog()->info("CHUNK SIZE TO KEEP {}", currentPolicy_->chunkSize);
    multiThreadBackupUploadLog()->info("COMPRESSION ENABLED {}", currentPolicy_->compressionEnabled);
    multiThreadBackupUploadLog()->info("NETWORK THROTTLE SPEED :{}", currentPolicy_->networkThrottleSpeed);
    SettingHelper::setMaxVersionsToKeep(currentPolicy_->maxVersions);
    if (currentPolicy_->chunkSize == 0) currentPolicy_->chunkSize = 4;
}

void MultiThreadBackupUpload::updateFailReasonInActivityTable(std::int32_t failCode) {
    auto row = activityDao_.getCurrentStatusFromBackupActivityHistoryTable();
    if (!row) return;
    row->failCode = failCode;
    activityDao_.updateFailCodeToBackupActivityHistoryTable(*row);
}

void MultiThreadBackupUpload::run() {
    multiThreadBackupUploadLog()->info("MULTI THREAD BACKUP UPLOAD STARTED");
    loadCurrentBackupActivityAndBackupPolicy();

    if (!ascii::textEqualsIgnoreCase(SettingHelper::getIsExternalStorageSelected(), "true")) {
        // The server answers; the account has nowhere to keep backups. No
        // gateway is asked for, and the user learns the reason.
        multiThreadBackupUploadLog()->error("External storage is not selected for this account: nothing to upload to");
        updateFailReasonInActivityTable(BackupLiterals::SERVER_ERROR_BKUP_FAIL_CODE);
        updateSystrayToolTipNotification(NO_EXTERNAL_STORAGE_TITLE, NO_EXTERNAL_STORAGE_MESSAGE);
        outcome_ = Outcome::NoExternalStorage;
        return;
    }
    Text gateway;
    try {
        gateway = hooks_.chooseGateway(backupType_);
    } catch (const std::exception& e) {
        passFaults(e);
        multiThreadBackupUploadLog()->error("Error in get privacy gateway {}", e.what());
        gateway.reset();
    }
    if (!gateway || gateway->empty()) {
        multiThreadBackupUploadLog()->error("Error in get privacy gateway");
        updateFailReasonInActivityTable(BackupLiterals::SERVER_ERROR_BKUP_FAIL_CODE);
        updateSystrayToolTipNotification("Privacy Gateway Not Found", "Unable to connect to the server.");
        outcome_ = Outcome::NoGateway;
        return;
    }
    uploadIPForGateway_ = gateway;
    for (const auto& d : dedupSet_)
        if (d.md5Value) dedupChecksums_.insert(*d.md5Value);
    if (!dedupChecksums_.empty())
        multiThreadBackupUploadLog()->info("SIZE OF DEDUP HASHMAP {}", dedupChecksums_.size());

    if (restart_)
        multiThreadBackupUploadLog()->info("INSIDE RESTART > ID IS : {}", restartId_);
    else
        multiThreadBackupUploadLog()->info("FRESH BACKUP > ID IS : {}", restartId_);
    {
        std::lock_guard lock(watermarkMutex_);
        reached_ = restartId_ - 1;
    }
    // The writer owns its own connection to the activity database, kept for
    // the run.
    auto watermarkDao = std::make_shared<BackupActivityHistoryDAOImpl>(files_.activityDb);
    const std::optional<std::int64_t> activityId =
        backupActivityTO_ ? std::optional<std::int64_t>(backupActivityTO_->backupActivityID) : std::nullopt;
    watermarkWriter_ = std::make_unique<WatermarkWriter>(
        [watermarkDao, activityId](std::int64_t w) {
            NotificationHelper::setBackupRestartId(w);
            if (activityId) watermarkDao->storeRestartIdOnKeptConnection(*activityId, w);
        },
        restartId_ - 1, hooks_.watermarkInterval.value_or(WatermarkWriter::DEFAULT_INTERVAL));

    UploadOwnerConfig config = UploadOwnerConfig::forBackup();
    config.uploadIPForGateway = *gateway;
    config.batchIdForBackup = batchIdForBackup_;
    if (currentPolicy_) config.currentPolicy = *currentPolicy_;
    config.isFullBackup = isFullBackup_;
    config.containerName = orderContainer_ ? *orderContainer_ : NotificationHelper::getCurrentContainerName();
    const std::int32_t throttle = currentPolicy_ ? currentPolicy_->networkThrottleSpeed : 0;
    config.rateLimiter =
        std::make_shared<TokenBucketRateLimiter>(permitsPerSecondForThrottleSpeed(throttle), stopToken());
    config.stagingBudget = hooks_.stagingBudget;
    if (hooks_.batchWindow) config.batchWindow = *hooks_.batchWindow;
    if (hooks_.batchLimit) config.batchLimit = *hooks_.batchLimit;
    config.readFault = hooks_.duringUploadRead;

    removeLeftOwnPartFolders();
    UploadEngine engine(config, *this, stopToken());
    engine.start();
    std::int64_t afterId = restartId_ - 1;
    bool producing = true;
    if (hooks_.hashThreads.value_or(0) != 1)
        ahead_ = std::make_unique<WholeFileHashAhead>(
            hooks_.hashThreads.value_or(0), stopToken(), WholeFileHashAhead::Reader(),
            hooks_.heldContent ? hooks_.heldContent : HeldContentBudget::create(), hooks_.duringDigestRead);
    while (producing) {
        auto page = crawlDao_.readNotStartedPage(afterId, PAGE_SIZE);
        if (!page || page->empty()) break;
        // Looked at once a page, not for every file.
        snapshotView_ = ObjectUtils::hasSnapshotView();
        snapshotViewSeen_ = snapshotViewSeen_ || snapshotView_;
        storeConfirmedFiles();
        std::size_t nextOffer = 0;
        for (std::size_t at = 0; at < page->size(); ++at) {
            BackupTO& row = (*page)[at];
            if (ahead_) {
                nextOffer = std::max(nextOffer, at);
                offerAhead(*page, nextOffer);
            }
            if (stopRequested() || engine.interrupted()) {
                multiThreadBackupUploadLog()->info("Backup upload thread got nudged>>>>>>>");
                producing = false;
                break;
            }
            const std::int64_t id = row.restartId;
            afterId = id;
            try {
                if (!produce(engine, id, std::move(row))) {
                    producing = false;
                    break;
                }
            } catch (const std::exception& e) {
                passFaults(e);
                multiThreadBackupUploadLog()->error("Exception Occurred while backing up  file: {}", e.what());
                reached(id);
            }
        }
    }
    ahead_.reset();
    engine.finishProduction();
    multiThreadBackupUploadLog()->info("LOOP FINISHED");
    engine.join();
    // Part folders the engine never got to (a stop, a failed batch); a name
    // that no longer names the folder made is left as it is.
    for (const auto& folder : partFolders_) folder->remove();
    partFolders_.clear();
    storeConfirmedFiles();
    offerWatermark();
    watermarkWriter_->flush();
    watermarkWriter_.reset();
    Checkpoints::pass("backup.afterLastBatch");
    outcome_ = Outcome::Ended;
}

bool MultiThreadBackupUpload::produce(UploadEngine& engine, std::int64_t id, BackupTO record) {
    const std::string sep = platform::current().fileSeparator();
    record.clientData = checkForMacBasePath(orEmpty(record.clientData), sep);
    record.restartId = id;
    if (record.isFolder) {
        reached(id);
        return true;
    }
    const std::string path = *record.clientData;
    std::optional<AheadDigest> early;
    try {
        if (ahead_) early = ahead_->take(id);
    } catch (const InterruptedException&) {
        multiThreadBackupUploadLog()->debug("Thread is interupted here so set boolean ingterupt to true>>>>>>");
        return false;
    }
    // A digest read ahead was taken from the open file: it was there and a
    // regular file then, and is sent whole unless its size now asks for a
    // split (or a snapshot copy stands in for it: the live file is looked at
    // first then).
    const bool deduplicated = record.md5checksum && dedupChecksums_.contains(*record.md5checksum);
    bool readAhead = early && early->usable() && !snapshotView_;
    if (readAhead) {
        SplitInputs in;
        in.pftSize = currentPolicy_ ? currentPolicy_->pftSize : 0;
        in.chunkSize = currentPolicy_ ? currentPolicy_->chunkSize : 4;
        in.length = early->size;
        in.deduplicated = deduplicated;
        in.fileSize = record.fileSize;
        readAhead = !currentFileChunkable(in);
    }
    try {
        if (readAhead) {
            if (deduplicated) multiThreadBackupUploadLog()->info("File Dedup value:{}", *record.md5checksum);
            queueWhole(engine, std::move(record), *early);
            return true;
        }
        // Looked at as it will be read: never through a link, never a FIFO.
        const std::string source = sourceOf(path);
        const fs::OpenedSource opened = fs::openSource(source);
        if (!opened.opened()) {
            NotificationHelper::setFileBeingBackedup(Text(""));
            leaveOut(std::move(record), skipReasonOf(opened.outcome),
                     opened.error != 0 ? std::strerror(opened.error) : std::string());
            return true;
        }
        const struct stat& st = opened.st;
        SplitInputs in;
        in.pftSize = currentPolicy_ ? currentPolicy_->pftSize : 0;
        in.chunkSize = currentPolicy_ ? currentPolicy_->chunkSize : 4;
        in.length = static_cast<std::int64_t>(st.st_size);
        in.deduplicated = deduplicated;
        if (in.deduplicated) multiThreadBackupUploadLog()->info("File Dedup value:{}", *record.md5checksum);
        in.fileSize = record.fileSize;
        const bool pass1 = currentFileChunkable(
            {in.pftSize, in.chunkSize, in.isDirectory, in.length, in.deduplicated, in.fileSize, std::nullopt});
        if (pass1) {
            const bool windows = platform::current().isWindows();
            in.freeKiB = hooks_.freeSpaceKiB(windows ? orEmpty(record.abstractFilePath) : folderOf(path, "/"));
        }
        const bool split = pass1 && currentFileChunkable(in);
        multiThreadBackupUploadLog()->debug("currentFileChunkable : {}", split);
        if (split)
            splitAndQueue(engine, record);
        else
            hashAndQueue(engine, record, std::move(early));
    } catch (const InterruptedException&) {
        multiThreadBackupUploadLog()->debug("Thread is interupted here so set boolean ingterupt to true>>>>>>");
        resolved(id);
        return false;
    } catch (const std::exception& e) {
        passFaults(e);
        multiThreadBackupUploadLog()->error("File not accessible {}", e.what());
        leaveOut(std::move(record), SkipReason::Unreadable, e.what());
    }
    return true;
}

void MultiThreadBackupUpload::markFailed(BackupTO& record) {
    record.bkupStatus = FAILED;
    crawlDao_.updateEventToNewBackupCrawlTable(record);
    // Out of the current file list too: the next crawl finds it added.
    BackupTO listed;
    listed.fileName = record.fileName;
    listed.abstractFilePath = folderOf(orEmpty(record.clientData), "/");
    NewBackupImageDAOImpl(files_.backUpDb).deleteFailedFilesFromBackupImageTable({listed});
}

void MultiThreadBackupUpload::leaveOut(BackupTO record, SkipReason reason, const std::string& detail) {
    std::string why(skipReasonText(reason));
    if (!detail.empty()) why += ": " + detail;
    const std::string path = orEmpty(record.clientData);
    multiThreadBackupUploadLog()->warn("Not backed up ({}): {}", why, fs::printable(path));
    const std::int64_t id = record.restartId;
    markFailed(record);
    {
        std::lock_guard lock(watermarkMutex_);
        notBackedUp_.push_back({path, std::move(why)});
        // Passed by the watermark: the files confirmed after it are not sent
        // again.
        pending_.erase(id);
        reached_ = std::max(reached_, id);
    }
}

std::vector<NotBackedUp> MultiThreadBackupUpload::notBackedUp() const {
    std::lock_guard lock(watermarkMutex_);
    return notBackedUp_;
}

void MultiThreadBackupUpload::splitAndQueue(UploadEngine& engine, BackupTO& record) {
    const std::int64_t id = record.restartId;
    StagingBudget& budget = *hooks_.stagingBudget;
    budget.waitForRoom(stopToken());
    std::string folder = partFolderFor(record);
    multiThreadBackupUploadLog()->debug(" chunkPath : {}", folder);
    fs::NewPartFolder made;
    if (const std::error_code beside = createChunkFolder(folder, platform::current().isWindows(), made)) {
        // The file's folder cannot take the parts (a read-only mount or
        // snapshot, a folder the user may only read): the agent's own part
        // folder takes them while it has room; else the file goes whole.
        const std::string own = ownPartFolderFor(record);
        std::optional<std::int64_t> freeKiB;
        if (!own.empty()) {
            std::error_code ec;
            stdfs::create_directories(stdfs::path(own).parent_path(), ec);
            freeKiB = hooks_.freeSpaceKiB(stdfs::path(own).parent_path().string());
        }
        const bool room = !own.empty() && (!freeKiB || record.fileSize / 1024 < *freeKiB);
        if (!room || createChunkFolder(own, false, made)) {
            multiThreadBackupUploadLog()->warn("No part folder can be made for {} ({}): it is sent whole",
                                               fs::printable(orEmpty(record.clientData)), beside.message());
            made = {};
            hashAndQueue(engine, record, std::nullopt);
            return;
        }
        multiThreadBackupUploadLog()->info("The folder of {} cannot take its parts ({}): they are made in {}",
                                           fs::printable(orEmpty(record.clientData)), beside.message(), made.path);
    }
    folder = made.path;
    InFlightArtefacts::Registration registration = std::move(made.registration);
    const fs::PartFolderHandle partFolder = made.folder;
    partFolders_.push_back(partFolder);
    const std::string source = sourceOf(orEmpty(record.clientData));
    multiThreadBackupUploadLog()->debug("Source Path :> {}", source);
    CorvanaFileSystemUtils splitter;
    if (hooks_.afterSplitPart) splitter.afterPart = [&](std::int64_t parts) { hooks_.afterSplitPart(source, parts); };
    std::int64_t splitBytes = 0;
    std::optional<SkipReason> failed;
    std::string splitFailure;
    struct stat cut {};
    try {
        splitBytes = splitter.splitAndWrite(source, *partFolder, currentPolicy_ ? currentPolicy_->chunkSize : 4,
                                            currentPolicy_ && currentPolicy_->compressionEnabled, &cut);
    } catch (const SourceChangedWhileSplit& e) {
        // Its parts would join into content that never existed: the next
        // run's crawl offers it again as it is then.
        multiThreadBackupUploadLog()->warn("Inside split and write catch skipping chunk file {}", e.what());
        failed = SkipReason::Changed;
    } catch (const std::exception& e) {
        passFaults(e);
        multiThreadBackupUploadLog()->error("Inside split and write catch skipping chunk file {}", e.what());
        failed = SkipReason::Unreadable;
        splitFailure = e.what();
    }
    // The parts of a split that failed are never sent: what they hold is
    // not the file.
    if (!failed) record.chunkFileList = getExistingFileNames(*partFolder);
    if (!failed && record.chunkFileList.empty()) {
        multiThreadBackupUploadLog()->debug("List of chunksBackupTO  batch size is zero");
        // Gone since it was looked at, or emptied meanwhile.
        struct stat st {};
        failed = ::lstat(source.c_str(), &st) != 0 && errno == ENOENT ? SkipReason::Gone : SkipReason::Changed;
    }
    if (failed) {
        partFolder->remove();
        leaveOut(std::move(record), *failed, splitFailure);
        return;
    }
    multiThreadBackupUploadLog()->debug("list of chunk files is not zero......");
    // The size the parts hold, sent as the file's size.
    record.fileSize = splitBytes;
    // The size and times the parts were cut at, the file unchanged through
    // the cut (none known: a file renamed over meanwhile).
    if (cut.st_nlink != 0) {
        record.digestFileSize = static_cast<std::int64_t>(cut.st_size);
        record.digestModifiedTime = fs::toMillis(cut.st_mtim);
        record.digestChangeTime = fs::toNanos(cut.st_ctim);
    }
    std::int64_t bytes = 0;
    for (const auto& part : record.chunkFileList) {
        struct stat st {};
        if (::fstatat(partFolder->fd(), orEmpty(part.fileName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            bytes += static_cast<std::int64_t>(st.st_size);
    }
    record.partFolder = partFolder;
    // The engine holds the folder's registration and budget from here on.
    InFlightArtefacts::instance().add(folder);
    budget.stage(folder, bytes);
    registration.release();
    queued(id);
    engine.queueSplit(record);
}

void MultiThreadBackupUpload::offerAhead(const std::vector<BackupTO>& page, std::size_t& next) {
    const std::string sep = platform::current().fileSeparator();
    // A policy that splits nothing needs no size: the reading finds out
    // whether the file is there and regular.
    const bool splits = currentPolicy_ && currentPolicy_->pftSize != 0;
    for (; next < page.size() && ahead_->hasRoom(); ++next) {
        const BackupTO& row = page[next];
        if (row.isFolder || row.restartId <= ahead_->lastOffered()) continue;
        const std::string source = sourceOf(checkForMacBasePath(orEmpty(row.clientData), sep));
        if (!splits) {
            ahead_->offer(row.restartId, source, static_cast<std::uint64_t>(std::max<std::int64_t>(row.fileSize, 0)));
            continue;
        }
        // Only files the split rule sends whole whatever the free space is.
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        SplitInputs in;
        in.pftSize = currentPolicy_ ? currentPolicy_->pftSize : 0;
        in.chunkSize = currentPolicy_ ? currentPolicy_->chunkSize : 4;
        in.length = static_cast<std::int64_t>(st.st_size);
        in.deduplicated = row.md5checksum && dedupChecksums_.contains(*row.md5checksum);
        in.fileSize = row.fileSize;
        if (currentFileChunkable(in)) continue;
        ahead_->offer(row.restartId, source, static_cast<std::uint64_t>(st.st_size));
    }
    // The page's last rows are read now rather than when they are reached.
    if (next == page.size()) ahead_->flush();
}

void MultiThreadBackupUpload::hashAndQueue(UploadEngine& engine, BackupTO& record, std::optional<AheadDigest> early) {
    const std::string source = sourceOf(orEmpty(record.clientData));
    if (!early || !early->usable())
        early = WholeFileHashAhead::digestOf(source, stopToken(), nullptr, hooks_.duringDigestRead);
    if (stopRequested()) throw InterruptedException();
    if (!early->md5) {
        leaveOut(std::move(record), early->changed ? SkipReason::Changed : skipReasonOf(early->failure),
                 early->error != 0 ? std::strerror(early->error) : std::string());
        return;
    }
    queueWhole(engine, std::move(record), *early);
}

void MultiThreadBackupUpload::queueWhole(UploadEngine& engine, BackupTO record, const AheadDigest& digest) {
    record.md5checksum = digest.md5;
    // The size and times seen when the digest was taken: the upload sends the
    // file only while they still hold.
    record.digestFileSize = digest.size;
    record.digestModifiedTime = digest.mtimeMs;
    record.digestChangeTime = digest.ctimeNs;
    record.digestBody = digest.body;
    queued(record.restartId);
    // Hashed, not yet opened for its upload.
    Checkpoints::pass("backup.fileQueued");
    engine.queueWhole(std::move(record));
}

std::string MultiThreadBackupUpload::sourceOf(const std::string& path) const {
    return snapshotView_ ? ObjectUtils::getFileSnapshotPath(path) : path;
}

// ---------------------------------------------------------------------------
// Watermark

void MultiThreadBackupUpload::reached(std::int64_t id) {
    std::lock_guard lock(watermarkMutex_);
    reached_ = std::max(reached_, id);
}

void MultiThreadBackupUpload::queued(std::int64_t id) {
    std::lock_guard lock(watermarkMutex_);
    pending_.insert(id);
    reached_ = std::max(reached_, id);
}

void MultiThreadBackupUpload::resolved(std::int64_t id) {
    std::lock_guard lock(watermarkMutex_);
    pending_.erase(id);
}

std::int64_t MultiThreadBackupUpload::watermark() const {
    std::lock_guard lock(watermarkMutex_);
    return pending_.empty() ? reached_ : std::min(reached_, *pending_.begin() - 1);
}

void MultiThreadBackupUpload::offerWatermark() {
    if (watermarkWriter_) watermarkWriter_->offer(watermark());
}

// ---------------------------------------------------------------------------
// CleanupInterface

void MultiThreadBackupUpload::runCleanup(const FileTO& file, int) {
    // The engine calls back with the records it was given: BackupTO.
    const auto& record = static_cast<const BackupTO&>(file);
    resolved(record.restartId);
    // A file sent whole went only while its size and times were those of its
    // digest: the backup holds that content for them. A split file's parts
    // were cut while it had the size and times recorded with them; no digest
    // of the whole file is known then (a change of its status alone is taken
    // for a change).
    const bool split = !record.chunkFileList.empty();
    const bool digested = record.md5checksum && *record.md5checksum != "null";
    if (record.clientData && (split || digested) && record.digestFileSize && record.digestModifiedTime &&
        record.digestChangeTime) {
        std::lock_guard lock(confirmedMutex_);
        confirmed_.emplace_back(
            *record.clientData,
            BackedUpFile{*record.digestFileSize, *record.digestModifiedTime, *record.digestChangeTime,
                         split ? std::array<char, 32>{} : BackedUpFile::checksumOf(*record.md5checksum)});
    }
}

void MultiThreadBackupUpload::storeConfirmedFiles() {
    std::vector<std::pair<std::string, BackedUpFile>> files;
    {
        std::lock_guard lock(confirmedMutex_);
        files.swap(confirmed_);
    }
    // A snapshot copy's times are not the live file's.
    if (files.empty() || snapshotViewSeen_) return;
    backedUpDao_.record(files);
}

void MultiThreadBackupUpload::updateUIWrapper(const FileTO& file, int count, std::int64_t bytes) {
    NotificationHelper::setFileBeingBackedup(static_cast<const BackupTO&>(file).clientData);
    NotificationHelper::setTotalBackupCount(count);
    NotificationHelper::setTotalUploadSize(bytes);
}

void MultiThreadBackupUpload::entrySkipped(const BackupTO& record, SkipReason reason) {
    // Failed for this run (a changed file too: the next run's crawl offers
    // it again as it is then).
    leaveOut(record, reason);
}

void MultiThreadBackupUpload::batchFailed(int status, int failCode) {
    multiThreadBackupUploadLog()->error("Batch failed with status {}: fail code {}", status, failCode);
    // Carried out by the run's end, as a block answered to any other request.
    if (status == HttpStatusCodes::HTTP_USERDEVICE_BLOCKED) deviceBlocked = true;
    auto row = activityDao_.getCurrentStatusFromBackupActivityHistoryTable();
    if (!row || orEmpty(row->batchStatus) != "STARTED") return;
    row->failCode = failCode;
    activityDao_.updateFailCodeToBackupActivityHistoryTable(*row);
}

void MultiThreadBackupUpload::batchConfirmed() {
    offerWatermark();
    Checkpoints::pass("backup.batchConfirmed");
}

}  // namespace quillon
