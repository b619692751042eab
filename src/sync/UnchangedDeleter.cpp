/*
 * Deletes a local file or a folder tree from the bottom up, but leaves in place what differs from
 * its snapshot row or waits for upload. remove() runs the recursive removeEntry(), which asks
 * unchanged() about each non-folder and lets a folder go only once its content is gone. What stays
 * is added to the kept or failed list; these lists grow from call to call, so one object can
 * collect the results of several removals.
 */
#include "sync/UnchangedDeleter.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "model/MD5Generator.h"
#include "model/StringLiterals.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"

namespace quillon {

namespace {

constinit const logging::FileLogger syncCrawlLog{"SyncJob"};

// Whole milliseconds, to compare with the snapshot's timestamps: 1700000000 s and 123456789 ns
// give 1700000000123, the rest of the nanoseconds being cut off.
std::int64_t mtimeMillis(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Hex MD5 of the file, read in 64 KiB pieces. Empty when it cannot be opened or read; O_NOFOLLOW
// makes a symbolic link end that way too, instead of hashing its target.
std::string md5At(int dirFd, const std::string& name) {
    const platform::UniqueFd file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return {};
    Md5 md5;
    std::vector<char> buffer(1 << 16);
    while (true) {
        ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        md5.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return md5.hexDigest();
}

// The names in an open folder (without "." and "..").
std::vector<std::string> namesIn(int dirFd) {
    std::vector<std::string> out;
    // Opens the folder anew rather than handing over dirFd: closedir closes the descriptor it was
    // given, and the caller still needs its own for the deletions.
    platform::UniqueFd copy(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) throw std::system_error(errno, std::generic_category(), "list folder");
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy.get()), ::closedir);
    if (!dir) throw std::system_error(errno, std::generic_category(), "list folder");
    copy.release();  // the stream owns it now
    while (dirent* e = ::readdir(dir.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(std::move(n));
    }
    return out;
}

FileTO entryOf(const std::string& path, const std::string& name, bool isFolder) {
    FileTO f;
    f.abstractFilePath = path;
    f.fileName = name;
    f.isFolder = isFolder;
    return f;
}

}  // namespace

UnchangedDeleter::UnchangedDeleter(ImageTableImpl& snapshot, std::string snapshotTable,
                                   const std::unordered_set<std::string>& pendingUploads)
    : UnchangedDeleter(snapshot, std::move(snapshotTable),
                       [&pendingUploads](const std::string& path, const std::string& name) {
                           // NUL cannot occur in a file name, so ("a", "bc") and ("ab", "c") give
                           // different keys. The set is held by reference and must outlive this
                           // object.
                           return pendingUploads.count(path + '\0' + name) > 0;
                       }) {}

UnchangedDeleter::UnchangedDeleter(ImageTableImpl& snapshot, std::string snapshotTable, Pending pendingUpload)
    : store(snapshot), table(std::move(snapshotTable)), pending(std::move(pendingUpload)) {}

bool UnchangedDeleter::remove(const fs::SyncFolder& folder, const fs::SyncPath& where, const std::string& name) {
    return removeEntry(folder, where, name) == Outcome::Removed;
}

UnchangedDeleter::Outcome UnchangedDeleter::removeEntry(const fs::SyncFolder& folder, const fs::SyncPath& where,
                                                        const std::string& name) {
    auto st = folder.stat(name);
    if (!st) return Outcome::Removed;
    const std::string path = platformPath(where);
    if (S_ISDIR(st->st_mode)) {
        Outcome worst = Outcome::Removed;
        try {
            fs::SyncFolder below = folder.openFolder(name);
            fs::SyncPath inside = where.child(name);
            for (const std::string& n : namesIn(below.fd())) {
                // Such a name is left alone and not listed itself; it makes the folder Kept, so
                // the folder stays and is recorded instead.
                if (!fs::SyncPath::isValidComponent(n)) {
                    worst = Outcome::Kept;
                    continue;
                }
                // max follows the enum order Removed, Failed, Kept: children ending Removed, Kept
                // and Failed make the folder Kept. The loop goes on after a child that stays, so
                // the others are still handled.
                worst = std::max(worst, removeEntry(below, inside, n));
            }
            if (worst == Outcome::Removed) folder.removeEmptyFolder(name);
        } catch (const std::exception& e) {
            passFaults(e);
            syncCrawlLog()->error("Error while force deleting directory,IOException {}", e.what());
            worst = std::max(worst, Outcome::Failed);
        }
        if (worst == Outcome::Kept) keep(path, name, true);
        if (worst == Outcome::Failed) fail(path, name, true);
        return worst;
    }
    if (unchanged(folder, path, name, *st)) {
        try {
            folder.removeFile(name);
            return Outcome::Removed;
        } catch (const std::exception& e) {
            passFaults(e);
            // The file vanished between the stat and the removal: the goal is reached, so this is
            // no failure.
            if (const auto* failure = dynamic_cast<const std::system_error*>(&e);
                failure && failure->code() == std::errc::no_such_file_or_directory)
                return Outcome::Removed;
            syncCrawlLog()->error("Error while force deleting directory,IOException {}", e.what());
            fail(path, name, false);
            return Outcome::Failed;
        }
    }
    keep(path, name, false);
    return Outcome::Kept;
}

std::string UnchangedDeleter::platformPath(const fs::SyncPath& p) {
    std::string out = p.syncFolderName();
    for (const auto& c : p.below()) out += StringLiterals::FILE_SEPARATOR() + c;
    return out;
}

bool UnchangedDeleter::unchanged(const fs::SyncFolder& folder, const std::string& path, const std::string& name,
                                 const struct stat& st) {
    if (pending && pending(path, name)) return false;
    auto row = store.findEntry(table, path, name);
    // Without a row, or with one that says folder, the file here is not what the snapshot knew, so
    // it is kept.
    if (!row || row->isFolder) return false;
    if (row->lastModifiedTimestamp == mtimeMillis(st)) return true;
    if (!S_ISREG(st.st_mode)) return false;
    // The time differs, perhaps only because the file was touched or copied back, so the content
    // decides. An unreadable file or a row without a checksum counts as changed, which keeps the
    // file.
    std::string md5 = md5At(folder.fd(), name);
    return !md5.empty() && row->md5checksum && md5 == *row->md5checksum;
}

void UnchangedDeleter::keep(const std::string& path, const std::string& name, bool isFolder) {
    syncCrawlLog()->warn("Kept {}{}{}: changed on this device since the server deleted it", path,
                         StringLiterals::FILE_SEPARATOR(), name);
    kept.push_back(entryOf(path, name, isFolder));
}

void UnchangedDeleter::fail(const std::string& path, const std::string& name, bool isFolder) {
    syncCrawlLog()->warn("Could not delete {}{}{}: its deletion waits until it can be done", path,
                         StringLiterals::FILE_SEPARATOR(), name);
    failed.push_back(entryOf(path, name, isFolder));
}

}  // namespace quillon
