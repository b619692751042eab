// The crawl and delta cycle: mini-cloud folders, the difference between two
// runs, the delta answers, and what the server's lists may do to the disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "SyncRunFixture.h"
#include "db/DatabaseBootstrap.h"
#include "db/Sqlite.h"
#include "model/MD5Generator.h"
#include "model/elements/ObjectUtils.h"
#include "model/xml/Xmlparser.h"

namespace quillon {
namespace {

using namespace quillon::testing;
using Status = std::pair<int, int>;
using Names = std::set<std::string>;

std::string md5(const std::string& s) {
    Md5 m;
    m.update(s);
    return m.hexDigest();
}

std::string miniClouds(const std::vector<std::pair<std::string, std::string>>& restricted,
                       const std::vector<std::pair<std::string, std::string>>& allowed) {
    auto list = [](const std::vector<std::pair<std::string, std::string>>& l) {
        std::string out;
        for (const auto& [id, name] : l)
            out += "<mini-cloud><mini-cloud-id>" + id + "</mini-cloud-id><mini-cloud-name>" + name +
                   "</mini-cloud-name><creation-time>1</creation-time></mini-cloud>";
        return out;
    };
    return "<mini-clouds-complete><mini-cloud-restricted>" + list(restricted) +
           "</mini-cloud-restricted><mini-cloud-allowed>" + list(allowed) +
           "</mini-cloud-allowed><unknown-extra>ignored</unknown-extra></mini-clouds-complete>";
}

// A row an interrupted run left in the download queue.
FileTO leftOverDownloadRow() {
    FileTO left;
    left.fileName = "d5";
    // The queue keeps the local form.
    left.abstractFilePath = "Corvana/in5";
    left.miniCloudId = "0";
    left.fileRevisionId = "earlier";
    return left;
}

class SyncCrawl : public SyncRun {
  protected:
    // Writes a file with a fixed modification time (seconds after a base).
    fsys::path put(const fsys::path& relative, const std::string& content, int second) {
        fsys::path p = write(relative, content);
        setTime(p, second);
        return p;
    }
    static void setTime(const fsys::path& p, int second) {
        fsys::last_write_time(
            p, fsys::file_time_type::clock::now() - std::chrono::hours(24) + std::chrono::seconds(second));
    }
    // One page of a database file overwritten, as a failing disk leaves it.
    static void damagePage(const fsys::path& file, std::size_t page) {
        std::string bytes = readFile(file);
        ASSERT_GE(bytes.size(), (page + 1) * 4096) << file;
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(page * 4096), 64, '\xff');
        writeFile(file, bytes);
    }
    std::string lastDelta() {
        auto d = deltas();
        return d.empty() ? std::string() : d.back();
    }
    Names folderTable() {
        auto n = FolderDaoImpl(files.folderDb).getFolderListForCrawl().value_or(std::vector<std::string>{});
        return Names(n.begin(), n.end());
    }
    // Every entry below a folder, relative to it.
    static Names tree(const fsys::path& folder) {
        Names out;
        if (!fsys::exists(folder)) return out;
        for (auto it = fsys::recursive_directory_iterator(folder); it != fsys::recursive_directory_iterator(); ++it)
            out.insert(it->path().lexically_relative(folder).string());
        return out;
    }
};

// ---------------------------------------------------------------------------
// Difference

TEST_F(SyncCrawl, TheDeltaCarriesWhatChangedSinceTheLastRun) {
    put("a.txt", "alpha", 1);
    put("docs/b.txt", "beta", 2);
    setTime(sync() / "docs", 3);
    struct Step {
        const char* what;
        std::function<void()> change;
        Names added, modified, deleted;
    } steps[] = {
        {"first run", [] {}, {"Corvana|a.txt", "Corvana|docs", "Corvana\\docs|b.txt"}, {}, {}},
        {"touched only", [&] { setTime(sync() / "a.txt", 10); }, {}, {}, {}},
        {"changed", [&] { put("a.txt", "alpha 2", 11); }, {}, {"Corvana|a.txt"}, {}},
        {"renamed",
         [&] { fsys::rename(sync() / "a.txt", sync() / "c.txt"); },
         {"Corvana|c.txt"},
         {},
         {"Corvana|a.txt"}},
        {"folder deleted", [&] { fsys::remove_all(sync() / "docs"); }, {}, {}, {"Corvana|docs", "Corvana\\docs|b.txt"}},
    };
    std::string previousStamp = "0";
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        cloud().reset();
        replyWith(Reply{});
        auto j = runOnce();
        std::string doc = lastDelta();
        ASSERT_FALSE(doc.empty());
        EXPECT_EQ(listOf(doc, "new-file-list"), s.added);
        EXPECT_EQ(listOf(doc, "modified-file-list"), s.modified);
        EXPECT_EQ(listOf(doc, "deleted-file-list"), s.deleted);
        EXPECT_NE(doc.find("<last-succesful-crawl-timestamp>" + previousStamp + "</last-succesful-crawl-timestamp>"),
                  std::string::npos);
        EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 12));
        previousStamp = j->crawlTimeStamp;
        EXPECT_LE(snapshotFiles().size(), 2u);
    }
}

// Databases found damaged at start are set aside and built anew: the run
// after that knows no earlier run, sends every file as new and no deletion,
// not even of a file removed while the record of it was lost.
// Each row of the current snapshot (every column, in text) in sorted order,
// after the statement the table is stored with.
std::vector<std::string> snapshotContent(const fsys::path& file, const std::string& table) {
    std::vector<std::string> rows;
    db::Db db = db::Db::open(file, db::OpenMode::ExistingOnly, std::chrono::seconds(5));
    auto schema = db.prepare("select type || ' ' || name || ' ' || coalesce(sql, '') from sqlite_master order by name");
    while (schema.step()) rows.push_back(schema.getString(0));
    std::vector<std::string> content;
    auto st = db.prepare("select * from " + table);
    while (st.step()) {
        std::string row;
        for (int i = 0; i < st.columnCount(); ++i) {
            row += st.isNull(i) ? std::string("<null>") : st.getString(i);
            row += '|';
        }
        content.push_back(std::move(row));
    }
    std::sort(content.begin(), content.end());
    rows.insert(rows.end(), content.begin(), content.end());
    return rows;
}

