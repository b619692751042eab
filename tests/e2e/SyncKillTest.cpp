// The sync kill table: a run kills itself (SIGKILL) at a named checkpoint,
// then a fresh process runs again in the same home. Afterwards the device's
// folder equals the server's tree, nothing was lost on either side, nothing
// outside the sync folder changed, the kill caused no server deletion, and at
// most two snapshots are left.

#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "SyncEndToEnd.h"
#include "db/DatabaseFiles.h"
#include "db/ImageTableDAO.h"
#include "db/ImageTableHistoryDAO.h"
#include "db/QueueTableDAO.h"

namespace quillon::testing {
namespace {

struct KillCase {
    const char* checkpoint;
    bool media = false;  // the device has a picture folder for the media step
};

class SyncKillTable : public SyncEndToEnd, public ::testing::WithParamInterface<KillCase> {};

TEST_P(SyncKillTable, ARunKilledAtTheCheckpointIsMadeGoodByTheNext) {
    const std::string checkpoint = GetParam().checkpoint;
    state(R"({"backup_model": {}})");  // the cloud keeps the device's batches
    Device a = device("a");
    std::vector<std::string> media;
    if (GetParam().media) {
        const stdfs::path pictures = a.root / "Pictures";
        stdfs::create_directories(pictures);
        media = {"--media-folder", "Picture=" + pictures.string()};
        state(R"({"media_delta_held": true})");  // the cloud answers the media offer as a server does
    }
    auto drive = [&](const Device& d, const std::string& killAt = "") { return this->drive(d, killAt, media); };
    model({{"mini_clouds", {{"allowed", {{7, "Team"}}}, {"restricted", nlohmann::json::array()}}}});
    // a's earlier state on the server, which another device then changed.
    put(a, "stays.txt", "stays");
    put(a, "edited.txt", "before");
    put(a, "removed.txt", "removed");
    drive(a);
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) serverWrite("Corvana/fromb", name, name);
    serverWrite("Corvana/Team", "shared.txt", "shared by b");
    serverWrite("Corvana", "edited.txt", "after, on b");
    serverDelete("Corvana", "removed.txt");
    const Tree server = serverTree();

    // a changes too and then runs with the checkpoint armed: downloads,
    // uploads and a delete flow in the killed run.
    for (int i = 0; i < 6; ++i) put(a, "froma/f" + std::to_string(i) + ".txt", std::string(100 + i, 'a'));
    put(a, "Team/mine.txt", "a's shared");
    if (GetParam().media)
        std::ofstream(a.root / "Pictures" / "holiday.jpg", std::ios::binary) << std::string(3000, 'p');
    const DriverRun killed = drive(a, checkpoint);
    ASSERT_EQ(killed.end, platform::ProcessEnd::Signalled) << "the run passed " << checkpoint << "\n" << killed.output;
    EXPECT_EQ(killed.signal, SIGKILL);

    const DriverRun next = drive(a);
    ASSERT_EQ(next.end, platform::ProcessEnd::Exited) << next.output;
    EXPECT_EQ(next.value("row.status"), "FINISHED") << next.output;
    EXPECT_LE(snapshots(a), 2u);
    // A run that found a transfer cut short may end 100/3 with rows left for
    // the next; that one finishes them.
    if (next.value("status") != "100/12") {
        const DriverRun last = drive(a);
        EXPECT_EQ(last.value("status"), "100/12") << last.output;
    }

