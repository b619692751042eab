// A folder the user accepts "as it is now" (a shared folder, or the sync
// folder itself) after it was replaced or deleted: the acceptance compares
// it with what the last snapshot holds. An edit made in a copy of the folder
// is this device's change and keeps its name everywhere, files equal to the
// snapshot are unchanged (no conflict copies), and an edit this device
// announced and never sent does not stay listed on the cloud without its
// content: the cloud ends listing a version it holds and every device
// finishes its runs.

#include <ostream>
#include <string>

#include "SyncEndToEnd.h"

namespace quillon::testing {
namespace {

class SyncAcceptedFolder : public SyncEndToEnd {
  protected:
    void shareFolder() {
        model({{"mini_clouds",
                {{"allowed", nlohmann::json::array({nlohmann::json::array({7, "Shared"})})},
                 {"restricted", nlohmann::json::array()}}}});
    }

    // The folder on the device: the shared folder, or the sync folder.
    static stdfs::path folderOn(const Device& d, const std::string& shared) {
        return shared.empty() ? d.folder() : d.folder() / shared;
    }
    // An entry's path below the sync folder ("Shared/x" or "x").
    static std::string in(const std::string& shared, const std::string& name) {
        return shared.empty() ? name : shared + "/" + name;
    }
    static stdfs::path acceptance(const Device& d, bool share) {
        return d.home() / "databases" / (share ? "miniCloud-7.accept" : "syncFolder.accept");
    }

    // Both devices hold the folder's s1.txt ("one") and s2.txt ("two"), and
    // what a put into it before.
    void bothHold(const Device& a, const Device& b, bool share) const {
        const std::vector<std::pair<std::string, std::string>> files = {{"s1.txt", "one"}, {"s2.txt", "two"}};
        if (share)
            serverWriteAll("Corvana/Shared", files);
        else
            for (const auto& [name, content] : files) put(a, name, content);
        ASSERT_EQ(drive(a).value("status"), "100/12");
        ASSERT_EQ(drive(b).value("status"), "100/12");
        ASSERT_EQ(readFile(folderOn(b, share ? "Shared" : "") / "s1.txt"), "one");
    }

    // A copy of a tree with every file's modification time kept (cp -a).
    static void copyKeepingTimes(const stdfs::path& from, const stdfs::path& to) {
        stdfs::create_directory(to);
        for (const auto& e : stdfs::recursive_directory_iterator(from)) {
            const stdfs::path target = to / stdfs::relative(e.path(), from);
            if (e.is_directory()) {
                stdfs::create_directory(target);
            } else {
                stdfs::copy_file(e.path(), target);
                stdfs::last_write_time(target, stdfs::last_write_time(e.path()));
            }
        }
    }

    // The cloud's listed files whose content it does not hold, one a line.
    static std::string listedWithoutContent() {
        const nlohmann::json s = state();
        const Tree stored = filesOf(serverTree());
        std::string out;
        if (s.contains("sync_model") && s["sync_model"].contains("tree"))
            for (const auto& [k, e] : s["sync_model"]["tree"].items()) {
                if (flag(e, "folder") || flag(e, "deleted")) continue;
                const std::string path = slashed(e["path"].get<std::string>()) + "/" + text(e, "name");
                const auto held = stored.find(path);
                if (held == stored.end() || held->second != text(e, "md5")) out += path + "\n";
            }
        return out;
    }