// The unchanged rows kept in a seeded snapshot and the rows copied over one
// by one end the same: through a table of tree changes (mini clouds coming
// and going, server deletes among them) both ways send byte for byte the same
// documents, in the same order, and leave the same snapshot and upload rows.
TEST_F(SyncCrawl, SeededSnapshotsEndAsSnapshotsCarriedRowByRow) {
    const auto base = fsys::file_time_type::clock::now() - std::chrono::hours(48);
    auto at = [&](const fsys::path& p, int second) { fsys::last_write_time(p, base + std::chrono::seconds(second)); };
    auto file = [&](const std::string& relative, const std::string& content, int second) {
        at(write(relative, content), second);
    };
    const std::string team = miniClouds({}, {{"7", "Team"}});
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string miniClouds;
        std::string serverDeletes;  // the reply's deleted list
    };
    const std::vector<Step> steps = {
        {"first run",
         [&] {
             file("a.txt", "alpha", 1);
             file("docs/b.txt", "beta", 2);
             file("docs/c.txt", "gamma", 3);
             file("Team/t.txt", "team", 4);
             file("z.txt", "zeta", 5);
         },
         team, ""},
        {"unchanged", [] {}, team, ""},
        {"touched only", [&] { at(sync() / "a.txt", 10); }, team, ""},
        {"changed", [&] { file("docs/b.txt", "beta 2", 11); }, team, ""},
        {"the newest row changed", [&] { file("docs/b.txt", "beta 3", 12); }, team, ""},
        {"added and deleted",
         [&] {
             file("new.txt", "new", 13);
             fsys::remove(sync() / "z.txt");
         },
         team, ""},
        {"renamed", [&] { fsys::rename(sync() / "docs/c.txt", sync() / "docs/d.txt"); }, team, ""},
        {"the mini cloud changed",
         [&] {
             file("Team/t.txt", "team 2", 14);
             file("Team/u.txt", "u", 15);
         },
         team, ""},
        {"the mini cloud left the list", [] {}, miniClouds({}, {}), ""},
        {"a file became a folder",
         [&] {
             fsys::remove(sync() / "new.txt");
             file("new.txt/inner.txt", "inner", 16);
         },
         miniClouds({}, {}), ""},
        {"folder deleted", [&] { fsys::remove_all(sync() / "docs"); }, miniClouds({}, {}), ""},
        {"a server delete", [] {}, miniClouds({}, {}), fileXml("Corvana", "a.txt")},
        {"after the server delete", [] {}, team, ""},
    };
    struct Outcome {
        std::vector<std::string> documents, snapshot;
        std::set<std::string> uploads;
    };
    auto pass = [&](bool seed) {
        fsys::remove_all(sync());
        fsys::remove_all(files.baseDb);
        fsys::create_directories(sync());
        fsys::create_directories(files.baseDb);
        EXPECT_TRUE(ActivityHistoryImpl(files.activityDb).createActivityHistoryDB());
        EXPECT_TRUE(UploadTableImpl(files.uploadTableDb).createUploadTable());
        EXPECT_TRUE(DownloadTableImpl(files.downloadTableDb).createDownloadTable());
        fake.fakeClock.set(1700000000000);
        std::vector<Outcome> out;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            SCOPED_TRACE(std::string(s.what) + (seed ? " (seeded)" : " (copied)"));
            s.change();
            // Folder times stay fixed: both ways see the same tree.
            for (auto it = fsys::recursive_directory_iterator(sync()); it != fsys::recursive_directory_iterator(); ++it)
                if (it->is_directory()) at(it->path(), 100);
            // A seed a killed run left behind is no obstacle.
            if (seed && i == 2) writeFile(files.baseDb / "ImageTable1.seed", "left over");
            cloud().reset();
            Reply reply;
            reply.deleted = s.serverDeletes;
            replyWith(reply, s.miniClouds);
            auto j = job();
            j->seedSnapshots = seed;
            j->run();
            fake.fakeClock.set(fake.fakeClock.nowMillis() + 1000);
            EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 12));
            EXPECT_EQ(j->seededUpTo.has_value(), seed && i > 0) << "the way under test was taken";
            Outcome o;
            o.documents = deltas();
            o.snapshot = snapshotContent(files.baseDb / j->currentImageTableName, j->currentImageTableName);
            o.uploads = uploadRows();
            out.push_back(std::move(o));
        }
        EXPECT_FALSE(fsys::exists(files.baseDb / "ImageTable1.seed"));
        return out;
    };
    const std::vector<Outcome> copied = pass(false);
    const std::vector<Outcome> seeded = pass(true);
    ASSERT_EQ(copied.size(), steps.size());
    ASSERT_EQ(seeded.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].what);
        EXPECT_EQ(seeded[i].documents, copied[i].documents);
        EXPECT_EQ(seeded[i].snapshot, copied[i].snapshot);
        EXPECT_EQ(seeded[i].uploads, copied[i].uploads);
    }
    // The table holds what it means to: a deletion, a change, and a mini
    // cloud that left the list (its folder and its files are new to the
    // default one: they were known only to the mini cloud).
    auto lastDocument = [](const Outcome& o) { return o.documents.empty() ? std::string() : o.documents.back(); };
    EXPECT_EQ(listOf(lastDocument(copied[5]), "deleted-file-list"), (Names{"Corvana|z.txt"}));
    EXPECT_EQ(listOf(lastDocument(copied[4]), "modified-file-list"), (Names{"Corvana\\docs|b.txt"}));
    EXPECT_EQ(listOf(lastDocument(copied[8]), "new-file-list"),
              (Names{"Corvana\\Team|t.txt", "Corvana\\Team|u.txt", "Corvana|Team"}));
    EXPECT_TRUE(fsys::exists(sync() / "a.txt") == false) << "the server's delete was applied";
}

TEST_F(SyncCrawl, AfterDamagedDatabasesAreRebuiltTheNextRunIsAFirstOneWithoutDeletions) {
    struct Case {
        const char* what;
        std::function<std::vector<fsys::path>()> damage;  // the files it damaged
    };
    const Case cases[] = {
        {"the register, the activity and the sync policy files",
         [&] {
             const std::vector<fsys::path> damaged = {files.activityDb, files.imageTableHistoryDb, files.syncDb};
             for (const auto& file : damaged) writeFile(file, std::string(8192, 'x'));
             return damaged;
         }},
        {"one page of the previous run's snapshot",
         [&] {
             // The newest: the one the last run made (the rebuilt register
             // above forgot the older one).
             const fsys::path snapshot = files.baseDb / *snapshotFiles().rbegin();
             damagePage(snapshot, 1);
             return std::vector<fsys::path>{snapshot};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put("a.txt", "alpha", 1);
        put("docs/b.txt", "beta", 2);
        setTime(sync() / "docs", 3);
        cloud().reset();
        replyWith(Reply{});
        runOnce();
        ASSERT_EQ(NotificationHelper::getStatusPair(), Status(100, 12));

        const auto damaged = c.damage();
        const auto setAside = setAsideCorruptDatabases(files, std::chrono::system_clock::now());
        ASSERT_EQ(setAside.size(), damaged.size());
        for (std::size_t i = 0; i < damaged.size(); ++i) {
            EXPECT_EQ(setAside[i].file, damaged[i]);
            EXPECT_TRUE(fsys::exists(setAside[i].setAsideAs)) << setAside[i].setAsideAs;
        }
        initiateAndCreateDatabases(files);
        fsys::remove(sync() / "a.txt");

        cloud().reset();
        replyWith(Reply{});
        runOnce();
        const std::string doc = lastDelta();
        ASSERT_FALSE(doc.empty());
        EXPECT_EQ(listOf(doc, "new-file-list"), (Names{"Corvana|docs", "Corvana\\docs|b.txt"}));
        EXPECT_EQ(listOf(doc, "deleted-file-list"), Names{});
        EXPECT_NE(doc.find("<last-succesful-crawl-timestamp>0</last-succesful-crawl-timestamp>"), std::string::npos);
        EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 12));
    }
}

