#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/WindowLock.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;

TEST(WindowLockTest, OneWindowAtATimeAcrossHoldersAndAStaleFileDoesNotBlock) {
    testing::TempDir dir;
    const auto file = (dir.path() / "CorvanaUI.lock").string();
    // A file left by a process that died is no lock.
    std::ofstream(file) << "stale";

    WindowLock first;
    ASSERT_TRUE(first.acquire(file));
    EXPECT_TRUE(stdfs::exists(file));

    EXPECT_FALSE(first.acquire(file));
    EXPECT_EQ(first.lastRefusal(), WindowLock::Refusal::HeldHere);
    EXPECT_TRUE(first.held());

    // Another holder (another process, or a second lock object) is refused
    // and deletes nothing: the first window keeps its lock.
    WindowLock other;
    EXPECT_FALSE(other.acquire(file));
    EXPECT_EQ(other.lastRefusal(), WindowLock::Refusal::HeldElsewhere);
    EXPECT_TRUE(stdfs::exists(file));

    first.release();
    EXPECT_FALSE(first.held());
    EXPECT_FALSE(stdfs::exists(file));
    first.release();  // nothing held: nothing happens

    EXPECT_TRUE(other.acquire(file));
    EXPECT_EQ(other.lastRefusal(), WindowLock::Refusal::None);
    other.release();
}

TEST(WindowLockTest, NoPathOrAnUnusablePathRefusesWithAnError) {
    testing::TempDir dir;
    stdfs::create_directory(dir.path() / "folder");
    const Text cases[] = {std::nullopt, std::string(), (dir.path() / "folder").string(),
                          (dir.path() / "missing" / "CorvanaUI.lock").string()};
    for (const auto& path : cases) {
        WindowLock lock;
        EXPECT_FALSE(lock.acquire(path)) << path.value_or("<none>");
        EXPECT_EQ(lock.lastRefusal(), WindowLock::Refusal::Error) << path.value_or("<none>");
        EXPECT_FALSE(lock.held());
    }
}

}  // namespace
}  // namespace quillon
