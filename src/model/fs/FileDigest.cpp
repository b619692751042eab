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

std::int64_t toMillis(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

FileDigest digestFileAt(int dirFd, const char* name, std::vector<unsigned char>& buffer, std::stop_token stop) {
    FileDigest result;
    const platform::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        result.error = errno;
        if (result.error == ENOENT || result.error == ENOTDIR)
            result.outcome = FileDigest::Outcome::Gone;
        else if (result.error == ELOOP)
            result.outcome = FileDigest::Outcome::NotRegular;
        return result;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.outcome = FileDigest::Outcome::NotRegular;
        return result;
    }
    if (buffer.size() < kReadSize) buffer.resize(kReadSize);
    Md5 md5;
    for (;;) {
        if (stop.stop_requested()) {
            result.error = ECANCELED;
            return result;
        }
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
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
    result.mtimeMs = toMillis(st.st_mtim);
    return result;
}

}  // namespace quillon::fs