// A damaged snapshot a run finds it cannot read: that run fails, the
// snapshot is set aside and the user told once; the next run is a first one
// that sends no deletions.
TEST_F(SyncCrawl, APreviousSnapshotARunCannotReadIsSetAsideAndTheNextRunIsAFirstOne) {
    put("a.txt", "alpha", 1);
    put("docs/b.txt", "beta", 2);
    setTime(sync() / "docs", 3);
    replyWith(Reply{});
    runOnce();
    const auto snapshots = snapshotFiles();
    ASSERT_EQ(snapshots.size(), 1u);
    const fsys::path snapshot = files.baseDb / *snapshots.begin();
    damagePage(snapshot, 1);
    fsys::remove(sync() / "a.txt");

    const std::pair<std::string, std::string> told{DAMAGED_SNAPSHOT_TITLE, DAMAGED_SNAPSHOT_NOTICE};
    events.clear();
    const auto failed = runOnce();
    EXPECT_LT(events.indexOf("batch:FAILED"), events.all().size());
    EXPECT_EQ(events.indexOf("batch:COMPLETED"), events.all().size());
    EXPECT_EQ(std::count(failed->balloons.begin(), failed->balloons.end(), told), 1);
    EXPECT_FALSE(fsys::exists(snapshot));
    bool keptAside = false;
    for (const auto& e : fsys::directory_iterator(files.baseDb))
        keptAside = keptAside || e.path().filename().string().starts_with(snapshot.filename().string() + ".corrupt-");
    EXPECT_TRUE(keptAside);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        cloud().reset();
        replyWith(Reply{});
        events.clear();
        const auto next = runOnce();
        EXPECT_LT(events.indexOf("batch:COMPLETED"), events.all().size());
        EXPECT_EQ(std::count(next->balloons.begin(), next->balloons.end(), told), 0);
        if (run == 0) {
            const std::string doc = lastDelta();
            EXPECT_EQ(listOf(doc, "new-file-list"), (Names{"Corvana|docs", "Corvana\\docs|b.txt"}));
            EXPECT_EQ(listOf(doc, "deleted-file-list"), Names{});
        }
    }
}

TEST_F(SyncCrawl, MiniCloudsAreCrawledOnTheirOwnAndLeftOutOfTheDefault) {
    put("top.txt", "t", 1);
    put("Team/t.txt", "team", 2);
    put("Gone/g.txt", "restricted", 3);
    FolderDaoImpl(files.folderDb).createFolderDB();
    replyWith(Reply{}, miniClouds({{"9", "Gone"}}, {{"7", "Team"}}));
    runOnce();
    std::string team, base;
    for (const auto& r : cloud().requests()) {
        if (r.path == kMcDelta) {
            team = r.inflated.value_or("");
            EXPECT_EQ(r.header("multi-cloud-id").value_or(""), "7");
        }
        if (r.path == kDelta) base = r.inflated.value_or("");
    }
    EXPECT_EQ(listOf(team, "new-file-list"), (Names{"Corvana\\Team|t.txt"}));
    EXPECT_EQ(listOf(base, "new-file-list"), (Names{"Corvana|top.txt"}));
    EXPECT_EQ(folderTable(), (Names{"Team"}));
    EXPECT_TRUE(fsys::exists(sync() / "Gone/g.txt")) << "never recorded: kept";
}

TEST_F(SyncCrawl, ALargeDeltaIsTheLandedWritersDocumentWithoutAPause) {
    for (int i = 0; i < 1100; ++i) put("many/f" + std::to_string(i), std::to_string(i), i % 50);
    auto sleepsBefore = fake.fakeSleeper.sleeps().size();
    auto j = runOnce();
    EXPECT_EQ(fake.fakeSleeper.sleeps().size(), sleepsBefore);
    std::string doc = lastDelta();
    EXPECT_EQ(listOf(doc, "new-file-list").size(), 1101u);
    // Byte for byte the document the landed writer makes of the same lists.
    auto crawled =
        FileSystemUtility().crawlFolderEfficientExcludingMiniClouds(sync(), dev().string(), {}, "0", {}, {}, -1);
    ASSERT_TRUE(crawled);
    // The folders in the form every device sends.
    for (FileTO& f : *crawled) f.abstractFilePath = fs::wireFormOf(orEmpty(f.abstractFilePath));
    auto expected = CreateXmlObject::createXmlByteArrayForCrawl(*crawled, {}, {}, j->crawlTimeStamp, "0");
    ASSERT_TRUE(expected);
    EXPECT_EQ(doc, CreateXmlObject::decompress(*expected));
}

// ---------------------------------------------------------------------------
// Mini-cloud folders

TEST_F(SyncCrawl, RestrictedFoldersGoOnlyWhenRecordedAndUnchanged) {
    put("Old/f.txt", "old", 1);
    put("Kept/k.txt", "kept", 2);
    put("Stranger/s.txt", "never recorded", 3);
    replyWith(Reply{}, miniClouds({}, {{"5", "Old"}, {"6", "Kept"}}));
    runOnce();
    ASSERT_EQ(folderTable(), (Names{"Old", "Kept"}));
    // The first run's uploads went (what still waits for upload is kept).
    UploadTableImpl(files.uploadTableDb).clearTable();

    put("Kept/new.txt", "made since the last run", 4);
    cloud().reset();
    replyWith(Reply{}, miniClouds({{"5", "Old"}, {"6", "Kept"}, {"8", "Stranger"}}, {}));
    runOnce();
    EXPECT_FALSE(fsys::exists(sync() / "Old"));
    EXPECT_EQ(tree(sync() / "Kept"), (Names{"new.txt"})) << "the unchanged file goes, the new one stays";
    EXPECT_EQ(tree(sync() / "Stranger"), (Names{"s.txt"}));
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 3)) << "entries were left behind";
    EXPECT_EQ(folderTable(), Names{});
}

