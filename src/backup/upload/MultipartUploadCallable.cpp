#include "backup/upload/MultipartUploadCallable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "model/BackupLiterals.h"
#include "model/Checkpoints.h"
#include "model/Exceptions.h"
#include "model/NotificationHelper.h"
#include "model/elements/ObjectUtils.h"
#include "model/fs/FileDigest.h"
#include "model/fs/PartFolder.h"
#include "model/fs/SyncPath.h"
#include "platform/Ascii.h"
#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger multipartUploadCallableLog{"MultipartUploadCallable"};

constexpr const char* CHUNK_VALUES_FILE = "chunkvalues";
constexpr const char* FILE_SIZE_HEADER = "file-size";

bool anyBreaksSection(const std::vector<MultipartUploadCallable::Header>& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const auto& h) {
        return ascii::hasLineBreakOrNul(h.first) || ascii::hasLineBreakOrNul(h.second);
    });
}

// The text of an absent value ("null"), without a copy.
std::string_view nullOr(const Text& text) {
    return text ? std::string_view(*text) : std::string_view("null");
}

// A number's decimal text, without an allocation.
class NumberText {
  public:
    explicit NumberText(std::int64_t n)
        : size_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, n).ptr - digits_)) {}
    operator std::string_view() const { return {digits_, size_}; }  // NOLINT: used where a text is taken

  private:
    char digits_[24];
    std::size_t size_;
};

// Whether the file as opened has the size and modification time recorded
// with its digest (those not recorded are not checked).
bool sizeAndTimeAsDigested(const BackupTO& record, const struct stat& st) {
    return (!record.digestFileSize || *record.digestFileSize == st.st_size) &&
           (!record.digestModifiedTime || *record.digestModifiedTime == fs::toMillis(st.st_mtim));
}

// Whether the bytes the file holds as opened are those its digest was
// computed from: its size and times too. A writer that put the old
// modification time back (or a file put in its place with it) still moved
// the change time.
bool contentAsDigested(const BackupTO& record, const struct stat& st) {
    return sizeAndTimeAsDigested(record, st) &&
           (!record.digestChangeTime || *record.digestChangeTime == fs::toNanos(st.st_ctim));
}

// A file opened for one section's body (its size and time are checked as
// it is read, SteadyFile); reads may be made to fail by the owner's test
// hook.
class UploadFile final : public SteadyFile {
  public:
    UploadFile(platform::UniqueFd fd, std::string path, const UploadOwnerConfig& config, const struct stat& opened)
        : SteadyFile(std::move(fd), std::move(path), opened), config_(config) {}
    // Set when a read of this file failed.
    void reportFailureTo(bool* failed) { failed_ = failed; }

    long read(unsigned char* out, std::size_t room) override {
        if (config_.readFault && config_.readFault(name(), offset())) {
            if (failed_ != nullptr) *failed_ = true;
            errno = EIO;
            return -1;
        }
        const long n = SteadyFile::read(out, room);
        if (n < 0 && errno != EINTR && failed_ != nullptr) *failed_ = true;
        return n;
    }

  private:
    const UploadOwnerConfig& config_;
    bool* failed_ = nullptr;
};

std::string joinPath(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

struct Opened {
    std::unique_ptr<UploadFile> file;
    struct stat st {};
    SkipReason failure = SkipReason::Unreadable;
};

// Opens a regular file for reading (never through a link, never waiting on
// a FIFO); on failure says why it cannot be sent.
Opened openAt(int dirFd, const std::string& name, const std::string& path, const UploadOwnerConfig& config) {
    Opened o;
    fs::OpenedSource source = fs::openSourceAt(dirFd, name.c_str());
    if (!source.opened()) {
        o.failure = skipReasonOf(source.outcome);
        if (source.error != 0)
            multipartUploadCallableLog()->warn("Cannot open {} for upload: {}", path, std::strerror(source.error));
        else
            multipartUploadCallableLog()->warn("Not a regular file any more: {}", path);
        return o;
    }
    o.st = source.st;
    o.file = std::make_unique<UploadFile>(std::move(source.fd), path, config, o.st);
    return o;
}

Opened openForUpload(const std::string& path, const UploadOwnerConfig& config) {
    return openAt(AT_FDCWD, path, path, config);
}

// A file of the part folder, opened through the folder's descriptor.
Opened openPartForUpload(const fs::PartFolder& folder, const std::string& name, const UploadOwnerConfig& config) {
    return openAt(folder.fd(), name, joinPath(folder.path(), name), config);
}

// The number in a part's name ("part000000012.<md5>" is 12); names without
// digits sort last.
std::uint64_t partNumber(const std::string& name) {
    auto first = std::find_if(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (first == name.end()) return UINT64_MAX;
    std::uint64_t n = 0;
    for (auto it = first; it != name.end() && *it >= '0' && *it <= '9'; ++it) {
        if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX - 1;
        n = n * 10 + static_cast<std::uint64_t>(*it - '0');
    }
    return n;
}

// A whole file changed while its section was being written: the request
// cannot be finished without sending bytes that do not match the section's
// digest.
struct FileChangedWhileSent {};

template <class T, class Name>
void sortByPartNumber(std::vector<T>& items, Name name) {
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return partNumber(name(a)) < partNumber(name(b)); });
}

}  // namespace

