/*
 * Checks how the Linux mount table becomes a list of file system roots with a path, kind, type and
 * device. Most tests feed fixed text to parseMountInfo, which takes the question whether a device
 * is removable as a parameter, so their results do not depend on the machine. The kind follows
 * from the file system type and its source, and the probe may then turn a usable block device into
 * a removable one. The last tests ask the real sysfs and the real mount table, and so claim only
 * what holds on any suitable machine.
 */
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LinuxPlatform.h"
#include "support/TempDir.h"

namespace quillon::platform {
namespace {

// A laptop with a local disk, two network shares, a disc, a USB stick and the
// usual kernel file systems.
constexpr std::string_view kMountInfo =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "24 22 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:2 - sysfs sysfs rw\n"
    "25 22 0:23 / /tmp rw,nosuid,nodev shared:3 master:1 - tmpfs tmpfs rw,size=8G\n"
    "40 22 0:45 / /mnt/projects rw,relatime shared:40 - nfs4 files.example.com:/export/projects "
    "rw,vers=4.2,addr=10.0.0.5\n"
    "41 22 0:46 / /mnt/public rw,relatime - cifs //nas/Public\\040Share rw,vers=3.1.1\n"
    "42 22 11:0 / /media/alice/DISC ro,nosuid,nodev,relatime shared:42 - iso9660 /dev/sr0 ro\n"
    "43 22 8:17 / /media/alice/USB\\040STICK rw,nosuid,nodev,relatime shared:43 - vfat /dev/sdb1 "
    "rw,fmask=0022\n";

// Reports 8:17 (the stick) and 11:0 (the disc drive, as the kernel does) as
// removable, and records every question.
struct FakeProbe {
    // A pointer, so that every copy of the functor records into the caller's vector and the const
    // call operator can still append. The vector must outlive the parsing.
    std::vector<std::string>* asked;
    bool operator()(std::string_view majorMinor) const {
        asked->emplace_back(majorMinor);
        return majorMinor == "8:17" || majorMinor == "11:0";
    }
};

// The result points into the caller's vector, so it is valid only while that vector lives
// unchanged; nullptr means that no root has this path.
const FileSystemRoot* find(const std::vector<FileSystemRoot>& roots, std::string_view path) {
    const auto it = std::find_if(roots.begin(), roots.end(), [&](const auto& r) { return r.path == path; });
    return it == roots.end() ? nullptr : &*it;
}

// Keeps the order of the roots, so comparing with a list checks order, count and duplicates at
// once.
std::vector<std::string> paths(const std::vector<FileSystemRoot>& roots) {
    std::vector<std::string> out;
    for (const auto& root : roots) out.push_back(root.path);
    return out;
}

TEST(MountTable, ParsesKindTypeAndDeviceOfEveryMount) {
    std::vector<std::string> asked;
    // The number of optional fields before the lone "-" varies: /tmp has two (shared:3 master:1),
    // /mnt/public has none. The type and source must be found from the separator, not from a fixed
    // position.
    const auto roots = parseMountInfo(kMountInfo, FakeProbe{&asked});

    struct Case {
        std::string path;
        RootKind kind;
        std::string fsType;
        std::string device;
        std::uint64_t deviceNumber;  // as stat(2) gives it for the mount's folders
    };
    const std::vector<Case> cases = {
        {"/", RootKind::Usable, "ext4", "/dev/sda2", makedev(8, 2)},
        {"/proc", RootKind::Pseudo, "proc", "proc", makedev(0, 21)},
        {"/sys", RootKind::Pseudo, "sysfs", "sysfs", makedev(0, 22)},
        {"/tmp", RootKind::Pseudo, "tmpfs", "tmpfs", makedev(0, 23)},
        {"/mnt/projects", RootKind::Network, "nfs4", "files.example.com:/export/projects", makedev(0, 45)},
        {"/mnt/public", RootKind::Network, "cifs", "//nas/Public Share", makedev(0, 46)},
        {"/media/alice/DISC", RootKind::Optical, "iso9660", "/dev/sr0", makedev(11, 0)},
        {"/media/alice/USB STICK", RootKind::Removable, "vfat", "/dev/sdb1", makedev(8, 17)},
    };
    // Stops here on a different count, because the loop below uses one index for both lists.
    ASSERT_EQ(roots.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        const auto& root = roots[i];  // the order of the table is kept
        EXPECT_EQ(root.path, cases[i].path);
        EXPECT_EQ(root.kind, cases[i].kind) << toString(root.kind);
        EXPECT_EQ(root.fsType, cases[i].fsType);
        EXPECT_EQ(root.device, cases[i].device);
        EXPECT_EQ(root.deviceNumber, cases[i].deviceNumber);
        // Parsing reads only the text, so the sizes stay 0; it takes fileSystemRoots on a real
        // machine to fill them in.
        EXPECT_EQ(root.totalBytes, 0u);
        EXPECT_EQ(root.freeBytes, 0u);
        EXPECT_EQ(root.usableBytes, 0u);
    }
    // Only usable block devices are probed: not anonymous devices (major 0),
    // and not the disc, which stays optical although its drive is removable.
    EXPECT_EQ(asked, (std::vector<std::string>{"8:2", "8:17"}));
}

TEST(MountTable, WithoutProbeNothingIsRemovable) {
    // An empty probe means that nobody can be asked. The stick, 8:17, then keeps the kind its vfat
    // type gives it.
    const auto roots = parseMountInfo(kMountInfo, RemovableProbe{});
    const auto* stick = find(roots, "/media/alice/USB STICK");
    ASSERT_NE(stick, nullptr);
    EXPECT_EQ(stick->kind, RootKind::Usable);
}

TEST(MountTable, UnescapesOctalEscapesInMountPointAndSource) {
    struct Case {
        std::string escaped;
        std::string plain;
    };
    // The digits are octal: \040 is 32, a blank, and \134 is 92, a backslash. \09 fails because 9
    // is no octal digit, and \400 would be 256, more than a byte holds.
    const std::vector<Case> cases = {
        {"/mnt/a\\040b", "/mnt/a b"},
        {"/mnt/tab\\011newline\\012back\\134slash", "/mnt/tab\tnewline\nback\\slash"},
        {"/mnt/end\\040", "/mnt/end "},
        // Not an escape of three octal digits: kept as written.
        {"/mnt/x\\09y", "/mnt/x\\09y"},
        {"/mnt/x\\04", "/mnt/x\\04"},
        {"/mnt/x\\", "/mnt/x\\"},
        {"/mnt/x\\400", "/mnt/x\\400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escaped);
        // The same text serves as mount point and as source. Fields are divided at blanks, so
        // decoding has to come after the split; done earlier, "/mnt/a\040b" would fall apart into
        // two fields. The "-dev" ending also puts a character after a broken escape that ends the
        // mount point field.
        const std::string line = "30 1 8:3 / " + c.escaped + " rw - ext4 " + c.escaped + "-dev rw\n";
        const auto roots = parseMountInfo(line, RemovableProbe{});
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_EQ(roots[0].path, c.plain);
        EXPECT_EQ(roots[0].device, c.plain + "-dev");
    }
}

TEST(MountTable, SkipsMalformedLines) {
    // A good line on either side shows that a bad one costs only itself: parsing neither stops
    // there nor swallows the next line. The second one also checks that a last line without a
    // newline counts.
    const std::string before = "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n";
    const std::string after = "23 22 8:3 / /home rw shared:2 - ext4 /dev/sda3 rw";  // no final newline
    // Each entry breaks one thing in an otherwise plausible line. The last is built with an
    // explicit length of 20, which keeps the NUL byte inside the string instead of ending it
    // there.
    const std::vector<std::string> malformed = {
        "",
        "   ",
        "garbage",
        "30 22 8:4 / /data rw",                             // ends before the separator
        "30 22 8:4 / /data rw shared:5 ext4 /dev/sda4 rw",  // no separator
        "30 22 8:4 / /data rw - ext4",                      // no source
        "30 22 8:4 / /data rw -",                           // nothing after the separator
        "30 22 8-4 / /data rw - ext4 /dev/sda4 rw",         // device number without colon
        "30 22 8: / /data rw - ext4 /dev/sda4 rw",          // minor missing
        "x 22 8:4 / /data rw - ext4 /dev/sda4 rw",          // id not a number
        "30 22 8:4 / data rw - ext4 /dev/sda4 rw",          // mount point not absolute
        "30 22 8:4 / - rw ext4 /dev/sda4 rw",               // separator in the mount point field
        std::string("30 22 8:4 / /d\0ta rw", 20),           // cut short, with a NUL byte
    };
    for (const auto& line : malformed) {
        SCOPED_TRACE(line);
        const auto roots = parseMountInfo(before + line + "\n" + after, RemovableProbe{});
        EXPECT_EQ(paths(roots), (std::vector<std::string>{"/", "/home"}));
    }
}

TEST(MountTable, AcceptsCarriageReturnsAndMissingSuperOptions) {
    const auto roots = parseMountInfo(
        "22 1 8:2 / / rw - ext4 /dev/sda2 rw\r\n"
        "23 22 8:3 / /home rw - ext4 /dev/sda3\n",
        RemovableProbe{});
    // The second line stops right after its source and is still complete, whereas a line that
    // stops after the type is dropped as malformed.
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].device, "/dev/sda2");
    EXPECT_EQ(roots[1].device, "/dev/sda3");
}

TEST(MountTable, LaterMountOverTheSamePointWinsAtItsFirstPlace) {
    const auto roots = parseMountInfo(
        "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
        "30 22 8:3 / /mnt/data rw - ext4 /dev/sda3 rw\n"
        "31 22 8:4 / /home rw - xfs /dev/sda4 rw\n"
        "32 30 0:50 / /mnt/data rw - nfs4 server:/data rw\n"
        "33 32 8:17 / /mnt/data rw - vfat /dev/sdb1 rw\n",
        [](std::string_view majorMinor) { return majorMinor == "8:17"; });
    // Three mounts are stacked on /mnt/data: ext4, then nfs4, then vfat. The last hides the
    // others, yet the entry stays second, ahead of /home, where the first of them stood.
    EXPECT_EQ(paths(roots), (std::vector<std::string>{"/", "/mnt/data", "/home"}));
    const auto* data = find(roots, "/mnt/data");
    ASSERT_NE(data, nullptr);
    // The whole entry must be replaced, not just its type: the kind has to come from probing 8:17,
    // the device of the last mount.
    EXPECT_EQ(data->fsType, "vfat");
    EXPECT_EQ(data->device, "/dev/sdb1");
    EXPECT_EQ(data->kind, RootKind::Removable);
}

TEST(MountTable, ContainerOverlayAtRootIsUsable) {
    const auto roots = parseMountInfo(
        "500 400 0:60 / / rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n"
        "501 500 0:61 / /proc rw - proc proc rw\n"
        "502 500 0:62 / /var/lib/docker/overlay2/abc/merged rw - overlay overlay rw\n"
        "503 500 0:63 / /dev/shm rw - tmpfs shm rw\n",
        RemovableProbe{});
    ASSERT_EQ(roots.size(), 4u);
    // An overlay counts as usable only when mounted at "/", where it is the container's own disk.
    // The third line has the same type at another path and stays pseudo. classifyFsType sees no
    // path and calls overlay pseudo, so this exception belongs to parseMountInfo.
    EXPECT_EQ(roots[0].kind, RootKind::Usable);
    EXPECT_EQ(roots[1].kind, RootKind::Pseudo);
    EXPECT_EQ(roots[2].kind, RootKind::Pseudo);
    EXPECT_EQ(roots[3].kind, RootKind::Pseudo);
}

TEST(MountTable, ClassifiesFileSystemTypes) {
    struct Case {
        std::string fsType;
        std::string device;
        RootKind kind;
    };
    // The type alone does not always decide. For FUSE types without a rule of their own the source
    // does: "//nas/share" or "sshfs#..." means network, "/dev/sdd1" means usable. Types are
    // compared without regard to case (NFS4), and matching on the start of a name would be wrong,
    // since nfsd begins like nfs but is pseudo.
    const std::vector<Case> cases = {
        {"ext4", "/dev/sda1", RootKind::Usable},
        {"btrfs", "/dev/nvme0n1p2", RootKind::Usable},
        {"xfs", "/dev/mapper/vg-home", RootKind::Usable},
        {"vfat", "/dev/sdb1", RootKind::Usable},  // removable only through the probe
        {"fuseblk", "/dev/sdc1", RootKind::Usable},
        {"zfs", "tank/home", RootKind::Usable},
        {"nfs", "server:/export", RootKind::Network},
        {"nfs4", "server:/export", RootKind::Network},
        {"NFS4", "server:/export", RootKind::Network},
        {"cifs", "//nas/share", RootKind::Network},
        {"smb3", "//nas/share", RootKind::Network},
        {"9p", "hostshare", RootKind::Network},
        {"ceph", "10.0.0.1:6789:/", RootKind::Network},
        {"fuse.sshfs", "alice@host:/home/alice", RootKind::Network},
        {"fuse.rclone", "gdrive:", RootKind::Network},
        {"fuse.davfs2", "https://dav.example.com/", RootKind::Network},
        {"fuse", "sshfs#alice@host:/", RootKind::Network},
        {"fuse.somefs", "//nas/share", RootKind::Network},
        {"fuse.somefs", "/dev/sdd1", RootKind::Usable},
        {"fuse", "somefs", RootKind::Usable},
        {"iso9660", "/dev/sr0", RootKind::Optical},
        {"udf", "/dev/sr0", RootKind::Optical},
        {"proc", "proc", RootKind::Pseudo},
        {"sysfs", "sysfs", RootKind::Pseudo},
        {"tmpfs", "tmpfs", RootKind::Pseudo},
        {"devtmpfs", "udev", RootKind::Pseudo},
        {"cgroup2", "cgroup2", RootKind::Pseudo},
        {"autofs", "systemd-1", RootKind::Pseudo},
        {"squashfs", "/dev/loop3", RootKind::Pseudo},
        {"overlay", "overlay", RootKind::Pseudo},
        {"nfsd", "nfsd", RootKind::Pseudo},  // the NFS server's control files
        {"rpc_pipefs", "sunrpc", RootKind::Pseudo},
        {"fuse.portal", "portal", RootKind::Pseudo},
        {"fuse.gvfsd-fuse", "gvfsd-fuse", RootKind::Pseudo},
        {"fusectl", "fusectl", RootKind::Pseudo},
    };
    for (const auto& c : cases) {
        // The device is part of the trace because some types, such as fuse.somefs, appear in
        // several rows.
        SCOPED_TRACE(c.fsType + " " + c.device);
        EXPECT_EQ(classifyFsType(c.fsType, c.device), c.kind) << toString(classifyFsType(c.fsType, c.device));
    }
}

TEST(MountTable, NamesEveryKind) {
    const std::vector<std::pair<RootKind, std::string>> cases = {
        {RootKind::Usable, "usable"},       {RootKind::Network, "network"}, {RootKind::Optical, "optical"},
        {RootKind::Removable, "removable"}, {RootKind::Pseudo, "pseudo"},
    };
    // The table is written by hand, so a kind added to RootKind is checked only once it has a row
    // here.
    for (const auto& [kind, name] : cases) EXPECT_EQ(toString(kind), name);
}

TEST(MountTable, SysfsProbeRejectsAnythingButMajorMinor) {
    // The input becomes part of a path below /sys/dev/block, so only digits, one colon and digits
    // may pass. "99999:99999" has that shape, but Linux major numbers end at 4095, so no such
    // device exists and the answer is still false.
    const std::vector<std::string> inputs = {"", "8", "8:", ":1", "a:b", "8:1/..", "8:1 ", "-8:1", "99999:99999"};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(sysfsIsRemovable(input));
    }
}