// A file still waiting for upload (its run killed or its upload failed) is
// a change the cloud never got: restricting its mini cloud keeps it here.
TEST_F(SyncCrawl, ARestrictedFolderKeepsWhatWaitsForUpload) {
    put("Shared/sent.txt", "sent", 1);
    put("Shared/waiting.txt", "never sent", 2);
    replyWith(Reply{}, miniClouds({}, {{"5", "Shared"}}));
    runOnce();
    // The upload of sent.txt went; that of waiting.txt did not.
    UploadTableImpl uploads(files.uploadTableDb);
    std::vector<FileTO> sent;
    for (const FileTO& f : uploads.selectListFromTable())
        if (orEmpty(f.fileName) == "sent.txt") sent.push_back(f);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(uploads.removeEntries(sent));
    ASSERT_EQ(uploads.fileRowCount(), 1);

    cloud().reset();
    replyWith(Reply{}, miniClouds({{"5", "Shared"}}, {}));
    runOnce();
    EXPECT_EQ(tree(sync() / "Shared"), (Names{"waiting.txt"})) << "the unchanged file goes, the waiting one stays";
}

TEST_F(SyncCrawl, WithNoRecordedFolderARestrictedFolderStays) {
    put("Shared/s.txt", "s", 1);
    replyWith(Reply{}, miniClouds({{"5", "Shared"}}, {}));
    runOnce();
    EXPECT_TRUE(fsys::exists(sync() / "Shared/s.txt"));
}

TEST_F(SyncCrawl, AllowedNamesMakeFoldersAndHostileNamesAreSkipped) {
    put("Team", "a file in the way", 1);
    fsys::create_directories(dir / "outside");
    replyWith(Reply{},
              miniClouds({{"1", ".."}, {"2", "../outside"}}, {{"7", "Team"}, {"3", ".."}, {"4", "a/b"}, {"5", ""}}));
    runOnce();
    EXPECT_TRUE(fsys::is_directory(sync() / "Team"));
    Names top = tree(sync());
    std::size_t conflicts = 0;
    for (const auto& n : top)
        if (n.rfind("Team(conflict", 0) == 0) {
            ++conflicts;
            EXPECT_EQ(read(sync() / n), "a file in the way");
        }
    EXPECT_EQ(conflicts, 1u);
    EXPECT_FALSE(fsys::exists(sync() / "a"));
    EXPECT_TRUE(fsys::exists(dir / "outside"));
    EXPECT_EQ(tree(dir / "outside"), Names{});
    EXPECT_EQ(folderTable(), (Names{"Team"}));
}

TEST_F(SyncCrawl, AMiniCloudListedTwiceIsCrawledAndSentOnce) {
    // The first entry of an id or of a folder name is the mini cloud; a
    // repeat of either is left out (the same folder crawled under two ids
    // would move its rows from one to the other).
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> allowed;
        Status status;  // a contradicting repeat leaves a folder unsynced
    } cases[] = {
        {"the same entry twice", {{"7", "Team"}, {"7", "Team"}}, {100, 12}},
        {"the same id under another name", {{"7", "Team"}, {"7", "Other"}}, {100, 3}},
        {"the same name under another id", {{"7", "Team"}, {"8", "Team"}}, {100, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fsys::remove_all(dir / "databases");
        fsys::remove_all(sync());
        fsys::create_directories(files.baseDb);
        ASSERT_TRUE(ActivityHistoryImpl(files.activityDb).createActivityHistoryDB());
        ASSERT_TRUE(UploadTableImpl(files.uploadTableDb).createUploadTable());
        ASSERT_TRUE(DownloadTableImpl(files.downloadTableDb).createDownloadTable());
        put("top.txt", "t", 1);
        put("Team/t.txt", "team", 2);
        // First run: everything new; second run: the mini cloud's file changed.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run == 0 ? "first run" : "second run");
            if (run == 1) put("Team/t.txt", "team 2", 5);
            cloud().reset();
            replyWith(Reply{}, miniClouds({}, c.allowed));
            runOnce();
            std::vector<std::string> team;
            std::string base;
            for (const auto& r : cloud().requests()) {
                if (r.path == kMcDelta) {
                    team.push_back(r.inflated.value_or(""));
                    EXPECT_EQ(r.header("multi-cloud-id").value_or(""), "7");
                }
                if (r.path == kDelta) base = r.inflated.value_or("");
            }
            ASSERT_EQ(team.size(), 1u) << "one delta for the mini cloud";
            const Names teamFile{"Corvana\\Team|t.txt"};
            EXPECT_EQ(listOf(team[0], "new-file-list"), run == 0 ? teamFile : Names{});
            EXPECT_EQ(listOf(team[0], "modified-file-list"), run == 0 ? Names{} : teamFile);
            EXPECT_EQ(listOf(team[0], "deleted-file-list"), Names{});
            EXPECT_EQ(listOf(base, "new-file-list"), run == 0 ? Names{"Corvana|top.txt"} : Names{});
            EXPECT_EQ(listOf(base, "modified-file-list"), Names{});
            EXPECT_EQ(NotificationHelper::getStatusPair(), c.status);
            EXPECT_EQ(folderTable(), (Names{"Team"}));
            EXPECT_FALSE(fsys::exists(sync() / "Other"));
        }
    }
}

// ---------------------------------------------------------------------------
// Delta answers

TEST_F(SyncCrawl, DeltaRefusalsRollTheSnapshotBack) {
    struct Case {
        int status;
        std::string body;
        Status final;
        bool blocked, expired;
    } cases[] = {
        {500, "", {100, 3}, false, false},         {421, "", {100, 3}, false, true},
        {401, "", {100, 3}, false, true},          {420, "", {100, 3}, true, false},
        {200, "", {100, 1}, false, false},         {200, gz("<crawl-response"), {100, 3}, false, false},
        {200, "not gzip", {100, 3}, false, false},
    };
    put("a.txt", "a", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.body.size()));
        cloud().reset();
        cloud().setRoutes(
            {{.method = "POST", .path = kInitiate, .reply = {.status = 200, .body = "<mini-clouds-complete/>"}},
             {.method = "POST", .path = kDelta, .reply = {.status = c.status, .body = c.body}}});
        auto before = snapshotFiles();
        auto j = runOnce();
        EXPECT_EQ(NotificationHelper::getStatusPair(), c.final);
        EXPECT_EQ(j->deviceBlocked.load(), c.blocked);
        EXPECT_EQ(j->sessionExpired.load(), c.expired);
        EXPECT_EQ(snapshotFiles(), before) << "the run's snapshot is gone";
        EXPECT_EQ(orEmpty(latestActivity()->activityName), "ABORTED");
        EXPECT_EQ(uploadRows(), Names{});
        EXPECT_EQ(events.indexOf("worker:download"), events.all().size());
    }
}

