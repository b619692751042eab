/*
 * Walks a folder tree depth first and hands the regular files and folders it accepts to a visitor,
 * with their path, size and times. The constructor sorts the mount table into mount points and
 * device numbers, walk opens the top folder, and walkFolder recurses through descriptors opened
 * relative to their parent. One path buffer and one stack of folder identities serve the whole
 * recursion, so each level puts back what it added. As this state belongs to the object, one walk
 * must end before another starts on it.
 */
#include "backup/BackupTreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "model/fs/CrawlArtefacts.h"
#include "model/fs/FileDigest.h"
#include "model/fs/FileNameRules.h"
#include "platform/LinuxPlatform.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

constinit const logging::FileLogger backupTreeWalkLog{"BackupTreeWalk"};

// closedir also closes the descriptor that fdopendir took over, so nothing else may close it.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Drops what is below a millisecond: 5 s and 1999999 ns give 5001.
std::int64_t toMillis(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec) / 1000000;
}

}  // namespace

BackupTreeWalk::BackupTreeWalk() {
    for (const auto& root : platform::current().fileSystemRoots()) {
        const bool system = root.kind == platform::RootKind::Pseudo && !holdsUserFiles(root.fsType);
        if (system) systemMounts_.insert_or_assign(normalise(root.path), root.fsType);
        // Without a device number the mount can be matched by its path only.
        if (root.deviceNumber == 0) continue;
        // One file system mounted in several places: a mount that holds user
        // files (a container's overlay at "/") makes it one of theirs.
        const auto [known, added] = devices_.try_emplace(root.deviceNumber, system ? root.fsType : std::string());
        // The order of the mounts does not matter: a user mount clears a type noted earlier, and a
        // system mount coming later finds the empty entry and leaves it.
        if (!added && !system) known->second.clear();
    }
}

bool BackupTreeWalk::holdsUserFiles(std::string_view fsType) {
    return fsType == "tmpfs" || fsType == "ramfs";
}

void BackupTreeWalk::leaveOut(const std::string& fsType) {
    backupTreeWalkLog()->warn("Not walking {}: a system file system ({})", fs::printable(path_), fs::printable(fsType));
    notWalked.push_back({path_, "system file system: " + fsType});
}

// Judges the folder now in path_, so path_ must be set first. An empty type in devices_ means a
// known device that may be walked.
bool BackupTreeWalk::leftOutAsSystemMount(dev_t device) {
    if (const auto mount = systemMounts_.find(path_); mount != systemMounts_.end()) {
        leaveOut(mount->second);
        return true;
    }
    const auto known = devices_.find(device);
    if (known == devices_.end() || known->second.empty()) return false;
    leaveOut(known->second);
    return true;
}

bool BackupTreeWalk::leftOutForItsType(int fd, dev_t device) {
    // Mounted since the table was read, or a table that does not list it.
    if (devices_.contains(device)) return false;
    struct statfs info {};
    // A file system whose type cannot be read is walked.
    if (::fstatfs(fd, &info) != 0) return false;
    const std::string_view type = platform::pseudoTypeOfMagic(static_cast<std::uint64_t>(info.f_type));
    if (type.empty() || holdsUserFiles(type)) return false;
    leaveOut(std::string(type));
    return true;
}

