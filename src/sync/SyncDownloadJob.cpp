/*
 * Works off the download queue: files are requested in one streamed exchange, folders are made
 * locally, and finished entries are recorded in groups in the snapshot and taken off the queue. A
 * run opens the stores, clears local files out of the way of queued folders, streams the request
 * out of the table, places what the reply brings and then makes the folders. A requested file sits
 * in the map "open", guarded by openMutex, until a status closes it. Finished entries pass through
 * close() to the group writer, which hands them to writeGroup(). A row that is not closed stays
 * queued for a later run.
 */
#include "sync/SyncDownloadJob.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "model/Checkpoints.h"
#include "model/Exceptions.h"
#include "model/GeneralHelperConstant.h"
#include "model/MD5Generator.h"
#include "model/NotificationHelper.h"
#include "model/elements/FileElements.h"
#include "model/elements/ObjectUtils.h"
#include "model/fs/CrawlArtefacts.h"
#include "model/xml/XmlRecord.h"
#include "platform/Ascii.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"
#include "sync/ConflictFileNameGenerator.h"
#include "sync/GroupWriter.h"
#include "sync/SyncWorkers.h"
#include "sync/UnchangedDeleter.h"

namespace quillon {

namespace {

constinit const logging::FileLogger syncDownloadJobLog{"SyncDownloadJob"};

// Joins folder and name with a NUL byte, which neither can hold on a POSIX file system. Without it
// folder "a" with name "bc" and folder "ab" with name "c" would both give "abc".
std::string entryKey(const std::string& fileName, const std::string& filePath) {
    std::string key = filePath;
    key += '\0';
    key += fileName;
    return key;
}

// An entry that carries only its key. Both fields are set, even if to an empty string, and
// writeGroup() relies on that when it dereferences them for sorting.
FileTO keyEntry(const std::string& fileName, const std::string& filePath) {
    FileTO f;
    f.fileName = fileName;
    f.abstractFilePath = filePath;
    return f;
}

// The last component of the configured folder, or the constant if none is set or the component is
// not valid.
std::string defaultSyncFolderName() {
    if (Text folder = SettingHelper::getCorvanaSyncFolder(); folder && !folder->empty()) {
        std::string name = std::filesystem::path(*folder).filename().string();
        // A trailing slash leaves filename() empty: for "/data/Box/" the parent path is
        // "/data/Box", whose last component gives "Box".
        if (name.empty()) name = std::filesystem::path(*folder).parent_path().filename().string();
        if (fs::SyncPath::isValidComponent(name)) return name;
    }
    return GeneralHelperConstant::FOLDER_CORVANA;
}

// Takes the whole text or nothing: "12x" stops before the end and an empty text has no digits, so
// both give -1. unchangedHere() reads a negative crawl time as "nothing is known to be unchanged".
std::int64_t parseMillis(const std::string& text) {
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        syncDownloadJobLog()->error("The crawl time stamp \"{}\" is not a number; every local file counts as changed",
                                    text);
        return -1;
    }
    return value;
}

// The MD5 of a local file read through its folder's handle.
std::string md5Of(const fs::SyncFolder& folder, const std::string& name) {
    fs::UniqueFd file = folder.openForReading(name);
    Md5 md5;
    // Reads in pieces of 1 MiB, so the memory used does not grow with the file.
    std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        // A signal can interrupt the read before any byte came; that is no failure, so the read is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + (folder.where() / name).string());
        // Zero bytes mean the end of the file. An empty file gets here at once and yields the
        // digest of no data.
        if (n == 0) break;
        md5.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return md5.hexDigest();
}

// Brings the file time to the unit of the crawl time. The nanoseconds are cut, not rounded: 5 s
// and 250,999,999 ns give 5250.
std::int64_t modifiedMillis(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Guards the one notifier shared by the whole process; notifierSlot() itself takes no lock, so its
// callers must hold this one.
std::mutex notifierMutex;
SyncTrayNotifier& notifierSlot() {
    static SyncTrayNotifier notifier;
    return notifier;
}

}  // namespace

// An empty notifier switches the messages off, as notifySyncTray() tests for it.
void setSyncTrayNotifier(SyncTrayNotifier notifier) {
    std::lock_guard lock(notifierMutex);
    notifierSlot() = std::move(notifier);
}

void notifySyncTray(const std::string& title, const std::string& message) {
    SyncTrayNotifier notifier;
    {
        std::lock_guard lock(notifierMutex);
        // Copied under the lock and called after it is released. The mutex is not recursive, so a
        // notifier that called setSyncTrayNotifier() under the lock would block itself. The price
        // is that a notifier replaced just now can still receive one last message.
        notifier = notifierSlot();
    }
    if (notifier) notifier(title, message);
}

// A finished entry on its way to the close-out.
struct SyncDownloadJob::Closed {
    enum class Kind {
        Downloaded,  // its queued row goes to the snapshot, then leaves the queue
        Folder,      // made here: recorded as the table holds it, then leaves the queue
        Dropped      // leaves the queue only
    };
    Kind kind;
    // For Downloaded and Dropped only the name and folder are filled. For Folder it is the whole
    // row, because writeGroup() passes that one on as it stands.
    FileTO entry;
};

SyncDownloadJob::SyncDownloadJob(std::string downloadIP_, std::optional<int> port_, std::string cloudName_,
                                 std::string downloadTableURL_, std::string devPath_, std::string imagedbUrl_,
                                 std::string timeStamp_, std::string baseUrl_, std::string curTableName_, Text token_,
                                 std::string keystorePath, Text downloadIPForGateway_)
    : BaseJob(THREAD_NAME),
      downloadIP(std::move(downloadIP_)),
      port(port_),
      cloudName(std::move(cloudName_)),
      downloadTableURL(std::move(downloadTableURL_)),
      devPath(std::move(devPath_)),
      imagedbUrl(std::move(imagedbUrl_)),
      baseUrl(std::move(baseUrl_)),
      curTableName(std::move(curTableName_)),
      timeStamp(std::move(timeStamp_)),
      token(std::move(token_)),
      downloadIPForGateway(std::move(downloadIPForGateway_)),
      downloadAdapter(std::make_unique<SyncAdapter>(cloudName, keystorePath)),
      activityHistory(orEmpty(SettingHelper::getActivityDBUrl())),
      syncFolderName(defaultSyncFolderName()) {}

// The job is stopped before anything it works with is destroyed. The writer goes next, while the
// tables its callback writes through still exist.
SyncDownloadJob::~SyncDownloadJob() {
    stopAndJoin();
    writer.reset();
}

// Must be called before the run opens its stores, as the group limits are copied into the writer
// there. Zero becomes 1: the paging loops take an empty page as the end of the queue, so a page of
// no rows would end them at once.
void SyncDownloadJob::setPaging(std::size_t rows, std::size_t entries, std::chrono::milliseconds time) {
    pageRows = rows > 0 ? rows : 1;
    groupEntries = entries > 0 ? entries : 1;
    groupTime = time;
}

// Cancels the transfer only. isTerminated is not touched here, and it is that flag which the
// folder loop checks.
void SyncDownloadJob::abortDownloadProcesses() {
    if (downloadAdapter) downloadAdapter->cancelHttpget();
}

// Shows progress as "3/10", where the second number counts files and not folders. A null name
// leaves the displayed file name as it was.
void SyncDownloadJob::writeCounters(const Text& fileName) {
    NotificationHelper::setTotalDownloadCount(downloadCount);
    NotificationHelper::setDowloadCount(std::to_string(downloadCount) + "/" + std::to_string(totalsize));
    if (fileName) NotificationHelper::setFileBeingDownloaded(fileName);
}

void SyncDownloadJob::run() {
    bool failed = false;
    try {
        runSteps();
    } catch (const BaseException& e) {
        syncDownloadJobLog()->error("Base Exception: {}", e.what());
        failed = true;
    } catch (const std::exception& e) {
        // The run's outermost guard: whatever failed, what was downloaded is still recorded below.
        syncDownloadJobLog()->error("Exception: {}", e.what());
        failed = true;
    }
    // A separate try block, so that entries finished before a failure above are still written, and
    // a failure to write them does not skip the cleanup below.
    try {
        // The end of the run and a stop alike: what was closed is written.
        flush();
    } catch (const std::exception& e) {
        passFaults(e);
        syncDownloadJobLog()->error("The finished entries could not be recorded: {}", e.what());
        failed = true;
    }
    // The writer goes before endOfRun() is called on the table, since its callback writes through
    // that table.
    writer.reset();
    if (writerDownloadTable) writerDownloadTable->endOfRun();
    std::lock_guard lock(openMutex);
    // Entries asked for and not closed by the reply (a cut stream, a reply
    // that left them out, a failed request) stay queued for the next run:
    // this run did not bring everything.
    if (!open.empty())
        syncDownloadJobLog()->error("{} requested entries were not closed by the reply; they stay queued", open.size());
    if (failed || !open.empty()) SettingHelper::setErrorOccuredDuringSync(true);
    open.clear();
}

void SyncDownloadJob::runSteps() {
    syncDownloadJobLog()->debug("Starting Download");
    // The sync run clears the error flag before it starts its workers; a
    // worker only ever sets it, so an upload failure found first is kept.
    openStores();

    const std::int64_t folderCount = downloadTable->countRows(true);
    const std::int64_t fileCount = downloadTable->countRows(false);
    // With an empty queue no request is sent and the local folders are not touched.
    if (folderCount + fileCount == 0) {
        syncDownloadJobLog()->info("No records in Download Table");
        NotificationHelper::setTotalDownloadCount(0);
        NotificationHelper::setDowloadCount("0/" + std::to_string(totalsize));
        platform::current().sleeper().sleepFor(std::chrono::milliseconds(100));
        return;
    }
    syncDownloadJobLog()->info("Gateway IP to download is: {}", orNull(downloadIPForGateway));
    // Without a gateway address there is nowhere to send the request. The run is marked as failed
    // and the rows stay queued. This check also makes it valid for parseResponse() to dereference
    // the address.
    if (!downloadIPForGateway || downloadIPForGateway->empty()) {
        SettingHelper::setErrorOccuredDuringSync(true);
        return;
    }
    syncDownloadJobLog()->info("download List size>>>: {}", folderCount + fileCount);
    syncDownloadJobLog()->info("folder List size>>>: {}", folderCount);
    // Only files count towards the total, because downloadCount is raised only for files that were
    // received.
    totalsize = static_cast<int>(fileCount);
    syncDownloadJobLog()->info("total size>>>: {}", totalsize);
    // "0/<files>" from the start: the first file is counted only once it
    // has come whole and was placed.
    writeCounters(std::nullopt);
    if (auto activity = activityHistory.getCurrentStatusFromActivityHistoryTable(); activity && activity->batchId)
        batchId = *activity->batchId;
    syncDownloadJobLog()->info("FolderList size>>>>>>>{}", folderCount);

    if (isTerminated) {
        syncDownloadJobLog()->info("Terminated before the download request");
        return;
    }
    // Has to come before the request: a local file bearing the name of a queued folder would stand
    // in the way of files that belong below that folder.
    clearWayForFolders();
    parseResponse();

    // Folders, in table order, a stop check before each.
    fs::SyncRoot root(devPath, syncFolderName);
    QueueCursor cursor;
    bool stopped = false;
    while (!stopped) {
        auto page = downloadTable->selectSortedPage(true, cursor, pageRows);
        if (!page || page->empty()) break;
        for (const FileTO& folder : *page) {
            if (isTerminated) {
                syncDownloadJobLog()->info("Terminated while download: {}", orNull(folder.fileName));
                stopped = true;
                break;
            }
            // Entries below a waiting shared folder are passed over and keep their row.
            if (waits(folder)) continue;
            if (const std::string why = neverPlacedHere(orEmpty(folder.abstractFilePath), orEmpty(folder.fileName));
                !why.empty()) {
                leaveOnTheCloud(folder, why);
                continue;
            }
            syncDownloadJobLog()->info("Starting file Download  {}", orNull(folder.fileName));
            // Only a folder that was really made is reported; on a refusal or an error
            // downloadFile() has set the error flag and the row stays queued.
            if (downloadFile(folder)) folderCreated(folder);
            Checkpoints::pass("sync.downloadFolder");
        }
    }
    writeCounters(std::nullopt);
    if (waitingEntries > 0)
        syncDownloadJobLog()->warn("{} queued entries wait until their shared folder is back or accepted",
                                   waitingEntries.load());
}

// Gives the reason why an entry can never exist on this file system, or an empty string if nothing
// speaks against it. The folders are checked from the top down and the name last, so the first
// obstacle on the path is the one reported.
std::string SyncDownloadJob::neverPlacedHere(const std::string& filePath, const std::string& name) const {
    // The length is counted in bytes, not characters, so a name with many non-ASCII letters
    // reaches the limit sooner.
    const auto tooLong = [this](std::string_view text) {
        return text.size() > longestName ? "is " + std::to_string(text.size()) + " bytes long, longer than the " +
                                               std::to_string(longestName) + " this file system holds"
                                         : std::string();
    };
    const auto lineBreak = [](std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; };
    std::size_t start = filePath.find_first_of("/\\");
    // Paths outside the sync folder are not judged here and give no reason. With no separator at
    // all, start is npos and the whole path is compared.
    if (std::string_view(filePath).substr(0, start) != syncFolderName) return {};
    while (start != std::string::npos) {
        const std::size_t end = filePath.find_first_of("/\\", start + 1);
        // For "Box/a/b" start is 3 and then 5, which cuts out "a" and then "b". The last component
        // has no separator after it, so npos takes the rest and ends the loop.
        const std::string_view folder =
            std::string_view(filePath).substr(start + 1, end == std::string::npos ? end : end - start - 1);
        if (lineBreak(folder)) return "the folder name \"" + fs::printable(folder) + "\" holds a line break";
        if (const std::string why = tooLong(folder); !why.empty()) return "the folder name " + why;
        start = end;
    }
    if (name.find('\\') != std::string::npos) return "the name holds a backslash, a folder separator on the cloud";
    if (lineBreak(name)) return "the name holds a line break";
    if (const std::string why = tooLong(name); !why.empty()) return "the name " + why;
    return {};
}

// Takes the row off the queue without recording it in the snapshot, as asking again would meet the
// same obstacle. The error flag is not set, since a later run could not do better.
void SyncDownloadJob::leaveOnTheCloud(const FileTO& entry, const std::string& why) {
    syncDownloadJobLog()->warn(
        "Not downloading \"{}\" in \"{}\": {}; it can never be placed here and stays on the cloud",
        fs::printable(orEmpty(entry.fileName)), fs::printable(orEmpty(entry.abstractFilePath)), why);
    close({Closed::Kind::Dropped, keyEntry(orEmpty(entry.fileName), orEmpty(entry.abstractFilePath))});
}

// Besides testing the entry, this counts it for the warning at the end of the run, so it should be
// asked once per entry and run.
bool SyncDownloadJob::waits(const FileTO& entry) {
    if (!atOrBelowAny(waitingFolders, orEmpty(entry.abstractFilePath), orEmpty(entry.fileName), syncFolderName))
        return false;
    ++waitingEntries;
    return true;
}

void SyncDownloadJob::openStores() {
    imageTable = std::make_unique<ImageTableImpl>(imagedbUrl, baseUrl);
    downloadTable = std::make_unique<DownloadTableImpl>(downloadTableURL);
    // The group writer gets a table object of its own, apart from the one through which the queue
    // is paged.
    writerDownloadTable = std::make_unique<DownloadTableImpl>(downloadTableURL);
    GroupWriter<Closed>::Limits limits;
    limits.groupEntries = groupEntries;
    limits.groupTime = groupTime;
    // Bounds how many finished entries can wait to be written: with groups of 100 and a
    // kWaitingGroups of 4 it would be 400.
    limits.capacity = groupEntries * kWaitingGroups;
    writer = std::make_unique<GroupWriter<Closed>>(limits, [this](std::vector<Closed>& group) { writeGroup(group); });
    crawlTime = parseMillis(timeStamp);
    // The sync folder may not exist yet, so its parent directory is asked next. pathconf() gives
    // -1 on an error or where there is no limit; if neither path gives a positive number,
    // longestName keeps the value it had.
    for (const std::filesystem::path& where :
         {std::filesystem::path(devPath) / syncFolderName, std::filesystem::path(devPath)}) {
        if (const long most = ::pathconf(where.c_str(), _PC_NAME_MAX); most > 0) {
            longestName = static_cast<std::size_t>(most);
            break;
        }
    }
}

// Produces the request document piece by piece as the transfer asks for it, so that only one page
// of rows is held in memory, however long the queue is.
StreamBody SyncDownloadJob::requestBody() {
    struct State {
        std::string buffer;
        std::size_t offset = 0;
        QueueCursor cursor;
        // Tells whether the opening tag was written. The closing text depends on it: "</files>"
        // after at least one entry, otherwise the self-closed "<files/>".
        bool any = false;
        bool done = false;
    };
    // Shared ownership keeps the reading position alive after this method returns, for as long as
    // the callable exists.
    auto state = std::make_shared<State>();
    StreamBody body;
    body.read = [this, state](char* out, std::size_t room) -> std::size_t {
        State& s = *state;
        // Loops rather than testing once, because a page whose rows are all passed over adds
        // nothing to the buffer. Returning zero bytes then would look like the end of the
        // document.
        while (s.offset == s.buffer.size() && !s.done) {
            s.buffer.clear();
            s.offset = 0;
            auto page = downloadTable->selectSortedPage(false, s.cursor, pageRows);
            // An unreadable page must not pass for the end of the queue, or a shortened list would
            // go out as if it were complete.
            if (!page) throw DatabaseException("Exception while Read From Download Table: the rows cannot be read");
            if (page->empty()) {
                s.buffer = s.any ? "</files>" : "<files/>";
                s.done = true;
                break;
            }
            for (const FileTO& f : *page) {
                if (waits(f)) continue;
                if (const std::string why = neverPlacedHere(orEmpty(f.abstractFilePath), orEmpty(f.fileName));
                    !why.empty()) {
                    leaveOnTheCloud(f, why);
                    continue;
                }
                FileElement element;
                ObjectUtils::copyFileTOtoFileElement(f, element);
                if (f.abstractFilePath) element.fileCompletePath = fs::wireFormOf(*f.abstractFilePath);
                std::string text;
                try {
                    text = xml::toXml(element, "file");
                } catch (const xml::XmlError& e) {
                    // One entry the document cannot carry stays queued; the others go.
                    syncDownloadJobLog()->error("Leaving out of the request {} in {}: {}", orNull(f.fileName),
                                                orNull(f.abstractFilePath), e.what());
                    SettingHelper::setErrorOccuredDuringSync(true);
                    continue;
                }
                if (!s.any) s.buffer += "<files>";
                s.any = true;
                s.buffer += text;
                std::lock_guard lock(openMutex);
                // Registered while the document is built, before the bytes are handed out, so the
                // reply can be matched from its first entry. The listed digest is kept for
                // checkListedVersion(). If the same key comes twice, emplace() keeps the first.
                open.emplace(openKey(orEmpty(f.fileName), orEmpty(f.abstractFilePath)),
                             OpenEntry{orEmpty(f.abstractFilePath), orEmpty(f.md5checksum)});
            }
        }
        // Hands out at most what fits and keeps the rest: 10 buffered bytes with room for 4 go out
        // as 4, 4 and 2. Once the document is done and used up, the result is 0, which ends the
        // body.
        const std::size_t n = std::min(room, s.buffer.size() - s.offset);
        std::memcpy(out, s.buffer.data() + s.offset, n);
        s.offset += n;
        return n;
    };
    return body;
}

// Connects the stream reader to this job and runs the exchange. The caller must have checked that
// the gateway address is set and must have opened the stores.
int SyncDownloadJob::parseResponse() {
    stream::SyncStreamReader::Hooks hooks;
    hooks.admit = [this](const std::string& name, const std::string& path) {
        const std::string key = openKey(name, path);
        {
            std::lock_guard lock(openMutex);
            // Turns away what was never asked for and also what was already closed, since
            // doPostchanges() erases an entry on its first status.
            if (open.count(key) == 0) return false;
        }
        // The file whose bytes come now is the one shown, not the last placed.
        NotificationHelper::setFileBeingDownloaded(name);
        return true;
    };
    // The files are written and placed beside the reading; placement and
    // close-out stay in stream order.
    hooks.placementThreads = placementThreads;
    hooks.place = [this](const stream::SyncStreamReader::Received& r) {
        place(r);
        Checkpoints::pass("sync.downloadPlaced");
    };
    hooks.onStatus = [this](bool success, const std::string& name, const std::string& path, int status) {
        doPostchanges(success, name, path, status);
    };
    // A refused part only marks the run as failed. Nothing is closed here, so the row stays
    // queued.
    hooks.onRefused = [](const std::string&, const std::string&, const std::string&) {
        SettingHelper::setErrorOccuredDuringSync(true);
    };
    // Keeps the reader from making a top folder that is in waitingFolders, in line with the
    // entries that waits() holds back.
    hooks.notToMake = [this](const std::string& name) { return waitingFolders.count(name) > 0; };
    stream::SyncStreamReader reader(fs::SyncRoot(devPath, syncFolderName), std::move(hooks));
    downloadAdapter->downloadFileUsingMultiPart(requestBody(), *downloadIPForGateway, port, false,
                                                SettingHelper::getDeviceUUId(), batchId, reader);
    return reader.result();
}

// Puts a received file in its place without losing local changes. Returning means the content is
// there; a PartFailure means it is not. It first tries a move that replaces nothing, and only if
// something is in the way does it decide between replacing it and renaming it.
void SyncDownloadJob::place(const stream::SyncStreamReader::Received& r) {
    const fs::SyncFolder& folder = r.folder;
    syncDownloadJobLog()->info("The parent folder for this file/folder to be downloaded is {}",
                               folder.where().string());
    syncDownloadJobLog()->info("The file/folder  downloading is {}", (folder.where() / r.fileName).string());
    // Comes first, so that a wrong version is rejected before anything local is replaced, removed
    // or renamed.
    checkListedVersion(r);
    // Other programs can change the folder between the look and the move, so each round looks
    // afresh. The limit keeps a name that is constantly recreated from holding up the run forever.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Nothing there (the common case): placing it says so.
        if (r.placeNew()) return;
        std::optional<struct stat> existing = folder.stat(r.fileName);
        if (!existing) continue;  // gone again meanwhile: try the move once more
        // Stays true for whatever is not proven unchanged, including things that are neither
        // folder nor regular file, such as a named pipe. These are renamed, not overwritten.
        bool conflict = true;
        if (S_ISDIR(existing->st_mode)) {
            // A synced folder the cloud replaced by this file goes, unless it
            // holds changes; then it is kept under a conflict name. Any other
            // folder (never synced, a mini cloud's) stays and the entry fails.
            auto row = imageTable->findEntry(curTableName, tableFolder(r.fileName, r.filePath), r.fileName);
            if (!row || !row->isFolder)
                throw stream::PartFailure("a folder is in the way of " + (folder.where() / r.fileName).string());
            // Once the folder is gone the next round places the file. If it could not be removed,
            // conflict is still true and the folder is renamed below.
            if (removeReplacedFolder(folder, r.fileName, r.filePath)) continue;
        } else if (S_ISREG(existing->st_mode)) {
            const std::string local = md5Of(folder, r.fileName);
            if (local == r.md5) return;  // the same content: nothing to replace
            // The digest is handed over, so the file need not be read a second time.
            conflict = !unchangedHere(r.fileName, *existing, tableFolder(r.fileName, r.filePath), local);
        }
        if (!conflict) {
            r.placeOver();
            return;
        }
        const auto kept = ConflictFileNameGenerator::renameToConflictName(folder, r.fileName);
        if (!kept) throw stream::PartFailure("no free conflict name for " + (folder.where() / r.fileName).string());
        syncDownloadJobLog()->info("Renaming due to conflict:{}", (folder.where() / *kept).string());
        // If the name was taken again right after the renaming, the next round deals with the
        // newcomer.
        if (r.placeNew()) return;
    }
    throw stream::PartFailure("the destination keeps changing: " + (folder.where() / r.fileName).string());
}