TEST_F(SyncCrawl, NotToAddDropsOnlyTheEqualEntry) {
    put("same.txt", "held already", 1);
    put("other.txt", "other", 2);
    Reply reply;
    reply.notToAdd =
        fileXml("Corvana", "same.txt", md5("held already")) + fileXml("Corvana", "other.txt", md5("different content"));
    reply.download = fileXml("Corvana/in", "remote.txt", md5("r"));
    replyWith(reply);
    runOnce();
    EXPECT_EQ(uploadRows(), (Names{"Corvana|other.txt"}));
    EXPECT_EQ(downloadRows(), (Names{"Corvana/in|remote.txt"}));
}

// Every column of the download queue's rows, in row order.
std::vector<std::string> queueRows(const fsys::path& db) {
    std::vector<std::string> out;
    for (const auto& f : DownloadTableImpl(db).selectListFromTable())
        out.push_back(orNull(f.abstractFilePath) + "|" + orNull(f.fileName) + "|" + orNull(f.miniCloudId) + "|" +
                      orNull(f.md5checksum) + "|" + orNull(f.metaData) + "|" + std::to_string(f.lastModifiedTimestamp) +
                      "|" + (f.isFolder ? "1" : "0") + "|" + orNull(f.fileRevisionId) + "|" + (f.isExists ? "1" : "0"));
    return out;
}

// Download entries i in [from, to): 2000 names, so later entries replace
// earlier ones of the same name; a few folders and texts with entities.
std::string downloadEntries(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
        const int n = i % 2000;
        out += "<file><file-name>d" + std::to_string(n) + (n % 97 == 0 ? " &amp; &lt;x&gt;" : "") +
               "</file-name><file-path>Corvana\\in" + std::to_string(n % 13) + "</file-path><checksum>" +
               md5(std::to_string(i)) + "</checksum><meta-data>null</meta-data><modified-timestamp>" +
               std::to_string(1700000000000 + i) + "</modified-timestamp><folder>" + (n % 101 == 0 ? "true" : "false") +
               "</folder><exists>true</exists><file-revision-id>r" + std::to_string(i) + "</file-revision-id></file>";
    }
    return out;
}

TEST_F(SyncCrawl, TheStreamedAnswerFillsTheTablesAsTheWholeAnswerDid) {
    put("gone.txt", "gone", 1);
    put("mine.txt", "mine", 2);
    runOnce();
    UploadTableImpl(files.uploadTableDb).clearTable();  // as the upload worker leaves it
    put("held.txt", "held already", 3);
    put("other.txt", "other", 4);
    // A row an interrupted run left in the queue: an entry of the answer
    // replaces it.
    const FileTO left = leftOverDownloadRow();
    ASSERT_TRUE(DownloadTableImpl(files.downloadTableDb).insertListToTable({left}));

    Reply reply;
    reply.deleted = fileXml("Corvana", "gone.txt");
    reply.download = downloadEntries(0, 2600);
    reply.notToAdd = fileXml("Corvana", "held.txt", md5("held already"));
    reply.rename =
        "<file><old_file-name>mine.txt</old_file-name><new_file-name>mine(conflict1).txt</new_file-name>"
        "<file-path>Corvana</file-path><checksum>x</checksum></file>";
    cloud().reset();
    replyWith(reply);
    runOnce();

    // The queue as the whole-answer reader and the landed insert leave it.
    const fsys::path expected = dir / "expected.db";
    DownloadTableImpl landed(expected);
    ASSERT_TRUE(landed.createDownloadTable());
    ASSERT_TRUE(landed.insertListToTable({left}));
    const std::string body = gz(reply.xml());
    auto whole = Xmlparser::parseCrawlGzip(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    ASSERT_TRUE(whole && whole->downloadFileList);
    // The queue holds the folders in the local form.
    auto entries = ObjectUtils::convertToFileTO(whole->downloadFileList->fileElementList, "0");
    for (FileTO& f : entries) f.abstractFilePath = fs::localFormOf(orEmpty(f.abstractFilePath));
    ASSERT_TRUE(landed.insertListToTable(entries));
    const auto rows = queueRows(files.downloadTableDb);
    EXPECT_EQ(rows.size(), 2000u);
    EXPECT_EQ(rows, queueRows(expected));

    // The other lists did what they do.
    EXPECT_FALSE(fsys::exists(sync() / "gone.txt"));
    EXPECT_EQ(read(sync() / "mine(conflict1).txt"), "mine");
    EXPECT_EQ(uploadRows(), (Names{"Corvana|other.txt"}));
    EXPECT_FALSE(fsys::exists(paths.downloadTable + ".reply")) << "the stage is gone";
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 12));
}

TEST_F(SyncCrawl, ACutOrUnreadableAnswerLeavesNothingHalfApplied) {
    put("gone.txt", "gone", 1);
    put("mine.txt", "mine", 2);
    runOnce();
    const FileTO left = leftOverDownloadRow();
    ASSERT_TRUE(DownloadTableImpl(files.downloadTableDb).insertListToTable({left}));
    const auto before = queueRows(files.downloadTableDb);

    // The deletes and renames come first, then more download entries than
    // one batch before the fault.
    const std::string head =
        "<crawl-response><deleted-file-list>" + fileXml("Corvana", "gone.txt") +
        "</deleted-file-list><rename-list><file><old_file-name>mine.txt</old_file-name><new_file-name>"
        "mine(conflict1).txt</new_file-name><file-path>Corvana</file-path></file></rename-list><download-file-list>" +
        downloadEntries(0, 1500);
    const std::string tail = downloadEntries(1500, 2600) + "</download-file-list></crawl-response>";
    const std::string whole = gz(head + tail);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"gzip cut short", whole.substr(0, whole.size() * 2 / 3)},
        {"document cut short", gz(head)},
        {"an unreadable entry",
         gz(head + "<file><file-name>bad</file-name><modified-timestamp>abc</modified-timestamp></file>" + tail)},
        {"a document type at the end", gz(head + tail + "<!DOCTYPE x>")},
    };
    for (const auto& [what, body] : cases) {
        SCOPED_TRACE(what);
        cloud().reset();
        cloud().setRoutes(
            {{.method = "POST", .path = kInitiate, .reply = {.status = 200, .body = "<mini-clouds-complete/>"}},
             {.method = "POST", .path = kDelta, .reply = {.status = 200, .body = body}}});
        const auto earlier = events.all();
        const auto startedBefore = std::count(earlier.begin(), earlier.end(), "worker:download");
        runOnce();
        EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 3));
        EXPECT_EQ(orEmpty(latestActivity()->activityName), "ABORTED");
        EXPECT_EQ(queueRows(files.downloadTableDb), before) << "no staged entry reached the queue";
        EXPECT_EQ(read(sync() / "gone.txt"), "gone");
        EXPECT_EQ(read(sync() / "mine.txt"), "mine");
        EXPECT_FALSE(fsys::exists(sync() / "mine(conflict1).txt"));
        EXPECT_FALSE(fsys::exists(paths.downloadTable + ".reply"));
        const auto all = events.all();
        EXPECT_EQ(std::count(all.begin(), all.end(), "worker:download"), startedBefore) << "no worker started";
    }

    // The next readable answer goes in whole.
    cloud().reset();
    cloud().setRoutes(
        {{.method = "POST", .path = kInitiate, .reply = {.status = 200, .body = "<mini-clouds-complete/>"}},
         {.method = "POST", .path = kDelta, .reply = {.status = 200, .body = whole}}});
    runOnce();
    EXPECT_EQ(queueRows(files.downloadTableDb).size(), 2000u);
    EXPECT_FALSE(fsys::exists(sync() / "gone.txt"));
    EXPECT_TRUE(fsys::exists(sync() / "mine(conflict1).txt"));
}