std::string_view skipReasonText(SkipReason reason) {
    switch (reason) {
        case SkipReason::Gone:
            return "gone";
        case SkipReason::Unreadable:
            return "unreadable";
        case SkipReason::Changed:
            return "changed";
        case SkipReason::BadName:
            return "bad name";
    }
    return "unreadable";
}

SkipReason skipReasonOf(fs::FileDigest::Outcome outcome) {
    switch (outcome) {
        case fs::FileDigest::Outcome::Gone:
            return SkipReason::Gone;
        case fs::FileDigest::Outcome::NotRegular:
            return SkipReason::Changed;
        default:
            return SkipReason::Unreadable;
    }
}

MultipartUploadCallable::MultipartUploadCallable(std::vector<BackupTO> chunkFileBatch, const UploadOwnerConfig& config,
                                                 UploadShared& shared, CleanupInterface& cleanupInterface, int priority)
    : chunkFileBatch_(std::move(chunkFileBatch)),
      config_(config),
      shared_(shared),
      cleanupInterface_(cleanupInterface),
      priority_(priority),
      errorCode_(BackupLiterals::USER_FORCED_STOP_BKUP_CODE),
      released_(chunkFileBatch_.size(), false) {}

MultipartUploadCallable::~MultipartUploadCallable() {
    releaseAll();
}

void MultipartUploadCallable::release(std::size_t index) {
    if (released_[index]) return;
    released_[index] = true;
    releaseStagedParts(chunkFileBatch_[index], config_.stagingBudget.get());
}

std::vector<std::size_t> MultipartUploadCallable::releaseAll() {
    // The request is over: the part folders of the split files it sent go
    // before their room is given back.
    std::vector<std::size_t> replaced;
    for (std::size_t i : sentPartFolders_)
        if (chunkFileBatch_[i].partFolder->remove() == fs::PartFolder::Removal::Replaced) replaced.push_back(i);
    sentPartFolders_.clear();
    for (std::size_t i = 0; i < chunkFileBatch_.size(); ++i) release(i);
    // Kept content is not sent again: its room goes back now, not when the
    // batch is let go.
    for (auto& record : chunkFileBatch_) record.digestBody.reset();
    return replaced;
}

bool MultipartUploadCallable::stopped() const {
    std::lock_guard lock(mutex_);
    return cancelled_ || stop_.stop_requested();
}

std::optional<BackupTO> MultipartUploadCallable::stoppedResult() {
    multipartUploadCallableLog()->info("The upload was stopped; the batch is abandoned");
    cleanupInterface_.batchFailed(0, errorCode_);
    cancelUpload();
    releaseAll();
    return std::nullopt;
}

void MultipartUploadCallable::cancelUpload() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (multiPartBackupAdapter_) {
        multipartUploadCallableLog()->info("Canceling upload>>>>>>>>");
        multiPartBackupAdapter_->cancelUpload();
    } else {
        multipartUploadCallableLog()->info("multiThreadBackupAdapter is null>>>>>>>>>>>>");
    }
}

