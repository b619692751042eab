/*
 * Opens a file relative to a folder descriptor, hashes it in blocks, and compares stat snapshots
 * to tell whether a file changed. digestFileAt gets its descriptor and status from openSourceAt
 * and passes a failed open's outcome and errno on unchanged. Results start as Unreadable and
 * become Hashed only at the end, so an early return never passes for success.
 */
#include "model/fs/FileDigest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "model/MD5Generator.h"
#include "platform/UniqueFd.h"

namespace quillon::fs {

namespace {
constexpr std::size_t kReadSize = 1 << 20;
}

// Drops the part below a millisecond: 1 s and 999999999 ns give 1999. As tv_nsec counts forward,
// -1 s and 500000000 ns give -500.
std::int64_t toMillis(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

std::int64_t toNanos(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

bool sameContentStamp(const struct stat& before, const struct stat& now) {
    // The one change-time move forgiven is that of a file no name leads to
    // any more (renamed over or removed): the open file is then nobody's to
    // write in place. A link made or removed meanwhile moves the change
    // time too, and would hide a write that came with it.
    const bool sameChangeTime =
        now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
    // A link count going from 1 to 0 qualifies; from 2 to 1 does not, since a name remains.
    const bool unlinked = now.st_nlink == 0 && before.st_nlink != 0;
    return now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == before.st_mtim.tv_nsec && (sameChangeTime || unlinked);
}

OpenedSource openSourceAt(int dirFd, const char* name) {
    OpenedSource source;
    source.fd = platform::UniqueFd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!source.fd) {
        source.error = errno;
        // ENOTDIR means a folder on the way is no longer one; ELOOP comes from O_NOFOLLOW meeting
        // a link. Other errors stay Unreadable.
        if (source.error == ENOENT || source.error == ENOTDIR)
            source.outcome = FileDigest::Outcome::Gone;
        else if (source.error == ELOOP)
            source.outcome = FileDigest::Outcome::NotRegular;
        return source;
    }
    if (::fstat(source.fd.get(), &source.st) != 0) {
        // errno is saved before the reset, because closing the descriptor may overwrite it.
        source.error = errno;
        source.fd.reset();
        return source;
    }
    if (!S_ISREG(source.st.st_mode)) {
        source.outcome = FileDigest::Outcome::NotRegular;
        source.fd.reset();
        return source;
    }
    source.outcome = FileDigest::Outcome::Hashed;
    return source;
}

FileDigest digestFileAt(int dirFd, const char* name, std::vector<unsigned char>& buffer, std::stop_token stop) {
    FileDigest result;
    OpenedSource source = openSourceAt(dirFd, name);
    if (!source.opened()) {
        result.outcome = source.outcome;
        result.error = source.error;
        return result;
    }
    const platform::UniqueFd& fd = source.fd;
    const struct stat& st = source.st;
    if (buffer.size() < kReadSize) buffer.resize(kReadSize);
    Md5 md5;
    for (;;) {
        if (stop.stop_requested()) {
            result.error = ECANCELED;
            return result;
        }
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // An interrupted read consumed nothing, so the retry loses no bytes and passes the stop
        // check again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.error = errno;
            return result;
        }
        if (n == 0) break;
        md5.update(buffer.data(), static_cast<std::size_t>(n));
    }
    result.outcome = FileDigest::Outcome::Hashed;
    result.md5 = md5.hexDigest();
    // This time comes from the fstat at opening, before the first read.
    result.mtimeMs = toMillis(st.st_mtim);
    return result;
}

}  // namespace quillon::fs