// A local file may be replaced only if three things agree: it was not modified after the crawl,
// its digest equals the snapshot's, and it does not wait for upload. With a crawl time of 5000 a
// file time of 5000 passes and 5001 does not. A missing snapshot row counts as changed, so doubt
// leads to a conflict copy and not to a loss.
bool SyncDownloadJob::unchangedHere(const std::string& name, const struct stat& st, const std::string& filePath,
                                    const std::string& localMd5) {
    if (crawlTime < 0 || modifiedMillis(st) > crawlTime) return false;
    auto snapshot = imageTable->findEntry(curTableName, filePath, name);
    if (!snapshot || orEmpty(snapshot->md5checksum) != localMd5) return false;
    return !queuedForUpload(filePath, name);
}

// With no upload table configured nothing can be waiting. The same test is given to
// UnchangedDeleter, so files inside a replaced folder are held to it too.
bool SyncDownloadJob::queuedForUpload(const std::string& filePath, const std::string& name) {
    const Text uploads = SettingHelper::getUploadTableDBUrl();
    return uploads && !uploads->empty() && UploadTableImpl(*uploads).containsEntry(filePath, name);
}

// False means the folder is still to be dealt with, either because the server's path does not
// parse or because the deleter did not remove it; place() then keeps it under a conflict name.
bool SyncDownloadJob::removeReplacedFolder(const fs::SyncFolder& folder, const std::string& name,
                                           const std::string& serverPath) {
    const auto where = fs::SyncRoot(devPath, syncFolderName).parse(serverPath);
    if (!where) return false;
    UnchangedDeleter deleter(*imageTable, curTableName, &SyncDownloadJob::queuedForUpload);
    if (!deleter.remove(folder, *where, name)) return false;
    syncDownloadJobLog()->info("Removed the folder {}: the cloud holds a file in its place",
                               (folder.where() / name).string());
    return true;
}