    static std::string conflictCopies(const Tree& tree) {
        std::string out;
        for (const auto& [name, digest] : tree)
            if (name.find("(conflict") != std::string::npos) out += name + "\n";
        return out;
    }
};

// ---------------------------------------------------------------------------
// A copy of the folder with an edit, accepted.

struct CopyCase {
    const char* name;
    bool share;         // a shared folder (else the sync folder)
    bool oldTimes;      // restored from a backup: the edit carries the old time too
    bool otherChanged;  // the other device changed another file meanwhile
};

void PrintTo(const CopyCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncAcceptedCopy : public SyncAcceptedFolder, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(SyncAcceptedCopy, TheEditKeepsItsNameAndNoConflictCopyIsMade) {
    const CopyCase& c = GetParam();
    if (c.share) shareFolder();
    const std::string shared = c.share ? "Shared" : "";
    Device a = device("a"), b = device("b");
    put(a, in(shared, "deep/d.txt"), "deep");
    ASSERT_NO_FATAL_FAILURE(bothHold(a, b, c.share));

    // The folder replaced by a copy of itself holding the user's edit.
    const stdfs::path folder = folderOn(a, shared);
    const stdfs::path copy = folder.string() + ".copy";
    const auto before = stdfs::last_write_time(folder / "s1.txt");
    copyKeepingTimes(folder, copy);
    writeFile(copy / "s1.txt", "edited in the copy");
    if (c.oldTimes) stdfs::last_write_time(copy / "s1.txt", before);
    stdfs::remove_all(folder);
    stdfs::rename(copy, folder);
    const std::string s2 = c.otherChanged ? "changed on b" : "two";
    if (c.otherChanged) {
        put(b, in(shared, "s2.txt"), s2);
        ASSERT_EQ(drive(b).value("status"), "100/12");
    }

    const DriverRun held = drive(a);
    EXPECT_EQ(held.value("status"), "100/3") << held.output;
    EXPECT_NE(held.output.find(acceptance(a, c.share).string()), std::string::npos) << held.output;
    writeFile(acceptance(a, c.share), "");
    const DriverRun accepted = drive(a);
    EXPECT_EQ(accepted.value("status"), "100/12") << accepted.output;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(drive(b).value("status"), "100/12");
        EXPECT_EQ(drive(a).value("status"), "100/12");
    }

    const std::string prefix = c.share ? "Corvana/Shared/" : "Corvana/";
    const Tree server = serverTree(), onA = localTree(a), onB = localTree(b);
    for (const Tree* t : {&server, &onA, &onB}) {
        EXPECT_EQ(conflictCopies(*t), "") << accepted.output;
        ASSERT_EQ(t->count(prefix + "s1.txt"), 1u) << accepted.output;
        EXPECT_EQ(t->at(prefix + "s1.txt"), md5("edited in the copy")) << accepted.output;
        ASSERT_EQ(t->count(prefix + "s2.txt"), 1u) << accepted.output;
        EXPECT_EQ(t->at(prefix + "s2.txt"), md5(s2)) << accepted.output;
        EXPECT_EQ(t->count(prefix + "deep/d.txt"), 1u) << accepted.output;
    }
    EXPECT_EQ(filesOf(onA), filesOf(onB));
}

INSTANTIATE_TEST_SUITE_P(Accepted, SyncAcceptedCopy,
                         ::testing::Values(CopyCase{"ShareCopy", true, false, false},
                                           CopyCase{"ShareCopyOtherChanged", true, false, true},
                                           CopyCase{"ShareRestored", true, true, false},
                                           CopyCase{"ShareRestoredOtherChanged", true, true, true},
                                           CopyCase{"FolderCopy", false, false, false},
                                           CopyCase{"FolderCopyOtherChanged", false, false, true},
                                           CopyCase{"FolderRestored", false, true, false},
                                           CopyCase{"FolderRestoredOtherChanged", false, true, true}),
                         [](const ::testing::TestParamInfo<CopyCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// An edit and a new file announced and never sent, then the folder deleted
// (or moved away) and accepted.

struct AnnouncedCase {
    const char* name;
    bool share;    // a shared folder (else the sync folder)
    bool renamed;  // the share renamed on the server meanwhile; the sync folder moved away
};

void PrintTo(const AnnouncedCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncAcceptedAfterAnnouncement : public SyncAcceptedFolder, public ::testing::WithParamInterface<AnnouncedCase> {};

TEST_P(SyncAcceptedAfterAnnouncement, TheCloudListsOnlyWhatItHoldsAndEveryRunFinishes) {
    const AnnouncedCase& c = GetParam();
    if (c.share) shareFolder();
    const std::string shared = c.share ? "Shared" : "";
    Device a = device("a"), b = device("b");
    ASSERT_NO_FATAL_FAILURE(bothHold(a, b, c.share));

    // The edit and the new file are announced; the user quits before they
    // are sent.
    put(a, in(shared, "s1.txt"), "edit never sent");
    put(a, in(shared, "n.txt"), "new never sent");
    const DriverRun quit = drive(a, "sync.tablesFilled");
    ASSERT_EQ(quit.end, platform::ProcessEnd::Signalled) << quit.output;
    ASSERT_NE(listedWithoutContent(), "") << "the announcements stand without content";

    const stdfs::path folder = folderOn(a, shared);
    if (!c.share && c.renamed)
        stdfs::rename(folder, folder.string() + ".old");
    else
        stdfs::remove_all(folder);
    if (c.share && c.renamed) renameOnServer("Shared", "Renamed");
    const DriverRun held = drive(a);
    EXPECT_EQ(held.value("status"), "100/3") << held.output;
    EXPECT_NE(held.output.find(acceptance(a, c.share).string()), std::string::npos) << held.output;
    writeFile(acceptance(a, c.share), "");
    const DriverRun accepted = drive(a);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        drive(b);
        drive(a);
    }
    // From here on no device fails for a version that never comes.
    const DriverRun lastA = drive(a), lastB = drive(b);
    EXPECT_EQ(lastA.value("status"), "100/12") << accepted.output << lastA.output;
    EXPECT_EQ(lastA.value("row.status"), "FINISHED") << lastA.output;
    EXPECT_EQ(lastB.value("status"), "100/12") << lastB.output;
    EXPECT_EQ(lastB.value("row.status"), "FINISHED") << lastB.output;
    EXPECT_EQ(listedWithoutContent(), "") << accepted.output;

    const std::string now = c.share ? (c.renamed ? "Renamed" : "Shared") : "";
    const Tree onA = localTree(a), onB = localTree(b);
    const std::string s1 = std::string("Corvana/") + in(now, "s1.txt");
    ASSERT_EQ(onA.count(s1), 1u) << "the accepted folder gets the file back\n" << accepted.output;
    EXPECT_EQ(onA.at(s1), md5("one"));
    ASSERT_EQ(onB.count(s1), 1u);
    EXPECT_EQ(onB.at(s1), md5("one"));
    EXPECT_EQ(filesOf(onA), filesOf(onB));
    EXPECT_EQ(filesOf(onA), filesOf(serverTree()));
}

INSTANTIATE_TEST_SUITE_P(Accepted, SyncAcceptedAfterAnnouncement,
                         ::testing::Values(AnnouncedCase{"Share", true, false},
                                           AnnouncedCase{"ShareRenamedOnTheServer", true, true},
                                           AnnouncedCase{"SyncFolder", false, false},
                                           AnnouncedCase{"SyncFolderMovedAway", false, true}),
                         [](const ::testing::TestParamInfo<AnnouncedCase>& param) { return param.param.name; });

}  // namespace
}  // namespace quillon::testing
