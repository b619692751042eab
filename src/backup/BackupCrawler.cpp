#include "backup/BackupCrawler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>

#include "backup/BackupTreeWalk.h"
#include "db/CrawlLifecycle.h"
#include "model/BackupFoldersToBeSkipped.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "model/elements/ObjectUtils.h"
#include "model/fs/CrawlArtefacts.h"
#include "model/fs/FileDigest.h"
#include "platform/Ascii.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/UniqueFd.h"

namespace quillon {

namespace {

constinit const logging::FileLogger backupCrawlerLog{"NewBackUpJob"};

// The folder of an absolute path ("/" for an entry at the root).
std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folder of a crawl row as the file lists store it: the crawl rows keep
// the parent in the server's form ("ROOT" + folder on Linux).
std::string localFolderOf(const Text& abstractFilePath) {
    std::string folder = orEmpty(abstractFilePath);
    const std::string marked = ObjectUtils::createParentPathForMacOrWin("");
    if (!marked.empty() && folder.starts_with(marked)) folder.erase(0, marked.size());
    return folder;
}

// True when the path lies below the folder (not the folder itself); both
// absolute and normalised.
bool liesBelow(std::string_view path, std::string_view folder) {
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool startsWithFolder(std::string_view path, std::string_view folder, bool ignoreCase) {
    if (path.size() < folder.size()) return false;
    std::string_view head = path.substr(0, folder.size());
    bool same = ignoreCase ? ascii::equalsIgnoreCase(head, folder) : head == folder;
    return same && (path.size() == folder.size() || path[folder.size()] == '/' || path[folder.size()] == '\\');
}

}  // namespace

namespace {

BackupTO recordWithFolder(std::string_view name, const std::string& path, std::string serverFolder, bool isFolder,
                          std::int64_t size, std::int64_t mtimeMs) {
    BackupTO b;
    b.isExists = true;
    b.fileName = std::string(name);
    b.abstractFilePath = std::move(serverFolder);
    b.clientData = path;
    b.metaData = "null";
    b.md5checksum = "null";
    b.baseFolder = false;
    b.isFolder = isFolder;
    b.lastModifiedTimestamp = mtimeMs;
    b.fileSize = isFolder ? 0 : size;
    return b;
}

}  // namespace

namespace {

// The record of an entry new to the image, as
// ObjectUtils::createBackupElementForFileNames makes it, from one open and
// one fstat of the entry instead of a lookup of its path per field. The
// entry is opened as the upload opens it (fs::openSource: no link followed,
// no FIFO waited on); a file that cannot be read now (unreadable, gone, or
// no longer a regular file) still becomes a crawl row, without a checksum
// ("null"), so that the upload reports it not backed up and the next run
// offers it again. An entry with a copy of its own in a snapshot view takes
// that builder's own way (the copy read without following a link), and one
// whose copy cannot be read (a link in the view, say) is kept the same way.
BackupTO describeAddedEntry(const BackUpCrawlFileTO& entry) {
    const auto general = [&] {
        BackupTO b = ObjectUtils::createBackupElementForFileNames({entry}).front();
        if (!b.isFolder && !b.md5checksum) b.md5checksum = "null";
        return b;
    };
    if (!entry.completePath) return general();
    const std::filesystem::path file = std::filesystem::absolute(*entry.completePath).lexically_normal();
    const std::string path = file.string();
    if (ObjectUtils::getFileSnapshotPath(path) != path) return general();
    BackupTO b;
    b.isExists = true;
    b.fileName = file.filename().string();
    b.abstractFilePath = ObjectUtils::createParentPathForMacOrWin(file.parent_path().string());
    b.clientData = path;
    b.metaData = "null";
    b.baseFolder = false;
    b.md5checksum = "null";
    struct stat st {};
    fs::OpenedSource source;
    // A folder the walk found is looked at once and never opened.
    const bool walkedFolder = entry.isFolder && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!walkedFolder) {
        source = fs::openSource(path);
        if (source.opened() || S_ISDIR(source.st.st_mode)) {
            st = source.st;  // a folder opened and fstat'ed has its time here
        } else if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // Size and time 0, as the builder gives a file it cannot read.
            backupCrawlerLog()->warn("Cannot read {} for its checksum: {}", fs::printable(path),
                                     source.error != 0 ? std::strerror(source.error) : "not a regular file");
            b.isFolder = false;
            b.lastModifiedTimestamp = 0;
            b.fileSize = 0;
            return b;
        }
    }
    b.isFolder = S_ISDIR(st.st_mode);
    const std::int64_t nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    b.lastModifiedTimestamp = nanos / 1'000'000;  // toward zero, as the builder's clock conversion
    b.fileSize = b.isFolder ? 0 : static_cast<std::int64_t>(st.st_size);
    if (!b.isFolder) {
        // Read-ahead helps only files larger than the kernel's default window.
        if (st.st_size > (256 << 10)) ::posix_fadvise(source.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        b.md5checksum = MD5Generator::generateMD5OfOpenFile(source.fd.get(), file);
        // A read that failed: the upload finds out again and reports it.
        if (!b.md5checksum) b.md5checksum = "null";
    }
    return b;
}

std::vector<BackupTO> describeAddedEntries(const std::vector<BackUpCrawlFileTO>& files) {
    std::vector<BackupTO> records;
    records.reserve(files.size());
    for (const auto& f : files) records.push_back(describeAddedEntry(f));
    return records;
}

}  // namespace

BackupTO crawlRecordOf(std::string_view name, const std::string& path, bool isFolder, std::int64_t size,
                       std::int64_t mtimeMs) {
    return recordWithFolder(name, path, ObjectUtils::createParentPathForMacOrWin(parentOf(path)), isFolder, size,
                            mtimeMs);
}

class BackupCrawler::Writes {
  public:
    explicit Writes(BackupCrawler& owner) : owner_(owner) { ++owner_.writesDepth_; }
    ~Writes() {
        // Everything written is committed before the operation returns.
        if (--owner_.writesDepth_ == 0) {
            owner_.imageWrites_.close();
            owner_.crawlWrites_.close();
        }
    }
    Writes(const Writes&) = delete;
    Writes& operator=(const Writes&) = delete;