// The mirror image of place(): here a local file stands where the cloud has a folder. An unchanged
// file is removed and anything else is renamed. The folders themselves are made later, and a
// failure on one row does not stop the others.
void SyncDownloadJob::clearWayForFolders() {
    fs::SyncRoot root(devPath, syncFolderName);
    QueueCursor cursor;
    while (true) {
        auto page = downloadTable->selectSortedPage(true, cursor, pageRows);
        if (!page || page->empty()) return;
        for (const FileTO& f : *page) {
            // Tests directly instead of through waits(), because the folder loop of the run asks
            // again for the same rows and would count them twice.
            if (atOrBelowAny(waitingFolders, orEmpty(f.abstractFilePath), orEmpty(f.fileName), syncFolderName))
                continue;
            const std::string name = orEmpty(f.fileName);
            const auto parent = root.parse(orEmpty(f.abstractFilePath));
            // Refused, or left on the cloud, when its turn comes.
            if (!parent || !fs::SyncPath::isValidComponent(name) ||
                !neverPlacedHere(orEmpty(f.abstractFilePath), name).empty())
                continue;
            try {
                // Opened without creating anything; a missing parent shows up as an exception and
                // is handled below.
                const fs::SyncFolder folder = root.open(*parent, false);
                const auto st = folder.stat(name);
                if (!st || S_ISDIR(st->st_mode)) continue;
                // The type is tested first, so that only regular files are opened for hashing;
                // reading a named pipe could block.
                if (S_ISREG(st->st_mode) &&
                    unchangedHere(name, *st, orEmpty(f.abstractFilePath), md5Of(folder, name))) {
                    folder.removeFile(name);
                    syncDownloadJobLog()->info("Removed the file {}: the cloud holds a folder in its place",
                                               (folder.where() / name).string());
                    continue;
                }
                const auto kept = ConflictFileNameGenerator::renameToConflictName(folder, name);
                if (kept) syncDownloadJobLog()->info("Renaming due to conflict:{}", (folder.where() / *kept).string());
            } catch (const std::exception& e) {
                passFaults(e);
                // A parent that is missing (made with the folder) or not a
                // folder itself (cleared with its own row): nothing to do.
                if (const auto* failure = dynamic_cast<const std::system_error*>(&e);
                    failure && (failure->code() == std::errc::no_such_file_or_directory ||
                                failure->code() == std::errc::not_a_directory))
                    continue;
                // The folder is not made then and stays queued.
                syncDownloadJobLog()->error("Could not clear the way for the folder {}: {}", name, e.what());
            }
        }
    }
}

