// Downloads that fail, conflicts on names near the file system's limit and
// entries that change kind (a folder becoming a file and the reverse), each
// across devices of one account: whatever one device fails to take in, no
// device loses a version and every device ends with the same tree.

#include <sys/mount.h>

#include <functional>
#include <iostream>
#include <memory>

#include "SyncEndToEnd.h"

namespace quillon::testing {
namespace {

// The entries of the tree whose name holds "conflict".
std::vector<std::string> conflictCopies(const std::map<std::string, std::string>& tree) {
    std::vector<std::string> out;
    for (const auto& [name, content] : tree)
        if (name.find("conflict") != std::string::npos) out.push_back(name);
    return out;
}

// Device b fails to download the newer version a made, in two runs in a row
// (a syncs between them), then succeeds: the newer version is what every
// device and the cloud end with, and no copy of the old one appears.
TEST_F(SyncEndToEnd, ADownloadThatFailsTwiceNeverBringsTheOldVersionBack) {
    struct Case {
        const char* name;
        bool onItsOwnDisk;     // b's sync folder on a small disk of its own
        nlohmann::json knobs;  // the cloud's way of failing the download
    } cases[] = {
        {"disk full", true, nlohmann::json::object()},
        {"error status", false, {{"download_status", {{"report.txt", 500}}}}},
        {"digest mismatch", false, {{"wrong_digest", "report.txt"}}},
    };
    const std::string older = "the first version";
    const std::string newer(256 * 1024, 'n');  // more than b's small disk has room for
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().setState(R"({"sync_model": {}, "sync_requested": true, "knobs": {}, "files": []})");
        Device a = device(std::string("a-") + c.name), b = device(std::string("b-") + c.name);
        if (c.onItsOwnDisk && ::mount("tmpfs", b.folder().c_str(), "tmpfs", 0, "size=128k") != 0) {
            std::cout << "[ SKIPPED ROW ] " << c.name << ": mounting is refused here\n";
            continue;
        }
        // The small disk goes with the row, however it ends.
        const std::unique_ptr<const stdfs::path, void (*)(const stdfs::path*)> unmount(
            c.onItsOwnDisk ? new stdfs::path(b.folder()) : nullptr, [](const stdfs::path* f) {
                ::umount2(f->c_str(), MNT_DETACH);
                delete f;
            });
        ASSERT_NO_FATAL_FAILURE(newerVersionOnTheCloud(a, b, "report.txt", older, newer));
        ASSERT_EQ(filesOf(serverTree()), (Tree{{"Corvana/report.txt", md5(newer)}}));
        state(nlohmann::json{{"knobs", c.knobs}}.dump());
        for (int failed = 0; failed < 2; ++failed) {
            SCOPED_TRACE(failed);
            const DriverRun run = drive(b);
            EXPECT_EQ(run.value("errorOccuredDuringSync"), "true") << run.output;
            EXPECT_EQ(readFile(b.folder() / "report.txt"), older) << run.output;
            const DriverRun other = drive(a);
            EXPECT_EQ(readFile(a.folder() / "report.txt"), newer) << run.output << other.output;
            EXPECT_EQ(filesOf(serverTree()), (Tree{{"Corvana/report.txt", md5(newer)}})) << run.output;
        }

        state(R"({"knobs": {}})");
        if (c.onItsOwnDisk) ::mount("tmpfs", b.folder().c_str(), "tmpfs", MS_REMOUNT, "size=4m");
        const DriverRun good = drive(b);
        EXPECT_EQ(good.value("errorOccuredDuringSync"), "false") << good.output;
        drive(a);
        drive(b);
        const Tree onA = localTree(a), onB = localTree(b);
        EXPECT_EQ(onA, (Tree{{"Corvana/report.txt", md5(newer)}})) << good.output;
        EXPECT_EQ(onB, onA) << good.output;
        EXPECT_EQ(serverTree(), onA);
        EXPECT_EQ(conflictCopies(onB), std::vector<std::string>{});
    }
}

// The old copy deleted on b while the newer version waits for its download:
// the deletion is not sent (that version was never seen on b), and the
// newer version comes back to b once the download works.
TEST_F(SyncEndToEnd, ACopyDeletedWhileANewerVersionWaitsDoesNotDeleteThatVersion) {
    Device a = device("a"), b = device("b");
    put(a, "report.txt", "old");
    drive(a);
    drive(b);
    put(a, "report.txt", "newer, from a");
    drive(a);
    state(R"({"knobs": {"download_status": {"report.txt": 500}}})");
    drive(b);
    stdfs::remove(b.folder() / "report.txt");
    const DriverRun deleted = drive(b);
    drive(a);
    EXPECT_EQ(readFile(a.folder() / "report.txt"), "newer, from a") << deleted.output;
    EXPECT_EQ(filesOf(serverTree()), (Tree{{"Corvana/report.txt", md5("newer, from a")}})) << deleted.output;

    state(R"({"knobs": {}})");
    const DriverRun good = drive(b);
    EXPECT_EQ(readFile(b.folder() / "report.txt"), "newer, from a") << good.output;
    EXPECT_EQ(localTree(b), localTree(a));
}

// Device b edits its old copy of a file whose newer version (a's) has not
// come yet: its download failed (and fails again in the run after the
// edit), fails for good, or comes so slowly that b's edit would reach the
// cloud first. Both versions are kept: a's under the name, b's edit beside
// it under a conflict name, on the cloud and on both devices alike.
TEST_F(SyncEndToEnd, AnEditOfACopyWhoseNewerVersionWaitsKeepsBothVersions) {
    const nlohmann::json failing = {{"download_status", {{"report.txt", 500}}}};
    const nlohmann::json gone = {{"download_status", {{"report.txt", 404}}}};
    const nlohmann::json slow = {{"slow_ms", scaled(std::chrono::milliseconds(1500)).count()}};
    struct Case {
        const char* name;
        nlohmann::json edited;  // the cloud's knobs for b's run after the edit
    } cases[] = {
        {"edited after one failing run", failing},
        {"edited while the download fails for good", gone},
        {"edited, then a slow download", slow},
    };
    const std::string older = "the first version", newer = "a's version", edit = "b's edit of the first version";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().setState(R"({"sync_model": {}, "sync_requested": true, "knobs": {}, "files": []})");
        Device a = device(std::string("a-") + c.name), b = device(std::string("b-") + c.name);
        ASSERT_NO_FATAL_FAILURE(newerVersionOnTheCloud(a, b, "report.txt", older, newer));
        state(nlohmann::json{{"knobs", c.edited == gone ? gone : failing}}.dump());
        const DriverRun failed = drive(b);
        ASSERT_EQ(failed.value("errorOccuredDuringSync"), "true") << failed.output;
        ASSERT_EQ(readFile(b.folder() / "report.txt"), older) << failed.output;

        put(b, "report.txt", edit);
        state(nlohmann::json{{"knobs", c.edited}}.dump());
        const DriverRun edited = drive(b);
        const Tree cloudAfterEdit = filesOf(serverTree());
        EXPECT_EQ(cloudAfterEdit.count("Corvana/report.txt") ? cloudAfterEdit.at("Corvana/report.txt") : "", md5(newer))
            << "a's version stays on the cloud\n"
            << edited.output;

        state(R"({"knobs": {}})");
        const DriverRun landed = drive(b);
        drive(a);
        drive(b);
        const Tree onCloud = serverTree();
        const std::vector<std::string> copies = conflictCopies(onCloud);
        if (copies.size() != 1) {
            ADD_FAILURE() << "one conflict copy on the cloud, not " << copies.size() << "\n"
                          << edited.output << landed.output;
            continue;
        }
        EXPECT_EQ(filesOf(onCloud), (Tree{{"Corvana/report.txt", md5(newer)}, {copies[0], md5(edit)}}))
            << edited.output << landed.output;
        EXPECT_EQ(localTree(a), onCloud);
        EXPECT_EQ(localTree(b), onCloud) << edited.output << landed.output;
    }
}

