#pragma once
// A file rewritten in place the way `cp -p`, `rsync -t` or `tar x` leave it:
// new bytes over the old ones (no truncation, the same inode), then the old
// access and modification times put back. Only the change time tells.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/UniqueFd.h"

namespace quillon::testing {

inline void rewriteKeepingTimes(const std::filesystem::path& path, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0) << path;
    // The kernel stamps with the coarse real-time clock, which moves in
    // ticks: the write must come after the tick of the file's last change to
    // give it a new change time. Sleep until that instant has passed (to an
    // absolute time, so no wait is longer than the clock needs).
    struct timespec tick {};
    ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > before.st_ctim.tv_sec ||
            (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec > before.st_ctim.tv_nsec))
            break;
        struct timespec until = before.st_ctim;
        until.tv_nsec += tick.tv_nsec + 1;
        until.tv_sec += tick.tv_sec + until.tv_nsec / 1000000000;
        until.tv_nsec %= 1000000000;
        ::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr);
    }
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << path;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        ASSERT_GT(n, 0) << path;
        done += static_cast<std::size_t>(n);
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd.get(), times), 0) << path;
}

}  // namespace quillon::testing