MultipartUploadCallable::BatchValues MultipartUploadCallable::readBatchValues() const {
    return BatchValues{
        .maxVersions = std::to_string(SettingHelper::getMaxVersionsToKeep()),
        .userName = ascii::lower(orNull(SettingHelper::getUserName())),
        .deviceUUID = orNull(SettingHelper::getDeviceUUId()),
        .cloudName = orNull(SettingHelper::getCloudName()),
        .osType = orNull(SettingHelper::getOsName()),
        .containerName = config_.containerName ? *config_.containerName : NotificationHelper::getCurrentContainerName(),
        .containerType = NotificationHelper::getCurrentContainerType(),
        .jobId = NotificationHelper::getCurrentContainerJobId(),
    };
}

std::vector<MultipartUploadCallable::Header> MultipartUploadCallable::fileHeaders(const BackupTO& record,
                                                                                  std::int64_t fileSize,
                                                                                  const std::string& token) const {
    std::vector<Header> headers;
    fileHeadersInto(headers, record, fileSize, token);
    return headers;
}

void MultipartUploadCallable::fileHeadersInto(std::vector<Header>& headers, const BackupTO& record,
                                              std::int64_t fileSize, const std::string& token) const {
    // The settings are read once per batch while one is being sent.
    const BatchValues fresh = batchValues_ ? BatchValues{} : readBatchValues();
    const BatchValues& v = batchValues_ ? *batchValues_ : fresh;
    NumberText modified(record.lastModifiedTimestamp), size(fileSize), restartId(record.restartId);
    // The sync owner's folders travel in the form every device of the
    // account sends.
    std::string syncFolder;
    std::string_view filePath = nullOr(record.abstractFilePath);
    if (record.abstractFilePath && config_.isSyncOwner())
        filePath = syncFolder = fs::wireFormOf(*record.abstractFilePath);
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"gatewayName", config_.uploadIPForGateway},
        {"fileMD5", nullOr(record.md5checksum)},
        {"dedupifiedBackupId", ""},
        {"maxVersions", v.maxVersions},
        {"is-base-folder", boolText(record.baseFolder)},
        {"is-folder", boolText(record.isFolder)},
        {"is-exists", "true"},
        {"modified", modified},
        {"backupBatchId", config_.batchIdForBackup},
        {"userUnderLegalHold", "false"},
        {"userName", v.userName},
        {"deviceUUID", v.deviceUUID},
        {"file-path", filePath},
        {"file-name", nullOr(record.fileName)},
        {"cloudName", v.cloudName},
        {"prevGatewayName", ""},
        {"token", token},
        {"osType", v.osType},
        {FILE_SIZE_HEADER, size},
        {"restartId", restartId},
        {"containerName", v.containerName},
        {"containerType", v.containerType},
        {"JobId", v.jobId},
        {"isFullBackup", boolText(config_.isFullBackup)},
    };
    // Assigned into the strings already there: a list used for the files of
    // a whole batch allocates only for its first file.
    headers.resize(std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        headers[i].first.assign(rows[i].first);
        headers[i].second.assign(rows[i].second);
    }
}

std::vector<MultipartUploadCallable::Header> MultipartUploadCallable::partHeaders(const BackupTO& record,
                                                                                  const ChunkFileTO& part) const {
    return {
        {"fileChunkNamesa", ""},
        {"prevBackupId", orNull(record.backupId)},
        {"chunkFileMD5", orNull(part.md5Checksum)},
        {"chunkFileName", orNull(part.fileName)},
        {"isNormalFile", "false"},
        {"isCompressed", boolText(config_.currentPolicy.compressionEnabled)},
    };
}

void MultipartUploadCallable::writeSectionHead(const std::vector<Header>& headers) {
    if (!multiPartBackupAdapter_) openRequest();
    multiPartBackupAdapter_->addFormField();
    for (const auto& [name, value] : headers) multiPartBackupAdapter_->addHeaderField(name, value);
}

void MultipartUploadCallable::writeSection(const std::vector<Header>& headers, OpenedFile& body) {
    if (auto* file = dynamic_cast<UploadFile*>(&body)) file->reportFailureTo(&readFailed_);
    writeSectionHead(headers);
    multiPartBackupAdapter_->addFilePart(body, *config_.rateLimiter);
    Checkpoints::pass("upload.section");
}

void MultipartUploadCallable::writeEncodedSection(const std::vector<Header>& headers, std::string_view body) {
    writeSectionHead(headers);
    multiPartBackupAdapter_->addEncodedPart(body, *config_.rateLimiter);
    Checkpoints::pass("upload.section");
}