// ---------------------------------------------------------------------------
// Server paths

TEST_F(SyncCrawl, HostileServerPathsTouchNothing) {
    put("inside.txt", "in", 1);
    put("Team/t.txt", "t", 2);
    fsys::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "x") << "precious";
    std::ofstream(dir / "x") << "precious too";
    fsys::create_directory_symlink(dir / "outside", sync() / "link");
    replyWith(Reply{}, miniClouds({}, {{"7", "Team"}}));
    runOnce();

    struct Case {
        std::string path, name;
    } cases[] = {
        {"..", "x"},
        {"Corvana\\..", "x"},
        {"Corvana\\..\\outside", "x"},
        {"Corvana/../outside", "x"},
        {"Docs\\x", "x"},
        {"/", "x"},
        {dir.path().string() + "/outside", "x"},
        {"Corvana", ""},
        {"Corvana", "."},
        {"Corvana", ".."},
        {"Corvana", "a/b"},
        {"Corvana", std::string("inside.txt\0x", 12)},
        {"Corvana", "Team"},
        {"Corvana\\link", "x"},
        {"Corvana", "link"},
        {"", "Corvana"},
    };
    auto j = job();
    j->createCurrentImageTable();
    for (const auto& c : cases) {
        FileTO f;
        f.abstractFilePath = c.path;
        f.fileName = c.name;
        j->deletedFromServerFileTOList.push_back(f);
        if (c.name == "link") continue;  // renaming the link itself is harmless
        RenamedTO r;
        r.abstractFilePath = c.path;
        r.oldFileName = c.name;
        r.newfileName = "renamed";
        j->conflictedFilesFileTOList.push_back(r);
        r.oldFileName = "inside.txt";
        r.newfileName = c.name;
        j->conflictedFilesFileTOList.push_back(r);
    }
    j->deleteFilesFromHost();
    j->renameFilesInHost();
    EXPECT_EQ(read(dir / "outside" / "x"), "precious");
    EXPECT_EQ(read(dir / "x"), "precious too");
    EXPECT_EQ(read(sync() / "inside.txt"), "in");
    EXPECT_EQ(read(sync() / "Team/t.txt"), "t");
    EXPECT_TRUE(fsys::is_symlink(sync() / "link"));
    EXPECT_FALSE(fsys::exists(sync() / "renamed"));
}

TEST_F(SyncCrawl, ServerDeletesRemoveOnlyWhatThisDeviceDidNotChange) {
    put("same.txt", "unchanged", 1);
    put("edited.txt", "before", 2);
    put("docs/old.txt", "old", 3);
    runOnce();

    put("edited.txt", "after", 20);
    put("docs/new.txt", "new here", 21);
    Reply reply;
    reply.deleted = fileXml("Corvana", "same.txt") + fileXml("Corvana", "edited.txt") +
                    fileXml("Corvana", "docs", "null", true) + fileXml("Corvana/docs", "old.txt") +
                    fileXml("Corvana", "missing.txt");
    cloud().reset();
    replyWith(reply);
    runOnce();
    EXPECT_FALSE(fsys::exists(sync() / "same.txt"));
    EXPECT_EQ(read(sync() / "edited.txt"), "after");
    EXPECT_EQ(tree(sync() / "docs"), (Names{"new.txt"}));
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 3));
    EXPECT_TRUE(uploadRows().count("Corvana|edited.txt"));
    EXPECT_TRUE(uploadRows().count("Corvana/docs|new.txt"));

    // What was kept is offered again by the next run.
    cloud().reset();
    replyWith(Reply{});
    runOnce();
    Names added = listOf(lastDelta(), "new-file-list");
    EXPECT_TRUE(added.count("Corvana|docs")) << *added.begin();
}

TEST_F(SyncCrawl, RenamesNeverReplaceAnEntry) {
    put("mine.txt", "mine", 1);
    put("theirs.txt", "theirs", 2);
    put("clash.txt", "clash", 3);
    runOnce();
    UploadTableImpl(files.uploadTableDb).clearTable();  // as the upload worker leaves it

    Reply reply;
    auto rename = [](const std::string& from, const std::string& to) {
        return "<file><old_file-name>" + from + "</old_file-name><new_file-name>" + to +
               "</new_file-name><file-path>Corvana</file-path><checksum>x</checksum></file>";
    };
    reply.rename = rename("mine.txt", "mine(conflict1).txt") + rename("clash.txt", "theirs.txt");
    cloud().reset();
    replyWith(reply);
    put("mine.txt", "mine 2", 10);  // changed: queued for upload under its old name
    auto j = runOnce();
    EXPECT_EQ(read(sync() / "mine(conflict1).txt"), "mine 2");
    EXPECT_FALSE(fsys::exists(sync() / "mine.txt"));
    EXPECT_EQ(read(sync() / "theirs.txt"), "theirs");
    EXPECT_EQ(read(sync() / "clash.txt"), "clash");
    EXPECT_EQ(uploadRows(), (Names{"Corvana|mine(conflict1).txt"}));
    ASSERT_EQ(j->balloons.size(), 1u);
    EXPECT_EQ(j->balloons[0], (std::pair<std::string, std::string>{
                                  "File conflict detected",
                                  "The file mine.txt was renamed to mine(conflict1).txt due to conflicting content."}));
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 3)) << "the clash stays for the next run";
}