// Brings both sides to one spelling of the folder, so that an entry sent with one separator is
// found when the reply uses the other. A path that does not parse is used as it is.
std::string SyncDownloadJob::openKey(const std::string& fileName, const std::string& filePath) const {
    const auto parsed = fs::SyncPath::parse(filePath, syncFolderName);
    return entryKey(fileName, parsed ? parsed->wire() : filePath);
}

// Snapshot rows are looked up by the folder as the queue table spells it, which may differ from
// the server's spelling. If the entry is not open, the given path is returned.
std::string SyncDownloadJob::tableFolder(const std::string& fileName, const std::string& filePath) {
    const std::string key = openKey(fileName, filePath);
    std::lock_guard lock(openMutex);
    auto it = open.find(key);
    return it != open.end() ? it->second.folder : filePath;
}

// Compares the received digest with the one listed when the entry was requested. The listed value
// is copied out, so openMutex is free during logging and throwing.
void SyncDownloadJob::checkListedVersion(const stream::SyncStreamReader::Received& r) {
    std::string listed;
    {
        std::lock_guard lock(openMutex);
        auto it = open.find(openKey(r.fileName, r.filePath));
        if (it != open.end()) listed = it->second.listedMd5;
    }
    // Without a listed digest there is nothing to compare with, and any version is accepted.
    if (listed.empty() || listed == "null") return;
    // Hex digests may differ in letter case and still be the same value, as "AB12" and "ab12" are.
    if (ascii::equalsIgnoreCase(listed, r.md5)) return;
    syncDownloadJobLog()->warn(
        "The cloud sent {} with the digest {} where it lists {}: not that version, so it is neither placed nor "
        "recorded; it stays queued for the next run",
        (r.folder.where() / r.fileName).string(), r.md5, listed);
    throw stream::PartFailure("the received bytes are not the version the cloud lists for " +
                              (r.folder.where() / r.fileName).string());
}