  private:
    BackupCrawler& owner_;
};

// What the crawl records of one top folder's walk.
class BackupCrawler::Visitor final : public WalkVisitor {
  public:
    // `byBackedUpState`: a file with a row of what the backup holds is
    // looked at by that row (an incremental crawl of a folder backed up
    // before); the others by `lastCrawlTime`.
    Visitor(BackupCrawler& owner, std::int64_t lastCrawlTime, bool byBackedUpState)
        : owner_(owner), lastCrawlTime_(lastCrawlTime), byBackedUpState_(byBackedUpState) {
        platform::Platform& p = platform::current();
        windows_ = p.isWindows();
        agentFolder_ = p.appDataFolder() + p.fileSeparator() + "Corvana";
    }

    bool acceptName(std::string_view name) override {
        // The old agent's part folder: neither recorded nor deleted.
        return name != "CHUNK";
    }

    bool visit(const WalkEntry& e) override {
        if (owner_.stop.stop_requested()) throw InterruptedException();
        if (startsWithFolder(e.path, agentFolder_, windows_)) return false;
        if (windows_ && owner_.isFileToBeSkipped(e.path)) return false;
        if (!e.isFolder && owner_.policy.skipsFile(e.path, e.size)) {
            // Another container whose folder holds it may back it up.
            if (owner_.walkingInsideOther_) owner_.leftToOthers_.push_back(e.path);
            return false;
        }
        if (!owner_.reusing_ || !owner_.reuseMatches(e.name, e.path, e.isFolder, e.size)) {
            if (owner_.reusing_) owner_.stopReuse();
            owner_.backupImageList_.push_back(LocalFile{std::string(e.name), e.path, e.isFolder, e.size});
        }
        if (changed(e)) {
            // The entries of one folder share their parent: its server form
            // is made once per folder.
            const std::string_view parent(e.path.data(), e.path.size() - e.name.size() - 1);
            if (parent != lastParent_) {
                lastParent_.assign(parent);
                serverParent_ = ObjectUtils::createParentPathForMacOrWin(lastParent_.empty() ? "/" : lastParent_);
            }
            owner_.crawledFileList_.push_back(
                recordWithFolder(e.name, e.path, serverParent_, e.isFolder, e.size, e.mtimeMs));
            owner_.backupSizeOnDisk += e.isFolder ? 0 : e.size;
        }
        // A folder of 100 000 entries must not wait for its end.
        owner_.flush("Files to be inserted in backupimage table", "Files to be inserted in crawl table ", false);
        return true;
    }

    void unreadable(const std::string& folderPath, int error) override {
        // Its content is unknown, not gone: keep what the previous crawl saw
        // below it so that nothing there is reported deleted.
        backupCrawlerLog()->warn("Keeping the previous crawl's entries below {}", fs::printable(folderPath));
        owner_.foldersNotWalked.push_back({folderPath, std::string("unreadable: ") + std::strerror(error)});
        owner_.keepPreviousRowsBelow(folderPath);
    }