// ---------------------------------------------------------------------------
// A missing tree and a stop

// A backslash is a legal name here and a separator in every sync path: the
// upload and the download refuse such a name, so the crawl leaves it out
// (and all below it) with one warning naming it, in the main folder and in
// a mini cloud, run after run; it is never announced and fails nothing.
TEST_F(SyncCrawl, NamesNoSyncPathCanCarryAreNeverAnnounced) {
    put("ok.txt", "ok", 1);
    put("a\\b.txt", "backslash", 2);
    put("x\\y/f.txt", "below a backslash folder", 3);
    put("Team/t.txt", "t", 4);
    put("Team/c\\d.txt", "backslash in a mini cloud", 5);
    const Names skipped = {sync().string() + "/a\\b.txt", sync().string() + "/x\\y",
                           (sync() / "Team").string() + "/c\\d.txt"};
    const Names announced = {"Corvana|ok.txt", "Corvana\\Team|t.txt"};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "second run");
        cloud().reset();
        replyWith(Reply{}, miniClouds({}, {{"7", "Team"}}));
        logging::Capture capture;
        runOnce();
        Names listed;
        for (const auto& doc : deltas())
            for (const char* list : {"new-file-list", "modified-file-list", "deleted-file-list"})
                for (const auto& entry : listOf(doc, list)) listed.insert(entry);
        EXPECT_EQ(listed, run == 0 ? announced : Names{});
        // The queue keeps the local form.
        EXPECT_EQ(uploadRows(), run == 0 ? (Names{"Corvana|ok.txt", "Corvana/Team|t.txt"}) : Names{});
        EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
        for (const auto& name : skipped) {
            std::size_t warnings = 0;
            for (const auto& line : capture.lines())
                warnings += line.level == spdlog::level::warn && line.text.find("Skipping " + name + ":") == 0;
            EXPECT_EQ(warnings, 1u) << name;
        }
        UploadTableImpl(files.uploadTableDb).clearTable();
    }
}

TEST_F(SyncCrawl, AFolderThatCannotBeListedSendsNothingOfIt) {
    struct Case {
        const char* what;
        std::function<void()> remove;
        bool miniCloud;  // only the mini cloud is left out; the rest syncs on
    } cases[] = {
        // The mini cloud first: a sync folder made again is not the one
        // synced, so nothing would be synced after it.
        {"mini-cloud folder", [&] { fsys::remove_all(sync() / "Team"); }, true},
        {"sync folder", [&] { fsys::remove_all(sync()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fsys::create_directories(sync());
        put("a.txt", "a", 1);
        put("Team/t.txt", "t", 2);
        cloud().reset();
        replyWith(Reply{}, miniClouds({}, {{"7", "Team"}}));
        runOnce();
        c.remove();
        cloud().reset();
        Reply everything;
        everything.deleted = fileXml("Corvana", "a.txt");
        replyWith(everything, miniClouds({}, {{"7", "Team"}}));
        auto j = runOnce();
        if (c.miniCloud) {
            for (const auto& r : cloud().requests()) EXPECT_NE(r.path, kMcDelta) << "nothing of the mini cloud sent";
            ASSERT_EQ(deltas().size(), 1u) << "the rest of the folder synced on";
            EXPECT_TRUE(listOf(deltas()[0], "deleted-file-list").empty());
        } else {
            EXPECT_TRUE(deltas().empty());
        }
        EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 3));
        EXPECT_FALSE(fsys::exists(sync() / "Team")) << "not made again empty";
    }
}

// The sync folder synced before and not there as it was: moved away (and
// maybe made again empty by the next start), replaced, or the empty mount
// point of a disk that is not mounted. Nothing is sent, nothing is made.
struct SyncFolderCase {
    const char* what;
    bool onItsOwnDisk;  // synced on a file system mounted at the sync folder
    std::function<void(const fsys::path& folder)> change;
    std::function<void(const fsys::path& folder)> expectLeft;
};

void PrintTo(const SyncFolderCase& c, std::ostream* out) {
    *out << c.what;
}

class SyncFolderNotTheOneSynced : public SyncCrawl, public ::testing::WithParamInterface<SyncFolderCase> {
  protected:
    void TearDown() override {
        if (mounted) ::umount2(sync().c_str(), MNT_DETACH);
        SyncCrawl::TearDown();
    }
    bool mounted = false;
};

TEST_P(SyncFolderNotTheOneSynced, FailsTheRunWithItsReasonAndSendsNoDelta) {
    const SyncFolderCase& c = GetParam();
    if (c.onItsOwnDisk) {
        if (::mount("tmpfs", sync().c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "mounting is refused here: " << std::strerror(errno);
        mounted = true;
    }
    put("a.txt", "a", 1);
    put("docs/b.txt", "b", 2);
    runOnce();
    ASSERT_EQ(deltas().size(), 1u);
    ASSERT_EQ(NotificationHelper::getStatusPair(), Status(100, 12));

    if (mounted) {
        ASSERT_EQ(::umount2(sync().c_str(), 0), 0) << std::strerror(errno);
        mounted = false;
    }
    c.change(sync());
    events.clear();
    cloud().reset();
    Reply reply;
    reply.deleted = fileXml("Corvana", "a.txt");
    replyWith(reply);
    auto j = runOnce();
    EXPECT_TRUE(deltas().empty()) << "no delta, so no deletion, reaches the cloud";
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 3));
    EXPECT_EQ(NotificationHelper::getCurrentStatus(), "Sync Failed");
    const std::string reason = NotificationHelper::getSyncFailureReason();
    EXPECT_NE(reason.find("The sync folder " + sync().string()), std::string::npos) << reason;
    ASSERT_EQ(j->balloons.size(), 1u);
    EXPECT_EQ(j->balloons[0], (std::pair<std::string, std::string>{"Sync Failed", reason}));
    EXPECT_EQ(events.indexOf("worker:download"), events.all().size()) << "no transfer ran";
    c.expectLeft(sync());

    // Again at the next run: the refusal does not wear off.
    cloud().reset();
    replyWith(reply);
    runOnce();
    EXPECT_TRUE(deltas().empty());
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 3));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncFolderNotTheOneSynced,
    ::testing::Values(SyncFolderCase{"removed", false,
                                     [](const fsys::path& f) { fsys::rename(f, f.string() + ".moved"); },
                                     [](const fsys::path& f) { EXPECT_FALSE(fsys::exists(fsys::symlink_status(f))); }},
                      SyncFolderCase{"replaced_by_an_empty_folder", false,
                                     [](const fsys::path& f) {
                                         fsys::rename(f, f.string() + ".moved");
                                         fsys::create_directory(f);
                                     },
                                     [](const fsys::path& f) { EXPECT_TRUE(fsys::is_empty(f)); }},
                      SyncFolderCase{"replaced_by_a_file", false,
                                     [](const fsys::path& f) {
                                         fsys::rename(f, f.string() + ".moved");
                                         writeFile(f, "not a folder");
                                     },
                                     [](const fsys::path& f) { EXPECT_EQ(readFile(f), "not a folder"); }},
                      SyncFolderCase{"its_disk_not_mounted", true, [](const fsys::path&) {},
                                     [](const fsys::path& f) { EXPECT_TRUE(fsys::is_empty(f)); }}),
    [](const ::testing::TestParamInfo<SyncFolderCase>& param) { return std::string(param.param.what); });

