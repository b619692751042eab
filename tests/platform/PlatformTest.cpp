/*
 * Checks two implementations of one platform interface: a fake with fixed answers and a clock of
 * its own, and the Linux one, which asks the environment and the kernel. A fake takes effect
 * through a scope object that changes what current() returns and puts the former platform back at
 * its end, so the fake is declared first and outlives its scope. The Linux tests compare answers
 * with direct system calls, and one of them changes an environment variable of the whole process.
 * Where a second thread is used, it is joined before its results are read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/FakePlatform.h"
#include "platform/LinuxPlatform.h"

namespace quillon::platform {
namespace {

TEST(FakePlatform, PlaysWindows) {
    FakePlatform win = FakePlatform::forWindows();
    ScopedPlatform scope(win);
    // The answers are asked through current(), not of `win`, so the test also shows that the scope
    // has installed the fake.
    Platform& p = current();
    EXPECT_EQ(p.osName(), "Windows 10");
    EXPECT_TRUE(p.isWindows());
    EXPECT_EQ(p.fileSeparator(), "\\");
    EXPECT_EQ(p.homeFolder(), "C:\\Users\\alice");
    EXPECT_EQ(p.appDataFolder(), "C:\\Users\\alice\\AppData\\Roaming");
    auto roots = p.fileSystemRoots();
    // Fatal on purpose: the lines below index the four roots.
    ASSERT_EQ(roots.size(), 4u);
    EXPECT_EQ(roots[0].path, "C:\\");
    EXPECT_EQ(roots[0].kind, RootKind::Usable);
    EXPECT_EQ(roots[1].kind, RootKind::Optical);
    EXPECT_EQ(roots[2].kind, RootKind::Removable);
    EXPECT_EQ(roots[3].kind, RootKind::Network);
}

TEST(FakePlatform, ScopeRestoresThePreviousPlatform) {
    // Addresses are compared, because it must be the very same object that returns, not one that
    // answers alike.
    Platform* before = &current();
    {
        FakePlatform fake;
        ScopedPlatform scope(fake);
        EXPECT_EQ(&current(), &fake);
        FakePlatform inner = FakePlatform::forWindows();
        {
            ScopedPlatform nested(inner);
            EXPECT_EQ(&current(), &inner);
        }
        // The inner scope gives back the platform it found, which is the outer fake and not the
        // default.
        EXPECT_EQ(&current(), &fake);
    }
    EXPECT_EQ(&current(), before);
    EXPECT_FALSE(current().isWindows());
}

TEST(FakePlatform, SleeperAdvancesTheFakeClockAndHonoursStop) {
    FakePlatform fake;
    std::int64_t start = fake.clock().nowMillis();
    EXPECT_TRUE(fake.sleeper().sleepFor(std::chrono::milliseconds(1500)));
    // The clock moves by exactly the 1500 ms asked for, which a real sleep could not promise.
    EXPECT_EQ(fake.clock().nowMillis(), start + 1500);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(fake.sleeper().sleepFor(std::chrono::milliseconds(10), stop.get_token()));
    // The sleep refused because of the stop is recorded too, so both calls count.
    EXPECT_EQ(fake.fakeSleeper.sleeps().size(), 2u);
}

TEST(LinuxPlatform, AnswersFromTheEnvironment) {
    LinuxPlatform p;
    EXPECT_EQ(p.osName(), "Linux");
    EXPECT_FALSE(p.isWindows());
    EXPECT_EQ(p.fileSeparator(), "/");
    EXPECT_FALSE(p.homeFolder().empty());
    EXPECT_FALSE(p.hostName().empty());
    // The application-data folder follows XDG_DATA_HOME when it is absolute.
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied, because the pointer from getenv may no longer hold the old value once setenv has
    // run. `saved` is used afterwards only to tell whether the variable was set at all.
    std::string savedValue = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(p.appDataFolder(), "/srv/data");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative value is treated as if the variable were not set: the answer is the same as after
    // unsetenv below.
    EXPECT_EQ(p.appDataFolder(), p.homeFolder() + "/.local/share");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(p.appDataFolder(), p.homeFolder() + "/.local/share");
    if (saved) ::setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
}

TEST(LinuxPlatform, RootsTellWhetherThisUserMayReadAndWriteThem) {
    LinuxPlatform p;
    auto roots = p.fileSystemRoots();
    bool sawSlash = false;
    for (const auto& root : roots) {
        if (root.kind == RootKind::Pseudo || root.kind == RootKind::Network) {
            // Never asked: a hung server would block the call.
            EXPECT_FALSE(root.readable) << root.path;
            EXPECT_FALSE(root.writable) << root.path;
            continue;
        }
        // Reading a folder takes both rights, one to list it and one to enter it, so the two are
        // asked together.
        EXPECT_EQ(root.readable, ::access(root.path.c_str(), R_OK | X_OK) == 0) << root.path;
        EXPECT_EQ(root.writable, ::access(root.path.c_str(), W_OK) == 0) << root.path;
        if (root.path == "/") {
            // Reached only if "/" is listed as neither pseudo nor network, since those kinds have
            // left the loop body above.
            sawSlash = true;
            EXPECT_TRUE(root.readable);
        }
    }
    EXPECT_TRUE(sawSlash);
}

TEST(LinuxPlatform, SleeperWakesOnStopWithinBoundedTime) {
    RealSleeper sleeper;
    std::stop_source stop;
    auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    // The stop comes about 50 ms into a sleep of 10 s. Returning within 2 s therefore shows that
    // the stop woke the sleeper and that it does not just look at the token at the end.
    bool completed = sleeper.sleepFor(std::chrono::seconds(10), stop.get_token());
    stopper.join();
    EXPECT_FALSE(completed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(sleeper.sleepFor(std::chrono::milliseconds(1)));
}

TEST(ThreadName, KeepsTheFullNameForLogsAndAShortOneForTheKernel) {
    std::string kernelName;
    std::thread t([&] {
        setThreadName("multipartupload-$$123$$");
        EXPECT_EQ(threadName(), "multipartupload-$$123$$");
        // Read inside the thread, whose own name is wanted. The kernel keeps at most 15 characters
        // and a terminator.
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        kernelName = buf;
    });
    t.join();
    EXPECT_LE(kernelName.size(), 15u);
    // The full name has 23 characters. Its first 7, a tilde and its last 7 make exactly 15, so the
    // number that tells such threads apart survives.
    EXPECT_EQ(kernelName, "multipa~$$123$$");
}

}  // namespace
}  // namespace quillon::platform
