/*
 * Holds and probes a lock made of an flock on a file, where the lock counts only while the locked
 * file is still the one at the path. acquire opens, locks and then compares the two;
 * releaseAndDelete unlinks before it closes, which is what makes that comparison fail for a waiter
 * on the old file. agentIsRunning tests the same lock from outside without creating anything.
 */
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
    // Device and inode together identify a file. lstat does not follow a link put at the path, so
    // such a link never matches.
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
        // Opened anew in each round: a descriptor kept from an earlier round could refer to a file
        // deleted since.
        UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) throw lastError("Cannot open the lock file", file);
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                    "The lock file is not a regular file " + file.string());
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            if (sameFile(fd.get(), file)) return InstanceLock(file, std::move(fd));
            continue;  // the file was replaced meanwhile: start over at once
        }
        // Saved because closing the descriptor may change errno.
        const int error = errno;
        fd.reset();
        // A lock held elsewhere and an interrupted call are both worth another try; anything else
        // is final.
        if (error != EWOULDBLOCK && error != EINTR) {
            errno = error;
            throw lastError("Cannot lock the lock file", file);
        }
        // Checked after an attempt, so even a retry time of zero tries once.
        if (std::chrono::steady_clock::now() >= giveUp) return std::nullopt;
        std::this_thread::sleep_for(RETRY_STEP);
    }
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept = default;
InstanceLock::~InstanceLock() = default;

void InstanceLock::releaseAndDelete() {
    // Covers a second call and a lock whose descriptor was moved away.
    if (!fd_) return;
    int failed = 0;
    // Only the file we hold is deleted: a file at the path that is not ours
    // belongs to someone else.
    if (sameFile(fd_.get(), file_) && ::unlink(file_.c_str()) != 0) failed = errno;
    // Closing comes after the unlink and before the throw, so the lock ends even when deleting
    // failed.
    fd_.reset();
    if (failed != 0) {
        errno = failed;
        throw lastError("Cannot delete the lock file", file_);
    }
}

// O_NONBLOCK keeps the open from hanging on a FIFO at this path, which the regular-file test then
// rejects.
bool agentIsRunning(const std::filesystem::path& lockFile) {
    const UniqueFd fd(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // Shared locks do not exclude one another, so simultaneous probes do not mistake each other
    // for an agent.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

}  // namespace quillon::platform
