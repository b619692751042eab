// Sync runs of the driver program (quillon-e2e --kind sync), each in a process
// of its own with the real download, upload and media workers, against the
// test cloud's sync model. A device is a folder with its own home (settings
// and databases) and its own token; the server tree is what the cloud holds.

#include <sys/mount.h>

#include <chrono>
#include <functional>
#include <iostream>

#include "SyncEndToEnd.h"
#include "model/fs/CorvanaFileSystemUtils.h"

namespace quillon::testing {
namespace {

TEST_F(SyncEndToEnd, AFirstRunPutsTheFolderOnTheServerAndAnUnchangedOneSendsNothing) {
    Device a = device("a");
    put(a, "top.txt", "top");
    put(a, "Docs/letter.txt", "dear");
    put(a, "Docs/Deep/photo.bin", std::string(200000, 'p'));
    stdfs::create_directories(a.folder() / "Empty");

    const DriverRun first = drive(a);
    ASSERT_EQ(first.end, platform::ProcessEnd::Exited) << first.output;
    EXPECT_EQ(first.value("status"), "100/12") << first.output;
    EXPECT_EQ(first.value("row.status"), "FINISHED");
    EXPECT_EQ(serverTree(), localTree(a)) << first.output;
    // The model knows each file as uploaded by this device (the batch carries
    // the token inside each section).
    const auto model = state()["sync_model"];
    for (const char* k : {"Corvana|top.txt", "Corvana/Docs|letter.txt", "Corvana/Docs/Deep|photo.bin"})
        EXPECT_EQ(text(model["uploaders"], k), a.token()) << k;

    const std::size_t before = cloud().requests().size();
    const DriverRun again = drive(a);
    EXPECT_EQ(again.value("status"), "100/12") << again.output;
    expectNothingMovedSince(before);
    EXPECT_LE(snapshots(a), 2u);
}

// The policy's throttle reaches the sync's uploads: speed 1 is 32 permits a
// second (128 KiB/s), so 512 KiB take about 4 s.
TEST_F(SyncEndToEnd, TheDriversThrottleLimitsTheSyncUpload) {
    Device a = device("a");
    put(a, "big.bin", std::string(512 * 1024, 'b'));
    const auto start = std::chrono::steady_clock::now();
    const DriverRun run = drive(a, "", {"--throttle", "1"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.value("status"), "100/12") << run.output;
    EXPECT_EQ(serverTree(), localTree(a)) << run.output;
    std::string logs;
    for (const auto& e : stdfs::directory_iterator(a.home() / "logs")) logs += readFile(e.path());
    EXPECT_NE(logs.find("number of permits->32"), std::string::npos) << "the upload did not run at the policy's rate";
    EXPECT_GE(took, std::chrono::seconds(3));
}

TEST_F(SyncEndToEnd, ChangesOfOneDeviceReachTheOther) {
    Device a = device("a"), b = device("b");
    put(a, "keep.txt", "keep");
    put(a, "edit.txt", "old");
    put(a, "gone.txt", "gone");
    put(a, "Sub/inner.txt", "inner");
    drive(a);
    drive(b);
    EXPECT_EQ(localTree(b), localTree(a));

    put(a, "edit.txt", "new and longer");
    put(a, "added/fresh.txt", "fresh");
    stdfs::remove(a.folder() / "gone.txt");
    drive(a);
    const DriverRun run = drive(b);
    EXPECT_EQ(run.value("status"), "100/12") << run.output;
    EXPECT_EQ(localTree(b), localTree(a));
    EXPECT_EQ(serverTree(), localTree(a));
    EXPECT_EQ(readFile(b.folder() / "edit.txt"), "new and longer");
    EXPECT_FALSE(stdfs::exists(b.folder() / "gone.txt"));
}

TEST_F(SyncEndToEnd, BothDevicesEditOneFileAndNothingIsLost) {
    Device a = device("a"), b = device("b");
    put(a, "both.txt", "first");
    drive(a);
    drive(b);

    put(a, "both.txt", "a's edit");
    put(b, "both.txt", "b's edit, longer");
    drive(a);
    drive(b);
    // b's copy carries the name the cloud gave it and is uploaded; a's
    // version took its place.
    EXPECT_EQ(readFile(b.folder() / "both.txt"), "a's edit");
    std::vector<std::string> copies;
    for (const auto& e : stdfs::directory_iterator(b.folder()))
        if (e.path().filename().string().find("conflict") != std::string::npos) copies.push_back(readFile(e.path()));
    EXPECT_EQ(copies, std::vector<std::string>{"b's edit, longer"});

    // Two runs each: both devices and the server hold the same tree, the
    // conflict copy on both.
    drive(a);
    drive(b);
    EXPECT_EQ(localTree(a), localTree(b));
    EXPECT_EQ(serverTree(), localTree(a));
    EXPECT_EQ(localTree(a).size(), 2u);
}

TEST_F(SyncEndToEnd, AServerDeleteRemovesTheUnchangedFileAndKeepsTheChangedOne) {
    Device a = device("a"), b = device("b");
    put(a, "unchanged.txt", "u");
    put(a, "changed.txt", "c");
    drive(a);
    drive(b);

    stdfs::remove(a.folder() / "unchanged.txt");
    stdfs::remove(a.folder() / "changed.txt");
    drive(a);
    EXPECT_TRUE(serverTree().empty());

    put(b, "changed.txt", "changed on b meanwhile");
    const DriverRun run = drive(b);
    EXPECT_FALSE(stdfs::exists(b.folder() / "unchanged.txt")) << run.output;
    EXPECT_EQ(readFile(b.folder() / "changed.txt"), "changed on b meanwhile");
    EXPECT_EQ(serverTree(), localTree(b)) << "the changed file went back to the server";
    drive(a);
    EXPECT_EQ(localTree(a), localTree(b));
}

TEST_F(SyncEndToEnd, MiniCloudsAreMadeSyncedAndRemovedWhenRestricted) {
    Device a = device("a");
    model({{"mini_clouds", {{"allowed", {{7, "Team"}}}, {"restricted", nlohmann::json::array()}}}});
    put(a, "own.txt", "own");
    drive(a);
    ASSERT_TRUE(stdfs::is_directory(a.folder() / "Team"));

    put(a, "Team/plan.txt", "plan");
    const DriverRun shared = drive(a);
    EXPECT_EQ(shared.value("status"), "100/12") << shared.output;
    EXPECT_EQ(serverTree().count("Corvana/Team/plan.txt"), 1u) << shared.output;
    bool miniCloudDelta = false;
    for (const auto& r : cloud().requests())
        if (r.path == "/ossory/cloud/acme/crawl/mc/delta" && r.header("multi-cloud-id") == "7") miniCloudDelta = true;
    EXPECT_TRUE(miniCloudDelta);

    // Access withdrawn: the unchanged shared folder goes, the rest stays.
    model({{"mini_clouds", {{"allowed", nlohmann::json::array()}, {"restricted", {{7, "Team"}}}}}});
    const DriverRun restricted = drive(a);
    EXPECT_FALSE(stdfs::exists(a.folder() / "Team")) << restricted.output;
    EXPECT_EQ(readFile(a.folder() / "own.txt"), "own");
}

TEST_F(SyncEndToEnd, AFolderConflictAndAFullStorageLeaveNothingLost) {
    Device a = device("a");
    stdfs::create_directories(a.folder() / "Docs");
    put(a, "file.txt", "data");
    // The folder's name is taken on the server: the folder is renamed as the
    // server says; then the storage is full for the files.
    state(R"j({"sync_folder_answers": [{"status": 409, "conflict": "Docs(1)"}]})j");
    const DriverRun conflict = drive(a);
    EXPECT_TRUE(stdfs::is_directory(a.folder() / "Docs(1)")) << conflict.output;
    EXPECT_FALSE(stdfs::exists(a.folder() / "Docs"));
    // The server holds the folder under the name it answered with.
    const Tree held = serverTree();
    EXPECT_EQ(held.count("Corvana/Docs(1)"), 1u) << conflict.output;
    EXPECT_EQ(held.count("Corvana/Docs"), 0u);

    put(a, "more.txt", "more");
    state(R"({"sync_folder_answers": [], "batch": {"statuses": {"1": 419, "2": 419, "3": 419}}})");
    const DriverRun full = drive(a);
    EXPECT_EQ(full.value("status"), "100/3") << full.output;
    EXPECT_EQ(readFile(a.folder() / "more.txt"), "more");

    // Space again: the next run puts every file on the server; the device
    // and the server agree, folders included.
    state(R"({"batch": {}})");
    const DriverRun again = drive(a);
    EXPECT_EQ(again.value("status"), "100/12") << again.output;
    EXPECT_EQ(serverTree(), localTree(a));
}

// The "file-path" values of an XML text.
std::vector<std::string> filePaths(const std::string& xml) {
    std::vector<std::string> out;
    for (auto at = xml.find("<file-path>"); at != std::string::npos; at = xml.find("<file-path>", at + 1)) {
        const auto from = at + std::string_view("<file-path>").size();
        out.push_back(xml.substr(from, xml.find("</file-path>", from) - from));
    }
    return out;
}

TEST_F(SyncEndToEnd, ATreeOfTheBackslashFormSyncsOnceAndThenSendsNothing) {
    // A server that keeps folder paths as the devices sent them, and a tree
    // another device wrote in the account's form.
    model({{"exact_paths", true}});
    serverWrite("Corvana", "top.txt", "top");
    serverWrite("Corvana\\Docs", "letter.txt", "dear");
    serverWrite("Corvana\\Docs\\Deep", "photo.bin", std::string(3000, 'p'));
    Device a = device("a");
    put(a, "Mine/own.txt", "own");
    put(a, "Docs/Deep/local.txt", "local");

    const DriverRun first = drive(a);
    ASSERT_EQ(first.end, platform::ProcessEnd::Exited) << first.output;
    EXPECT_EQ(first.value("status"), "100/12") << first.output;
    EXPECT_EQ(readFile(a.folder() / "Docs/Deep/photo.bin"), std::string(3000, 'p'));
    EXPECT_EQ(serverTree(), localTree(a)) << first.output;
    // Every folder that reached the server is in that form.
    const nlohmann::json held = state();
    for (const auto& [k, e] : held["sync_model"]["tree"].items())
        EXPECT_EQ(e["path"].get<std::string>().find('/'), std::string::npos) << k;
    for (const auto& f : held["files"]) EXPECT_EQ(f["path"].get<std::string>().find('/'), std::string::npos);
    for (const auto& r : cloud().requests()) {
        if (r.inflated) {
            for (const auto& path : filePaths(*r.inflated)) {
                EXPECT_EQ(path.find('/'), std::string::npos) << path;
            }
        }
        if (r.path.find("/sync/restore") != std::string::npos) {
            for (const auto& path : filePaths(r.body)) {
                EXPECT_EQ(path.find('/'), std::string::npos) << path;
            }
        }
    }
    const std::size_t entries = held["sync_model"]["tree"].size();

    // The second run finds nothing to send or fetch.
    const std::size_t before = cloud().requests().size();
    const DriverRun again = drive(a);
    EXPECT_EQ(again.value("status"), "100/12") << again.output;
    for (const auto& r : requestsFrom(before)) {
        EXPECT_EQ(r.path.find("/upload"), std::string::npos) << "nothing uploaded: " << r.path;
        EXPECT_EQ(r.path.find("/sync/restore"), std::string::npos) << "nothing downloaded: " << r.path;
        if (r.path.find("/delta") != std::string::npos) {
            ASSERT_TRUE(r.inflated);
            EXPECT_EQ(r.inflated->find("<file>"), std::string::npos) << *r.inflated;
        }
    }
    EXPECT_EQ(state()["sync_model"]["tree"].size(), entries) << "nothing added twice";
    EXPECT_EQ(serverTree(), localTree(a));
}

struct RefusalCase {
    int status;
    const char* flag;
};

class SyncRefusals : public SyncEndToEnd, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SyncRefusals, ABlockedDeviceOrExpiredSessionChangesNothing) {
    Device a = device("a");
    put(a, "x.txt", "x");
    drive(a);
    stdfs::remove(a.folder() / "x.txt");
    put(a, "y.txt", "y");
    const auto before = serverTree();
    cloud().setRoutes(
        {{.method = "POST", .path = "/ossory/cloud/acme/crawl/initiate", .reply = {.status = GetParam().status}}});
    const DriverRun run = drive(a);
    ASSERT_EQ(run.end, platform::ProcessEnd::Exited) << run.output;
    EXPECT_EQ(run.value(GetParam().flag), "true") << run.output;
    EXPECT_EQ(run.value("jobSucceded"), "false");
    EXPECT_EQ(serverTree(), before) << "nothing sent";
    EXPECT_EQ(readFile(a.folder() / "y.txt"), "y");
}

INSTANTIATE_TEST_SUITE_P(CrawlStart, SyncRefusals,
                         ::testing::Values(RefusalCase{420, "deviceBlocked"}, RefusalCase{421, "sessionExpired"}));

// The server's "device blocked" on any request of a run is carried out when
// the run ends, by the agent's reaction to it: the sync folder is emptied
// (the folder itself, the media folder and the files beside it stay), the
// databases and the token are gone, and the agent ends with 20001, which a
// parent sees as 33.
TEST_F(SyncEndToEnd, ABlockReportedByAnyRequestIsCarriedOutWithinTheRun) {
    struct Case {
        const char* device;
        const char* request;
        const char* path;  // of the request answered 420
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"crawl", "crawl start", "/ossory/cloud/acme/crawl/initiate",
         [] {
             cloud().setRoutes(
                 {{.method = "POST", .path = "/ossory/cloud/acme/crawl/initiate", .reply = {.status = 420}}});
         }},
        {"folder", "folder upload", "/ossory/cloud/acme/upload",
         [] { state(R"({"sync_folder_answers": [{"status": 420}]})"); }},
        {"batch", "gateway batch upload", "/ZantrexBuilder/sync/upload/files/all",
         [] { state(R"({"batch": {"statuses": {"1": 420}}})"); }},
        {"media", "media request", "/ossory/cloud/acme/crawl/media",
         [] {
             cloud().setRoutes(
                 {{.method = "POST", .path = "/ossory/cloud/acme/crawl/media", .reply = {.status = 420}}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        cloud().reset();
        cloud().setState(R"({"sync_model": {}, "sync_requested": true})");
        Device a = device(c.device);
        put(a, "Docs/letter.txt", "dear");
        const stdfs::path pictures = a.root / "Pictures";
        writeFile(pictures / "holiday.jpg", std::string(3000, 'p'));
        c.arrange();

        auto argv =
            driverArguments(driverProgram(), "sync", cloud().host(), cloud().caFile(), a.home(), a.folder(),
                            {"--token", a.token(), "--media-folder", "Picture=" + pictures.string(), "--as-agent"});
        const DriverRun run = runProgram(std::move(argv));
        EXPECT_EQ(sanitizerReport(run.errorOutput), "");
        ASSERT_EQ(run.end, platform::ProcessEnd::Exited) << run.output << run.errorOutput;
        EXPECT_EQ(run.exitCode, 20001 & 0xff) << run.output;
        const auto asked = cloud().requests();
        EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const RecordedRequest& r) { return r.path == c.path; }))
            << "the run reached the " << c.request;
        ASSERT_TRUE(stdfs::is_directory(a.folder()));
        EXPECT_TRUE(stdfs::is_empty(a.folder())) << "the sync folder is emptied";
        EXPECT_EQ(readFile(a.device() / "outside.txt"), "precious");
        EXPECT_EQ(readFile(pictures / "holiday.jpg"), std::string(3000, 'p')) << "the media folder stays";
        EXPECT_FALSE(stdfs::exists(a.home() / "token.cvs")) << "the token is gone";
        EXPECT_FALSE(stdfs::exists(a.home() / "databases")) << "the databases are gone";
    }
}

TEST_F(SyncEndToEnd, HostileServerListsTouchNothingOutsideAndLoseNothingInside) {
    Device a = device("a");
    put(a, "mine.txt", "mine");
    put(a, "Sub/deep.txt", "deep");
    drive(a);
    const auto before = localTree(a);
    // Lists of pairs are spelt as arrays: nlohmann would read them as objects.
    using List = nlohmann::json::array_t;
    model({{"hostile",
            {{"deleted", List{List{"..", "outside.txt"}, List{"Corvana/..", "outside.txt"}, List{"Corvana", ""},
                              List{"", "Corvana"}, List{"/etc", "passwd"}, List{"Corvana/Sub", "../../outside.txt"}}},
             {"download", List{List{"Corvana/../..", "evil"}, List{"Corvana", "a/b"}, List{"/tmp", "evil"}}},
             {"not_to_add", List{List{"Corvana", "mine.txt"}}},
             {"rename",
              {{"Corvana", "mine.txt", "../outside.txt"},
               {"Corvana/..", "outside.txt", "x"},
               {"Corvana", "Sub", "Sub/x"},
               {"", "Corvana", "Other"}}}}}});
    const std::size_t first = cloud().requests().size();
    const DriverRun run = drive(a);
    ASSERT_EQ(run.end, platform::ProcessEnd::Exited) << run.output;
    // The delta answer carried every hostile entry.
    int served = 0;
    for (const auto& r : requestsFrom(first)) served += r.notes.count("hostile") && r.notes.at("hostile") == "14";
    EXPECT_GE(served, 1);
    EXPECT_EQ(readFile(a.device() / "outside.txt"), "precious");
    EXPECT_EQ(deviceEntries(a), (std::set<std::string>{"Corvana", "outside.txt"}));
    EXPECT_EQ(localTree(a), before);
}

TEST_F(SyncEndToEnd, ANameWithALineBreakIsLeftOutAndTheRunEndsWithoutError) {
    Device a = device("a");
    put(a, "ok.txt", "fine");
    put(a, "Docs/letter.txt", "dear");
    put(a, "carriage\rreturn.txt", "cr");
    put(a, "Docs/line\nfeed.txt", "lf");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const DriverRun r = drive(a);
        ASSERT_EQ(r.end, platform::ProcessEnd::Exited) << r.output;
        EXPECT_EQ(r.value("status"), "100/12") << r.output;
        EXPECT_EQ(r.value("errorOccuredDuringSync"), "false") << r.output;
        EXPECT_EQ(r.value("row.status"), "FINISHED");
        EXPECT_EQ(filesOf(serverTree()),
                  (Tree{{"Corvana/ok.txt", md5("fine")}, {"Corvana/Docs/letter.txt", md5("dear")}}));
    }
}

// The user's own files and folders named like the agent's part folders, one
// of them exactly like the part folder of big.bin: none is deleted; those
// not hidden reach the server like any other. A part folder a stopped run
// left behind is cleared.
TEST_F(SyncEndToEnd, EntriesNamedLikePartFoldersAreTheUsersAndSynced) {
    Device a = device("a");
    const std::string code = CorvanaFileSystemUtils().convertStringTOBase64(Text("big.bin"));
    const std::vector<std::pair<std::string, std::string>> synced = {
        {"big.bin", std::string(300000, 'b')},
        {"cvchnkz.txt", "a note"},
        {"cvchnkz photos/holiday.jpg", "a photo"},
        {"cvchnkz" + code + "/notes.txt", "notes"},
    };
    const std::vector<std::pair<std::string, std::string>> hidden = {
        {".cvchnkz-archive/letter.txt", "a letter"},
        {".cvchnkz" + code + "/notes.txt", "notes"},
        {".cvchnkz" + code + "/sub/deep.txt", "deep"},
    };
    for (const auto* list : {&synced, &hidden})
        for (const auto& [relative, content] : *list) put(a, relative, content);
    const stdfs::path leftOver = a.folder() / ".cvchnkzLeftOver";
    writeFile(leftOver / "part000000001.c4ca4238a0b923820dcc509a6f75849b", "1");

    const DriverRun run = drive(a);
    ASSERT_EQ(run.end, platform::ProcessEnd::Exited) << run.output;
    EXPECT_EQ(run.value("status"), "100/12") << run.output;
    for (const auto* list : {&synced, &hidden})
        for (const auto& [relative, content] : *list) {
            ASSERT_TRUE(stdfs::exists(a.folder() / relative)) << relative;
            EXPECT_EQ(readFile(a.folder() / relative), content) << relative;
        }
    EXPECT_FALSE(stdfs::exists(leftOver));
    Tree expected;
    for (const auto& [relative, content] : synced) expected["Corvana/" + relative] = md5(content);
    EXPECT_EQ(filesOf(serverTree()), expected) << run.output;
}

// The sync folder moved away, and moved away with an empty one made in its
// place.
void moveAway(const stdfs::path& f) {
    stdfs::rename(f, f.string() + ".moved");
}
void replaceByAnEmptyFolder(const stdfs::path& f) {
    moveAway(f);
    stdfs::create_directory(f);
}

// A sync folder synced before and not there as it was when the agent starts
// again: the run fails with the reason shown and the cloud keeps its tree.
TEST_F(SyncEndToEnd, ASyncFolderNotTheOneSyncedLeavesTheCloudsTreeAsItWas) {
    struct Case {
        const char* name;
        bool onItsOwnDisk;
        std::function<void(const stdfs::path&)> change;
    } cases[] = {
        {"removed", false, moveAway},
        {"empty", false, replaceByAnEmptyFolder},
        {"file", false,
         [](const stdfs::path& f) {
             moveAway(f);
             writeFile(f, "not a folder");
         }},
        {"unmounted", true, [](const stdfs::path& f) { ::umount2(f.c_str(), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().setState(R"({"sync_model": {}, "sync_requested": true})");
        Device d = device(c.name);
        if (c.onItsOwnDisk && ::mount("tmpfs", d.folder().c_str(), "tmpfs", 0, "size=4m") != 0) {
            std::cout << "[ SKIPPED ROW ] " << c.name << ": mounting is refused here\n";
            continue;
        }
        put(d, "top.txt", "top");
        put(d, "Docs/letter.txt", "dear");
        const DriverRun first = drive(d);
        ASSERT_EQ(first.value("status"), "100/12") << first.output;
        const Tree synced = serverTree();
        ASSERT_EQ(synced, localTree(d));

        c.change(d.folder());
        const DriverRun refused = drive(d);
        if (c.onItsOwnDisk) ::umount2(d.folder().c_str(), MNT_DETACH);
        EXPECT_EQ(refused.value("status"), "100/3") << refused.output;
        EXPECT_NE(refused.output.find("notice=Sync Failed / The sync folder " + d.folder().string()), std::string::npos)
            << refused.output;
        EXPECT_EQ(serverTree(), synced) << refused.output;
    }
}

// The user accepts the sync folder now at that place (an empty one, or none
// at all): the next run syncs it as a first run, so every file the cloud
// holds comes back into it, whichever earlier run sent it, and the cloud
// loses nothing. A shared folder's files come back the same way.
TEST_F(SyncEndToEnd, AnAcceptedSyncFolderGetsEveryFileOfTheCloudBack) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> change;
    } cases[] = {{"empty", replaceByAnEmptyFolder}, {"removed", moveAway}};
    // What each run before the change adds.
    const std::vector<std::vector<std::pair<std::string, std::string>>> runs = {
        {{"top.txt", "top"}, {"Docs/letter.txt", "dear"}},
        {{"second.txt", "second"}, {"Team/plan.txt", "plan"}},
        {{"Docs/Deep/photo.bin", std::string(3000, 'p')}},
        {{"last.txt", "last"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().setState(R"({"sync_model": {}, "sync_requested": true})");
        model({{"mini_clouds", {{"allowed", {{7, "Team"}}}, {"restricted", nlohmann::json::array()}}}});
        Device d = device(c.name);
        for (const auto& added : runs) {
            for (const auto& [relative, content] : added) put(d, relative, content);
            const DriverRun run = drive(d);
            ASSERT_EQ(run.value("status"), "100/12") << run.output;
        }
        const Tree synced = serverTree();
        // The shared folder itself is the device's, made as the cloud lists it.
        Tree onDevice = synced;
        onDevice["Corvana/Team"] = "folder";
        ASSERT_EQ(localTree(d), onDevice);
        ASSERT_EQ(filesOf(synced).size(), 6u);

        c.change(d.folder());
        const DriverRun refused = drive(d);
        ASSERT_EQ(refused.value("status"), "100/3") << refused.output;

        const stdfs::path accept = d.home() / "databases" / "syncFolder.accept";
        writeFile(accept, "");
        const DriverRun accepted = drive(d);
        EXPECT_EQ(accepted.value("status"), "100/12") << accepted.output;
        EXPECT_EQ(localTree(d), onDevice) << accepted.output;
        EXPECT_EQ(serverTree(), synced) << "nothing deleted on the cloud";
        EXPECT_FALSE(stdfs::exists(accept));

        // The folder is the one synced now: the next run has nothing to do.
        const std::size_t before = cloud().requests().size();
        const DriverRun again = drive(d);
        EXPECT_EQ(again.value("status"), "100/12") << again.output;
        expectNothingMovedSince(before);
        EXPECT_EQ(localTree(d), onDevice);
        EXPECT_EQ(serverTree(), synced);
    }
}

}  // namespace
}  // namespace quillon::testing
