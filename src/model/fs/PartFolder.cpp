/*
 * Holds a folder open and works on its entries with calls relative to that descriptor, so a rename
 * elsewhere does not redirect them. Opening records the folder's device and inode; the stored path
 * serves afterwards only to compare the name with that identity and, last of all, to remove it.
 * Writing goes through the creation step, while listing and removal each read the folder through a
 * fresh descriptor. Two atomic flags are the only state that changes after construction.
 */
#include "model/fs/PartFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "model/Checkpoints.h"
#include "model/fs/CrawlArtefacts.h"
#include "model/fs/FileDigest.h"
#include "platform/Log.h"

namespace quillon::fs {

namespace {

constinit const logging::FileLogger partFolderLog{"PartFolder"};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A listing of the open folder `fd` of its own (the folder's descriptor
// keeps its offset untouched); null when it cannot be listed.
DirPtr listingOf(int fd) {
    // Opening "." gives a separate read position; a dup() of `fd` would share it, and a second
    // listing would start where the first one ended.
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return nullptr;
    DIR* dir = ::fdopendir(own);
    // fdopendir() takes over the descriptor only on success, so after a failure it has to be
    // closed here.
    if (dir == nullptr) ::close(own);
    return DirPtr(dir);
}

// The folder holding `path` and the last component's name.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    // "/a/b" gives {"/a", "b"}, "/b" gives {"/", "b"}, and a bare "b" gives {".", "b"}.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

bool PartFolder::isFinishedPartName(std::string_view name) {
    return name.starts_with("part") && isPartFileName(name);
}

PartFolder::PartFolder(platform::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {
    struct stat st {};
    if (fd_ && ::fstat(fd_.get(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

std::shared_ptr<const PartFolder> PartFolder::open(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return nullptr;
    return std::make_shared<const PartFolder>(std::move(fd), path);
}

bool PartFolder::stillNamed() const {
    struct stat named {};
    // The open descriptor keeps the inode in use, so its number cannot pass to a new folder while
    // this object lives: equal numbers mean the same folder.
    if (::lstat(path_.c_str(), &named) == 0 && S_ISDIR(named.st_mode) && named.st_dev == dev_ && named.st_ino == ino_)
        return true;
    // exchange() lets exactly one caller see false, so threads that notice the replacement
    // together still log it once.
    if (!warned_.exchange(true))
        partFolderLog()->warn("The part folder {} was replaced by another entry: nothing of it is used",
                              printable(path_));
    return false;
}

platform::UniqueFd PartFolder::create(const std::string& name) const {
    // A left-over of that name (even a link planted there) is removed,
    // never written through.
    ::unlinkat(fd_.get(), name.c_str(), 0);
    // With O_EXCL the call fails if an entry is still there or has reappeared since the unlink,
    // for instance a sub-folder, which unlinkat() without AT_REMOVEDIR leaves alone.
    return platform::UniqueFd(
        ::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool PartFolder::write(const std::string& name, std::string_view bytes) const {
    platform::UniqueFd out = create(name);
    if (!out) return false;
    while (!bytes.empty()) {
        const ssize_t n = ::write(out.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A write may take fewer bytes than offered: of 10 bytes with 4 written, the next round
        // offers the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only on close, so its result counts too.
    return out.close() == 0;
}

std::vector<PartFolder::Part> PartFolder::parts() const {
    Checkpoints::pass("partFolder.beforeList");
    std::vector<Part> out;
    DirPtr dir = listingOf(fd_.get());
    if (!dir) return out;
    while (const dirent* d = ::readdir(dir.get())) {
        if (!isFinishedPartName(d->d_name)) continue;
        struct stat st {};
        // An entry that vanished since it was listed is passed over like one that is not a regular
        // file.
        if (::fstatat(fd_.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({d->d_name, static_cast<std::int64_t>(st.st_size), toNanos(st.st_mtim)});
    }
    // readdir() gives no fixed order. Names compare as text, so "part10." comes before "part2.".
    std::sort(out.begin(), out.end(), [](const Part& a, const Part& b) { return a.name < b.name; });
    return out;
}

PartFolder::Removal PartFolder::remove() const {
    // Without this a repeated call would find the name gone and report Replaced.
    if (removed_) return Removal::Removed;
    Checkpoints::pass("partFolder.beforeRemove");
    if (DirPtr dir = listingOf(fd_.get())) {
        // Names are gathered before anything is deleted, as removing entries during readdir() can
        // affect what it still returns.
        std::vector<std::string> names;
        while (const dirent* d = ::readdir(dir.get())) {
            const std::string_view name = d->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        // A sub-folder is not the transfer's: it stays, and so does the name.
        for (const auto& name : names) ::unlinkat(fd_.get(), name.c_str(), 0);
    }
    // The files are already gone by now, even when the answer is Replaced: they were deleted
    // through the descriptor, whatever the name points to.
    if (!stillNamed()) return Removal::Replaced;
    const auto [parent, name] = splitPath(path_);
    platform::UniqueFd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat named {};
    // Looked at again relative to the folder it is removed from; removing a
    // folder never follows a link.
    if (!up || ::fstatat(up.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != dev_ ||
        named.st_ino != ino_)
        return stillNamed() ? Removal::Kept : Removal::Replaced;
    // Removes an empty folder only, so a remaining sub-folder ends in Kept.
    if (::unlinkat(up.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        partFolderLog()->error("Chunk folder deletion Failed {}: {}", printable(path_), std::strerror(errno));
        return Removal::Kept;
    }
    partFolderLog()->debug("Chunk folder deleted successfully");
    // Set only after success, so a call that returned Kept can be repeated.
    removed_ = true;
    return Removal::Removed;
}

}  // namespace quillon::fs