MultipartUploadCallable::Outcome MultipartUploadCallable::sendWhole(const BackupTO& record) {
    const std::string& token = token_;
    // Every value is checked before the section's first line: a section is
    // written whole or not at all.
    if (!record.clientData) {
        cleanupInterface_.entrySkipped(record, SkipReason::Gone);
        return Outcome::Skipped;
    }
    std::vector<Header>& headers = wholeHeaders_;
    fileHeadersInto(headers, record, record.fileSize, token);
    if (anyBreaksSection(headers)) {
        cleanupInterface_.entrySkipped(record, SkipReason::BadName);
        return Outcome::Skipped;
    }
    if (record.digestBody) return sendHeld(record, *record.digestBody);
    Opened opened = openForUpload(snapshotPathOf(*record.clientData), config_);
    if (!opened.file) {
        cleanupInterface_.entrySkipped(record, opened.failure);
        return Outcome::Skipped;
    }
    // The digest the server will check was computed from the content of that
    // size and those times; anything else would be stored under a wrong
    // digest.
    if (!contentAsDigested(record, opened.st)) {
        multipartUploadCallableLog()->warn("The file changed after its digest was computed: {}", *record.clientData);
        cleanupInterface_.entrySkipped(record, SkipReason::Changed);
        return Outcome::Skipped;
    }
    // "file-size" is the size of the file as opened: its body ends there.
    for (auto& [name, value] : headers)
        if (name == FILE_SIZE_HEADER) value.assign(NumberText(opened.st.st_size));
    cleanupInterface_.fileSending(record);
    try {
        writeSection(headers, *opened.file);
    } catch (const InterruptedException&) {
        throw;
    } catch (const std::exception& e) {
        passFaults(e);
        if (opened.file->changed() && !stopped()) throw FileChangedWhileSent{};
        throw;
    }
    return Outcome::Sent;
}

MultipartUploadCallable::Outcome MultipartUploadCallable::sendHeld(const BackupTO& record, const std::string& body) {
    // The bytes are those of the digest whatever the file does now; it is
    // still opened as any file sent, so that one gone, unreadable or changed
    // since its digest (a link or special file in its place included) is not
    // sent, and one unchanged is sent as it was hashed.
    Opened opened = openForUpload(snapshotPathOf(*record.clientData), config_);
    if (!opened.file) {
        cleanupInterface_.entrySkipped(record, opened.failure);
        return Outcome::Skipped;
    }
    const struct stat& st = opened.st;
    if (!sizeAndTimeAsDigested(record, st) ||
        MultiPartBackupAdapter::encodedSize(static_cast<std::size_t>(st.st_size)) != body.size()) {
        multipartUploadCallableLog()->warn("The file changed after its digest was computed: {}", *record.clientData);
        cleanupInterface_.entrySkipped(record, SkipReason::Changed);
        return Outcome::Skipped;
    }
    std::vector<Header>& headers = wholeHeaders_;
    for (auto& [name, value] : headers)
        if (name == FILE_SIZE_HEADER) value.assign(NumberText(st.st_size));
    cleanupInterface_.fileSending(record);
    writeEncodedSection(headers, body);
    return Outcome::Sent;
}

