// A run killed with transfers queued, and the sync folder away at the next
// start (moved, or moved with an empty stand-in in its place, such as the
// mount point of a disk that is not mounted), with or without the folder's
// identity record: the start refuses the folder before it resumes anything,
// so nothing is written at its place, nothing is transferred and the queue
// waits. Once the real folder is back, the queued downloads land in it, the
// queued uploads reach the cloud, and the cloud deletes nothing.

#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "SyncEndToEnd.h"
#include "db/DatabaseFiles.h"
#include "db/QueueTableDAO.h"

namespace quillon::testing {
namespace {

struct AwayCase {
    const char* name;
    bool standIn;  // an empty folder stands at the sync folder's place
    bool record;   // the folder's identity record is kept
};

void PrintTo(const AwayCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncFolderAway : public SyncEndToEnd, public ::testing::WithParamInterface<AwayCase> {
  protected:
    // The rows waiting in the device's upload and download tables.
    static std::pair<std::int64_t, std::int64_t> queued(const Device& d) {
        const DatabaseFiles stores = DatabaseFiles::inFolder(d.home() / "databases");
        return {UploadTableImpl(stores.uploadTableDb).fileRowCount(),
                DownloadTableImpl(stores.downloadTableDb).fileRowCount()};
    }

    // The entries of the deleted lists of the deltas sent from the first'th
    // request on.
    static std::size_t deletionsSentSince(std::size_t first) {
        std::size_t n = 0;
        for (const auto& r : requestsFrom(first)) {
            if (!r.path.ends_with("/delta") || !r.inflated) continue;
            const std::string& doc = *r.inflated;
            const auto open = doc.find("<deleted-file-list>");
            const auto close = doc.find("</deleted-file-list>");
            if (open == std::string::npos || close == std::string::npos) continue;
            for (auto at = doc.find("<file>", open); at != std::string::npos && at < close;
                 at = doc.find("<file>", at + 1))
                ++n;
        }
        return n;
    }
};

TEST_P(SyncFolderAway, QueuedTransfersWaitForTheRealFolderAndTheCloudDeletesNothing) {
    const AwayCase c = GetParam();
    Device a = device("a");
    put(a, "top.txt", "top");
    put(a, "Docs/letter.txt", "dear");
    const DriverRun first = drive(a);
    ASSERT_EQ(first.value("status"), "100/12") << first.output;

    // Another device's files for a to download, and a's new files to upload:
    // the run is killed once they are queued.
    std::vector<std::pair<std::string, std::string>> fromB;
    for (int i = 0; i < 4; ++i) fromB.emplace_back("b" + std::to_string(i) + ".txt", "from b " + std::to_string(i));
    serverWriteAll("Corvana/fromb", fromB);
    for (int i = 0; i < 4; ++i) put(a, "froma/a" + std::to_string(i) + ".txt", "from a " + std::to_string(i));
    const DriverRun killed = drive(a, "sync.tablesFilled");
    ASSERT_EQ(killed.end, platform::ProcessEnd::Signalled) << killed.output;
    const auto waiting = queued(a);
    ASSERT_GT(waiting.first, 0) << "uploads queued by the killed run";
    ASSERT_GT(waiting.second, 0) << "downloads queued by the killed run";

    const stdfs::path away = a.folder().string() + ".away";
    stdfs::rename(a.folder(), away);
    if (c.standIn) stdfs::create_directory(a.folder());
    if (!c.record) {
        ASSERT_TRUE(stdfs::remove(a.home() / "databases" / "syncFolder"));
    }
    const Tree cloudBefore = serverTree();

    const std::size_t atStart = cloud().requests().size();
    const DriverRun refused = drive(a);
    EXPECT_EQ(refused.value("status"), "100/3") << refused.output;
    EXPECT_NE(refused.output.find("notice=Sync Failed / The sync folder " + a.folder().string()), std::string::npos)
        << refused.output;
    EXPECT_EQ(stdfs::exists(a.folder()), c.standIn) << "nothing made at the folder's place";
    if (c.standIn) {
        EXPECT_TRUE(stdfs::is_empty(a.folder())) << "nothing written into the stand-in";
    }
    expectNothingMovedSince(atStart);
    EXPECT_EQ(queued(a), waiting) << "the queue waits";
    EXPECT_EQ(serverTree(), cloudBefore);

    // The real folder is back.
    if (c.standIn) stdfs::remove(a.folder());
    stdfs::rename(away, a.folder());
    const std::size_t backAt = cloud().requests().size();
    const DriverRun back = drive(a);
    EXPECT_EQ(back.value("row.status"), "FINISHED") << back.output;
    if (back.value("status") != "100/12") {
        const DriverRun again = drive(a);
        EXPECT_EQ(again.value("status"), "100/12") << again.output;
    }
    EXPECT_EQ(deletionsSentSince(backAt), 0u) << "no deletion sent";
    const Tree local = localTree(a);
    const Tree cloudAfter = serverTree();
    for (const auto& [name, content] : fromB)
        EXPECT_EQ(local.count("Corvana/fromb/" + name), 1u) << name << ": the queued download landed";
    for (int i = 0; i < 4; ++i) {
        const std::string path = "Corvana/froma/a" + std::to_string(i) + ".txt";
        ASSERT_EQ(cloudAfter.count(path), 1u) << path << ": the queued upload reached the cloud";
        EXPECT_EQ(cloudAfter.at(path), md5("from a " + std::to_string(i))) << path;
    }
    for (const auto& [path, digest] : cloudBefore) {
        ASSERT_EQ(cloudAfter.count(path), 1u) << path << " deleted from the cloud";
        if (digest != "folder") {
            EXPECT_EQ(cloudAfter.at(path), digest) << path;
        }
    }
    EXPECT_EQ(local, cloudAfter) << "the device and the cloud agree";
}

INSTANTIATE_TEST_SUITE_P(Folder, SyncFolderAway,
                         ::testing::Values(AwayCase{"MissingWithRecord", false, true},
                                           AwayCase{"MissingWithoutRecord", false, false},
                                           AwayCase{"StandInWithRecord", true, true},
                                           AwayCase{"StandInWithoutRecord", true, false}),
                         [](const ::testing::TestParamInfo<AwayCase>& param) { return param.param.name; });

}  // namespace
}  // namespace quillon::testing