// A file whose name is near the 255-byte limit, edited on both devices
// between syncs: the conflict copy gets a name that fits, and both edits end
// on both devices and the cloud.
TEST_F(SyncEndToEnd, ALongNameEditedOnBothDevicesKeepsBothEdits) {
    std::string cjk;
    for (int i = 0; i < 81; ++i) cjk += "\xe6\x96\x87";  // U+6587, three bytes each
    const std::pair<const char*, std::string> cases[] = {
        {"250 ASCII bytes", std::string(246, 'n') + ".txt"},
        {"81 CJK characters", cjk + ".txt"},
    };
    for (const auto& [label, name] : cases) {
        SCOPED_TRACE(label);
        cloud().setState(R"({"sync_model": {}, "sync_requested": true, "knobs": {}, "files": []})");
        Device a = device(std::string("a-") + label), b = device(std::string("b-") + label);
        put(a, name, "first");
        drive(a);
        drive(b);
        ASSERT_EQ(readFile(b.folder() / name), "first");

        put(a, name, "a's edit");
        put(b, name, "b's edit, longer");
        drive(a);
        const DriverRun conflict = drive(b);
        drive(a);
        drive(b);
        const DriverRun last = drive(a);
        const Tree onA = localTree(a);
        EXPECT_EQ(readFile(a.folder() / name), "a's edit") << conflict.output << last.output;
        std::vector<std::string> contents;
        for (const auto& e : stdfs::directory_iterator(a.folder())) {
            const std::string n = e.path().filename().string();
            EXPECT_LE(n.size(), 255u);
            contents.push_back(readFile(e.path()));
        }
        std::sort(contents.begin(), contents.end());
        EXPECT_EQ(contents, (std::vector<std::string>{"a's edit", "b's edit, longer"})) << conflict.output;
        EXPECT_EQ(localTree(b), onA) << conflict.output;
        EXPECT_EQ(serverTree(), onA);
    }
}