MultipartUploadCallable::Outcome MultipartUploadCallable::sendSplit(const BackupTO& record, std::size_t index) {
    Checkpoints::pass("partFolder.beforeSend");
    std::vector<ChunkFileTO> parts = record.chunkFileList;
    sortByPartNumber(parts, [](const ChunkFileTO& p) { return orEmpty(p.fileName); });
    const std::string& token = token_;
    // The parts are read only from the folder the split wrote, and only while
    // its name still names it: a folder put in its place is never used.
    const fs::PartFolderHandle& folder = record.partFolder;
    if (!folder || !folder->stillNamed()) {
        cleanupInterface_.entrySkipped(record, SkipReason::Unreadable);
        return Outcome::Skipped;
    }

    // "file-size" is what the parts hold (the owners set it from the split),
    // not what the file holds now: it is the size of the file the server
    // joins from them.
    const auto headers = fileHeaders(record, record.fileSize, token);

    bool badName = !record.clientData || anyBreaksSection(headers);
    for (const auto& part : parts) badName = badName || anyBreaksSection(partHeaders(record, part));
    if (badName) {
        cleanupInterface_.entrySkipped(record, SkipReason::BadName);
        return Outcome::Skipped;
    }
    // Every part must be there before the first one is sent: a file whose
    // parts cannot all be read is left out whole.
    for (const auto& part : parts) {
        Opened probe = openPartForUpload(*folder, orEmpty(part.fileName), config_);
        if (!probe.file) {
            cleanupInterface_.entrySkipped(record, probe.failure);
            return Outcome::Skipped;
        }
    }
    cleanupInterface_.fileSending(record);
    for (const auto& part : parts) {
        Opened opened = openPartForUpload(*folder, orEmpty(part.fileName), config_);
        if (!opened.file) throw CrawlAdapterException("IO EXCeption");  // vanished after the check
        auto section = headers;
        auto more = partHeaders(record, part);
        section.insert(section.end(), more.begin(), more.end());
        section.emplace_back("isAChunkFile", "true");
        writeSection(section, *opened.file);
        if (stopped()) return Outcome::Stopped;
    }

    // The part list names the parts in the order they were sent.
    std::vector<std::string> names = parts.back().chunkFileNames;
    if (names.empty())
        for (const auto& p : parts) names.push_back(orEmpty(p.fileName));
    sortByPartNumber(names, [](const std::string& n) { return n; });
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
    if (!folder->write(CHUNK_VALUES_FILE, joined))
        multipartUploadCallableLog()->error("Exception Occured {}", std::strerror(errno));
    Opened list = openPartForUpload(*folder, CHUNK_VALUES_FILE, config_);
    if (!list.file) throw CrawlAdapterException("IO EXCeption");
    auto section = headers;
    auto more = partHeaders(record, parts.back());
    section.insert(section.end(), more.begin(), more.end());
    section.emplace_back("isAChunkFile", "false");
    writeSection(section, *list.file);
    list.file.reset();
    // Removed once the request is over: a request begun anew sends the
    // parts again.
    sentPartFolders_.push_back(index);
    return Outcome::Sent;
}

std::string MultipartUploadCallable::snapshotPathOf(const std::string& path) const {
    return snapshotView_ ? ObjectUtils::getFileSnapshotPath(path) : path;
}

void MultipartUploadCallable::openRequest() {
    std::lock_guard lock(mutex_);
    if (cancelled_ || stop_.stop_requested()) {
        cancelled_ = true;
        throw InterruptedException();
    }
    try {
        transport_ = shared_.transports.take();
        multiPartBackupAdapter_ = std::make_unique<MultiPartBackupAdapter>(
            config_.uploadIPForGateway, std::nullopt, config_.requestURL, orEmpty(SettingHelper::getCloudName()),
            orEmpty(SettingHelper::getKeystorePath()), transport_);
    } catch (const std::exception& e) {
        multipartUploadCallableLog()->error("error in multipart backup adapter call {}", e.what());
        throw;
    }
}

void MultipartUploadCallable::abandonRequest() {
    std::unique_ptr<MultiPartBackupAdapter> adapter;
    {
        std::lock_guard lock(mutex_);
        adapter = std::move(multiPartBackupAdapter_);
    }
    // The connection ends without the closing delimiter: the gateway keeps
    // nothing of the request. Its transport is not used again.
    if (adapter) adapter->cancelUpload();
    adapter.reset();
    transport_.reset();
    readFailed_ = false;
}

