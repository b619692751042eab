// Server paths inside the sync folder: what is accepted, and that nothing
// reaches outside the sync folder through them, links included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "model/fs/SyncPath.h"
#include "support/TempDir.h"

namespace quillon::fs {
namespace {

namespace fsys = std::filesystem;

// The first part of a server path has to be the sync folder's own name, and below() holds the
// parts after it, so the bare name gives an empty list. Leading spaces, UTF-8 bytes and names that
// merely start with dots are kept as they are.
TEST(SyncPath, AcceptsPathsBelowTheSyncFolderWithEitherSeparator) {
    struct Case {
        const char* wire;
        std::vector<std::string> below;
    };
    const Case cases[] = {
        {"Corvana", {}},
        {"Corvana\\a\\b", {"a", "b"}},
        {"Corvana/a/b", {"a", "b"}},
        {"Corvana\\a/b", {"a", "b"}},
        {"Corvana\\ lead", {" lead"}},
        {"Corvana\\\xc3\xa9t\xc3\xa9\\x y", {"\xc3\xa9t\xc3\xa9", "x y"}},
        {"Corvana\\...\\.hidden", {"...", ".hidden"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        auto path = SyncPath::parse(c.wire, "Corvana");
        ASSERT_TRUE(path);
        EXPECT_EQ(path->below(), c.below);
        // Parsing the path's own wire text must give the same parts. This matters for mixed input
        // such as Corvana\a/b, whose separators need not come back as they were written.
        const auto again = SyncPath::parse(path->wire(), "Corvana");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->below(), c.below);
    }
}

TEST(SyncPath, RefusesEverythingThatIsNotPlainlyBelowTheSyncFolder) {
    // The NUL row gives its length, 11, since a plain literal would stop at the NUL and read as
    // the valid path Corvana\a.
    const std::string cases[] = {
        "",
        "..",
        "Corvana\\..\\..\\x",
        "Corvana\\a\\..",
        "Corvana\\.\\a",
        "Docs\\x",
        "corvana\\x",  // names compare exactly
        "/etc/x",
        "\\Corvana\\x",
        "Corvana\\\\x",
        "Corvana\\x\\",
        std::string("Corvana\\a\0b", 11),
        "Corvana\\a\rb",
        "Corvana\\a\nb",
        "C:\\Corvana\\x",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        std::string why;
        EXPECT_FALSE(SyncPath::parse(c, "Corvana", &why));
        // A refusal must also fill in the reason, which is a separate promise from returning no
        // path.
        EXPECT_FALSE(why.empty());
    }
}

TEST(SyncPath, ComponentsAndChildren) {
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\rb", "a\nb"})
        EXPECT_FALSE(SyncPath::isValidComponent(bad));
    // The length is given so that the view includes the NUL; without it the name would be just
    // "a".
    EXPECT_FALSE(SyncPath::isValidComponent(std::string_view("a\0b", 3)));
    for (const char* good : {" a.txt", "...", ".profile", "a:b", "tab\tname"})
        EXPECT_TRUE(SyncPath::isValidComponent(good));
    auto root = SyncPath::parse("Corvana", "Corvana");
    // child() applies the component rule itself and throws, so a path cannot be led upwards after
    // it was parsed.
    EXPECT_THROW(root->child(".."), std::invalid_argument);
    EXPECT_EQ(root->child("a").child("b").wire(), "Corvana\\a\\b");
}

// The members are initialised in the order written: the temporary folder first, then the paths
// made from it, then the root. Destruction runs the other way, so the root is gone before the
// folder is removed.
class SyncRootTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    fsys::path dev = dir / "home";
    fsys::path outside = dir / "outside";
    SyncRoot root{dev, "Corvana"};

    SyncPath path(const char* wire) { return *SyncPath::parse(wire, "Corvana"); }
};

TEST_F(SyncRootTest, MakesMissingFoldersAndWorksThroughHandles) {
    SyncFolder folder = root.open(path("Corvana\\a\\b"), true);
    EXPECT_TRUE(fsys::is_directory(dev / "Corvana/a/b"));
    EXPECT_EQ(folder.where(), dev / "Corvana/a/b");
    { UniqueFd f = folder.createExclusive("x.txt"); }
    // The block above has already closed its descriptor, so this fails because the name is taken,
    // not because the file is open.
    EXPECT_THROW(folder.createExclusive("x.txt"), std::system_error);
    EXPECT_TRUE(folder.stat("x.txt"));
    EXPECT_FALSE(folder.stat("y.txt"));
    { UniqueFd f = folder.createExclusive("y.txt"); }
    EXPECT_FALSE(folder.renameNoReplace("x.txt", "y.txt"));  // taken: nothing changes
    EXPECT_TRUE(fsys::exists(dev / "Corvana/a/b/x.txt"));
    EXPECT_TRUE(folder.renameNoReplace("x.txt", "z.txt"));
    // Here y.txt exists and is replaced, unlike with renameNoReplace. Of the two files one is
    // left, so removing y.txt empties the folder.
    folder.renameOver("z.txt", "y.txt");
    EXPECT_FALSE(fsys::exists(dev / "Corvana/a/b/z.txt"));
    folder.removeFile("y.txt");
    EXPECT_TRUE(fsys::is_empty(dev / "Corvana/a/b"));
    // From this folder ../b is the folder itself, yet it is refused, because a name given to a
    // handle must be a single component.
    EXPECT_THROW(folder.stat("../b"), std::invalid_argument);
    // Without create, a missing folder fails.
    EXPECT_THROW(root.open(path("Corvana\\missing"), false), std::system_error);
}

TEST_F(SyncRootTest, NeverFollowsALinkBelowTheSyncFolder) {
    fsys::create_directories(outside);
    fsys::create_directories(dev / "Corvana");
    fsys::create_directory_symlink(outside, dev / "Corvana/link");
    testing::writeFile(outside / "secret.txt", "secret");
    fsys::create_symlink(outside / "secret.txt", dev / "Corvana/file-link");

    // Asking for creation makes the test stricter: if the link were followed, the second call
    // would make "deeper" in the outside folder, which is checked further down.
    EXPECT_THROW(root.open(path("Corvana\\link"), true), std::system_error);
    EXPECT_THROW(root.open(path("Corvana\\link\\deeper"), true), std::system_error);
    SyncFolder top = root.open(path("Corvana"), false);
    EXPECT_THROW(top.openForReading("file-link"), std::system_error);
    EXPECT_THROW(top.openFolder("link"), std::system_error);
    // The link itself is an entry of the folder, never its target.
    auto st = top.stat("link");
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISLNK(st->st_mode));
    EXPECT_FALSE(fsys::exists(outside / "deeper"));
    EXPECT_EQ(testing::readFile(outside / "secret.txt"), "secret");
    // A file in the way of a folder.
    testing::writeFile(dev / "Corvana/plain", "x");
    // Creating missing folders does not extend to replacing a file that occupies the name of one.
    EXPECT_THROW(root.open(path("Corvana\\plain\\sub"), true), std::system_error);
}

}  // namespace
}  // namespace quillon::fs
