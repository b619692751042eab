// The one owner of a file descriptor: closed once, by whoever holds it last.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/UniqueFd.h"

namespace quillon::platform {
namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int openNull() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, ClosesWhatItHoldsWhenItGoes) {
    int raw = -1;
    {
        const UniqueFd fd(openNull());
        raw = fd.get();
        EXPECT_TRUE(fd);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
    EXPECT_FALSE(UniqueFd());
    EXPECT_EQ(UniqueFd().get(), -1);
}

TEST(UniqueFd, AMoveHandsTheDescriptorOnAndClosesWhatTheTargetHeld) {
    UniqueFd first(openNull());
    const int a = first.get();
    UniqueFd second(std::move(first));
    EXPECT_EQ(second.get(), a);
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    UniqueFd third(openNull());
    const int b = third.get();
    third = std::move(second);
    EXPECT_EQ(third.get(), a);
    EXPECT_TRUE(isOpen(a));
    EXPECT_FALSE(isOpen(b));
    auto& self = third;
    third = std::move(self);
    EXPECT_TRUE(isOpen(a));
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosingAndResetTakesAnother) {
    UniqueFd fd(openNull());
    const int a = fd.release();
    EXPECT_FALSE(fd);
    EXPECT_TRUE(isOpen(a));
    fd.reset(a);
    EXPECT_EQ(fd.get(), a);
    fd.reset(a);  // the same descriptor again is no close
    EXPECT_TRUE(isOpen(a));
    const int b = openNull();
    fd.reset(b);
    EXPECT_FALSE(isOpen(a));
    EXPECT_EQ(fd.get(), b);
    fd.reset();
    EXPECT_FALSE(isOpen(b));
}

TEST(UniqueFd, ClosingOnAFailurePathKeepsItsErrno) {
    UniqueFd fd(openNull());
    errno = ENOSPC;
    fd.reset();
    EXPECT_EQ(errno, ENOSPC);
}

TEST(UniqueFd, CloseReportsItsResult) {
    UniqueFd fd(openNull());
    const int a = fd.get();
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd);
    EXPECT_FALSE(isOpen(a));
    EXPECT_EQ(fd.close(), 0);  // none held
    // A descriptor already closed behind the owner's back: the failure shows.
    UniqueFd stale(openNull());
    ::close(stale.get());
    EXPECT_EQ(stale.close(), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace quillon::platform