// Closes a requested entry according to the status in the reply. Success and the status 507 send
// it to the writer; any other failure leaves its row queued and marks the run as failed.
void SyncDownloadJob::doPostchanges(bool success, const std::string& fileName, const std::string& serverPath,
                                    int downloadStatus) {
    // The entry as the table holds it (the server may write its folder
    // with the other separator).
    std::string filePath, listed;
    {
        const std::string key = openKey(fileName, serverPath);
        std::lock_guard lock(openMutex);
        auto it = open.find(key);
        // A second status for the same entry ends here, so no file is counted or closed twice.
        if (it == open.end()) {
            syncDownloadJobLog()->info("File TO is null>>>>>>>>>$$$$$$$$$$$$$$");
            return;
        }
        // Moved out before the erase, which destroys the map's strings. The lock ends with this
        // block, so close() is not called while holding openMutex.
        filePath = std::move(it->second.folder);
        listed = std::move(it->second.listedMd5);
        open.erase(it);
    }
    if (success) {
        close({Closed::Kind::Downloaded, keyEntry(fileName, filePath)});
        ++downloadCount;
        writeCounters(std::nullopt);
    } else if (downloadStatus == 507 && listed == "null") {
        // Asked for whatever version the cloud holds (this device announced
        // one it never sent) and the cloud holds none: recorded as held, so
        // the next delta withdraws the entry it lists without content.
        syncDownloadJobLog()->info("The cloud holds no content of {} in {}: it is withdrawn by the next run", fileName,
                                   filePath);
        close({Closed::Kind::Downloaded, keyEntry(fileName, filePath)});
    } else if (downloadStatus == 507) {
        // The row leaves the queue without a snapshot record, and the file is not counted as
        // downloaded.
        close({Closed::Kind::Dropped, keyEntry(fileName, filePath)});
    } else {
        // The entry has already left "open", so the check at the end of the run would not notice
        // it; the flag has to be set here.
        SettingHelper::setErrorOccuredDuringSync(true);
        syncDownloadJobLog()->error("Error occured during sync");
        // The local copy keeps its snapshot entry and the row stays queued:
        // it is unchanged here with a newer version waiting, so no crawl
        // takes it for a new file and sends it back over that version.
        syncDownloadJobLog()->info("File to Download handle returned false for:{}", fileName);
    }
}

