/*
 * Exercises a lock on a file path that one holder at a time may have, using real files and real
 * flock calls in a fresh temporary folder for each test. A lock is acquired with an optional wait
 * and given up by deleting the file, while a separate probe asks whether somebody holds it. Inode
 * numbers tell a file that was kept from one that was deleted and made again under the same name.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/InstanceLock.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon::platform {
namespace {

using namespace std::chrono_literals;
using quillon::testing::TempDir;
using quillon::testing::writeFile;

// A failed lstat is recorded without stopping the test, and 0 comes back from the zeroed struct.
ino_t inodeOf(const std::filesystem::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0);
    return info.st_ino;
}

// flock locks belong to an open file description: a second open in this
// process competes with the first as another process would.
TEST(InstanceLockTest, ASecondHolderIsRefusedWhileTheFirstKeepsItsFile) {
    TempDir dir;
    auto file = dir / "CorvanaMain.lock";
    auto first = InstanceLock::acquire(file);
    ASSERT_TRUE(first && first->held());
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto inode = inodeOf(file);

    // Refusal is an empty result, not an exception, both without a wait and after one that runs
    // out.
    EXPECT_FALSE(InstanceLock::acquire(file, 0ms));
    EXPECT_FALSE(InstanceLock::acquire(file, 100ms));
    EXPECT_TRUE(agentIsRunning(file));
    EXPECT_EQ(inodeOf(file), inode);  // the refused starts left it alone

    first->releaseAndDelete();
    EXPECT_FALSE(first->held());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(agentIsRunning(file));
    EXPECT_NO_THROW(first->releaseAndDelete());
}

TEST(InstanceLockTest, AStaleFileIsTakenOverInPlace) {
    TempDir dir;
    auto file = writeFile(dir / "CorvanaMain.lock", "");
    // The file exists but nobody has a lock on it, so its presence alone must not count as a
    // running agent.
    const auto inode = inodeOf(file);
    EXPECT_FALSE(agentIsRunning(file));
    auto lock = InstanceLock::acquire(file, 0ms);
    ASSERT_TRUE(lock);
    EXPECT_EQ(inodeOf(file), inode);
}

TEST(InstanceLockTest, AProbeDuringTheStartOnlyDelaysIt) {
    TempDir dir;
    auto file = writeFile(dir / "CorvanaMain.lock", "");
    int probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // A shared flock conflicts with the exclusive one a holder needs, so acquire cannot succeed
    // until the thread closes this descriptor.
    ASSERT_EQ(::flock(probe, LOCK_SH | LOCK_NB), 0);
    std::thread release([probe] {
        std::this_thread::sleep_for(200ms);
        ::close(probe);
    });
    auto lock = InstanceLock::acquire(file);
    release.join();
    EXPECT_TRUE(lock);
}

TEST(InstanceLockTest, AWaiterOnADeletedFileTakesTheNewOne) {
    TempDir dir;
    auto file = dir / "CorvanaMain.lock";
    auto first = InstanceLock::acquire(file);
    ASSERT_TRUE(first);
    std::optional<InstanceLock> second;
    std::thread waiter([&] { second = InstanceLock::acquire(file, testing::scaled(5000ms)); });
    std::this_thread::sleep_for(50ms);  // lets the waiter open the old file (either order is correct)
    first->releaseAndDelete();
    waiter.join();
    ASSERT_TRUE(second);
    // Deleting the file leaves the old inode without a name. A waiter content with a lock on that
    // inode would hold something no later start could see, so the path must exist again and the
    // probe must find the lock there.
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(agentIsRunning(file));
    second->releaseAndDelete();
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(InstanceLockTest, ALinkOrAFolderAtThePathIsAnError) {
    TempDir dir;
    auto target = writeFile(dir / "elsewhere", "keep");
    std::filesystem::create_symlink(target, dir / "link.lock");
    // An unusable path throws, which keeps it apart from the empty result for a lock that is
    // taken. The probe answers false for the same path.
    EXPECT_THROW(InstanceLock::acquire(dir / "link.lock"), std::system_error);
    EXPECT_EQ(testing::readFile(target), "keep");
    EXPECT_FALSE(agentIsRunning(dir / "link.lock"));

    std::filesystem::create_directory(dir / "folder.lock");
    EXPECT_THROW(InstanceLock::acquire(dir / "folder.lock"), std::system_error);
    EXPECT_FALSE(agentIsRunning(dir / "folder.lock"));
}

TEST(InstanceLockTest, TheProbeNeverCreatesTheFileNorDisturbsTheHolder) {
    TempDir dir;
    auto file = dir / "CorvanaMain.lock";
    EXPECT_FALSE(agentIsRunning(file));
    EXPECT_FALSE(std::filesystem::exists(file));

    auto lock = InstanceLock::acquire(file);
    ASSERT_TRUE(lock);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(agentIsRunning(file));
    EXPECT_FALSE(InstanceLock::acquire(file, 0ms));  // the probes released their locks, the holder kept its own
}

}  // namespace
}  // namespace quillon::platform
