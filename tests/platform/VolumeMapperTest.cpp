/*
 * Checks how VolumeMapper splits a path into the key of its volume, the mount point and the part
 * below it, using a fake platform that supplies the roots. Linux paths are matched against mounts
 * and Windows paths by drive letter. A path on no usable volume gives an empty result. The key is
 * also what snapshotFolder builds its folder name from, with the separator of the platform.
 */
#include <gtest/gtest.h>

#include "platform/FakePlatform.h"
#include "platform/VolumeMapper.h"

namespace quillon::platform {
namespace {

TEST(VolumeMapperTest, LinuxPathsMapToTheLongestUsableMount) {
    FakePlatform linux = FakePlatform::forLinux();
    linux.roots.push_back({"/mnt/nfs", "server:/x", "nfs4", RootKind::Network});
    linux.roots.push_back({"/run/user", "tmpfs", "tmpfs", RootKind::Pseudo});
    linux.roots.push_back({"/srv/50%", "/dev/sdb1", "ext4", RootKind::Usable});
    VolumeMapper mapper(linux);
    struct Case {
        std::string path;
        bool found;
        std::string key, mount, below;
    };
    // Keys are mount points with "/" written as %2F and "%" as %25, so "/srv/50%" becomes
    // "%2Fsrv%2F50%25"; encoding the percent sign as well keeps two mounts from sharing a key. A
    // path under an unusable mount isn't passed on to the shorter usable "/" but gives no result.
    const Case cases[] = {
        {"/etc/hosts", true, "%2F", "/", "etc/hosts"},
        {"/home/alice/a b", true, "%2Fhome", "/home", "alice/a b"},
        {"/home", true, "%2Fhome", "/home", ""},
        {"/homer/x", true, "%2F", "/", "homer/x"},                // a name that merely starts the same
        {"/home/alice/../../etc/x", true, "%2F", "/", "etc/x"},   // taken lexically normalised
        {"/srv/50%/a", true, "%2Fsrv%2F50%25", "/srv/50%", "a"},  // one component, unique
        {"/mnt/nfs/a", false, "", "", ""},                        // on the network file system
        {"/run/user/1000/x", false, "", "", ""},                  // on tmpfs
        {"relative/a", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto where = mapper.locate(c.path);
        ASSERT_EQ(where.has_value(), c.found);
        // Rows that expect no result end here, since reading an empty optional would be undefined.
        if (!where) continue;
        EXPECT_EQ(where->key, c.key);
        EXPECT_EQ(where->mountPoint, c.mount);
        EXPECT_EQ(where->below, c.below);
    }
    EXPECT_EQ(mapper.snapshotFolder("/s", "%2Fhome"), "/s/%2Fhome_drive");
}

TEST(VolumeMapperTest, OnlyUsableMountsHoldPaths) {
    FakePlatform p = FakePlatform::forLinux();
    // Even "/" is a network mount here, so no path has a usable root to fall back on.
    p.roots = {{"/", "server:/", "nfs4", RootKind::Network}, {"/tmp", "tmpfs", "tmpfs", RootKind::Pseudo}};
    VolumeMapper mapper(p);
    EXPECT_FALSE(mapper.locate("/home/a"));
    EXPECT_FALSE(mapper.locate("/tmp/a"));
}

TEST(VolumeMapperTest, WindowsPathsMapToTheirLetterWithItsCase) {
    FakePlatform windows = FakePlatform::forWindows();
    VolumeMapper mapper(windows);
    // The letter is kept as typed, so "C:" and "c:" give the different keys "C" and "c".
    auto upper = mapper.locate("C:\\a");
    auto lower = mapper.locate("c:\\b\\x");
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(upper->key, "C");
    EXPECT_EQ(lower->key, "c");
    EXPECT_EQ(lower->below, "b\\x");
    // A digit as drive, a share path and a letter without its colon all give no result.
    EXPECT_FALSE(mapper.locate("1:\\x"));
    EXPECT_FALSE(mapper.locate("\\\\server\\share"));
    EXPECT_FALSE(mapper.locate("C"));
    EXPECT_EQ(mapper.snapshotFolder("R", "c"), "R\\c_drive");
}

}  // namespace
}  // namespace quillon::platform
