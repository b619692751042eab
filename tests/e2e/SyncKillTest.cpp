// The sync kill table: a run kills itself (SIGKILL) at a named checkpoint,
// then a fresh process runs again in the same home. Afterwards the device's
// folder equals the server's tree, nothing was lost on either side, nothing
// outside the sync folder changed, the kill caused no server deletion, and at
// most two snapshots are left.

#include <signal.h>

#include <fstream>

#include "SyncEndToEnd.h"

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
        const fs::path pictures = a.root / "Pictures";
        fs::create_directories(pictures);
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
                         ::testing::Values(KillCase{"sync.crawl:3"}, KillCase{"sync.deltaAnswered"},
                                           KillCase{"sync.betweenMiniClouds"}, KillCase{"sync.miniCloudFolder"},
                                           KillCase{"sync.tablesFilled"}, KillCase{"sync.uploadBatchConfirmed"},
                                           KillCase{"sync.downloadPlaced:2"}, KillCase{"sync.downloadFolder"},
                                           KillCase{"sync.afterWorkers"}, KillCase{"sync.media", true}),
                         [](const ::testing::TestParamInfo<KillCase>& param) {
                             std::string name;
                             for (const char* c = param.param.checkpoint; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
}  // namespace quillon::testing
