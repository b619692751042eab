// A synced folder the agent can no longer read (its permissions taken away)
// is not a deleted folder: nothing of it is deleted on the cloud or on the
// other device, the run says so, the rest syncs on, and once it can be read
// again it syncs as before. The device that loses the permission runs as an
// unprivileged user (root reads every folder whatever its mode).

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SyncEndToEnd.h"

namespace quillon::testing {
namespace {

constexpr uid_t kNobody = 65534;

class SyncUnreadableFolder : public SyncEndToEnd {
  protected:
    static bool asRoot() { return ::geteuid() == 0; }

    // The device's files belong to the user its runs take.
    void own(const Device& d) const {
        if (!asRoot()) return;
        ASSERT_EQ(::chown(d.root.c_str(), kNobody, kNobody), 0);
        for (const auto& e : stdfs::recursive_directory_iterator(d.root))
            ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }

    // A run of the device as the unprivileged user (the tests' own user
    // when it is not root).
    DriverRun driveUnprivileged(const Device& d) const {
        own(d);
        std::vector<std::string> argv;
        if (asRoot()) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        const std::vector<std::string> more = {"--token",        d.token(),       "--device-uuid",
                                               "uuid-" + d.name, "--device-name", "pc-" + d.name};
        for (auto& a : driverArguments(driver_, "sync", cloud().host(), ca_, d.home(), d.folder(), more))
            argv.push_back(std::move(a));
        DriverRun run = runDriver(std::move(argv), "");
        if (std::getenv("QN_E2E_VERBOSE") && stdfs::exists(d.home() / "logs"))
            for (const auto& e : stdfs::directory_iterator(d.home() / "logs"))
                run.output += "== " + e.path().string() + "\n" + readFile(e.path());
        return run;
    }

    void SetUp() override {
        SyncEndToEnd::SetUp();
        // The unprivileged user reaches the devices' folders and the cloud's
        // certificate authority through a copy of it.
        stdfs::permissions(dir.path(), stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
        ca_ = dir / "ca.pem";
        stdfs::copy_file(cloud().caFile(), ca_);
        stdfs::permissions(ca_, stdfs::perms::owner_read | stdfs::perms::group_read | stdfs::perms::others_read);
    }

    stdfs::path ca_;
};

TEST_F(SyncUnreadableFolder, NothingOfItIsDeletedAnywhereAndReadableAgainItSyncsOn) {
    Device one = device("one");
    put(one, "top.txt", "top");
    put(one, "box/first.txt", "first");
    put(one, "box/inner/second.txt", "second");
    const DriverRun synced = driveUnprivileged(one);
    ASSERT_EQ(synced.value("status"), "100/12") << synced.output;
    Device two = device("two");
    ASSERT_EQ(drive(two).value("status"), "100/12");
    const Tree before = serverTree();
    ASSERT_EQ(localTree(two), before);
    ASSERT_EQ(before.count("Corvana/box/inner/second.txt"), 1u);

    const stdfs::path box = one.folder() / "box";
    ASSERT_EQ(::chmod(box.c_str(), 0), 0);
    put(one, "later.txt", "later");
    const DriverRun locked = driveUnprivileged(one);
    ::chmod(box.c_str(), 0755);
    EXPECT_EQ(locked.value("status"), "100/3") << locked.output;
    EXPECT_EQ(locked.value("errorOccuredDuringSync"), "true") << locked.output;
    EXPECT_NE(locked.output.find("notice=Sync incomplete / The folder " + box.string() + " cannot be read"),
              std::string::npos)
        << locked.output;
    Tree expected = before;
    expected["Corvana/later.txt"] = md5("later");
    EXPECT_EQ(serverTree(), expected) << "nothing of the folder deleted on the cloud; the rest synced\n"
                                      << locked.output;
    drive(two);
    EXPECT_EQ(localTree(two), expected) << "nothing of the folder deleted on the other device";

    // Readable again (the permission came back above): it syncs on.
    put(one, "box/third.txt", "third");
    const DriverRun open = driveUnprivileged(one);
    EXPECT_EQ(open.value("status"), "100/12") << open.output;
    expected["Corvana/box/third.txt"] = md5("third");
    EXPECT_EQ(serverTree(), expected) << open.output;
    EXPECT_EQ(localTree(one), expected);
    drive(two);
    EXPECT_EQ(localTree(two), expected);
}

// The other device deleted a file in a folder this device cannot read (for
// two runs) or cannot change (for one run): the deletion waits until the
// folder can be changed again. The file is never sent back as new, and ends
// deleted everywhere.
TEST_F(SyncUnreadableFolder, ADeletionFromTheCloudWaitsUntilTheFolderCanBeChanged) {
    struct Case {
        const char* name;
        mode_t mode;
        int runs;
    } cases[] = {
        {"unreadable", 0, 2},
        {"read-only", 0555, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().setState(R"({"sync_model": {}, "sync_requested": true, "knobs": {}, "files": []})");
        Device one = device(std::string("one-") + c.name), two = device(std::string("two-") + c.name);
        put(one, "box/a.txt", "a");
        put(one, "box/b.txt", "b");
        ASSERT_EQ(driveUnprivileged(one).value("status"), "100/12");
        drive(two);
        ASSERT_EQ(localTree(two), localTree(one));
        stdfs::remove(two.folder() / "box/a.txt");
        drive(two);
        const Tree expected = localTree(two);
        ASSERT_EQ(serverTree(), expected);
        ASSERT_EQ(expected.count("Corvana/box/a.txt"), 0u);

        const stdfs::path box = one.folder() / "box";
        ASSERT_EQ(::chmod(box.c_str(), c.mode), 0);
        std::string locked;
        for (int run = 0; run < c.runs; ++run) {
            const DriverRun r = driveUnprivileged(one);
            EXPECT_EQ(r.value("errorOccuredDuringSync"), "true") << r.output;
            locked += r.output;
        }
        ::chmod(box.c_str(), 0755);
        const DriverRun open = driveUnprivileged(one);
        EXPECT_EQ(open.value("status"), "100/12") << open.output;
        drive(two);
        driveUnprivileged(one);
        EXPECT_EQ(localTree(one), expected) << locked << open.output;
        EXPECT_EQ(serverTree(), expected) << open.output;
        EXPECT_EQ(localTree(two), expected);
    }
}

}  // namespace
}  // namespace quillon::testing