// Makes one queued folder; nothing is transferred. It returns false and sets the error flag if the
// path or name is refused or the folder cannot be made, and the row then stays queued.
bool SyncDownloadJob::downloadFile(const FileTO& folder) {
    writeCounters(folder.fileName);
    syncDownloadJobLog()->info("Download count: {}", downloadCount);
    std::string why;
    fs::SyncRoot root(devPath, syncFolderName);
    std::optional<fs::SyncPath> parent = root.parse(orEmpty(folder.abstractFilePath), &why);
    if (!parent || !fs::SyncPath::isValidComponent(orEmpty(folder.fileName))) {
        syncDownloadJobLog()->error("Refusing the folder {} in {}: {}", orNull(folder.fileName),
                                    orNull(folder.abstractFilePath), parent ? "not a name inside a folder" : why);
        SettingHelper::setErrorOccuredDuringSync(true);
        return false;
    }
    syncDownloadJobLog()->info("Folder to be Created: {}", orEmpty(folder.fileName));
    try {
        // The second argument asks for the folder to be made, unlike in clearWayForFolders(). The
        // handle is not kept, as only the folder's existence matters.
        root.open(parent->child(orEmpty(folder.fileName)), true);
    } catch (const std::exception& e) {
        passFaults(e);
        syncDownloadJobLog()->error("Exception: {}", e.what());
        SettingHelper::setErrorOccuredDuringSync(true);
        return false;
    }
    // Closed only after the folder exists, so the snapshot never records one that could not be
    // made.
    close({Closed::Kind::Folder, folder});
    writeCounters(folder.fileName);
    return true;
}