    const Tree local = localTree(a);
    Tree synced = serverTree();
    std::size_t pictures = 0;
    for (auto it = synced.begin(); it != synced.end();) {
        // The media step's uploads are not part of the synced tree.
        if (it->first.ends_with("/holiday.jpg")) {
            ++pictures;
            it = synced.erase(it);
        } else {
            ++it;
        }
    }
    if (GetParam().media) {
        EXPECT_EQ(pictures, 1u) << "the picture reached the cloud once";
    }
    EXPECT_EQ(synced, local) << "the device and the server agree";
    for (const auto& [path, md5] : server) {
        if (path == "Corvana/removed.txt") continue;
        EXPECT_EQ(local.count(path), 1u) << path << " lost by the kill";
    }
    EXPECT_EQ(local.at("Corvana/edited.txt"), SyncEndToEnd::md5("after, on b"));
    EXPECT_EQ(local.count("Corvana/removed.txt"), 0u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(local.count("Corvana/froma/f" + std::to_string(i) + ".txt"), 1u) << "a's new file " << i;
    EXPECT_EQ(local.count("Corvana/Team/mine.txt"), 1u);
    EXPECT_EQ(deviceEntries(a), (std::set<std::string>{"Corvana", "outside.txt"}));
    EXPECT_EQ(readFile(a.device() / "outside.txt"), "precious");
    EXPECT_LE(snapshots(a), 2u);
    // The killed run's batch was closed by the next run: none is left open.
    const auto held = batches(a);
    EXPECT_GE(held.size(), 3u);
    for (const auto& [id, status] : held) EXPECT_NE(status, "STARTED") << "batch " << id;
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, SyncKillTable,
                         ::testing::Values(KillCase{"sync.seedMade"}, KillCase{"sync.seeded"}, KillCase{"sync.crawl:3"},
                                           KillCase{"sync.deltaAnswered"}, KillCase{"sync.betweenMiniClouds"},
                                           KillCase{"sync.miniCloudFolder"}, KillCase{"sync.tablesFilled"},
                                           KillCase{"sync.uploadBatchConfirmed"}, KillCase{"sync.downloadPlaced:2"},
                                           KillCase{"sync.downloadFolder"}, KillCase{"sync.afterWorkers"},
                                           KillCase{"sync.media", true}),
                         [](const ::testing::TestParamInfo<KillCase>& param) {
                             std::string name;
                             for (const char* c = param.param.checkpoint; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// The download's close-out under a kill. A new device's first run fetches
// kFiles files, its finished entries recorded in groups of kGroup; it is
// killed in the middle of the stream. The next run resumes it: every file is
// then in place once with the server's bytes, no conflict copy, nothing went
// back to the server, no entry was asked for twice. The entries downloaded
// again (asked for by the next run although the killed one had placed them)
// are at most what the close-out held at the kill: 16 groups' worth waiting,
// the group being written (it takes at most what waited) and the one entry
// placed and not handed over yet.
constexpr int kGroup = 4;
constexpr std::size_t kFiles = 400;
constexpr std::size_t kHeldAtMost = 16 * kGroup + 16 * kGroup + 1;

class SyncDownloadKill : public SyncEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(SyncDownloadKill, TheNextRunDownloadsAgainAtMostWhatTheCloseOutHeld) {
    const std::string checkpoint = GetParam();
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < kFiles; ++i)
        files.emplace_back("f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + std::string(i % 97, 'x'));
    serverWriteAll("Corvana/many", files);
    const Tree server = serverTree();
    ASSERT_EQ(filesOf(server).size(), kFiles);
    const auto uploaders = [] {
        const nlohmann::json m = state()["sync_model"];
        return m.contains("uploaders") ? m["uploaders"] : nlohmann::json::object();
    };
    const nlohmann::json uploadersBefore = uploaders();
    const Device b = device("b");
    const std::vector<std::string> grouped = {"--download-group", std::to_string(kGroup)};

    const DriverRun killed = drive(b, checkpoint, grouped);
    ASSERT_EQ(killed.end, platform::ProcessEnd::Signalled) << "the run passed " << checkpoint << "\n" << killed.output;

    // What the killed run placed: whole files under their own names (a
    // temporary file of the cut stream is none of the server's).
    std::set<std::string> placed;
    for (const auto& [path, digest] : filesOf(localTree(b))) {
        if (!server.contains(path)) continue;
        EXPECT_EQ(digest, server.at(path)) << path << " placed with other bytes";
        placed.insert(path);
    }
    ASSERT_LT(placed.size(), kFiles) << "the kill came after the stream";
    {
        // Each entry is either still queued or recorded in the snapshot, never
        // both and never neither, and only a placed file is recorded.
        const DatabaseFiles stores = DatabaseFiles::inFolder(b.home() / "databases");
        const std::string current = ImageTableHistoryImpl(stores.imageTableHistoryDb, "0", stores.baseDb)
                                        .getCurrentImageTableName()
                                        .value_or("");
        ASSERT_FALSE(current.empty());
        const auto key = [](const FileTO& f) {
            return slashed(orEmpty(f.abstractFilePath)) + "/" + orEmpty(f.fileName);
        };
        std::set<std::string> recorded, queued;
        const auto snapshot = ImageTableImpl(stores.baseDb / current, stores.baseDb).getImageInformation(current);
        ASSERT_TRUE(snapshot.has_value());
        for (const FileTO& f : *snapshot)
            if (!f.isFolder) recorded.insert(key(f));
        DownloadTableImpl queue(stores.downloadTableDb);
        QueueCursor cursor;
        while (true) {
            const auto page = queue.selectSortedPage(false, cursor, 1000);
            ASSERT_TRUE(page.has_value());
            if (page->empty()) break;
            for (const FileTO& f : *page) queued.insert(key(f));
        }
        for (const auto& [path, digest] : filesOf(server)) {
            EXPECT_NE(recorded.contains(path), queued.contains(path))
                << path << (recorded.contains(path) ? " recorded and still queued" : " neither recorded nor queued");
            EXPECT_TRUE(!recorded.contains(path) || placed.contains(path)) << path << " recorded and not placed";
        }
    }

    const std::size_t first = cloud().requests().size();
    const DriverRun next = drive(b, "", grouped);
    ASSERT_EQ(next.end, platform::ProcessEnd::Exited) << next.output;
    EXPECT_EQ(next.value("row.status"), "FINISHED") << next.output;
    EXPECT_EQ(next.value("errorOccuredDuringSync"), "false") << next.output;
    EXPECT_EQ(localTree(b), server) << "every file once with the server's bytes, and nothing else";
    EXPECT_EQ(uploaders(), uploadersBefore) << "a downloaded file went back to the server";

    std::map<std::string, int> asked;
    for (const RecordedRequest& r : requestsFrom(first)) {
        if (!r.path.ends_with("/sync/restore/")) continue;
        ASSERT_TRUE(r.notes.contains("requested")) << r.target;
        for (const auto& entry : nlohmann::json::parse(r.notes.at("requested")))
            ++asked[slashed(entry.at(0).get<std::string>()) + "/" + entry.at(1).get<std::string>()];
    }
    std::size_t again = 0;
    for (const auto& [path, times] : asked) {
        EXPECT_EQ(times, 1) << path << " asked for more than once";
        if (placed.contains(path)) ++again;
    }
    for (const auto& [path, digest] : filesOf(server))
        EXPECT_TRUE(placed.contains(path) || asked.contains(path)) << path << " was never placed nor asked for";
    EXPECT_GE(again, 1u) << "the entry cut short at the kill was recorded as done";
    EXPECT_LE(again, kHeldAtMost) << placed.size() << " placed by the killed run, " << asked.size()
                                  << " asked for by the next";
}

// At the 300th placement (far more placed than the close-out may hold), and
// in the middle of a group's transaction, every row written and none
// committed.
INSTANTIATE_TEST_SUITE_P(Checkpoints, SyncDownloadKill,
                         ::testing::Values("sync.downloadPlaced:300", "sync.downloadGroupBeforeCommit:3"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             std::string name;
                             for (const char* c = param.param; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
}  // namespace quillon::testing