  private:
    // A file is looked at when its content may differ from the one backed
    // up. One the backup holds is compared with what it held: its size and
    // modification time, and its content when its status alone changed; no
    // clock is trusted (a crawl stamped while the clock ran ahead hides
    // nothing). Another (and a folder) is looked at when its modification
    // time is after the last crawl, or its status change time is (content
    // put in place with an older modification time kept: `cp -p`,
    // `rsync -t`, an archive extracted over it).
    bool changed(const WalkEntry& e) {
        if (!e.isFolder && byBackedUpState_) {
            if (const BackedUpFile* known = owner_.backedUp_.find(e.path)) return owner_.differsFromBackedUp(e, *known);
        }
        return e.mtimeMs > lastCrawlTime_ || (!e.isFolder && e.ctimeMs > lastCrawlTime_);
    }

    BackupCrawler& owner_;
    std::int64_t lastCrawlTime_;
    bool byBackedUpState_ = false;
    bool windows_ = false;
    std::string agentFolder_;
    std::string lastParent_;
    std::string serverParent_;
};

BackupCrawler::BackupCrawler(const DatabaseFiles& files)
    : foldersRecord(files.backUpDb.parent_path() / FOLDERS_RECORD),
      foldersAcceptance(files.backUpDb.parent_path() / FOLDERS_ACCEPT),
      crawlDao(files.backUpCrawlDb),
      imageDao(files.backUpDb),
      activityDao(files.activityDb),
      policyDao(files.backUpDb),
      folderDao(files.backUpDb),
      backedUpDao(files.backUpCrawlDb),
      imageWrites_(files.backUpDb),
      crawlWrites_(files.backUpCrawlDb) {}

void BackupCrawler::createTables() {
    crawlDao.createTable();
    crawlDao.createNewPrevBackupCrawlTable();
    crawlDao.createOldBackupCrawlTable();
    imageDao.createNewBackUpImageTable();
    imageDao.createNewPrevBackUpImageTable();
    imageDao.createOldPrevBackUpImageTable();
    imageDao.createDedupTable();
}

bool BackupCrawler::doDataBaseChanges() {
    return rotate(false);
}

bool BackupCrawler::rotate(bool keepImageRows) {
    std::vector<BackupTO> failed =
        crawlDao.getFailedBackupListFromTableForRemoveBkupImageTable().value_or(std::vector<BackupTO>{});
    backupCrawlerLog()->info("Failed Files for delete from bkit count is{}", failed.size());
    if (!failed.empty()) {
        // The file lists hold the local folder; the crawl rows the server's form.
        for (auto& f : failed) f.abstractFilePath = localFolderOf(f.abstractFilePath);
        imageDao.deleteFailedFilesFromBackupImageTable(failed);
    }
    forgetUnsentFiles();
    imageDao.clearDedupTable();
    const std::int64_t rotation = plannedRotation_ > 0 ? plannedRotation_ : planRotation();
    GenerationShift crawl = crawlDao.rotateStepwise(rotation);
    backupCrawlerLog()->debug("Crawl tables rotated: {} {}", crawl.emptied, crawl.shifted);
    if (betweenRotations) betweenRotations();
    GenerationShift image = imageDao.rotateStepwise(rotation, keepImageRows);
    if (image.currentKept) startReuse();
    return image.emptied && image.shifted;
}

void BackupCrawler::forgetUnsentFiles() {
    // The crawl rows after the confirmed watermark of the last run that
    // uploaded them (none confirmed for a run that ended before its upload):
    // rows of an upload that was cut off, whichever run comes next (another
    // container's, a full one). Once rotated aside they would be sent by no
    // run while the file list holds them as backed up. The crawl is known by
    // its rotation marker; one a rollback put back (marker 0) or one of an
    // earlier version is taken for that of the last run that opened a batch
    // (none: no upload is known, nothing to forget).
    const std::int64_t marker = crawlDao.generationMarker();
    auto last = marker > 0 ? activityDao.newestRowOfCrawlRotation(marker) : std::nullopt;
    if (!last) last = activityDao.newestRowWithABatch();
    if (!last) return;
    std::int64_t after = std::max<std::int64_t>(last->restartID, 0);
    std::size_t forgotten = 0;
    while (true) {
        auto page = crawlDao.readNotStartedPage(after, CRAWL_LIMIT_FOR_DB_INSERT);
        if (!page || page->empty()) break;
        after = page->back().restartId;
        std::vector<BackupTO> unsent;
        for (auto& row : *page) {
            if (row.isFolder) continue;
            row.abstractFilePath = localFolderOf(row.abstractFilePath);
            unsent.push_back(std::move(row));
        }
        forgotten += unsent.size();
        if (!unsent.empty()) imageDao.deleteFailedFilesFromBackupImageTable(unsent);
    }
    if (forgotten > 0)
        backupCrawlerLog()->info(
            "{} files of an upload that was cut off leave the file list: the next crawl of "
            "their folders finds them added",
            forgotten);
}

void BackupCrawler::startReuse() {
    reuseMatched_ = 0;
    reuseNext_ = 0;
    const bool read = imageDao.readCurrentRowsAfter(0, CRAWL_LIMIT_FOR_DB_INSERT, reuseRows_, imageWrites_);
    reusing_ = read && !reuseRows_.empty();
    // A list that cannot be read is emptied as the rotation would have.
    if (!read) imageDao.dropCurrentRowsAfter(0, imageWrites_);
}

bool BackupCrawler::reuseMatches(std::string_view name, const std::string& path, bool isFolder, std::int64_t size) {
    if (reuseNext_ == reuseRows_.size()) {
        imageDao.readCurrentRowsAfter(reuseMatched_, CRAWL_LIMIT_FOR_DB_INSERT, reuseRows_, imageWrites_);
        reuseNext_ = 0;
        if (reuseRows_.empty()) return false;
    }
    const FileListRows::Row& row = reuseRows_[reuseNext_];
    // The walk writes a folder's size as 0, every value as text.
    char sizeText[24];
    const auto [end, error] = std::to_chars(sizeText, sizeText + sizeof sizeText, isFolder ? 0 : size);
    if (row.id != reuseMatched_ + 1 || !row.allText || reuseRows_.name(row) != name || reuseRows_.path(row) != path ||
        reuseRows_.folderText(row) != boolText(isFolder) ||
        reuseRows_.sizeText(row) != std::string_view(sizeText, static_cast<std::size_t>(end - sizeText)))
        return false;
    reuseMatched_ = row.id;
    ++reuseNext_;
    return true;
}

void BackupCrawler::stopReuse() {
    if (!reusing_) return;
    backupCrawlerLog()->info("The file list's first {} rows kept, the others written again", reuseMatched_);
    reusing_ = false;
    reuseRows_.clear();
    reuseNext_ = 0;
    // The rows written next take the Ids after the matched ones, as they
    // would in an emptied list.
    imageDao.dropCurrentRowsAfter(reuseMatched_, imageWrites_);
}

void BackupCrawler::finishReuse() {
    if (!reusing_) return;
    if (reuseNext_ == reuseRows_.size()) {
        const bool read = imageDao.readCurrentRowsAfter(reuseMatched_, 1, reuseRows_, imageWrites_);
        reuseNext_ = 0;
        if (read && reuseRows_.empty()) {
            // Every kept row matched and nothing else was written.
            backupCrawlerLog()->info("The file list is unchanged: its {} rows kept", reuseMatched_);
            reusing_ = false;
            imageListUnchanged_ = true;
            return;
        }
    }
    stopReuse();
}

void BackupCrawler::keepPreviousRowsBelow(const std::string& folder) {
    stopReuse();
    flush("Files to be inserted in backupimage table", "Files to be inserted in crawl table ", true);
    imageDao.keepPreviousRowsBelow(folder, "/", imageWrites_);
}

void BackupCrawler::keepPreviousRowsOfOthers(const std::vector<std::string>& innerFolders) {
    if (innerFolders.empty() && leftToOthers_.empty()) return;
    backupCrawlerLog()->info("Keeping the file list's entries left to other containers");
    stopReuse();
    flush("Files to be inserted in backupimage table", "Files to be inserted in crawl table ", true);
    imageDao.keepPreviousRowsNotListedBelow(innerFolders, "/", imageWrites_);
    imageDao.keepPreviousRowsOf(leftToOthers_, imageWrites_);
    leftToOthers_.clear();
}

void BackupCrawler::keepPreviousRowsOutside(const std::vector<std::string>& folders) {
    // A device backed up as one set of folders has nothing there: the rows
    // the walk matched stay as they are.
    if (!imageDao.previousHoldsRowsOutside(folders, "/", imageWrites_).value_or(true)) return;
    backupCrawlerLog()->info("Keeping the file list's entries outside this crawl's folders");
    stopReuse();
    flush("Files to be inserted in backupimage table", "Files to be inserted in crawl table ", true);
    imageDao.keepPreviousRowsOutside(folders, "/", imageWrites_);
}

std::int64_t BackupCrawler::planRotation() {
    plannedRotation_ = std::max(crawlDao.generationMarker(), imageDao.generationMarker()) + 1;
    return plannedRotation_;
}

void BackupCrawler::validatePreviousBackupCrawlStatus() {
    backupCrawlerLog()->info("Validating previous backup crawl status.");
    std::optional<BackupActivityTO> latest = activityDao.getScanStatusFromBackupActivityHistoryTable();
    if (!latest || orEmpty(latest->backupActivityStatus) != toString(CrawlLifecycle::SCANNING)) return;
    backupCrawlerLog()->info("INSIDE ROLL BACK PREVIOUS CRAWL");
    const std::int64_t crawlMarker = crawlDao.generationMarker();
    const std::int64_t imageMarker = imageDao.generationMarker();
    // Only the families that the cut-off crawl rotated move back: those that
    // carry the rotation recorded with its row (a row written without one
    // takes the newest marker).
    const std::int64_t cutOff =
        activityDao.scanRotationOf(latest->backupActivityID).value_or(std::max(crawlMarker, imageMarker));
    if (cutOff > 0) {
        if (crawlMarker == cutOff) crawlDao.rollbackStepwise();
        if (imageMarker == cutOff) imageDao.rollbackStepwise();
    }
    latest->backupActivityStatus = toString(CrawlLifecycle::ABORTED);
    activityDao.updateEventToBackupActivityHistoryTable(*latest);
}

void BackupCrawler::flush(const char* imageText, const char* crawlText, bool always) {
    const std::size_t limit = always ? 0 : CRAWL_LIMIT_FOR_DB_INSERT;
    if (!backupImageList_.empty() && backupImageList_.size() > limit) {
        backupCrawlerLog()->debug("{}{}", imageText, backupImageList_.size());
        ++noOfDBWritesForCrawlFileLimit;
        imageDao.insertListOfLocalFilesIntoTable(backupImageList_, imageWrites_);
        backupImageList_.clear();
        if (afterFlush) afterFlush();
    }
    if (!crawledFileList_.empty() && crawledFileList_.size() > limit) {
        backupCrawlerLog()->debug("{}{}", crawlText, crawledFileList_.size());
        ++noOfDBWritesForCrawlFileLimit;
        crawlDao.insertListIntoTable(crawledFileList_, crawlWrites_);
        crawledFileList_.clear();
        if (afterFlush) afterFlush();
    }
}

void BackupCrawler::scanFileSystem(const std::vector<BackupFolderTO>& folders, std::int64_t lastCrawlTime) {
    Writes writes(*this);
    imageListUnchanged_ = false;
    bool changes = rotate(reuseImageRows);
    backupCrawlerLog()->info("Database changes done{}", changes);
    try {
        walkFolders(folders, lastCrawlTime);
    } catch (...) {
        // The kept rows of a walk that did not end leave the list.
        try {
            stopReuse();
        } catch (...) {
        }
        throw;
    }
}

void BackupCrawler::walkFolders(const std::vector<BackupFolderTO>& folders, std::int64_t lastCrawlTime) {
    platform::Platform& p = platform::current();
    // The folders of this crawl: what the list holds elsewhere (another
    // container's folders) is kept as it was.
    std::vector<std::string> tops;
    for (const auto& folder : folders)
        if (folder.folderPath && !folder.folderPath->empty())
            tops.push_back(BackupTreeWalk::normalise(*folder.folderPath));
    if (folders.empty()) {
        keepPreviousRowsOutside(tops);
        stopReuse();
        return;
    }
    // The other containers' folders, by their chosen and their real paths,
    // other than the crawl's own.
    std::vector<std::string> others;
    for (const auto& folder : otherContainersFolders) {
        if (folder.empty()) continue;
        others.push_back(BackupTreeWalk::normalise(folder));
        std::error_code resolved;
        const std::filesystem::path real = std::filesystem::canonical(others.back(), resolved);
        if (!resolved) others.push_back(real.string());
    }
    std::erase_if(others, [&](const std::string& o) { return std::ranges::find(tops, o) != tops.end(); });
    // The crawl's folders by their real paths too (a folder chosen through a
    // link lists its files below the link): another folder below a real path
    // is the same folder below the chosen one.
    std::vector<std::pair<std::string, std::string>> realTops;  // real path, chosen path
    for (const auto& t : tops) {
        std::error_code resolved;
        const std::filesystem::path real = std::filesystem::canonical(t, resolved);
        if (!resolved && real.string() != t) realTops.emplace_back(real.string(), t);
    }
    std::vector<std::string> innerFolders;
    const auto addInner = [&](const std::string& folder) {
        if (std::ranges::find(innerFolders, folder) == innerFolders.end()) innerFolders.push_back(folder);
    };
    for (const auto& o : others) {
        if (std::ranges::any_of(tops, [&](const std::string& t) { return liesBelow(o, t); })) addInner(o);
        for (const auto& [real, chosen] : realTops)
            if (liesBelow(o, real)) addInner(chosen + o.substr(real == "/" ? 0 : real.size()));
    }
    leftToOthers_.clear();
    backupCrawlerLog()->info("START CRAWL {}", p.clock().nowMillis());
    policy = policyName ? FilesBeSkippedAsPerPolicy::load(policyDao, folderDao, *policyName)
                        : FilesBeSkippedAsPerPolicy::load(policyDao, folderDao);
    const std::int64_t startedAt = p.clock().nowMillis();
    crawlTimeStamp = std::to_string(startedAt);
    replacedFolders.clear();
    foldersNotWalked.clear();
    foldersWalked.clear();
    // A folder backed up before by a run of its own is compared with that
    // run's crawl, not with the device's last one (another container's); one
    // without a completed crawl of its own is walked as never backed up
    // (only where no run recorded its folders' times yet, as before them,
    // the device's last crawl stands for every folder).
    const std::map<std::string, std::int64_t> folderTimes =
        lastCrawlTime == 0 ? std::map<std::string, std::int64_t>{} : activityDao.folderCrawlTimes();
    filesReadForStatusChange = 0;
    sameContent_.clear();
    // Its own connection to the crawl database: the rows the crawl wrote so
    // far are committed first (it writes nothing while they are pending).
    crawlWrites_.commit();
    backedUp_ = lastCrawlTime == 0 ? BackedUpFiles{} : backedUpDao.readAll();
    const FolderIdentities recorded = readFolderIdentities(foldersRecord);
    std::error_code ec;
    const bool accepted = std::filesystem::exists(foldersAcceptance, ec);
    FolderIdentities walked;
    for (const auto& folder : folders) {
        const std::string path = orEmpty(folder.folderPath);
        if (path.empty()) continue;
        if (policy.policyEnabled && !policy.excludedFolders.empty() &&
            FilesBeSkippedAsPerPolicy::skipExcludedFolders(policy.excludedFolders, path)) {
            backupCrawlerLog()->warn("The backup folder {} is excluded by its policy: not backed up",
                                     fs::printable(path));
            continue;
        }
        const std::string top = BackupTreeWalk::normalise(path);
        // The folder the walk lists (a chosen link leads to it).
        std::error_code resolved;
        const std::filesystem::path real = std::filesystem::canonical(top, resolved);
        const auto present = resolved ? std::nullopt : identityOf(real);
        const auto before = recorded.find(top);
        if (present && before != recorded.end() && !accepted && !before->second.sameFolder(*present)) {
            // A folder of which the file list holds nothing has nothing to
            // lose: it is backed up as it is.
            if (imageDao.previousHoldsRowsBelow(top, "/", imageWrites_).value_or(true)) {
                backupCrawlerLog()->warn(
                    "The backup folder {} is not the folder backed up before (replaced, or its disk is not "
                    "mounted): its files are kept as they were",
                    fs::printable(top));
                replacedFolders.push_back(top);
                keepPreviousRowsBelow(top);
                continue;
            }
            backupCrawlerLog()->info(
                "The backup folder {} is another folder than before; the backup held nothing "
                "of it: backed up as it is",
                fs::printable(top));
        }
        const auto own = folderTimes.find(top);
        // A folder without a completed crawl of its own is walked as never
        // backed up, once any folder's time is recorded.
        const std::int64_t unknown = folderTimes.empty() ? lastCrawlTime : 0;
        std::int64_t since = own == folderTimes.end() ? unknown : std::min(lastCrawlTime, own->second);
        // A folder walked as never backed up takes no row as backed up.
        const bool byBackedUpState = since != 0;
        if (since > startedAt) {
            // Stamped while the clock ran ahead (it was set back since): the
            // files changed after that are older than the stamp. Every file
            // the backup holds no row of is looked at, as by a first crawl.
            backupCrawlerLog()->warn("The last crawl time of {} ({}) is later than now ({}): every file is looked at",
                                     fs::printable(top), since, startedAt);
            since = 0;
        }
        walkingInsideOther_ = std::ranges::any_of(others, [&](const std::string& o) {
            return liesBelow(top, o) || (present && liesBelow(real.string(), o));
        });
        const bool listed = walkFolder(path, since, byBackedUpState);
        walkingInsideOther_ = false;
        if (listed) foldersWalked.push_back(top);
        if (listed && present) walked[top] = *present;
        flush(" Files to be inserted in backupimage table", "#1 Files to be inserted in crawl table ", true);
    }
    keepPreviousRowsOfOthers(innerFolders);
    keepPreviousRowsOutside(tops);
    finishReuse();
    recordFolders(recorded, walked, accepted);
    if (filesReadForStatusChange > 0)
        backupCrawlerLog()->info("{} files read whose status alone had changed: {} hold the content backed up",
                                 filesReadForStatusChange, sameContent_.size());
    // Their rows take the new status change time: the next crawl reads them
    // no more.
    crawlWrites_.commit();
    backedUpDao.updateChangeTimes(sameContent_);
    sameContent_.clear();
    backedUp_ = {};
    if (entriesLeftOutForNames > 0)
        backupCrawlerLog()->warn("{} entries could not be backed up: their names cannot be sent",
                                 entriesLeftOutForNames);
    backupCrawlerLog()->info("END CRAWL {}", p.clock().nowMillis());
    backupCrawlerLog()->info("noOfDBWritesForCrawlFileLimit:## {}", noOfDBWritesForCrawlFileLimit);
}

void BackupCrawler::recordFolders(FolderIdentities recorded, const FolderIdentities& walked, bool accepted) {
    // The folders of other policies keep their entries.
    bool changed = false;
    for (const auto& [folder, identity] : walked) {
        auto [at, added] = recorded.try_emplace(folder, identity);
        if (!added && at->second != identity) {
            at->second = identity;
            added = true;
        }
        changed = changed || added;
    }
    try {
        if (changed) writeFolderIdentities(foldersRecord, recorded);
        if (accepted) {
            // The user's choice holds for this crawl only.
            backupCrawlerLog()->warn("The backup folders now at their places were accepted as the ones to back up");
            std::error_code ec;
            std::filesystem::remove(foldersAcceptance, ec);
        }
    } catch (const std::exception& e) {
        passFaults(e);
        backupCrawlerLog()->error("The backup folders' record could not be written: {}", e.what());
    }
}

bool BackupCrawler::scanFileSystemByType(const std::string& path, std::int64_t lastCrawlTime) {
    return walkFolder(path, lastCrawlTime, false);
}

bool BackupCrawler::differsFromBackedUp(const WalkEntry& e, const BackedUpFile& known) {
    if (e.size != known.size || e.mtimeMs != known.modifiedMs) return true;
    if (e.ctimeNs == known.changeNs) return false;
    // Its status alone changed (permissions, owner, a link, an attribute, the
    // same content put back with its times): its content tells.
    // Without a digest of what the backup holds (a file sent in parts) there
    // is nothing to compare the content with.
    if (known.checksum == std::array<char, 32>{} || ObjectUtils::getFileSnapshotPath(e.path) != e.path) return true;
    ++filesReadForStatusChange;
    const fs::OpenedSource source = fs::openSource(e.path);
    // One that cannot be read now is the upload's to report.
    if (!source.opened()) return true;
    if (static_cast<std::int64_t>(source.st.st_size) != known.size ||
        fs::toMillis(source.st.st_mtim) != known.modifiedMs)
        return true;
    if (source.st.st_size > (256 << 10)) ::posix_fadvise(source.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const Text md5 = MD5Generator::generateMD5OfOpenFile(source.fd.get(), e.path);
    if (!md5 || BackedUpFile::checksumOf(*md5) != known.checksum) return true;
    sameContent_.emplace_back(e.path, fs::toNanos(source.st.st_ctim));
    return false;
}

bool BackupCrawler::walkFolder(const std::string& path, std::int64_t lastCrawlTime, bool byBackedUpState) {
    Writes writes(*this);
    flush("Files to be inserted in backupimage table", "Files to be inserted in crawl table ", false);
    BackupTreeWalk walk;
    Visitor visitor(*this, lastCrawlTime, byBackedUpState);
    const std::string top = BackupTreeWalk::normalise(path);
    bool listed = walk.walk(top, visitor);
    entriesLeftOutForNames += walk.leftOutForNames;
    foldersNotWalked.insert(foldersNotWalked.end(), walk.notWalked.begin(), walk.notWalked.end());
    if (!listed) {
        // A missing top folder (an unplugged disk, a renamed folder) is no
        // mass deletion: what the previous crawl saw there stays.
        backupCrawlerLog()->warn("Following folder or drive does not exist {}", fs::printable(top));
        keepPreviousRowsBelow(top);
    }
    flush("Files to be inserted ", "Files to be inserted ", false);
    return listed;
}

bool BackupCrawler::isFileToBeSkipped(std::string_view path) const {
    platform::Platform& p = platform::current();
    if (!p.isWindows() || policy.backupSystemFilesEnabled) return false;
    auto roots = p.fileSystemRoots();
    if (roots.empty()) return false;
    const std::string root = ascii::lower(roots.front().path);
    const std::string lower = ascii::lower(path);
    for (const auto& constant : backupFoldersToBeSkippedValues) {
        if (lower.find(root + ascii::lower(constant.name)) != std::string::npos) return true;
        if (lower.find(root + "program files") != std::string::npos) return true;
    }
    return false;
}

std::vector<BackupTO> BackupCrawler::describeAdded(const std::vector<BackUpCrawlFileTO>& files,
                                                   std::unique_ptr<AddedHashPool>& pool) const {
    const unsigned threads = hashThreads == 0 ? hardwareThreads() : hashThreads;
    if (threads <= 1 || files.size() <= 1) return describeAddedEntries(files);
    // Read side by side on the pool; the records come back in the list's
    // order, so the rows are written as a single thread writes them.
    if (!pool) pool = std::make_unique<AddedHashPool>(WorkPoolLimits{threads, 0, 0});
    std::vector<BackupTO> records;
    records.reserve(files.size());
    for (const auto& f : files) {
        while (!pool->hasRoom()) records.push_back(pool->takeNext());
        // The job keeps its own copy: after an exception the pool may still
        // run queued jobs while the list is gone.
        pool->submit([f](std::stop_token) { return describeAddedEntry(f); });
    }
    while (pool->pending() > 0) records.push_back(pool->takeNext());
    return records;
}

void BackupCrawler::updateCrawlTableAndGetDeletedFiles(std::vector<BackupTO>& deletedSet, std::int64_t lastCrawlTime,
                                                       const BackupStatusElement* status) {
    if (lastCrawlTime == 0) return;
    Writes writes(*this);
    // The crawl found the current list equal to the previous one: nothing
    // was added or deleted.
    const bool unchanged = std::exchange(imageListUnchanged_, false);
    backupCrawlerLog()->info("Before getting added files from bkit");
    std::size_t added = 0;
    std::size_t hashed = 0;
    std::unique_ptr<AddedHashPool> pool;
    const auto changes = [&](ChangeSetMode mode, const std::function<void(std::vector<BackUpCrawlFileTO>&)>& page) {
        if (!unchanged) imageDao.forEachChangePage(mode, CRAWL_LIMIT_FOR_DB_INSERT, page);
    };
    changes(ChangeSetMode::ADDED, [&](std::vector<BackUpCrawlFileTO>& page) {
        if (stop.stop_requested()) throw InterruptedException();
        added += page.size();
        // Entries the crawl wrote already keep their
        // rows (INSERT OR IGNORE): no need to read them.
        std::vector<CrawlKey> keys;
        keys.reserve(page.size());
        for (const auto& f : page) {
            const std::string full = orEmpty(f.completePath);
            keys.push_back(CrawlKey{orEmpty(f.fileName), ObjectUtils::createParentPathForMacOrWin(parentOf(full))});
        }
        std::vector<bool> known = crawlDao.hasCrawlRows(keys, crawlWrites_);
        std::vector<BackUpCrawlFileTO> fresh;
        for (std::size_t i = 0; i < page.size(); ++i) {
            if (known.size() == page.size() && known[i]) continue;
            if (!page[i].completePath) continue;
            fresh.push_back(page[i]);
        }
        if (fresh.empty()) return;
        hashed += fresh.size();
        std::vector<BackupTO> records = describeAdded(fresh, pool);
        crawlDao.checkFileExistsAndInsertFiles(records, crawlWrites_);
    });
    backupCrawlerLog()->info("After getting added files from bkit");
    backupCrawlerLog()->info("Before getting backupCrawlTOs for added files from objectutils");
    backupCrawlerLog()->info("After getting backupCrawlTOs for added files from objectutils");
    backupCrawlerLog()->info("{} of {} added entries read for their checksum", hashed, added);
    backupCrawlerLog()->info("Before getting deleted files from bkit");
    std::size_t deleted = 0;
    std::vector<std::string> gone;
    changes(ChangeSetMode::DELETED, [&](std::vector<BackUpCrawlFileTO>& page) {
        std::vector<BackUpCrawlFileTO> known;
        for (auto& f : page)
            if (f.completePath) {
                if (!f.isFolder) gone.push_back(*f.completePath);
                known.push_back(std::move(f));
            }
        deleted += known.size();
        auto records = ObjectUtils::createBackupElementForDeletedFiles(known);
        deletedSet.insert(deletedSet.end(), std::make_move_iterator(records.begin()),
                          std::make_move_iterator(records.end()));
    });
    imageDao.endComparison();
    crawlWrites_.commit();
    backedUpDao.forget(gone);
    backupCrawlerLog()->info("After getting deleted files from bkit");
    if (deleted > 0) backupCrawlerLog()->info("DELETED SET SIZE:{}", deletedSet.size());
    if (status != nullptr && status->backupLogElement && !status->backupLogElement->failedFiles.empty()) {
        std::vector<BackupTO> failed;
        for (const auto& element : status->backupLogElement->failedFiles) {
            BackupTO b;
            ObjectUtils::copyFileElemenToBackupTO(element, b);
            // A row without a checksum would be dropped by the insert; the
            // upload computes it anyway.
            if (!b.md5checksum) b.md5checksum = "null";
            failed.push_back(std::move(b));
        }
        crawlDao.checkFileExistsAndInsertFiles(failed, crawlWrites_);
    }
}

}  // namespace quillon