// Without a writer, as before the stores are opened or after the run has released it, the entry is
// written at once as a group of one.
void SyncDownloadJob::close(Closed closed) {
    if (writer) {
        writer->add(std::move(closed));
        return;
    }
    std::vector<Closed> one{std::move(closed)};
    writeGroup(one);
}

void SyncDownloadJob::flush() {
    if (writer) writer->drain();
}

// Sorts a group into three lists and hands them over in one call. A downloaded "a", a made folder
// "b" and a dropped "c" give fromQueue a, asIs b and remove a, b, c.
void SyncDownloadJob::writeGroup(std::vector<Closed>& group) {
    std::vector<FileTO> fromQueue, asIs, remove;
    for (Closed& c : group) {
        // The key is copied first, because a Folder entry is moved away two lines further on and
        // its strings would be gone.
        remove.push_back(keyEntry(orEmpty(c.entry.fileName), orEmpty(c.entry.abstractFilePath)));
        if (c.kind == Closed::Kind::Downloaded) fromQueue.push_back(remove.back());
        if (c.kind == Closed::Kind::Folder) asIs.push_back(std::move(c.entry));
    }
    // In key order: the deletes walk the table's key index once, left to right.
    std::sort(remove.begin(), remove.end(), [](const FileTO& x, const FileTO& y) {
        // The name comes before the folder, the reverse of the order in entryKey(). The
        // dereferences are valid because these entries were built by keyEntry().
        return std::tie(*x.fileName, *x.abstractFilePath) < std::tie(*y.fileName, *y.abstractFilePath);
    });
    DownloadTableImpl& table = writerDownloadTable ? *writerDownloadTable : *downloadTable;
    // A kill here loses the whole group (nothing of it is committed): its
    // entries are still queued and are downloaded again by the next run.
    const auto beforeCommit = [] { Checkpoints::pass("sync.downloadGroupBeforeCommit"); };
    // A false result becomes an exception, so that a group that was not recorded cannot pass for
    // finished.
    if (!table.closeEntries(std::filesystem::path(baseUrl) / curTableName, curTableName, fromQueue, asIs, remove,
                            beforeCommit))
        throw DatabaseException("the finished entries could not be recorded in the snapshot and the queue");
}

// ---------------------------------------------------------------------------

WindowsSyncDownloadJob::WindowsSyncDownloadJob(std::string downloadIP_, std::optional<int> port_,
                                               std::string cloudName_, std::string downloadTableURL_,
                                               std::string devPath_, std::string imagedbUrl_, std::string timeStamp_,
                                               std::string baseUrl_, std::string curTableName_, Text token_,
                                               Text downloadIPForGateway_)
    : SyncDownloadJob(std::move(downloadIP_), port_, std::move(cloudName_), std::move(downloadTableURL_),
                      std::move(devPath_), std::move(imagedbUrl_), std::move(timeStamp_), std::move(baseUrl_),
                      std::move(curTableName_), std::move(token_), orEmpty(SettingHelper::getKeystorePath()),
                      std::move(downloadIPForGateway_)) {}

// Passes the text to the notifier set for the whole process; if none is set, nothing is shown.
void WindowsSyncDownloadJob::updateSystrayToolTipNotification(const std::string& title, const std::string& message) {
    notifySyncTray(title, message);
}

}  // namespace quillon
