/*
 * Checks that UserTree creates, writes, renames and removes entries by paths relative to a base
 * folder, and that links planted below the base can't lead it elsewhere. A link as the last part
 * of a path is replaced, while one on the way to it makes the call throw std::system_error. The
 * results are read back with ordinary file system calls, not through UserTree. The ownership test
 * runs only as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/UserTree.h"
#include "support/TempDir.h"

namespace quillon::platform {
namespace {

namespace stdfs = std::filesystem;

// Gives each test an empty base and, next to it, an outside folder holding one file. Links planted
// in the base point there, so a changed "secret" or a second entry would show that a call had left
// the base.
class UserTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stdfs::create_directories(base);
        stdfs::create_directories(outside);
        testing::writeFile(outside / "secret", "keep");
    }
    // Has to stay declared before base and outside: members are initialised in order of
    // declaration, and both paths are built from it.
    testing::TempDir dir;
    stdfs::path base = dir / "home";
    stdfs::path outside = dir / "outside";
};

TEST_F(UserTreeTest, CreatesFoldersAndFilesBelowTheBase) {
    UserTree tree(base.string());
    // The result tells whether the last folder had to be made, so the same call gives true first
    // and false the second time.
    EXPECT_TRUE(tree.makeFolders("Corvana/Snapshots/%2F_drive"));
    EXPECT_FALSE(tree.makeFolders("Corvana/Snapshots/%2F_drive"));  // kept as it is
    EXPECT_TRUE(stdfs::is_directory(base / "Corvana/Snapshots/%2F_drive"));
    tree.writeFile("Corvana/update.zip", "bytes");
    EXPECT_EQ(testing::readFile(base / "Corvana/update.zip"), "bytes");
    tree.writeFile("Corvana/update.zip", "newer");
    EXPECT_EQ(testing::readFile(base / "Corvana/update.zip"), "newer");
    // Takes the folder once and then two bare names, so both the old and the new entry lie in that
    // folder.
    tree.rename("Corvana", "update.zip", "update.old");
    EXPECT_TRUE(stdfs::exists(base / "Corvana/update.old"));
    tree.removeFile("Corvana/update.old");
    EXPECT_FALSE(stdfs::exists(base / "Corvana/update.old"));
    struct stat st {};
    ASSERT_EQ(::stat((base / "Corvana").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, tree.owner());
}

TEST_F(UserTreeTest, ALinkAtTheLeafIsReplacedAndNothingOutsideChanges) {
    stdfs::create_directories(base / "Corvana/Snapshots");
    stdfs::create_directory_symlink(outside, base / "Corvana/Snapshots/%2F_drive");
    stdfs::create_symlink(outside / "secret", base / "Corvana/file");
    UserTree tree(base.string());
    // True again although the name was taken: the link there gave way to a newly made folder.
    EXPECT_TRUE(tree.makeFolders("Corvana/Snapshots/%2F_drive"));
    EXPECT_FALSE(stdfs::is_symlink(base / "Corvana/Snapshots/%2F_drive"));
    EXPECT_TRUE(stdfs::is_directory(base / "Corvana/Snapshots/%2F_drive"));
    tree.writeFile("Corvana/file", "mine");
    EXPECT_FALSE(stdfs::is_symlink(base / "Corvana/file"));
    EXPECT_EQ(testing::readFile(base / "Corvana/file"), "mine");
    EXPECT_EQ(testing::readFile(outside / "secret"), "keep");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
}

TEST_F(UserTreeTest, ALinkedFolderOnTheWayIsRefused) {
    stdfs::create_directory_symlink(outside, base / "Corvana");
    UserTree tree(base.string());
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    // If the link were followed, "Corvana/secret" would be the existing outside file, so the
    // write, the rename and the removal would all find a real target. The last step tries to get
    // out by ".." instead.
    const Step steps[] = {
        {"makeFolders", [&] { tree.makeFolders("Corvana/Snapshots"); }},
        {"writeFile", [&] { tree.writeFile("Corvana/secret", "overwritten"); }},
        {"rename", [&] { tree.rename("Corvana", "secret", "moved"); }},
        {"removeFile", [&] { tree.removeFile("Corvana/secret"); }},
        {"leaving the base", [&] { tree.writeFile("../outside/secret", "overwritten"); }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_THROW(s.run(), std::system_error);
    }
    EXPECT_EQ(testing::readFile(outside / "secret"), "keep");
    // Counts the entries of the outside folder; a "Snapshots" folder made through the link would
    // raise the count to 2.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
    // A link to a folder doesn't count as a folder here, and the question gives false instead of
    // throwing.
    EXPECT_FALSE(tree.isFolder("Corvana"));
    // A base below a link is refused as well.
    EXPECT_THROW(UserTree((base / "Corvana").string()), std::system_error);
    EXPECT_THROW(UserTree("relative"), std::system_error);
}

}  // namespace
}  // namespace quillon::platform

namespace quillon::platform {
namespace {

TEST(UserTreeOwnerTest, NewEntriesBelongToTheBasesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write into another user's folder";
    testing::TempDir dir;
    const stdfs::path base = dir / "home";
    stdfs::create_directories(base);
    // The process is root while the base belongs to 65534, so entries created without a change of
    // owner would show up with user 0.
    ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
    UserTree tree(base.string());
    tree.makeFolders("Corvana/Snapshots");
    tree.writeFile("Corvana/update.zip", "bytes");
    for (const char* entry : {"Corvana", "Corvana/Snapshots", "Corvana/update.zip"}) {
        struct stat st {};
        ASSERT_EQ(::stat((base / entry).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << entry;
        EXPECT_EQ(st.st_gid, 65534u) << entry;
    }
}

}  // namespace
}  // namespace quillon::platform
