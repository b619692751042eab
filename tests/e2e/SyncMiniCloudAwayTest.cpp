// A shared folder (mini cloud) synced on two devices whose folder the user
// deleted on one of them: that device holds the mini cloud back. Nothing of
// it is sent (its own folder entry included), what waits for download there
// waits too and does not make the folder again, every file stays on the cloud
// and the other device, and once the user accepts the folder it fills in.

#include <ostream>
#include <string>
#include <vector>

#include "SyncEndToEnd.h"
#include "db/DatabaseFiles.h"
#include "db/QueueTableDAO.h"

namespace quillon::testing {
namespace {

const char* const kSharedId = "7";

struct AwayCase {
    const char* name;
    bool killed;        // queued by a killed run (else by a failed download)
    const char* added;  // what the other device adds to the mini cloud
};

void PrintTo(const AwayCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncMiniCloudAway : public SyncEndToEnd {
  protected:
    void SetUp() override {
        SyncEndToEnd::SetUp();
        model({{"mini_clouds",
                {{"allowed", nlohmann::json::array({nlohmann::json::array({7, "Shared"})})},
                 {"restricted", nlohmann::json::array()}}}});
    }

    // The entries of the deltas from the first'th request on that are the
    // mini cloud's folder or lie below it, one line each.
    static std::string sharedEntriesSince(std::size_t first, bool deletedOnly) {
        std::string out;
        for (const Named& n : namedInDeltasSince(first)) {
            if (deletedOnly && n.list != "deleted-file-list") continue;
            if (atOrBelow(n.path + "/" + n.name, "Corvana/Shared"))
                out += n.list + ": " + n.path + " | " + n.name + "\n";
        }
        return out;
    }

    static std::int64_t queuedDownloads(const Device& d) {
        return DownloadTableImpl(DatabaseFiles::inFolder(d.home() / "databases").downloadTableDb).fileRowCount();
    }

    static stdfs::path acceptance(const Device& d) {
        return d.home() / "databases" / (std::string("miniCloud-") + kSharedId + ".accept");
    }

    // Both devices hold the mini cloud's two files, which came from a device
    // that sent the mini cloud's folder entry too.
    void shareTwoFiles(const Device& a, const Device& b) {
        serverWriteAll("Corvana/Shared", {{"keep1.txt", "keep one"}, {"keep2.txt", "keep two"}});
        ASSERT_EQ(drive(a).value("status"), "100/12");
        ASSERT_EQ(drive(b).value("status"), "100/12");
        ASSERT_EQ(localTree(b).count("Corvana/Shared/keep2.txt"), 1u);
    }
};

// The folder deleted with nothing queued: the run that holds the mini cloud
// back sends nothing of it, neither what is below nor its own folder entry.
TEST_F(SyncMiniCloudAway, NoDeltaNamesTheHeldBackFolderOrAnythingBelowIt) {
    Device a = device("a"), b = device("b");
    shareTwoFiles(a, b);
    put(a, "Shared/sub/deep.txt", "deep");
    ASSERT_EQ(drive(a).value("status"), "100/12");

    stdfs::remove_all(a.folder() / "Shared");
    put(a, "later.txt", "later");
    const std::size_t since = cloud().requests().size();
    const DriverRun held = drive(a);
    EXPECT_EQ(held.value("status"), "100/3") << held.output;
    EXPECT_EQ(serverTree().count("Corvana/later.txt"), 1u) << "the rest synced on\n" << held.output;
    EXPECT_EQ(sharedEntriesSince(since, false), "") << held.output;
    EXPECT_EQ(serverTree().count("Corvana/Shared"), 1u) << "the folder's entry stays on the cloud";
}

// A folder made where the held-back mini cloud's folder was (by hand, or by
// a program saving a file at its old path) is not that folder: the mini
// cloud stays held back, none of its files is sent as deleted, the cloud and
// the other device keep them all, and the user's acceptance brings them back.
struct MadeAgainCase {
    const char* name;
    bool heldBackRunFirst;  // a run held the mini cloud back before the folder came
    const char* saved;      // a file saved into the new folder ("" for none)
};

void PrintTo(const MadeAgainCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncMiniCloudMadeAgain : public SyncMiniCloudAway, public ::testing::WithParamInterface<MadeAgainCase> {};

TEST_P(SyncMiniCloudMadeAgain, ItStaysHeldBackAndNothingOfItIsDeleted) {
    const MadeAgainCase& c = GetParam();
    Device a = device("a"), b = device("b");
    shareTwoFiles(a, b);
    put(a, "Shared/deep/d.txt", "deep");
    ASSERT_EQ(drive(a).value("status"), "100/12");
    ASSERT_EQ(drive(b).value("status"), "100/12");

    stdfs::remove_all(a.folder() / "Shared");
    const std::size_t since = cloud().requests().size();
    if (c.heldBackRunFirst) {
        ASSERT_EQ(drive(a).value("status"), "100/3");
    }
    stdfs::create_directory(a.folder() / "Shared");
    if (*c.saved) put(a, std::string("Shared/") + c.saved, "saved later");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const DriverRun held = drive(a);
        EXPECT_EQ(held.value("status"), "100/3") << held.output;
        EXPECT_NE(held.output.find("create the file " + acceptance(a).string()), std::string::npos) << held.output;
    }
    EXPECT_EQ(sharedEntriesSince(since, true), "") << "nothing of the mini cloud sent as deleted";

    const std::vector<std::string> files = {"Corvana/Shared/keep1.txt", "Corvana/Shared/keep2.txt",
                                            "Corvana/Shared/deep/d.txt"};
    const Tree server = serverTree();
    for (const auto& f : files) EXPECT_EQ(server.count(f), 1u) << f << " on the cloud";
    drive(b);
    const Tree onB = localTree(b);
    for (const auto& f : files) EXPECT_EQ(onB.count(f), 1u) << f << " on the other device";

    writeFile(acceptance(a), "");
    const DriverRun accepted = drive(a);
    EXPECT_EQ(accepted.value("status"), "100/12") << accepted.output;
    const Tree onA = localTree(a);
    for (const auto& f : files) EXPECT_EQ(onA.count(f), 1u) << f << " on the device that accepted\n" << accepted.output;
    if (*c.saved) {
        EXPECT_EQ(serverTree().count(std::string("Corvana/Shared/") + c.saved), 1u) << accepted.output;
    }
}

INSTANTIATE_TEST_SUITE_P(MadeAgain, SyncMiniCloudMadeAgain,
                         ::testing::Values(MadeAgainCase{"EmptyFolderAfterAHeldBackRun", true, ""},
                                           MadeAgainCase{"FileSavedAfterAHeldBackRun", true, "notes.txt"},
                                           MadeAgainCase{"MadeAgainBeforeAnyRun", false, "notes.txt"}),
                         [](const ::testing::TestParamInfo<MadeAgainCase>& param) { return param.param.name; });

// A file announced in a delta whose bytes never came (its batch broke off),
// then its mini cloud's folder deleted here and accepted: the cloud does not
// keep listing a file no one can download.
TEST_F(SyncMiniCloudAway, AFileAnnouncedAndNeverSentIsWithdrawnAfterTheAcceptance) {
    Device a = device("a"), b = device("b");
    shareTwoFiles(a, b);
    put(a, "Shared/x.txt", "never sent");
    state(R"({"batch": {"abort_after": 1}})");
    const DriverRun failed = drive(a);
    ASSERT_EQ(failed.value("errorOccuredDuringSync"), "true") << failed.output;
    state(R"({"batch": {}})");
    const auto listed = [] {
        const nlohmann::json m = state()["sync_model"];
        const auto it = m["tree"].find("Corvana/Shared|x.txt");
        return it != m["tree"].end() && !flag(*it, "deleted");
    };
    ASSERT_TRUE(listed()) << failed.output;
    ASSERT_EQ(serverTree().count("Corvana/Shared/x.txt"), 0u) << failed.output;

    stdfs::remove_all(a.folder() / "Shared");
    ASSERT_EQ(drive(a).value("status"), "100/3");
    writeFile(acceptance(a), "");
    const DriverRun accepted = drive(a);
    EXPECT_EQ(accepted.value("status"), "100/12") << accepted.output;
    EXPECT_EQ(localTree(a).count("Corvana/Shared/keep1.txt"), 1u) << accepted.output;
    const DriverRun after = drive(a);
    EXPECT_EQ(after.value("status"), "100/12") << after.output;
    EXPECT_FALSE(listed()) << accepted.output << after.output;
}

class SyncMiniCloudAwayQueued : public SyncMiniCloudAway, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(SyncMiniCloudAwayQueued, QueuedDownloadsWaitAndNothingOfItIsDeleted) {
    const AwayCase& c = GetParam();
    Device a = device("a"), b = device("b");
    shareTwoFiles(a, b);
    put(b, c.added, "new from b");
    ASSERT_EQ(drive(b).value("status"), "100/12");

    // a's download of it stays queued.
    if (c.killed) {
        const DriverRun killed = drive(a, "sync.tablesFilled");
        ASSERT_EQ(killed.end, platform::ProcessEnd::Signalled) << killed.output;
    } else {
        state(R"({"knobs": {"download_status": {"new.txt": 500}}})");
        const DriverRun failed = drive(a);
        EXPECT_EQ(failed.value("errorOccuredDuringSync"), "true") << failed.output;
        state(R"({"knobs": {}})");
    }
    ASSERT_EQ(localTree(a).count(std::string("Corvana/") + c.added), 0u);
    ASSERT_GT(queuedDownloads(a), 0);

    stdfs::remove_all(a.folder() / "Shared");
    const std::size_t since = cloud().requests().size();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const DriverRun held = drive(a);
        EXPECT_EQ(held.value("status"), "100/3") << held.output;
        EXPECT_NE(held.output.find("create the file " + acceptance(a).string()), std::string::npos) << held.output;
        EXPECT_FALSE(stdfs::exists(a.folder() / "Shared")) << "not made again by a download\n" << held.output;
    }
    EXPECT_EQ(sharedEntriesSince(since, true), "") << "nothing of the mini cloud sent as deleted";
    EXPECT_GT(queuedDownloads(a), 0) << "the downloads wait with the mini cloud";

    const std::vector<std::string> files = {"Corvana/Shared/keep1.txt", "Corvana/Shared/keep2.txt",
                                            std::string("Corvana/") + c.added};
    const Tree server = serverTree();
    for (const auto& f : files) EXPECT_EQ(server.count(f), 1u) << f << " on the cloud";
    drive(b);
    const Tree onB = localTree(b);
    for (const auto& f : files) EXPECT_EQ(onB.count(f), 1u) << f << " on the other device";

    // The user accepts the folder as it is now: the mini cloud fills in.
    writeFile(acceptance(a), "");
    const DriverRun accepted = drive(a);
    EXPECT_EQ(accepted.value("status"), "100/12") << accepted.output;
    const Tree onA = localTree(a);
    for (const auto& f : files) EXPECT_EQ(onA.count(f), 1u) << f << " on the device that accepted\n" << accepted.output;
    EXPECT_EQ(queuedDownloads(a), 0);
}

INSTANTIATE_TEST_SUITE_P(Queued, SyncMiniCloudAwayQueued,
                         ::testing::Values(AwayCase{"FileByAFailedDownload", false, "Shared/new.txt"},
                                           AwayCase{"SubFolderByAFailedDownload", false, "Shared/sub/new.txt"},
                                           AwayCase{"FileByAKilledRun", true, "Shared/new.txt"},
                                           AwayCase{"SubFolderByAKilledRun", true, "Shared/sub/new.txt"}),
                         [](const ::testing::TestParamInfo<AwayCase>& param) { return param.param.name; });

}  // namespace
}  // namespace quillon::testing
