// The test cloud's sync model as a second device sees it: changes of one
// device reach the other, both-sided edits come back as a rename plus a
// download, deletes by others reach only devices that hold the entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SyncRunFixture.h"

namespace quillon {
namespace {

using namespace quillon::testing;
using Names = std::set<std::string>;

class SyncModel : public SyncRun {
  protected:
    // A second device: its own folders and databases, its own token.
    struct Device {
        SyncJobPaths paths;
        Text token;
    };
    Device device(const std::string& name) {
        Device d{paths, name};
        DatabaseFiles f = DatabaseFiles::inFolder(dir / name / "databases");
        fsys::create_directories(f.baseDb);
        fsys::create_directories(dir / name / "home" / "Corvana");
        d.paths.syncDb = f.syncDb.string();
        d.paths.folderDb = f.folderDb.string();
        d.paths.syncedFilesDb = f.syncedFilesDb.string();
        d.paths.imageTableHistoryDb = f.imageTableHistoryDb.string();
        d.paths.activityDb = f.activityDb.string();
        d.paths.downloadTable = f.downloadTableDb.string();
        d.paths.uploadTable = f.uploadTableDb.string();
        d.paths.baseDb = f.baseDb.string();
        d.paths.mediaDb = f.mediaDb.string();
        d.paths.devicePath = (dir / name / "home").string();
        EXPECT_TRUE(ActivityHistoryImpl(f.activityDb).createActivityHistoryDB());
        return d;
    }
    void runOn(const Device& d) {
        auto s = services();
        s.token = [t = d.token] { return t; };
        TestSyncJob j(d.paths, s, workers());
        j.run();
        fake.fakeClock.set(fake.fakeClock.nowMillis() + 1000);
    }
    static Names rows(const std::vector<FileTO>& list) { return rowsOf(list); }
    fsys::path folderOf(const Device& d) { return fsys::path(d.paths.devicePath) / "Corvana"; }
    void model(const nlohmann::json& value) { cloud().setState(nlohmann::json{{"sync_model", value}}.dump()); }
    // The last delta answer's lists, as the device's tables and disk show them.
    Names downloads(const Device& d) { return rows(DownloadTableImpl(d.paths.downloadTable).selectListFromTable()); }
    Names uploads(const Device& d) { return rows(UploadTableImpl(d.paths.uploadTable).selectListFromTable()); }
};

TEST_F(SyncModel, TwoDevicesSeeEachOthersChangesAndConflicts) {
    cloud().setRoutes({});
    model(nlohmann::json::object());
    Device a = device("a"), b = device("b");
    std::ofstream(folderOf(a) / "shared.txt") << "from a";
    std::ofstream(folderOf(a) / "both.txt") << "a's version";
    std::ofstream(folderOf(b) / "both.txt") << "b's version";
    std::ofstream(folderOf(b) / "same.txt") << "equal";
    std::ofstream(folderOf(a) / "same.txt") << "equal";

    runOn(a);
    EXPECT_EQ(uploads(a), (Names{"Corvana|shared.txt", "Corvana|both.txt", "Corvana|same.txt"}));
    // a's upload of same.txt (the workers here are stubs): the cloud holds
    // its bytes, so b need not send them.
    cloud().setState(R"({"files": [{"path": "Corvana", "name": "same.txt", "content_b64": "ZXF1YWw=", "mtime": 0}]})");

    runOn(b);
    // a's new file is downloaded; both edited both.txt: b's copy is renamed
    // as the cloud says (and queued under that name), a's is downloaded;
    // the equal file is not uploaded again.
    EXPECT_EQ(downloads(b), (Names{"Corvana|shared.txt", "Corvana|both.txt"}));
    EXPECT_EQ(SyncRun::read(folderOf(b) / "both(conflict-1).txt"), "b's version");
    EXPECT_FALSE(fsys::exists(folderOf(b) / "both.txt"));
    EXPECT_EQ(uploads(b), (Names{"Corvana|both(conflict-1).txt"}));

    // Hostile entries in every list touch nothing outside the sync folder.
    fsys::create_directories(dir / "b" / "home" / "outside");
    std::ofstream(dir / "b" / "home" / "x") << "precious";
    // Lists of pairs are spelt as arrays: nlohmann would read them as objects.
    using List = nlohmann::json::array_t;
    model(nlohmann::json{{"hostile",
                          {{"deleted", List{List{"..", "x"}, List{"Corvana", ""}, List{"Corvana/..", "x"}}},
                           {"download", List{List{"Corvana/../..", "evil"}}},
                           {"rename", {{"Corvana", "same.txt", "../x"}, {"Corvana/..", "x", "y"}}}}}});
    const std::size_t first = cloud().requests().size();
    runOn(b);
    // The delta answer carried every hostile entry.
    const auto requests = cloud().requests();
    int served = 0;
    for (std::size_t i = first; i < requests.size(); ++i) {
        served += requests[i].notes.count("hostile") && requests[i].notes.at("hostile") == "6";
    }
    EXPECT_GE(served, 1);
    EXPECT_EQ(SyncRun::read(dir / "b" / "home" / "x"), "precious");
    EXPECT_EQ(SyncRun::read(folderOf(b) / "same.txt"), "equal");
}

}  // namespace
}  // namespace quillon