TEST(MountTable, SysfsProbeDoesNotWalkOutOfSysfs) {
    // A "removable" file saying 1 that a path like "7:0/../../../tmp/x" would reach.
    std::error_code error;
    // The path needs a real entry as its first part, because ".." is resolved only from a folder
    // that exists. Where the listing fails, the error code keeps it from throwing, the name stays
    // empty and the test is skipped.
    std::string existing;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/dev/block", error)) {
        existing = entry.path().filename().string();
        break;
    }
    if (existing.empty()) GTEST_SKIP() << "no block devices in /sys/dev/block";
    testing::TempDir dir;
    testing::writeFile(dir / "removable", "1\n");
    std::string escape = existing;
    // Twenty steps are more than the depth of the entry's target; at the root, further ".." parts
    // stay at the root, so the exact depth does not matter.
    for (int i = 0; i < 20; ++i) escape += "/..";
    escape += dir.path().string();
    // Proves that the path does reach the file saying 1. Without this check, the false below could
    // simply mean that nothing was found there.
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path("/sys/dev/block") / escape / "removable"));
    EXPECT_FALSE(sysfsIsRemovable(escape));
}

// The real mount table of this machine.
TEST(MountTable, RealMachineHasASizedRoot) {
    const auto roots = LinuxPlatform().fileSystemRoots();
    const auto* root = find(roots, "/");
    ASSERT_NE(root, nullptr);
    // Holds in a container as well, where "/" is usually an overlay, thanks to the exception for
    // that mount point.
    EXPECT_NE(root->kind, RootKind::Pseudo);
    EXPECT_GT(root->totalBytes, 0u);
    EXPECT_LE(root->freeBytes, root->totalBytes);
    // File systems may reserve some free blocks for the superuser, so what an ordinary user can
    // fill may be less than what is free, but never more.
    EXPECT_LE(root->usableBytes, root->freeBytes);
    for (const auto& r : roots) {
        if (r.kind == RootKind::Pseudo || r.kind == RootKind::Network) {
            SCOPED_TRACE(r.path);
            // For these kinds 0 means that no size is reported, not that the file system is full
            // or empty.
            EXPECT_EQ(r.totalBytes, 0u);
        }
    }
}

}  // namespace
}  // namespace quillon::platform
