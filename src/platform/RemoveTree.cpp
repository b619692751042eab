#include "platform/RemoveTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace quillon::platform {

namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

// Lets the user read, enter and change a folder of their own that is not
// open (it could not be opened for reading). The folder is reached through an
// O_PATH handle that refuses a link, so a swapped-in link is never chmod-ed.
bool makeAccessible(int dirFd, const char* name) {
    const UniqueFd pathFd(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!pathFd) return false;
    const std::string viaProc = "/proc/self/fd/" + std::to_string(pathFd.get());
    return ::chmod(viaProc.c_str(), S_IRWXU) == 0;
}

// Unlinks `name` inside dirFd; when the folder refuses changes, lets its
// owner change it and tries once more.
bool unlinkWithRetry(int dirFd, const char* name, int flags, bool& madeWritable) {
    if (::unlinkat(dirFd, name, flags) == 0) return true;
    if ((errno == EACCES || errno == EPERM) && !madeWritable) {
        madeWritable = true;
        struct stat st {};
        if (::fstat(dirFd, &st) == 0 && ::fchmod(dirFd, st.st_mode | S_IRWXU) == 0)
            return ::unlinkat(dirFd, name, flags) == 0;
        errno = EACCES;
    }
    return false;
}

std::error_code removeFolderAt(int dirFd, const char* name);

// Removes every entry of the open folder fd; the first failure is returned.
std::error_code removeChildren(int fd) {
    UniqueFd listFd(::dup(fd));
    if (!listFd) return lastError();
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listFd.get()), ::closedir);
    if (dir == nullptr) return lastError();
    listFd.release();  // the stream owns it now
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir.get())) {
        std::string n = d->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    std::error_code first;
    for (const auto& n : names) {
        std::error_code ec = removeEntryAt(fd, n.c_str());
        if (ec && !first) first = ec;
    }
    return first;
}

std::error_code removeFolderAt(int dirFd, const char* name) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == EACCES && makeAccessible(dirFd, name))
        fd.reset(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A link or a file took the folder's place: remove that instead.
        if (errno == ENOTDIR || errno == ELOOP) {
            bool retried = false;
            return unlinkWithRetry(dirFd, name, 0, retried) ? std::error_code{} : lastError();
        }
        std::error_code ec = lastError();
        bool retried = false;
        // An empty folder that may not be read can still be removed.
        return unlinkWithRetry(dirFd, name, AT_REMOVEDIR, retried) ? std::error_code{} : ec;
    }
    std::error_code first = removeChildren(fd.get());
    fd.reset();
    bool retried = false;
    if (!unlinkWithRetry(dirFd, name, AT_REMOVEDIR, retried) && !first) first = lastError();
    return first;
}

}  // namespace

std::error_code removeEntryAt(int dirFd, const char* name) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return lastError();
    }
    if (S_ISDIR(st.st_mode)) return removeFolderAt(dirFd, name);
    bool retried = false;
    if (unlinkWithRetry(dirFd, name, 0, retried) || errno == ENOENT) return {};
    return lastError();
}

std::error_code removeTree(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::make_error_code(std::errc::invalid_argument);
    const UniqueFd dirFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return errno == ENOENT ? std::error_code{} : lastError();
    return removeEntryAt(dirFd.get(), name.c_str());
}

}  // namespace quillon::platform