// Works on the text alone, so links and ".." stay as they are: "//srv///data/" becomes
// "/srv/data", and "/" stays "/".
std::string BackupTreeWalk::normalise(std::string_view folder) {
    std::string text(folder);
    if (text.empty() || text.front() != '/') {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(std::filesystem::path(text), ec);
        if (!ec) text = absolute.string();
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool BackupTreeWalk::walk(const std::string& top, WalkVisitor& visitor) {
    path_ = normalise(top);
    // An exception from the visitor skips the pops in walkFolder, and identities left from that
    // walk could pass for a loop in this one.
    ancestors_.clear();
    // The path alone decides here, so the device passed is a dummy. The result is true, as leaving
    // the folder out is not a failure to list it.
    if (systemMounts_.contains(path_)) return leftOutAsSystemMount(0);
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        backupTreeWalkLog()->warn("Cannot list the folder {}: {}", fs::printable(path_), std::strerror(error));
        // A missing top, or one that is not a folder, is told by the false result alone.
        if (error != ENOENT && error != ENOTDIR) visitor.unreadable(path_, error);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        if (leftOutAsSystemMount(st.st_dev) || leftOutForItsType(fd, st.st_dev)) {
            ::close(fd);
            return true;
        }
        ancestors_.emplace_back(st.st_dev, st.st_ino);
    }
    walkFolder(fd, visitor);
    return true;
}

// Takes over fd and closes it on every path. On entry path_ must name that folder. The descriptor
// stays open while the subfolders are walked, because they are opened relative to it.
void BackupTreeWalk::walkFolder(int fd, WalkVisitor& visitor) {
    DirPtr dir(::fdopendir(fd));
    if (!dir) {
        int error = errno;
        ::close(fd);
        visitor.unreadable(path_, error);
        return;
    }
    const int dirFd = ::dirfd(dir.get());
    // The whole listing first: a listing that fails halfway must not look
    // like a folder whose other entries were deleted.
    std::string names;
    // Offsets, not pointers, because names may move in memory as it grows.
    std::vector<std::uint32_t> offsets;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        dirent* d = ::readdir(dir.get());
        if (!d) {
            if (errno != 0) {
                int error = errno;
                backupTreeWalkLog()->warn("Cannot read the folder {}: {}", fs::printable(path_), std::strerror(error));
                visitor.unreadable(path_, error);
                return;
            }
            break;
        }
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        offsets.push_back(static_cast<std::uint32_t>(names.size()));
        names.append(name);
        names.push_back('\0');
    }
    const std::size_t folderLength = path_.size();
    for (std::uint32_t offset : offsets) {
        const char* cname = names.data() + offset;
        std::string_view name(cname);
        if (fs::removeIfArtefact(dirFd, path_, name)) continue;
        if (fs::leftOutOfBackupForItsName(path_, name)) {
            ++leftOutForNames;
            continue;
        }
        if (!visitor.acceptName(name)) continue;
        struct stat st {};
        if (::fstatat(dirFd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since the listing
        if (S_ISLNK(st.st_mode)) {
            backupTreeWalkLog()->info("Skipping the symbolic link {}/{}", fs::printable(path_), fs::printable(name));
            continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            backupTreeWalkLog()->info("Skipping the special file {}/{}", fs::printable(path_), fs::printable(name));
            continue;
        }
        const bool folder = S_ISDIR(st.st_mode);
        // The root already ends in "/": "/" and "etc" give "/etc", "/srv" and "data" give
        // "/srv/data".
        if (path_.size() > 1) path_.push_back('/');
        path_.append(name);
        // The entry only borrows its name and path from buffers the walk reuses, so a visitor must
        // copy what it keeps.
        WalkEntry entry{name,
                        path_,
                        folder,
                        folder ? 0 : static_cast<std::int64_t>(st.st_size),
                        toMillis(st.st_mtim),
                        toMillis(st.st_ctim),
                        fs::toNanos(st.st_ctim)};
        // The visitor comes first, so a folder on a system mount is still offered to it and only
        // its content is left out. The mount test comes last because it logs and lists the folder.
        if (visitor.visit(entry) && folder && !leftOutAsSystemMount(st.st_dev)) {
            const auto id = std::make_pair(st.st_dev, st.st_ino);
            // Only the folders above are compared, so a folder reached twice side by side is
            // walked twice; one that is its own ancestor, as through a bind mount, is not.
            if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
                backupTreeWalkLog()->warn("Skipping {}: it leads back to a folder above it", fs::printable(path_));
                notWalked.push_back({path_, "loop: it leads back to a folder above it"});
            } else {
                // O_NOFOLLOW makes the open fail if a link has taken the folder's place since
                // fstatat.
                int child = ::openat(dirFd, cname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) {
                    int error = errno;
                    backupTreeWalkLog()->warn("Cannot list the folder {}: {}", fs::printable(path_),
                                              std::strerror(error));
                    // Gone since the listing is a deletion; anything else
                    // leaves the content unknown.
                    if (error != ENOENT) visitor.unreadable(path_, error);
                } else if (leftOutForItsType(child, st.st_dev)) {
                    ::close(child);
                } else {
                    ancestors_.push_back(id);
                    walkFolder(child, visitor);
                    ancestors_.pop_back();
                }
            }
        }
        // Cuts path_ back to this folder, which the next entry and leftFolder rely on.
        path_.resize(folderLength);
    }
    // Reached only after a complete listing; a folder reported as unreadable above gets no such
    // call.
    visitor.leftFolder();
}

}  // namespace quillon
