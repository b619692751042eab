// The reference snapshot program on a real btrfs file system (a loop file).
// Needs root, btrfs-progs and a kernel that lets us mount a loop device;
// skipped with the reason otherwise.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ScriptFixture.h"
#include "model/elements/ObjectUtils.h"
#include "platform/ProcessRunner.h"
#include "platform/VolumeMapper.h"
#include "service/VolumeShadowService.h"
#include "support/SourceTree.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Runs one command to its end, with two minutes in all as its limit, and hands the outcome back
// unjudged. The caller decides whether a failure fails the test, skips it or calls for another
// command.
platform::ProcessOutcome run(std::vector<std::string> argv) {
    platform::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.limits.total = 120s;
    return platform::runProcess(spec);
}

class BtrfsSnapshotTest : public testing::ScriptFixture {
  protected:
    // Each step leans on the one before it: an image, a file system on it, a mount, then the
    // program and the folders. A skip or a failed ASSERT returns from here at once; the test body
    // is then passed over, but TearDown still runs.
    void SetUp() override {
        testing::ScriptFixture::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a btrfs loop file";
        if (::access("/usr/sbin/mkfs.btrfs", X_OK) != 0 && ::access("/sbin/mkfs.btrfs", X_OK) != 0)
            GTEST_SKIP() << "btrfs-progs is not installed (scripts/setup-deps installs it)";
        const std::string source = testing::sourceTree().string();
        ::chmod(dir.path().c_str(), 0755);
        image = dir / "volume.img";
        mount = dir / "volume";
        stdfs::create_directories(mount);
        {
            // truncate only sets the length, so the image takes up little disk space until the
            // file system writes to it.
            auto made = run({"truncate", "-s", "256M", image.string()});
            ASSERT_TRUE(made.succeeded()) << made.errorOutput;
        }
        auto formatted = run({"mkfs.btrfs", "-q", image.string()});
        if (!formatted.succeeded()) GTEST_SKIP() << "mkfs.btrfs refused: " << formatted.errorOutput;
        auto mounted = run({"mount", "-o", "loop", image.string(), mount.string()});
        if (!mounted.succeeded()) GTEST_SKIP() << "loop devices or mounting are refused here: " << mounted.errorOutput;
        // Set only after mount has succeeded, so a TearDown that follows an earlier skip does not
        // try to unmount a plain folder.
        isMounted = true;
        // The program, owned by root and writable by nobody else.
        program = dir / "bin/btrfs-snapshot";
        stdfs::create_directories(program.parent_path());
        // The copy belongs to the user running the test, root at this point, whoever owns the
        // source tree.
        stdfs::copy_file(stdfs::path(source) / "resources/snapshot/btrfs-snapshot", program);
        ::chmod(program.parent_path().c_str(), 0755);
        ::chmod(program.c_str(), 0755);
        setInstallSettings({{InstallSettings::SERVICE_SNAPSHOT_SCRIPT, program.string()}});
        // The user's folder lives on the volume, so the view can too.
        appData = mount / "home/.local/share";
        stdfs::create_directories(appData);
        VolumeShadowService::setUserHome(appData.string());
        fake.appData = appData.string();
        // The loop mount takes whichever device is free, so /dev/loop0 is what the fake reports
        // and need not be the real device.
        fake.roots = {{"/", "/dev/vda", "ext4", platform::RootKind::Usable},
                      {mount.string(), "/dev/loop0", "btrfs", platform::RootKind::Usable}};
    }
    void TearDown() override {
        // The mount point lies inside dir, so the volume has to go before the base class tears
        // down. A busy volume makes the plain umount fail; umount -l then detaches it from the
        // tree at once and finishes when its last user lets go.
        if (isMounted && !run({"umount", mount.string()}).succeeded()) run({"umount", "-l", mount.string()});
        testing::ScriptFixture::TearDown();
    }

    stdfs::path image, mount, program, appData;
    bool isMounted = false;
};

TEST_F(BtrfsSnapshotTest, TheViewKeepsTheOldBytesUntilDeleted) {
    const stdfs::path live = mount / "data/report.txt";
    testing::writeFile(live, "old");
    std::vector<BackupFolderTO> folders(1);
    folders[0].folderPath = (mount / "data").string();

    VolumeShadowService service(nullptr, fake);
    service.createSnapshot(folders);
    const std::string key = platform::VolumeMapper::keyOf(mount.string());
    const stdfs::path view = appData / "Corvana/Snapshots" / (key + "_drive");
    ASSERT_TRUE(logs.contains("created snap sucessfully")) << logs.joined();
    // The snapshot shares its blocks with the live folder until one side changes. This write gives
    // the live file new blocks and leaves the view on the old ones.
    testing::writeFile(live, "new");
    EXPECT_EQ(testing::readFile(view / "data/report.txt"), "old");
    EXPECT_EQ(ObjectUtils::getFileSnapshotPath(live.string()), (view / "data/report.txt").string());
    EXPECT_EQ(testing::readFile(ObjectUtils::getFileSnapshotPath(live.string())), "old");
    // Read-only: not even root writes into it.
    EXPECT_THROW(testing::writeFile(view / "data/report.txt", "x"), std::exception);

    // A second create replaces the view.
    service.createSnapshot(folders);
    // The live file has held "new" since the first snapshot, so a view left over from that one
    // would still read "old" here.
    EXPECT_EQ(testing::readFile(view / "data/report.txt"), "new");

    service.deleteSnapshot(folders);
    EXPECT_TRUE(logs.contains("Sucessfully deleted snap shot of " + key)) << logs.joined();
    EXPECT_FALSE(stdfs::exists(view));
    // With the view gone, the lookup falls back to the live path itself.
    EXPECT_EQ(ObjectUtils::getFileSnapshotPath(live.string()), live.string());
}

}  // namespace
}  // namespace quillon