std::optional<BackupTO> MultipartUploadCallable::call(std::stop_token stop) {
    stop_ = std::move(stop);
    multipartUploadCallableLog()->debug("Upload thread priority {}", priority_);
    if (stopped()) return stoppedResult();
    multipartUploadCallableLog()->debug("rate limiter>>");
    // Read anew for every batch (a refreshed token is picked up); decrypting
    // it for every file would cost more than sending a small file.
    token_ = orNull(SettingHelper::readTokenFromFile());
    batchValues_ = readBatchValues();
    snapshotView_ = ObjectUtils::hasSnapshotView();

    std::vector<std::size_t> sent;
    // Files left out of the request after they changed while being sent.
    std::vector<bool> leftOut(chunkFileBatch_.size(), false);
    for (bool again = true; again;) {
        again = false;
        sent.clear();
        std::size_t current = 0;
        try {
            for (std::size_t i = 0; i < chunkFileBatch_.size(); ++i) {
                if (leftOut[i]) continue;
                current = i;
                if (stopped()) return stoppedResult();
                const BackupTO& record = chunkFileBatch_[i];
                const Outcome outcome = record.chunkFileList.empty() ? sendWhole(record) : sendSplit(record, i);
                if (outcome == Outcome::Stopped) return stoppedResult();
                if (outcome == Outcome::Sent) sent.push_back(i);
                // A skipped file was reported and is not tried again; a
                // skipped split file's parts are given up, a sent one's stay
                // until the request is over.
                if (outcome == Outcome::Skipped) {
                    leftOut[i] = true;
                    release(i);
                }
                if (stopped()) return stoppedResult();
            }
        } catch (const FileChangedWhileSent&) {
            // Only this file cannot go now: the request is abandoned before
            // its closing delimiter and begun anew without it. The file is
            // reported changed (sent by a later run); the others of the
            // batch go in the new request.
            const BackupTO& record = chunkFileBatch_[current];
            multipartUploadCallableLog()->warn(
                "The file changed while it was sent; the batch goes again without it: {}", orNull(record.clientData));
            abandonRequest();
            if (stopped()) return stoppedResult();
            leftOut[current] = true;
            release(current);
            cleanupInterface_.entrySkipped(record, SkipReason::Changed);
            again = true;
            continue;
        } catch (const InterruptedException&) {
            return stoppedResult();
        } catch (const std::exception& e) {
            if (stopped()) return stoppedResult();
            // A body that could not be read to its end, or a broken request: the
            // gateway must not store a half-written section, so the whole batch
            // is abandoned.
            multipartUploadCallableLog()->error("Exception Occured {}", e.what());
            cancelUpload();
            releaseAll();
            passFaults(e);
            if (readFailed_) {
                // The batch failed for one of its own files, not for the way to
                // the gateway: it ends like a refused batch (the sync owner's
                // later batches still go; the backup run ends there).
                cleanupInterface_.batchFailed(0, BackupLiterals::NETWORK_ERROR_WHILE_BKUP_CODE);
                return std::nullopt;
            }
            throw CrawlAdapterException("IO Exception");
        }
    }
    if (!multiPartBackupAdapter_) {
        // Every file of the batch was left out (each told its owner why):
        // no request goes without a file in it.
        multipartUploadCallableLog()->info("No file of the batch could be sent; no request is made");
        releaseAll();
        return chunkFileBatch_.empty() ? std::nullopt : std::optional<BackupTO>(chunkFileBatch_.back());
    }

    int status = 0;
    try {
        status = multiPartBackupAdapter_->finish();
    } catch (const std::exception&) {
        releaseAll();
        if (stopped()) return stoppedResult();
        throw;
    }
    multipartUploadCallableLog()->info("Batch finished and status is : {}", status);
    // The exchange ended with a reply: its connection may carry the next batch.
    shared_.transports.giveBack(std::move(transport_));
    const std::vector<std::size_t> replaced = releaseAll();
    if (status == 200) {
        cleanupInterface_.updateActivityTotals();
        for (std::size_t i : sent) {
            const BackupTO& file = chunkFileBatch_[i];
            // Its part folder was replaced before it went: whatever was sent,
            // the file is not counted (the next run sends it again).
            if (std::find(replaced.begin(), replaced.end(), i) != replaced.end()) {
                cleanupInterface_.entrySkipped(file, SkipReason::Unreadable);
                continue;
            }
            const int count = ++shared_.uploadCount;
            const std::int64_t total = shared_.totalUploadSize += file.fileSize;
            cleanupInterface_.updateUIWrapper(file, count, total);
            cleanupInterface_.runCleanup(file, 200);
        }
        cleanupInterface_.batchConfirmed();
        multipartUploadCallableLog()->info("Batch finished returning backupTo to finished queue");
        return chunkFileBatch_.back();
    }
    // Any other refusal (a blocked device, an expired session, an unknown
    // status) is the server's error, never a stop the user did not make; the
    // owner learns the status itself.
    if (status == 449)
        errorCode_ = BackupLiterals::USER_LIMIT_EXCEED_BKUP_CODE;
    else if (status == 502)
        errorCode_ = BackupLiterals::SERVER_OVERLOAD_ERROR_CODE;
    else
        errorCode_ = BackupLiterals::SERVER_ERROR_BKUP_FAIL_CODE;
    cleanupInterface_.batchFailed(status, errorCode_);
    cancelUpload();
    return std::nullopt;
}

}  // namespace quillon
