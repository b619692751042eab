/*
 * Runs removeTree against real folders, built afresh in a temporary folder for each test. The
 * fixture mixes plain files with links to a folder, a file and a missing target, and with folders
 * of reduced permissions. Beside the tree stands an outside folder that the links lead to and that
 * has to survive. The result is an error code, so EXPECT_FALSE means success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/RemoveTree.h"
#include "support/TempDir.h"

namespace quillon::platform {
namespace {

namespace stdfs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class RemoveTreeTest : public ::testing::Test {
  protected:
    stdfs::path tree() const { return dir / "tree"; }
    stdfs::path outside() const { return dir / "outside"; }
    void SetUp() override {
        writeFile(outside() / "keep.txt", "keep");
        writeFile(tree() / "a.txt", "a");
        writeFile(tree() / "sub" / "deep" / "b.txt", "b");
        stdfs::create_directory_symlink(outside(), tree() / "sub" / "to-folder");
        stdfs::create_symlink(outside() / "keep.txt", tree() / "to-file");
        stdfs::create_symlink(dir / "nowhere", tree() / "dangling");
        // The files are written before the chmod calls, since mode 0 bars a non-root user from
        // entering the folder and 0555 from adding or unlinking entries in it.
        writeFile(tree() / "closed" / "c.txt", "c");
        ::chmod((tree() / "closed").c_str(), 0);
        writeFile(tree() / "readonly" / "d.txt", "d");
        ::chmod((tree() / "readonly").c_str(), 0555);
    }
    testing::TempDir dir;
};

TEST_F(RemoveTreeTest, TheTreeGoesAndLinksAreRemovedNotFollowed) {
    EXPECT_FALSE(removeTree(tree()));
    // symlink_status looks at the entry itself, so even a dangling link left behind would count as
    // existing.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree())));
    EXPECT_EQ(readFile(outside() / "keep.txt"), "keep");
}

TEST_F(RemoveTreeTest, ALinkGivenAsTheTreeIsRemovedAsALink) {
    stdfs::create_directory_symlink(outside(), dir / "link");
    EXPECT_FALSE(removeTree(dir / "link"));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "link")));
    EXPECT_EQ(readFile(outside() / "keep.txt"), "keep");
}

TEST_F(RemoveTreeTest, NothingThereIsNoFailureAndANameWithoutFolderIsRefused) {
    EXPECT_FALSE(removeTree(dir / "absent"));
    EXPECT_EQ(removeTree(dir / "tree" / ".."), std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(stdfs::exists(tree()));
}

TEST_F(RemoveTreeTest, AVeryDeepTreeGoes) {
    stdfs::path deep = tree();
    // The 300 levels add 600 characters to the path, and a walk that kept one descriptor open per
    // level would need over 300 at once.
    for (int i = 0; i < 300; ++i) deep /= "d";
    writeFile(deep / "leaf.txt", "leaf");
    EXPECT_FALSE(removeTree(tree()));
    EXPECT_FALSE(stdfs::exists(tree()));
}

}  // namespace
}  // namespace quillon::platform