// Device 1 turns a folder into a file of the same name, or a file into a
// folder: device 2 takes the change in, and a third device joining later
// gets device 1's tree too.
TEST_F(SyncEndToEnd, AFolderReplacedByAFileOrTheReverseReachesEveryDevice) {
    struct Case {
        const char* name;
        std::function<void(const Device&)> before, after;
    } cases[] = {
        {"folder to file", [](const Device& d) { put(d, "other/inside.txt", "inside"); },
         [](const Device& d) {
             stdfs::remove_all(d.folder() / "other");
             put(d, "other", "now a file");
         }},
        {"file to folder", [](const Device& d) { put(d, "thing", "a file"); },
         [](const Device& d) {
             stdfs::remove(d.folder() / "thing");
             put(d, "thing/inner.txt", "now inside a folder");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().setState(R"({"sync_model": {}, "sync_requested": true, "knobs": {}, "files": []})");
        Device one = device(std::string("one-") + c.name), two = device(std::string("two-") + c.name);
        put(one, "stays.txt", "stays");
        c.before(one);
        drive(one);
        drive(two);
        ASSERT_EQ(localTree(two), localTree(one));

        c.after(one);
        drive(one);
        const DriverRun first = drive(two);
        const DriverRun second = drive(two);
        drive(one);
        Device three = device(std::string("three-") + c.name);
        const DriverRun joined = drive(three);
        const Tree expected = localTree(one);
        EXPECT_EQ(localTree(two), expected) << first.output << second.output;
        EXPECT_EQ(localTree(three), expected) << joined.output;
        EXPECT_EQ(serverTree(), expected);
        EXPECT_EQ(second.value("errorOccuredDuringSync"), "false") << second.output;
    }
}

// A folder written with "/" on the cloud and sent back with "\\" by a device
// is one folder: the device's edit replaces the file, and a device joining
// later gets the edit.
TEST_F(SyncEndToEnd, AnEditSentWithTheOtherSeparatorReplacesTheCloudsCopy) {
    serverWrite("Corvana/Shared", "f.txt", "the cloud's copy");
    Device a = device("a");
    drive(a);
    ASSERT_EQ(readFile(a.folder() / "Shared/f.txt"), "the cloud's copy");
    put(a, "Shared/f.txt", "edited on a");
    drive(a);
    const nlohmann::json held = state();
    std::size_t copies = 0;
    for (const auto& f : held["files"]) copies += f["name"] == "f.txt";
    EXPECT_EQ(copies, 1u) << held.dump();
    Device b = device("b");
    drive(b);
    EXPECT_EQ(readFile(b.folder() / "Shared/f.txt"), "edited on a");
}

// a edits a file and its run announces the edit, but the bytes never reach
// the cloud (the batch breaks off): the cloud lists a's version and can
// serve only the older body. b downloads that body: it is not the listed
// version, so b neither keeps it as that version nor ever sends it back as
// an edit of its own; once a's bytes arrive, every device ends with a's
// edit and no conflict copy.
TEST_F(SyncEndToEnd, ABodyOlderThanItsListingIsNeverSentBackAsAnEdit) {
    Device a = device("a"), b = device("b");
    const std::string older = "the version both devices hold", edit = "a's edit";
    put(a, "s1.txt", older);
    drive(a);
    drive(b);
    ASSERT_EQ(readFile(b.folder() / "s1.txt"), older);
    put(a, "s1.txt", edit);
    state(R"({"batch": {"abort_after": 1}})");
    const DriverRun announced = drive(a);
    state(R"({"batch": {}})");
    // The scenario took place: the cloud lists a's edit and holds the older bytes.
    ASSERT_EQ(state()["sync_model"]["tree"]["Corvana|s1.txt"]["md5"], md5(edit)) << announced.output;
    ASSERT_EQ(filesOf(serverTree()), (Tree{{"Corvana/s1.txt", md5(older)}})) << announced.output;

    const std::size_t first = cloud().requests().size();
    const DriverRun received = drive(b);
    const DriverRun next = drive(b);
    for (const auto& r : requestsFrom(first))
        if (r.header("token") == b.token() && r.inflated) {
            const std::string& doc = *r.inflated;
            const auto open = doc.find("<modified-file-list>"), close = doc.find("</modified-file-list>");
            if (open != std::string::npos && close != std::string::npos) {
                EXPECT_EQ(doc.substr(open, close - open).find("s1.txt"), std::string::npos)
                    << "b sent the body it received as its own edit\n"
                    << received.output << next.output;
            }
        }
    EXPECT_EQ(filesOf(serverTree()), (Tree{{"Corvana/s1.txt", md5(older)}})) << next.output;

    const DriverRun sent = drive(a);
    const DriverRun good = drive(b);
    EXPECT_EQ(good.value("errorOccuredDuringSync"), "false") << good.output;
    const Tree onA = localTree(a);
    EXPECT_EQ(onA, (Tree{{"Corvana/s1.txt", md5(edit)}})) << sent.output;
    EXPECT_EQ(localTree(b), onA) << received.output << next.output << good.output;
    EXPECT_EQ(serverTree(), onA) << sent.output;
}

// Names legal on this disk that no sync path can carry (a backslash, read
// as a separator by every device): never announced, so the cloud never
// lists them, no run fails for them on the device that has them, and no
// other device is handed them.
TEST_F(SyncEndToEnd, ABackslashNameStaysOnItsDeviceAndFailsNoRun) {
    Device a = device("a"), b = device("b");
    put(a, "ok.txt", "fine");
    put(a, "a\\b.txt", "backslash");
    put(a, "x\\y/f.txt", "below a backslash folder");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const DriverRun onA = drive(a);
        EXPECT_EQ(onA.value("errorOccuredDuringSync"), "false") << onA.output;
        const nlohmann::json tree = state()["sync_model"]["tree"];
        std::set<std::string> listed;
        for (const auto& [k, e] : tree.items()) listed.insert(k);
        EXPECT_EQ(listed, (std::set<std::string>{"Corvana|ok.txt"})) << onA.output;
        const DriverRun onB = drive(b);
        EXPECT_EQ(onB.value("errorOccuredDuringSync"), "false") << onB.output;
        EXPECT_EQ(localTree(b), (Tree{{"Corvana/ok.txt", md5("fine")}})) << onB.output;
    }
}

// Names another system put on the cloud that this disk cannot hold (a
// backslash, a line feed, 100 CJK characters: 304 bytes): no run asks for
// their bytes or fails for them, and they stay on the cloud as they are.
TEST_F(SyncEndToEnd, NamesThisDiskCannotHoldStayOnTheCloudAndFailNoRun) {
    Device b = device("b");
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "\xe6\xbc\xa2";
    const std::vector<std::string> foreign = {"bs\\from-cloud.txt", "line\nfeed.txt", cjk + ".txt"};
    serverWriteAll(
        "Corvana",
        {{foreign[0], "bs"}, {foreign[1], "lf"}, {foreign[2], std::string(1 << 20, 'x')}, {"ok.txt", "fine"}});
    const Tree onCloud = serverTree();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const std::size_t first = cloud().requests().size();
        const DriverRun r = drive(b);
        EXPECT_EQ(r.value("errorOccuredDuringSync"), "false") << r.output;
        for (const auto& request : requestsFrom(first)) {
            if (request.path.find("/sync/restore") == std::string::npos) continue;
            for (const auto& name : {"from-cloud", "feed.txt", "\xe6\xbc\xa2"})
                EXPECT_EQ(request.body.find(name), std::string::npos) << name << " requested\n" << r.output;
        }
        EXPECT_EQ(localTree(b), (Tree{{"Corvana/ok.txt", md5("fine")}})) << r.output;
        EXPECT_EQ(serverTree(), onCloud);
    }
}

}  // namespace
}  // namespace quillon::testing
