#include "backup/BackupTreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "model/fs/CrawlArtefacts.h"
#include "model/fs/FileNameRules.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

constinit const logging::FileLogger backupTreeWalkLog{"BackupTreeWalk"};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::int64_t toMillis(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec) / 1000000;
}

}  // namespace

BackupTreeWalk::BackupTreeWalk() {
    for (const auto& root : platform::current().fileSystemRoots()) {
        if (root.kind == platform::RootKind::Pseudo && !holdsUserFiles(root.fsType))
            systemMounts_.insert_or_assign(normalise(root.path), root.fsType);
    }
}

bool BackupTreeWalk::holdsUserFiles(std::string_view fsType) {
    return fsType == "tmpfs" || fsType == "ramfs";
}

bool BackupTreeWalk::leftOutAsSystemMount() {
    const auto mount = systemMounts_.find(path_);
    if (mount == systemMounts_.end()) return false;
    backupTreeWalkLog()->warn("Not walking {}: a system file system ({})", fs::printable(path_),
                              fs::printable(mount->second));
    notWalked.push_back({path_, "system file system: " + mount->second});
    return true;
}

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
    ancestors_.clear();
    if (leftOutAsSystemMount()) return true;
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        backupTreeWalkLog()->warn("Cannot list the folder {}: {}", fs::printable(path_), std::strerror(error));
        if (error != ENOENT && error != ENOTDIR) visitor.unreadable(path_, error);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) ancestors_.emplace_back(st.st_dev, st.st_ino);
    walkFolder(fd, visitor);
    return true;
}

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
    std::vector<std::uint32_t> offsets;
    for (;;) {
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
        if (fs::leftOutForItsName(path_, name)) {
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
        if (path_.size() > 1) path_.push_back('/');
        path_.append(name);
        WalkEntry entry{name, path_, folder, folder ? 0 : static_cast<std::int64_t>(st.st_size), toMillis(st.st_mtim)};
        if (visitor.visit(entry) && folder && !leftOutAsSystemMount()) {
            const auto id = std::make_pair(st.st_dev, st.st_ino);
            if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
                backupTreeWalkLog()->warn("Skipping {}: it leads back to a folder above it", fs::printable(path_));
                notWalked.push_back({path_, "loop: it leads back to a folder above it"});
            } else {
                int child = ::openat(dirFd, cname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) {
                    int error = errno;
                    backupTreeWalkLog()->warn("Cannot list the folder {}: {}", fs::printable(path_),
                                              std::strerror(error));
                    // Gone since the listing is a deletion; anything else
                    // leaves the content unknown.
                    if (error != ENOENT) visitor.unreadable(path_, error);
                } else {
                    ancestors_.push_back(id);
                    walkFolder(child, visitor);
                    ancestors_.pop_back();
                }
            }
        }
        path_.resize(folderLength);
    }
    visitor.leftFolder();
}

}  // namespace quillon