// The user's choice: the present folder is compared with the last snapshot,
// so nothing reads as deleted and what it lacks comes back from the cloud
// (asked for by the device: the delta names the last successful crawl, the
// cloud sends only what changed); the choice holds for one run that ends,
// the new folder is the one synced then.
TEST_F(SyncCrawl, AnAcceptedNewSyncFolderIsComparedWithTheLastSnapshot) {
    put("a.txt", "a", 1);
    runOnce();
    fsys::rename(sync(), sync().string() + ".moved");
    fsys::create_directory(sync());
    cloud().reset();
    replyWith(Reply{});
    runOnce();
    ASSERT_TRUE(deltas().empty());

    writeFile(files.baseDb / "syncFolder.accept", "");
    put("new.txt", "n", 3);
    cloud().reset();
    replyWith(Reply{});
    runOnce();
    ASSERT_EQ(deltas().size(), 1u);
    EXPECT_EQ(listOf(lastDelta(), "deleted-file-list"), Names{});
    EXPECT_EQ(listOf(lastDelta(), "new-file-list"), (Names{"Corvana|new.txt"}));
    EXPECT_EQ(lastDelta().find("<last-succesful-crawl-timestamp>0</last-succesful-crawl-timestamp>"), std::string::npos)
        << lastDelta();
    EXPECT_EQ(downloadRows(), (Names{"Corvana|a.txt"}));
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 12));
    EXPECT_EQ(NotificationHelper::getSyncFailureReason(), "");
    EXPECT_FALSE(fsys::exists(files.baseDb / "syncFolder.accept")) << "one choice, one run";

    // From now on the new folder is the one synced.
    cloud().reset();
    replyWith(Reply{});
    runOnce();
    EXPECT_EQ(deltas().size(), 1u);
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 12));
}

// The record of the folder synced before, as an earlier run or version left
// it. A folder mounted again keeps its inode, birth time and file system but
// may get another device number; a record of the old form (no file-system
// identity) is compared as it was and written again in the present form.
TEST_F(SyncCrawl, TheSyncFolderIsKnownByWhatSurvivesARemount) {
    put("a.txt", "a", 1);
    runOnce();
    const fsys::path record = files.baseDb / "syncFolder";
    const auto now = folderIdentity(sync());
    ASSERT_TRUE(now);
    ASSERT_TRUE(now->fileSystemId);
    const auto text = [](std::uint64_t device, std::uint64_t inode, std::int64_t birth) {
        return "device=" + std::to_string(device) + "\ninode=" + std::to_string(inode) +
               "\nbirth=" + std::to_string(birth) + "\n";
    };
    const std::string fileSystem = (now->fileSystemUuid.empty() ? "" : "fsuuid=" + now->fileSystemUuid + "\n") +
                                   "fsid=" + std::to_string(*now->fileSystemId) + "\n";
    struct Case {
        const char* what;
        std::string record;
        bool synced;
    };
    const Case cases[] = {
        {"another device number", text(now->device + 7, now->inode, now->birthNanos) + fileSystem, true},
        {"old form", text(now->device, now->inode, now->birthNanos), true},
        {"another inode", text(now->device + 7, now->inode + 1, now->birthNanos) + fileSystem, false},
        {"another birth time", text(now->device, now->inode, now->birthNanos + 1) + fileSystem, now->birthNanos == 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(record, c.record);
        cloud().reset();
        replyWith(Reply{});
        runOnce();
        if (c.synced) {
            EXPECT_EQ(deltas().size(), 1u);
            EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 12));
            EXPECT_EQ(readFolderIdentity(record), now) << "kept in the present form";
            EXPECT_EQ(fsys::status(record).permissions() & fsys::perms::all,
                      fsys::perms::owner_read | fsys::perms::owner_write);
        } else {
            EXPECT_TRUE(deltas().empty());
            EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 3));
            const std::string reason = NotificationHelper::getSyncFailureReason();
            EXPECT_NE(reason.find("create the file " + (files.baseDb / "syncFolder.accept").string()),
                      std::string::npos)
                << reason;
        }
    }
}

// The sync folder replaced while the run crawls it (moved away and made
// again, or its disk unmounted): what the crawl did not see there must not
// be sent as deleted.
TEST_F(SyncCrawl, ASyncFolderReplacedDuringTheCrawlSendsNoDelta) {
    put("a.txt", "a", 1);
    put("b.txt", "b", 2);
    runOnce();
    ASSERT_EQ(deltas().size(), 1u);
    put("b.txt", "b changed", 3);
    cloud().reset();
    replyWith(Reply{});
    const fsys::path moved = sync().string() + ".moved";
    auto j = job();
    j->onHash = [&](TestSyncJob&, const std::string&) {
        if (fsys::exists(moved)) return;
        fsys::rename(sync(), moved);
        fsys::create_directory(sync());
    };
    j->run();
    ASSERT_TRUE(fsys::exists(moved)) << "the crawl hashed the changed file";
    EXPECT_TRUE(deltas().empty()) << lastDelta();
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 3));
    const std::string reason = NotificationHelper::getSyncFailureReason();
    EXPECT_NE(reason.find((files.baseDb / "syncFolder.accept").string()), std::string::npos) << reason;
}

TEST_F(SyncCrawl, AStopDuringTheCrawlSendsNoDelta) {
    put("a.txt", "a", 1);
    put("b.txt", "b", 2);
    auto j = job();
    j->onHash = [](TestSyncJob& self, const std::string&) { self.shouldKillCrawl = true; };
    j->run();
    EXPECT_TRUE(deltas().empty());
    EXPECT_FALSE(j->jobSucceded);
    EXPECT_EQ(events.indexOf("batch:COMPLETED"), events.all().size());
    EXPECT_EQ(events.indexOf("worker:download"), events.all().size());
}

}  // namespace
}  // namespace quillon
