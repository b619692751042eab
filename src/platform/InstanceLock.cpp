#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace quillon::platform {

namespace {

constexpr std::chrono::milliseconds RETRY_STEP{20};

std::system_error lastError(const std::string& what, const std::filesystem::path& file) {
    return {errno, std::generic_category(), what + " " + file.string()};
}

// True when the open file is the one at the path now.
bool sameFile(int fd, const std::filesystem::path& file) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0) return false;
    if (::lstat(file.c_str(), &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& file,
                                                  std::chrono::milliseconds retryFor) {
    const auto giveUp = std::chrono::steady_clock::now() + retryFor;
    for (;;) {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw lastError("Cannot open the lock file", file);
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                    "The lock file is not a regular file " + file.string());
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (sameFile(fd, file)) return InstanceLock(file, fd);
            ::close(fd);  // the file was replaced meanwhile: start over at once
            continue;
        }
        const int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK && error != EINTR) {
            errno = error;
            throw lastError("Cannot lock the lock file", file);
        }
        if (std::chrono::steady_clock::now() >= giveUp) return std::nullopt;
        std::this_thread::sleep_for(RETRY_STEP);
    }
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : file_(std::move(other.file_)), fd_(other.fd_) {
    other.fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        file_ = std::move(other.file_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

void InstanceLock::releaseAndDelete() {
    if (fd_ < 0) return;
    int failed = 0;
    // Only the file we hold is deleted: a file at the path that is not ours
    // belongs to someone else.
    if (sameFile(fd_, file_) && ::unlink(file_.c_str()) != 0) failed = errno;
    ::close(fd_);
    fd_ = -1;
    if (failed != 0) {
        errno = failed;
        throw lastError("Cannot delete the lock file", file_);
    }
}

bool agentIsRunning(const std::filesystem::path& lockFile) {
    int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    bool running = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
        } else {
            running = errno == EWOULDBLOCK;
        }
    }
    ::close(fd);
    return running;
}

}  // namespace quillon::platform
