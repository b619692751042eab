// A shared folder (mini cloud) synced on two devices changes under them: the
// server renames it, the user deletes its folder on one device, or it is
// restricted and allowed again. Each time the rest of the sync folder syncs
// on in the same run, and every file of the mini cloud ends on both devices
// (after the user accepted the deleted folder, as the run tells them to).
// Withdrawn from the user, or its folder renamed or moved by the user, it is
// never taken for the user's own content.

#include <algorithm>
#include <ostream>
#include <set>
#include <string>

#include "SyncEndToEnd.h"

namespace quillon::testing {
namespace {

const std::vector<std::pair<std::string, std::string>> kShared = {
    {"plan.txt", "the plan"}, {"notes.txt", "some notes"}, {"budget.txt", "numbers"}};

enum class Change { RenamedByTheServer, DeletedOnTheDevice, RestrictedThenAllowed };

struct MiniCloudCase {
    const char* name;
    Change change;
    std::string finalName;           // the mini cloud's name afterwards
    bool acceptedByTheUser = false;  // the run tells the user to accept its folder
};

void PrintTo(const MiniCloudCase& c, std::ostream* out) {
    *out << c.name;
}

void allowShared(const std::string& name) {
    nlohmann::json s = nlohmann::json::parse(FakeCloud::instance().state());
    s["sync_model"]["mini_clouds"] = {{"allowed", {{7, name}}}, {"restricted", nlohmann::json::array()}};
    FakeCloud::instance().setState(nlohmann::json{{"sync_model", s["sync_model"]}}.dump());
}

class SyncMiniCloudChange : public SyncEndToEnd, public ::testing::WithParamInterface<MiniCloudCase> {};

TEST_P(SyncMiniCloudChange, TheRestSyncsOnAndEveryFileOfItEndsOnBothDevices) {
    const MiniCloudCase& c = GetParam();
    allowShared("Shared");
    Device a = device("a");
    Device b = device("b");
    put(a, "own.txt", "own");
    drive(a);
    for (const auto& [name, content] : kShared) put(a, "Shared/" + name, content);
    ASSERT_EQ(drive(a).value("status"), "100/12");
    ASSERT_EQ(drive(b).value("status"), "100/12");
    ASSERT_EQ(filesOf(localTree(b)).size(), kShared.size() + 1);

    switch (c.change) {
        case Change::RenamedByTheServer:
            renameOnServer("Shared", "Renamed");
            break;
        case Change::DeletedOnTheDevice:
            stdfs::remove_all(a.folder() / "Shared");
            break;
        case Change::RestrictedThenAllowed: {
            nlohmann::json s = state();
            s["sync_model"]["mini_clouds"] = {{"allowed", nlohmann::json::array()}, {"restricted", {{7, "Shared"}}}};
            cloud().setState(nlohmann::json{{"sync_model", s["sync_model"]}}.dump());
            // The restricting run removes its unchanged files from the device.
            const DriverRun restricted = drive(a);
            ASSERT_FALSE(stdfs::exists(a.folder() / "Shared")) << restricted.output;
            allowShared("Shared");
            break;
        }
    }
    put(a, "later.txt", "later");
    const DriverRun changed = drive(a);
    EXPECT_NE(changed.value("row.status"), "ABORTED") << changed.output;
    EXPECT_EQ(serverTree().count("Corvana/later.txt"), 1u) << "the rest synced on in the same run\n" << changed.output;
    if (c.acceptedByTheUser) {
        const stdfs::path accept = a.home() / "databases" / "miniCloud-7.accept";
        EXPECT_EQ(changed.value("status"), "100/3") << changed.output;
        EXPECT_NE(changed.output.find("notice=Sync incomplete / The shared folder " + (a.folder() / "Shared").string() +
                                      " is missing"),
                  std::string::npos)
            << changed.output;
        EXPECT_NE(changed.output.find("create the file " + accept.string()), std::string::npos) << changed.output;
        EXPECT_FALSE(stdfs::exists(a.folder() / "Shared")) << "not made anew before the user chose";
        writeFile(accept, "");
        const DriverRun accepted = drive(a);
        EXPECT_EQ(accepted.value("status"), "100/12") << accepted.output;
        EXPECT_FALSE(stdfs::exists(accept)) << "one choice, one run";
    } else {
        EXPECT_EQ(changed.value("status"), "100/12") << changed.output;
    }
    drive(b);
    drive(a);

    const Tree server = serverTree();
    for (const auto& [name, content] : kShared) {
        const std::string path = "Corvana/" + c.finalName + "/" + name;
        EXPECT_EQ(server.count(path), 1u) << path << " on the cloud";
        for (const Device* d : {&a, &b}) {
            const Tree local = localTree(*d);
            ASSERT_EQ(local.count(path), 1u) << path << " on device " << d->name;
            EXPECT_EQ(local.at(path), md5(content)) << path << " on device " << d->name;
        }
    }
    for (const Device* d : {&a, &b})
        for (const char* path : {"Corvana/own.txt", "Corvana/later.txt"})
            EXPECT_EQ(localTree(*d).count(path), 1u) << path << " on device " << d->name;
}

// The server renames the mini cloud while a folder here holds a name it
// involves: a private folder of the user holds the new name, or another
// mini cloud is listed (first) under the old one. No folder is ever merged
// into a mini cloud it is not the folder of, the old folder's files are
// never recorded as synced unsent, and a mini cloud whose name is taken
// waits, as the runs say, until the user frees it. Then every file of the
// old folder, edits included, reaches the cloud and the other device.
struct TakenNameCase {
    const char* name;
    std::string newName;
    bool privateFolderHoldsTheNewName;
    bool anotherMiniCloudTakesTheOldName;
};

void PrintTo(const TakenNameCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncMiniCloudRename : public SyncEndToEnd, public ::testing::WithParamInterface<TakenNameCase> {};

TEST_P(SyncMiniCloudRename, NoFolderIsMergedIntoAMiniCloudItIsNotTheFolderOf) {
    const TakenNameCase& c = GetParam();
    allowShared("Shared");
    Device a = device("a");
    Device b = device("b");
    put(a, "Shared/a.txt", "a");
    put(a, "Shared/sub/b.txt", "b");
    ASSERT_EQ(drive(a).value("status"), "100/12");
    ASSERT_EQ(drive(b).value("status"), "100/12");
    ASSERT_EQ(localTree(b).count("Corvana/Shared/sub/b.txt"), 1u);

    put(a, "Shared/a.txt", "a, edited before the rename");
    put(a, "Shared/new.txt", "new before the rename");
    if (c.privateFolderHoldsTheNewName) put(a, c.newName + "/mine.txt", "private");
    renameOnServer("Shared", c.newName);
    if (c.anotherMiniCloudTakesTheOldName)
        model(
            {{"mini_clouds", {{"allowed", {{9, "Shared"}, {7, c.newName}}}, {"restricted", nlohmann::json::array()}}}});
    const std::string newFolder = "Corvana/" + c.newName + "/";
    if (c.privateFolderHoldsTheNewName) {
        for (int run = 1; run <= 2; ++run) {
            const DriverRun waiting = drive(a);
            EXPECT_EQ(waiting.value("status"), "100/3") << "run " << run << " did not send it all\n" << waiting.output;
            EXPECT_NE(
                waiting.output.find("notice=Sync incomplete / The shared folder " + (a.folder() / "Shared").string() +
                                    " is now named " + c.newName + " on the cloud, but " +
                                    (a.folder() / c.newName).string() + " here is not that folder"),
                std::string::npos)
                << waiting.output;
        }
        const Tree local = localTree(a);
        EXPECT_EQ(local.at("Corvana/Shared/a.txt"), md5("a, edited before the rename"));
        EXPECT_EQ(local.at("Corvana/Shared/new.txt"), md5("new before the rename"));
        EXPECT_EQ(local.at(newFolder + "mine.txt"), md5("private"));
        EXPECT_EQ(local.count(newFolder + "a.txt"), 0u) << "nothing of the mini cloud put into the private folder";
        drive(b);
        EXPECT_EQ(serverTree().count(newFolder + "mine.txt"), 0u);
        EXPECT_EQ(localTree(b).count(newFolder + "mine.txt"), 0u);
        // The user frees the name.
        stdfs::rename(a.folder() / c.newName, a.folder() / "Mine");
    }
    const DriverRun synced = drive(a);
    EXPECT_EQ(synced.value("status"), "100/12") << synced.output;
    drive(b);
    drive(a);

    const std::set<std::string> oldFolder = {md5("a, edited before the rename"), md5("new before the rename"),
                                             md5("b")};
    const auto contentsBelow = [](const Tree& tree, const std::string& folder) {
        std::set<std::string> out;
        for (const auto& [path, digest] : tree)
            if (path.starts_with(folder) && digest != "folder") out.insert(digest);
        return out;
    };
    for (const auto& [where, tree] : {std::pair{"the cloud", serverTree()}, std::pair{"device a", localTree(a)},
                                      std::pair{"device b", localTree(b)}}) {
        const std::set<std::string> renamed = contentsBelow(tree, newFolder);
        for (const std::string& digest : oldFolder)
            EXPECT_EQ(renamed.count(digest), 1u) << "a file of the old folder in the mini cloud on " << where;
        EXPECT_EQ(renamed.count(md5("private")), 0u) << "the private file in the mini cloud on " << where;
        for (const std::string& digest : contentsBelow(tree, "Corvana/Shared/"))
            EXPECT_TRUE(oldFolder.count(digest) == 0 && digest != md5("a"))
                << "a file of the renamed mini cloud under its old name on " << where;
    }
    if (c.privateFolderHoldsTheNewName) {
        EXPECT_EQ(localTree(a).at("Corvana/Mine/mine.txt"), md5("private"));
    }
}

// The server renames several mini clouds at once (each entry follows the
// first move whose old folder holds it) and lists them anew.
void moveSharesOnServer(const std::vector<std::pair<std::string, std::string>>& moves, const nlohmann::json& allowed) {
    moveOnServer(moves, allowed, false);
}

// Two mini clouds, 7 "Alpha" and 8 "Beta", whose names the server chains or
// swaps. A folder is taken as a renamed mini cloud's only when it is that
// mini cloud's own: none of their files is ever sent into the main folder
// or into the other mini cloud, and once the names are free (at once, or
// after the user moved the folders as the runs asked) each syncs under its
// new name.
enum class ByHand { Nothing, MovesAlphaAside, SwapsBothFolders };

struct SharesRenamedCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> moves;
    std::string sevenAt, eightAt;  // the names the server gives 7 and 8
    ByHand byHand;
};

void PrintTo(const SharesRenamedCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncMiniCloudsRenamedTogether : public SyncEndToEnd, public ::testing::WithParamInterface<SharesRenamedCase> {};

TEST_P(SyncMiniCloudsRenamedTogether, EachKeepsItsOwnFolderAndNothingLeaks) {
    const SharesRenamedCase& c = GetParam();
    model({{"mini_clouds", {{"allowed", {{7, "Alpha"}, {8, "Beta"}}}, {"restricted", nlohmann::json::array()}}}});
    Device a = device("a"), b = device("b");
    const std::vector<std::pair<std::string, std::string>> seven = {{"a1.txt", "alpha one"},
                                                                    {"sub/a2.txt", "alpha two"}};
    const std::vector<std::pair<std::string, std::string>> eight = {{"b1.txt", "beta one"}, {"b2.txt", "beta two"}};
    for (const auto& [name, content] : seven) put(a, "Alpha/" + name, content);
    for (const auto& [name, content] : eight) put(a, "Beta/" + name, content);
    ASSERT_EQ(drive(a).value("status"), "100/12");
    ASSERT_EQ(drive(b).value("status"), "100/12");
    ASSERT_EQ(localTree(b).count("Corvana/Alpha/sub/a2.txt"), 1u);

    moveSharesOnServer(c.moves, {{7, c.sevenAt}, {8, c.eightAt}});
    if (c.byHand != ByHand::Nothing) {
        const DriverRun waiting = drive(a);
        EXPECT_EQ(waiting.value("status"), "100/3") << waiting.output;
        stdfs::rename(a.folder() / "Alpha", a.folder() / "Tmp");
        if (c.byHand == ByHand::SwapsBothFolders) {
            stdfs::rename(a.folder() / "Beta", a.folder() / "Alpha");
            stdfs::rename(a.folder() / "Tmp", a.folder() / "Beta");
        }
    }
    drive(a);
    const DriverRun last = drive(a);
    EXPECT_EQ(last.value("status"), "100/12") << last.output;
    drive(b);

    std::vector<std::pair<std::string, Tree>> trees = {{"the cloud", filesOf(serverTree())},
                                                       {"device a", filesOf(localTree(a))}};
    // Device b was not told to move anything: only where names chain does
    // it follow by itself.
    if (c.byHand == ByHand::Nothing) trees.emplace_back("device b", filesOf(localTree(b)));
    for (const auto& [where, tree] : trees) {
        for (const auto& [folder, files] : {std::pair{c.sevenAt, seven}, std::pair{c.eightAt, eight}})
            for (const auto& [name, content] : files) {
                const std::string path = "Corvana/" + folder + "/" + name;
                EXPECT_EQ(tree.count(path) ? tree.at(path) : "", md5(content)) << path << " on " << where;
                std::size_t copies = 0;
                for (const auto& [p, digest] : tree) copies += digest == md5(content);
                EXPECT_EQ(copies, 1u) << name << " of " << folder << " once on " << where << ", in its own folder";
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Renamed, SyncMiniCloudsRenamedTogether,
                         ::testing::Values(
                             SharesRenamedCase{
                                 "Chained", {{"Beta", "Gamma"}, {"Alpha", "Beta"}}, "Beta", "Gamma", ByHand::Nothing},
                             SharesRenamedCase{"SwappedThenOneFolderMovedAside",
                                               {{"Alpha", "Beta"}, {"Beta", "Alpha"}},
                                               "Beta",
                                               "Alpha",
                                               ByHand::MovesAlphaAside},
                             SharesRenamedCase{"SwappedThenBothFoldersSwappedByHand",
                                               {{"Alpha", "Beta"}, {"Beta", "Alpha"}},
                                               "Beta",
                                               "Alpha",
                                               ByHand::SwapsBothFolders}),
                         [](const ::testing::TestParamInfo<SharesRenamedCase>& param) { return param.param.name; });

// An upload that failed waits for the next run; meanwhile the server swaps
// the two mini clouds' names: both wait, and so does the upload, which is
// never sent into the folder now the other mini cloud's.
TEST_F(SyncEndToEnd, AFailedUploadWaitsWithItsMiniCloudWhenTheServerSwapsNames) {
    model({{"mini_clouds", {{"allowed", {{7, "Alpha"}, {8, "Beta"}}}, {"restricted", nlohmann::json::array()}}}});
    Device a = device("a");
    put(a, "Alpha/a1.txt", "alpha one");
    put(a, "Beta/b1.txt", "beta one");
    ASSERT_EQ(drive(a).value("status"), "100/12");
    put(a, "Alpha/a1.txt", "alpha one, edited");
    state(R"({"batch": {"abort_after": 1}})");
    const DriverRun failed = drive(a);
    ASSERT_EQ(failed.value("errorOccuredDuringSync"), "true") << failed.output;
    ASSERT_EQ(serverTree().at("Corvana/Alpha/a1.txt"), md5("alpha one")) << failed.output;
    state(R"({"batch": {}})");

    moveSharesOnServer({{"Alpha", "Beta"}, {"Beta", "Alpha"}}, {{7, "Beta"}, {8, "Alpha"}});
    const DriverRun waiting = drive(a);
    EXPECT_EQ(waiting.value("status"), "100/3") << waiting.output;
    for (const auto& [path, digest] : serverTree())
        EXPECT_NE(digest, md5("alpha one, edited")) << path << " holds the edit before its mini cloud is judged\n"
                                                    << waiting.output;
    EXPECT_EQ(readFile(a.folder() / "Alpha" / "a1.txt"), "alpha one, edited");
}

// A mini cloud whose own folder is not on the device (new here, or held back
// since the user deleted it) under a name a folder of the user holds, or
// none: it waits, says so, and never takes in the user's folder nor makes
// its folder again; nothing of the user's folder is sent into it.
struct NotItsFolderCase {
    const char* name;
    bool newShare;       // else the user deleted its folder, and the server renamed it
    bool privateFolder;  // a private folder of the user holds its (new) name
};

void PrintTo(const NotItsFolderCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncMiniCloudWithoutItsFolder : public SyncEndToEnd, public ::testing::WithParamInterface<NotItsFolderCase> {};

TEST_P(SyncMiniCloudWithoutItsFolder, ItWaitsAndTakesInNothingOfTheUsers) {
    const NotItsFolderCase& c = GetParam();
    const std::string name = c.newShare ? "Docs" : "Taken";
    Device a = device("a");
    if (c.newShare) {
        model({{"mini_clouds", {{"allowed", nlohmann::json::array()}, {"restricted", nlohmann::json::array()}}}});
    } else {
        allowShared("Shared");
        for (const auto& [file, content] : kShared) put(a, "Shared/" + file, content);
    }
    if (c.privateFolder) put(a, name + "/mine.txt", "private");
    ASSERT_EQ(drive(a).value("status"), "100/12");

    if (c.newShare) {
        serverWrite("Corvana/" + name, "team.txt", "the team's");
        model({{"mini_clouds", {{"allowed", {{9, name}}}, {"restricted", nlohmann::json::array()}}}});
    } else {
        stdfs::remove_all(a.folder() / "Shared");
        ASSERT_EQ(drive(a).value("status"), "100/3");
        renameOnServer("Shared", name);
    }
    const std::size_t since = cloud().requests().size();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const DriverRun waiting = drive(a);
        EXPECT_EQ(waiting.value("status"), "100/3") << waiting.output;
        const std::string shown = (a.folder() / name).string();
        const std::string said = c.privateFolder
                                     ? "notice=Sync incomplete / The folder " + shown + " is not the shared folder"
                                     : "notice=Sync incomplete / The shared folder " + shown + " is missing";
        EXPECT_NE(waiting.output.find(said), std::string::npos) << waiting.output;
    }
    Tree expected;
    if (c.privateFolder) expected = {{"Corvana/" + name, "folder"}, {"Corvana/" + name + "/mine.txt", md5("private")}};
    Tree below;
    for (const auto& [path, digest] : localTree(a))
        if (path == "Corvana/" + name || path.starts_with("Corvana/" + name + "/")) below[path] = digest;
    EXPECT_EQ(below, expected) << "nothing of the mini cloud made or merged here";
    for (const auto& r : requestsFrom(since)) {
        EXPECT_EQ(r.path.find("/upload"), std::string::npos) << "nothing sent: " << r.path;
        if (r.inflated && r.path.ends_with("/delta")) {
            EXPECT_EQ(r.inflated->find("mine.txt"), std::string::npos) << "the user's file is in no delta";
        }
    }
    if (!c.newShare) {
        for (const auto& [file, content] : kShared)
            EXPECT_EQ(serverTree().count("Corvana/" + name + "/" + file), 1u) << file << " stays on the cloud";
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, SyncMiniCloudWithoutItsFolder,
                         ::testing::Values(NotItsFolderCase{"ANewOneNamedLikeAPrivateFolder", true, true},
                                           NotItsFolderCase{"AHeldBackOneRenamedToAPrivateFolder", false, true},
                                           NotItsFolderCase{"AHeldBackOneRenamed", false, false}),
                         [](const ::testing::TestParamInfo<NotItsFolderCase>& param) { return param.param.name; });

// Another device deletes or edits a file of a mini cloud, then the server
// renames it before this device syncs: the rename is not new content, and
// the change made elsewhere stands everywhere (nothing deleted comes back,
// no stale version is sent again).
struct ChangedElsewhereCase {
    const char* name;
    bool deleted;  // else edited
};

void PrintTo(const ChangedElsewhereCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncMiniCloudRenamedAfterAChange : public SyncEndToEnd,
                                         public ::testing::WithParamInterface<ChangedElsewhereCase> {};

TEST_P(SyncMiniCloudRenamedAfterAChange, TheChangeMadeElsewhereStands) {
    const ChangedElsewhereCase& c = GetParam();
    allowShared("Shared");
    Device a = device("a"), b = device("b");
    put(a, "Shared/a.txt", "a");
    put(a, "Shared/sub/b.txt", "b");
    ASSERT_EQ(drive(a).value("status"), "100/12");
    ASSERT_EQ(drive(b).value("status"), "100/12");
    if (c.deleted)
        stdfs::remove(b.folder() / "Shared" / "a.txt");
    else
        put(b, "Shared/a.txt", "edited on b");
    ASSERT_EQ(drive(b).value("status"), "100/12");

    renameOnServer("Shared", "Renamed");
    const DriverRun renamed = drive(a);
    EXPECT_EQ(renamed.value("status"), "100/12") << renamed.output;
    drive(b);
    drive(a);
    for (const auto& [where, tree] :
         {std::pair{"the cloud", filesOf(serverTree())}, std::pair{"device a", filesOf(localTree(a))},
          std::pair{"device b", filesOf(localTree(b))}}) {
        Tree expected = {{"Corvana/Renamed/sub/b.txt", md5("b")}};
        if (!c.deleted) expected["Corvana/Renamed/a.txt"] = md5("edited on b");
        EXPECT_EQ(tree, expected) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Elsewhere, SyncMiniCloudRenamedAfterAChange,
                         ::testing::Values(ChangedElsewhereCase{"Deleted", true},
                                           ChangedElsewhereCase{"Edited", false}),
                         [](const ::testing::TestParamInfo<ChangedElsewhereCase>& param) { return param.param.name; });

// Uploads a killed run left queued in a mini cloud the server then renames:
// each reaches the cloud once, under the mini cloud's present name, and no
// folder is made again under the old one.
TEST_F(SyncEndToEnd, UploadsLeftByAKilledRunGoUnderTheRenamedMiniCloudsName) {
    allowShared("Shared");
    Device a = device("a"), b = device("b");
    for (const auto& [name, content] : kShared) put(a, "Shared/" + name, content);
    ASSERT_EQ(drive(a).value("status"), "100/12");
    ASSERT_EQ(drive(b).value("status"), "100/12");

    put(a, "Shared/plan.txt", "the plan, edited");
    put(a, "Shared/n.txt", "new");
    const DriverRun killed = drive(a, "sync.tablesFilled");
    ASSERT_EQ(killed.end, platform::ProcessEnd::Signalled) << killed.output;
    renameOnServer("Shared", "Renamed");
    const DriverRun resumed = drive(a);
    EXPECT_EQ(resumed.value("status"), "100/12") << resumed.output;
    drive(b);

    for (const auto& [where, tree] :
         {std::pair{"the cloud", filesOf(serverTree())}, std::pair{"device a", filesOf(localTree(a))},
          std::pair{"device b", filesOf(localTree(b))}}) {
        EXPECT_EQ(tree.count("Corvana/Renamed/plan.txt") ? tree.at("Corvana/Renamed/plan.txt") : "",
                  md5("the plan, edited"))
            << where;
        EXPECT_EQ(tree.count("Corvana/Renamed/n.txt"), 1u) << where;
        for (const auto& [path, digest] : tree)
            EXPECT_FALSE(path.starts_with("Corvana/Shared/")) << path << " under the old name on " << where;
    }
    EXPECT_FALSE(stdfs::exists(a.folder() / "Shared")) << "not made again under the old name";
}

const std::vector<std::pair<std::string, std::string>> kWithdrawn = {
    {"s1.txt", "one"}, {"s2.txt", "two"}, {"deep/d.txt", "deep"}};

// A mini cloud the server withdraws from the user while device a is off,
// after renaming it or not, with or without the user's changes waiting on a
// (an edit and a new file a quit run announced and never sent). Device a
// finds it by its folder whatever name it is withdrawn under: its unchanged
// files go, the user's changes stay on the device, and nothing of it is sent
// as the user's own content, so device b never gets a private copy.
struct WithdrawnCase {
    const char* name;
    bool renamedFirst;
    bool changesWaiting;
    bool noRecord = false;  // the folder synced by a version that kept no record of it
};

void PrintTo(const WithdrawnCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncMiniCloudWithdrawn : public SyncEndToEnd, public ::testing::WithParamInterface<WithdrawnCase> {};

TEST_P(SyncMiniCloudWithdrawn, ItsUnchangedFilesGoAndNothingOfItBecomesTheUsersOwn) {
    const WithdrawnCase& c = GetParam();
    allowShared("Shared");
    Device a = device("a"), b = device("b");
    put(a, "own.txt", "own");
    for (const auto& [name, content] : kWithdrawn) put(a, "Shared/" + name, content);
    ASSERT_EQ(drive(a).value("status"), "100/12");
    ASSERT_EQ(drive(b).value("status"), "100/12");
    ASSERT_EQ(localTree(b).count("Corvana/Shared/deep/d.txt"), 1u);

    if (c.changesWaiting) {
        put(a, "Shared/s1.txt", "one, edited");
        put(a, "Shared/n.txt", "new");
        const DriverRun quit = drive(a, "sync.tablesFilled");
        ASSERT_EQ(quit.end, platform::ProcessEnd::Signalled) << quit.output;
    }
    const std::string listed = c.renamedFirst ? "Renamed" : "Shared";
    if (c.renamedFirst) {
        renameOnServer("Shared", "Renamed");
        const DriverRun followed = drive(b);
        ASSERT_TRUE(stdfs::exists(b.folder() / "Renamed" / "s2.txt")) << followed.output;
    }
    if (c.noRecord) {
        ASSERT_TRUE(stdfs::remove(a.home() / "databases" / "miniCloudFolders"));
    }
    nlohmann::json s = state();
    s["sync_model"]["mini_clouds"] = {{"allowed", nlohmann::json::array()}, {"restricted", {{7, listed}}}};
    cloud().setState(nlohmann::json{{"sync_model", s["sync_model"]}}.dump());

    const std::size_t since = cloud().requests().size();
    std::string runs;
    for (const Device* d : {&a, &b, &a, &b}) runs += drive(*d).output;

    EXPECT_EQ(namedAtOrBelowSince(since, "Shared"), "") << runs;
    EXPECT_EQ(namedAtOrBelowSince(since, "Renamed"), "") << runs;
    for (const auto& r : requestsFrom(since))
        EXPECT_EQ(r.path.find("/upload"), std::string::npos) << "nothing uploaded: " << r.path << "\n" << runs;
    for (const std::string folder : {"Shared", "Renamed"})
        EXPECT_FALSE(stdfs::exists(b.folder() / folder)) << folder << " on device b\n" << runs;

    for (const std::string gone : {"s2.txt", "deep/d.txt"})
        EXPECT_FALSE(stdfs::exists(a.folder() / "Shared" / gone)) << gone << " unchanged, removed\n" << runs;
    if (c.changesWaiting) {
        EXPECT_EQ(readFile(a.folder() / "Shared" / "s1.txt"), "one, edited") << runs;
        EXPECT_EQ(readFile(a.folder() / "Shared" / "n.txt"), "new") << runs;
    } else {
        EXPECT_FALSE(stdfs::exists(a.folder() / "Shared")) << runs;
    }
    EXPECT_EQ(localTree(b).count("Corvana/own.txt"), 1u) << "the rest synced on";
}

INSTANTIATE_TEST_SUITE_P(Withdrawn, SyncMiniCloudWithdrawn,
                         ::testing::Values(WithdrawnCase{"RenamedThenWithdrawnUnchanged", true, false},
                                           WithdrawnCase{"RenamedThenWithdrawnWithChangesWaiting", true, true},
                                           WithdrawnCase{"RenamedThenWithdrawnWithoutARecordOfItsFolder", true, true,
                                                         true},
                                           WithdrawnCase{"WithdrawnUnchanged", false, false},
                                           WithdrawnCase{"WithdrawnWithChangesWaiting", false, true}),
                         [](const ::testing::TestParamInfo<WithdrawnCase>& param) { return param.param.name; });

// The user renames a mini cloud's folder, or moves it into a sub-folder,
// with the agent off and edits a file in it. The folder is still the mini
// cloud's: nothing of it is sent as the user's own content, the run holds
// the mini cloud back naming where its folder is now, and once the folder is
// back the edit reaches the mini cloud.
struct MovedCase {
    const char* name;
    const char* to;  // the folder's path below the sync folder
};

void PrintTo(const MovedCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncMiniCloudFolderMoved : public SyncEndToEnd, public ::testing::WithParamInterface<MovedCase> {};

TEST_P(SyncMiniCloudFolderMoved, ItStaysTheMiniCloudsAndTheEditReachesItOnceBack) {
    const MovedCase& c = GetParam();
    allowShared("Shared");
    Device a = device("a"), b = device("b");
    put(a, "Projects/plan.txt", "private plan");
    for (const auto& [name, content] : kWithdrawn) put(a, "Shared/" + name, content);
    ASSERT_EQ(drive(a).value("status"), "100/12");
    ASSERT_EQ(drive(b).value("status"), "100/12");

    stdfs::rename(a.folder() / "Shared", a.folder() / c.to);
    put(a, std::string(c.to) + "/s1.txt", "one, edited");
    const std::size_t since = cloud().requests().size();
    const DriverRun held = drive(a);
    EXPECT_EQ(held.value("status"), "100/3") << held.output;
    EXPECT_NE(held.output.find("/Shared is missing (its folder is now " + (a.folder() / c.to).string()),
              std::string::npos)
        << held.output;
    drive(b);
    EXPECT_EQ(namedAtOrBelowSince(since, c.to), "") << held.output;
    EXPECT_FALSE(stdfs::exists(b.folder() / c.to)) << held.output;
    EXPECT_EQ(serverTree().count("Corvana/Shared/s2.txt"), 1u) << "nothing of it sent as deleted";

    stdfs::rename(a.folder() / c.to, a.folder() / "Shared");
    const DriverRun back = drive(a);
    EXPECT_EQ(back.value("status"), "100/12") << back.output;
    drive(b);
    for (const auto& [where, tree] : {std::pair{"the cloud", serverTree()}, std::pair{"device b", localTree(b)}}) {
        EXPECT_EQ(tree.count("Corvana/Shared/s1.txt") ? tree.at("Corvana/Shared/s1.txt") : "", md5("one, edited"))
            << where << "\n"
            << back.output;
        EXPECT_EQ(tree.count("Corvana/Shared/deep/d.txt"), 1u) << where;
        EXPECT_EQ(tree.count("Corvana/Projects/plan.txt"), 1u) << where;
        for (const auto& [path, digest] : tree)
            EXPECT_FALSE(atOrBelow(path, std::string("Corvana/") + c.to)) << path << " on " << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Moved, SyncMiniCloudFolderMoved,
                         ::testing::Values(MovedCase{"Renamed", "Mine"},
                                           MovedCase{"MovedIntoASubFolder", "Projects/Shared"}),
                         [](const ::testing::TestParamInfo<MovedCase>& param) { return param.param.name; });

INSTANTIATE_TEST_SUITE_P(TakenNames, SyncMiniCloudRename,
                         ::testing::Values(TakenNameCase{"APrivateFolderHoldsTheNewName", "Taken", true, false},
                                           TakenNameCase{"AnotherMiniCloudIsListedFirstUnderTheOldName", "Renamed",
                                                         false, true},
                                           TakenNameCase{"BothAtOnce", "Taken", true, true}),
                         [](const ::testing::TestParamInfo<TakenNameCase>& param) { return param.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Changes, SyncMiniCloudChange,
    ::testing::Values(MiniCloudCase{"RenamedByTheServer", Change::RenamedByTheServer, "Renamed"},
                      MiniCloudCase{"DeletedOnTheDevice", Change::DeletedOnTheDevice, "Shared", true},
                      MiniCloudCase{"RestrictedThenAllowed", Change::RestrictedThenAllowed, "Shared"}),
    [](const ::testing::TestParamInfo<MiniCloudCase>& param) { return param.param.name; });

}  // namespace
}  // namespace quillon::testing
