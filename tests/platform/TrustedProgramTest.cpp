/*
 * Checks isTrustedProgram on a small script in a temporary folder by changing the modes and owners
 * of the script and of its folder. Each test first has the script accepted and then breaks one
 * condition at a time, so that a refusal can be put down to that condition. The reason for a
 * refusal comes back in the string passed as the second argument.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/TrustedProgram.h"
#include "support/TempDir.h"

namespace quillon::platform {
namespace {

namespace stdfs = std::filesystem;

TEST(TrustedProgramTest, WritableByOthersIsRefused) {
    testing::TempDir dir;
    const stdfs::path folder = dir / "bin";
    // The chmod calls that follow fix all modes at 0755, whatever the umask made them.
    const stdfs::path program = testing::writeFile(folder / "snap", "#!/bin/sh\nexit 0\n");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ::chmod(program.c_str(), 0755);
    std::string why;
    ASSERT_TRUE(isTrustedProgram(program.string(), why)) << why;
    struct Case {
        const char* name;
        stdfs::path entry;
        mode_t mode;
    };
    // In octal, 0757 adds the write bit for others and 0775 the one for the group. The folder
    // counts too, because whoever can write to it can replace the program.
    const Case cases[] = {
        {"world-writable program", program, 0757},
        {"group-writable program", program, 0775},
        {"world-writable folder", folder, 0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod(c.entry.c_str(), c.mode);
        EXPECT_FALSE(isTrustedProgram(program.string(), why));
        EXPECT_NE(why.find("writable by others"), std::string::npos) << why;
        ::chmod(c.entry.c_str(), 0755);
    }
    // A link is judged by what it points to.
    stdfs::create_symlink(program, dir / "link");
    EXPECT_TRUE(isTrustedProgram((dir / "link").string(), why)) << why;
    ::chmod(folder.c_str(), 0777);
    // Only the folder of the target has changed; the one holding the link is still 0755.
    EXPECT_FALSE(isTrustedProgram((dir / "link").string(), why));
    ::chmod(folder.c_str(), 0755);
    EXPECT_FALSE(isTrustedProgram("relative/snap", why));
    EXPECT_FALSE(isTrustedProgram((folder / "missing").string(), why));
    EXPECT_FALSE(isTrustedProgram(folder.string(), why));  // a folder is no program
}

TEST(TrustedProgramTest, AProgramOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the program to another user";
    testing::TempDir dir;
    const stdfs::path folder = dir / "bin";
    const stdfs::path program = testing::writeFile(folder / "snap", "#!/bin/sh\nexit 0\n");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ::chmod(program.c_str(), 0755);
    std::string why;
    ASSERT_TRUE(isTrustedProgram(program.string(), why)) << why;
    ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(isTrustedProgram(program.string(), why));
    EXPECT_NE(why.find("belongs to user 65534"), std::string::npos) << why;
    // The program goes back to root first, so that only the folder's owner can cause the last
    // refusal.
    ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(isTrustedProgram(program.string(), why));
}

}  // namespace
}  // namespace quillon::platform
