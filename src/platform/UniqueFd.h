#pragma once
// An open file descriptor with exactly one owner: closed when the owner goes,
// or when another descriptor takes its place. Moving hands the descriptor on;
// copying is refused, so no descriptor is closed twice.
//
// Closing on the way out of a failure keeps errno as the failure left it, so
// an error path may let its descriptor go before it reads errno. Where close's
// own result matters (a write-back error shows there), `close()` reports it.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quillon::platform {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    // The descriptor; -1 when none is held.
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it; -1 when none was held.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor held (errno kept) and holds `fd` instead.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) {
            const int saved = errno;
            ::close(old);
            errno = saved;
        }
    }

    // Closes the descriptor now: 0, or -1 with errno set by close (the
    // descriptor is given up either way). 0 when none was held.
    int close() noexcept {
        const int fd = release();
        return fd < 0 ? 0 : ::close(fd);
    }

  private:
    int fd_ = -1;
};

}  // namespace quillon::platform
