#pragma once
// A file rewritten in place the way `cp -p`, `rsync -t` or `tar x` leave it:
// new bytes over the old ones (no truncation, the same inode), then the old
// access and modification times put back. Only the change time tells.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"

namespace quillon::testing {

inline void rewriteKeepingTimes(const std::filesystem::path& path, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0) << path;
    // The kernel stamps with a clock that moves in ticks: the write must
    // come after the tick of the file's last change to give it a new change
    // time.
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > before.st_ctim.tv_sec ||
            (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec > before.st_ctim.tv_nsec))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
