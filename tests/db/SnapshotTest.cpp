// The sync snapshots: their register and life cycle, and the differences
// between two snapshots.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "DbTestSupport.h"
#include "db/ActivityHistoryDAO.h"
#include "db/CrawlLifecycle.h"
#include "db/ImageTableDAO.h"
#include "db/ImageTableHistoryDAO.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"

namespace quillon {
namespace {

using testing::DbFolder;
using testing::openDb;

// Runs the snapshot register and the snapshot tables against database files in a DbFolder that
// each test gets anew. A snapshot is created through ImageTableHistoryImpl with a stamp: its table
// is ImageTable plus the stamp, in a file of the same name under baseDb. The derived fixture adds
// a previous and a current snapshot and plays a cycle between them. Rows are stored, previous rows
// the crawl did not bring are carried into the current snapshot, and then the differences are
// read. The carry-over must come before the deleted list, which is read from the current snapshot
// alone.
ActivityTO runActivity(CrawlLifecycle state, std::int64_t stamp, const char* up = "0", const char* down = "0") {
    ActivityTO a;
    a.activityName = name(state);
    a.activityTimeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(stamp));
    a.uploadCount = up;
    a.downloadCount = down;
    a.batchId = "batch";
    return a;
}

// Metadata and modification time are the same for every entry built here, so two entries with the
// same folder and name differ by digest, mini-cloud or exists flag alone. That lets a test pin a
// reported change on the digest.
FileTO entry(const std::string& folder, const std::string& name, const std::string& md5,
             const std::string& cloud = "mc1", bool exists = true) {
    FileTO f;
    f.fileName = name;
    f.abstractFilePath = folder;
    f.miniCloudId = cloud;
    f.md5checksum = md5;
    f.metaData = "m";
    f.lastModifiedTimestamp = 1700000000000;
    f.isExists = exists;
    return f;
}

// Builds folder|name keys for comparing without regard to order. A failed read (no list) and an
// empty list both give an empty set, so a test that must tell them apart has to check the optional
// itself.
std::set<std::string> namesOf(const std::optional<std::vector<FileTO>>& files) {
    std::set<std::string> out;
    if (files) {
        for (const auto& f : *files) out.insert(orNull(f.abstractFilePath) + "|" + orNull(f.fileName));
    }
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// register and no snapshot of an earlier test.
class SnapshotTest : public ::testing::Test {
  protected:
    // Both databases are needed before the first snapshot: creating one writes an activity row as
    // well as a register row. The stamp "0" names no snapshot here, it merely fills the
    // constructor.
    void SetUp() override {
        ASSERT_TRUE(ActivityHistoryImpl(folder.files.activityDb).createActivityHistoryDB());
        ASSERT_TRUE(history("0").createImageTableHistory());
    }

    // Gives a new object on each call. The stamp decides the name of a table to be created, while
    // the current, previous and oldest names are read from the register on disk, so an object made
    // with "0" can answer for all runs.
    ImageTableHistoryImpl history(const std::string& stamp) {
        return ImageTableHistoryImpl(folder.files.imageTableHistoryDb, stamp, folder.files.baseDb);
    }
    // A snapshot registered as the sync engine creates it.
    std::string snapshot(std::int64_t stamp) {
        // The activity carries the same stamp as the table name, as it does in a real run. A
        // failed creation is recorded by EXPECT_TRUE and the test goes on.
        auto created = history(std::to_string(stamp)).createImageTable(runActivity(CrawlLifecycle::SCANNING, stamp));
        EXPECT_TRUE(created);
        return created ? *created->imageTableName : "";
    }

    // Must stay declared before images, whose initializer reads folder.files: members are
    // initialized in the order of their declaration.
    DbFolder folder;
    ImageTableImpl images{folder.files.baseDb / "unused", folder.files.baseDb};
};

// Plays three runs 100 seconds apart. After the first, the one snapshot is both current and
// oldest; after the second, the oldest is also the previous one and is kept; in the third, the
// oldest (1700000000000) differs from the previous (1700000100000) and is dropped. Two snapshots
// remain at the end.
TEST_F(SnapshotTest, ThreeRunsKeepTheCurrentAndThePreviousSnapshot) {
    ActivityHistoryImpl activities(folder.files.activityDb);
    struct Run {
        std::int64_t stamp;
        // No value for the first run, when there is nothing to compare with.
        Text expectedPrevious;
        bool dropsOldest;
    };
    const Run runs[] = {
        {1700000000000, std::nullopt, false},
        {1700000100000, "ImageTable1700000000000", false},
        {1700000200000, "ImageTable1700000100000", true},
    };
    for (const Run& r : runs) {
        auto h = history(std::to_string(r.stamp));
        auto created = h.createImageTable(runActivity(CrawlLifecycle::SCANNING, r.stamp));
        ASSERT_TRUE(created);
        EXPECT_EQ(created->imageTableName, "ImageTable" + std::to_string(r.stamp));
        // The id ties the run to its row in the activity history; the same id is handed back below
        // when the run ends.
        EXPECT_GT(created->activityId, 0);
        EXPECT_EQ(h.getCurrentImageTableName(), created->imageTableName);
        // The snapshot just created is already registered, so the previous one is the second
        // newest name and not the newest.
        EXPECT_EQ(h.getPreviousImageTableName(), r.expectedPrevious);

        // The end of the run: drop the oldest unless it is the previous one.
        Text oldest = h.getOldestImageTableName();
        ASSERT_TRUE(oldest);
        // The null check comes first because the previous name is dereferenced after it. In the
        // first run there is no previous, so the sole snapshot is never a candidate for dropping.
        bool drop = r.expectedPrevious && *oldest != *r.expectedPrevious;
        EXPECT_EQ(drop, r.dropsOldest);
        if (drop) {
            // Dropping a snapshot also closes the run. With the id of the row opened at creation,
            // the SCANNING row becomes FINISHED with the counts 12 and 34, which the checks on the
            // current status below read back.
            ActivityTO finished = runActivity(CrawlLifecycle::FINISHED, r.stamp, "12", "34");
            finished.activityID = created->activityId;
            EXPECT_TRUE(h.deleteImageTable(oldest, finished));
            EXPECT_EQ(*oldest, "ImageTable1700000000000");
            EXPECT_FALSE(testing::tableNames(folder.files.baseDb / *oldest).count(*oldest));
            auto row = activities.getCurrentStatusFromActivityHistoryTable();
            ASSERT_TRUE(row);
            EXPECT_EQ(row->activityID, created->activityId);
            EXPECT_EQ(row->activityName, "FINISHED");
            EXPECT_EQ(row->uploadCount, "12");
            EXPECT_EQ(row->downloadCount, "34");
        }
    }
    // Asks through a fresh object to show that the names come from the register and not from
    // anything the objects in the loop remembered.
    auto h = history("0");
    EXPECT_EQ(h.getOldestImageTableName(), "ImageTable1700000100000");
    EXPECT_EQ(h.getPreviousImageTableName(), "ImageTable1700000100000");
    EXPECT_EQ(h.getCurrentImageTableName(), "ImageTable1700000200000");
}

// A snapshot name is ImageTable followed by digits alone. Names become part of SQL text and of a
// file path, where they cannot be bound as parameters, so each entry point has to refuse other
// names before using them.
TEST_F(SnapshotTest, NamesThatAreNoSnapshotNamesAreRefused) {
    std::string good = snapshot(1700000000000);
    logging::Capture capture;
    auto h = history("1; drop table ActivityHistory");
    // The stamp is appended to ImageTable, so a stamp with other text than digits makes a bad name
    // and creation fails before anything is registered.
    EXPECT_FALSE(h.createImageTable(runActivity(CrawlLifecycle::SCANNING, 1)));
    // The cases cover a name with no digits, text after the digits, a dot, the wrong letter case,
    // another prefix, a quote and an SQL comment mark after an otherwise good name.
    for (const char* bad : {"ImageTable", "ImageTable1 ; drop table x", "ImageTable1.x", "imagetable1", "Other1",
                            "ImageTable1\"", "ImageTable1700000000000--"}) {
        EXPECT_FALSE(h.deleteImageTable(bad, ActivityTO{})) << bad;
        EXPECT_FALSE(images.getImageInformation(bad)) << bad;
        // The bad name is given as the previous snapshot and the good one as the current, so the
        // refusal is due to the bad name.
        EXPECT_FALSE(images.getNewlyCreatedFilesBetweenImageTables(bad, good, "mc1")) << bad;
        EXPECT_FALSE(images.storeImageInformation(entry("", "a", "1"), bad)) << bad;
    }
    // The register, the activity table and the folder are unchanged: the good snapshot is still
    // current, ActivityHistory was not dropped, and no refused name was opened as a database,
    // which would have added a file to the count.
    EXPECT_EQ(h.getCurrentImageTableName(), good);
    EXPECT_EQ(testing::tableNames(folder.files.activityDb), std::set<std::string>{"ActivityHistory"});
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.files.baseDb), {}), 3);
}

// Removing a snapshot whose file is gone must still take its name off the register; otherwise the
// stale name would come back as the oldest at each later run.
TEST_F(SnapshotTest, AMissingSnapshotFileStillLeavesTheRegister) {
    auto h = history("0");
    // Written straight into the register, since createImageTable would have made the file too.
    openDb(folder.files.imageTableHistoryDb).exec("insert into ImageTableHistory values('ImageTable1600000000000')");
    logging::Capture capture;

    // Reports success although the snapshot could not be opened; the failure shows in the log
    // alone.
    EXPECT_TRUE(h.deleteImageTable("ImageTable1600000000000", runActivity(CrawlLifecycle::FINISHED, 0)));

    EXPECT_FALSE(h.getCurrentImageTableName());
    // SQLite creates a missing database file when it opens one by default, so the attempt to reach
    // the absent snapshot must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(folder.files.baseDb / "ImageTable1600000000000"));
    EXPECT_TRUE(capture.containsFragment("SQLException while geting Connection with new url"));
}

// Creation touches the snapshot file, the register and the activity history. When one part fails,
// the others must be undone, or the next run would take a half-made snapshot for its previous one.
TEST_F(SnapshotTest, AFailedCreationRegistersNothingAndLeavesNoFile) {
    // Without its table the activity row cannot be written, which makes creation fail while the
    // register itself is still usable.
    openDb(folder.files.activityDb).exec("drop table ActivityHistory");
    logging::Capture capture;

    EXPECT_FALSE(history("1700000000000").createImageTable(runActivity(CrawlLifecycle::SCANNING, 1)));

    EXPECT_TRUE(capture.containsFragment("SQLException while creating Image Table"));
    // The name is logged on the failing path too, so this message is no sign that the snapshot
    // exists.
    EXPECT_TRUE(capture.contains("The Created table name is:ImageTable1700000000000"));
    EXPECT_FALSE(history("0").getCurrentImageTableName());
    EXPECT_FALSE(std::filesystem::exists(folder.files.baseDb / "ImageTable1700000000000"));
}

// Snapshots are told apart and ordered by stamp. The next stamp is the clock's time, or the newest
// stamp plus one when the clock is not past it, so a clock set back cannot turn a new snapshot
// into an older one.
TEST_F(SnapshotTest, TheNextStampNeverSortsBeforeTheNewestSnapshot) {
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    // Declared after fake so that it is destroyed first, while the platform it refers to is still
    // alive.
    platform::ScopedPlatform scoped(fake);
    auto h = history("0");
    fake.fakeClock.set(1700000000000);
    EXPECT_EQ(h.nextSnapshotStamp(), 1700000000000);  // no snapshot yet

    snapshot(1700000000000);
    fake.fakeClock.set(1690000000000);  // the clock stepped back
    // The clock says 1690000000000, below the newest stamp 1700000000000, so the answer is
    // 1700000000000 + 1.
    EXPECT_EQ(h.nextSnapshotStamp(), 1700000000001);
    fake.fakeClock.set(1700000000000);
    // An equal clock also moves on by one; the same stamp would give the name of a table that
    // already exists.
    EXPECT_EQ(h.nextSnapshotStamp(), 1700000000001);
    fake.fakeClock.set(1700000005000);
    // Five seconds past the newest stamp, the clock is used as it is.
    EXPECT_EQ(h.nextSnapshotStamp(), 1700000005000);
}

// Adds two empty snapshots and a folder on disk that stands for the synced files. The tests fill
// the snapshots themselves and choose which files are present.
class DifferenceTest : public SnapshotTest {
  protected:
    void SetUp() override {
        SnapshotTest::SetUp();
        // The older stamp goes to the previous snapshot, so the register agrees with the roles the
        // two names have in the tests.
        previous = snapshot(1700000000000);
        current = snapshot(1700000100000);
        std::filesystem::create_directories(syncFolder.path() / "docs");
    }

    // The cycle as the sync engine runs it for one mini-cloud.
    struct Delta {
        std::set<std::string> added, modified, deleted;
        // Result of the carry-over. Worth checking along with the sets, because after a failed
        // carry-over the deleted set would be empty for the wrong reason.
        bool carried = false;
    };
    // Stores both lists, carries over for one mini-cloud and reads the three differences for that
    // mini-cloud. Rows of other mini-clouds may be in either list and must not show in the result.
    Delta cycle(const std::vector<FileTO>& before, const std::vector<FileTO>& crawl, const std::string& cloud = "mc1") {
        EXPECT_TRUE(images.storeImageInformation(before, previous));
        EXPECT_TRUE(images.storeImageInformation(crawl, current));
        Delta d;
        // Copies the previous rows of this mini-cloud that the crawl did not bring into the
        // current snapshot and flags them by whether the file is still under syncFolder. Those
        // flagged as gone are what the deleted list returns.
        d.carried = images.addPreviousFilesFromPreviousImageTable(previous, current, syncFolder.path().string(), cloud);
        d.deleted = namesOf(images.getDeletedFilesBetweenImageTables(current, cloud));
        d.modified = namesOf(images.getFilesModifilesBetweenImageTables(previous, current, cloud));
        // Read after the carry-over, yet carried rows do not appear as new, since each has its row
        // in the previous snapshot.
        d.added = namesOf(images.getNewlyCreatedFilesBetweenImageTables(previous, current, cloud));
        return d;
    }

    // Root of the presence checks: an entry is looked for at this path, then its folder, then its
    // name.
    testing::TempDir syncFolder;
    std::string previous, current;
};

TEST_F(DifferenceTest, TheDeltaOfACycle) {
    // The one file on disk in this test. Entries such as docs/old have no file, so they count as
    // deleted once the crawl no longer brings them.
    testing::writeFile(syncFolder / "docs" / "outside.txt", "still here");
    struct Case {
        const char* name;
        std::vector<FileTO> before, crawl;
        std::set<std::string> added, modified, deleted;
    };
    // A rename is not recognised as such: docs/old to docs/new with the same digest gives one
    // added and one deleted entry. An entry whose previous row already has exists false is not
    // reported as deleted a second time.
    const std::vector<Case> cases = {
        {"identical", {entry("docs", "a", "1")}, {entry("docs", "a", "1")}, {}, {}, {}},
        {"content change", {entry("docs", "a", "1")}, {entry("docs", "a", "2")}, {}, {"docs|a"}, {}},
        {"rename", {entry("docs", "old", "1")}, {entry("docs", "new", "1")}, {"docs|new"}, {}, {"docs|old"}},
        {"outside the crawl, still there", {entry("docs", "outside.txt", "1")}, {}, {}, {}, {}},
        {"deleted at the previous cycle already", {entry("docs", "gone", "1", "mc1", false)}, {}, {}, {}, {}},
        {"other mini-cloud", {entry("docs", "x", "1", "mc2")}, {entry("docs", "y", "1", "mc2")}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        // The cases share the two snapshots, so rows of the case before have to go first. They are
        // removed at the start of a case, which leaves the rows of the last one for the checks
        // after the loop.
        openDb(folder.files.baseDb / previous).exec("delete from " + previous);
        openDb(folder.files.baseDb / current).exec("delete from " + current);

        Delta d = cycle(c.before, c.crawl);

        EXPECT_TRUE(d.carried) << c.name;
        EXPECT_EQ(d.added, c.added) << c.name;
        EXPECT_EQ(d.modified, c.modified) << c.name;
        EXPECT_EQ(d.deleted, c.deleted) << c.name;
    }
    // The other mini-cloud's own cycle sees its rename.
    EXPECT_TRUE(images.addPreviousFilesFromPreviousImageTable(previous, current, syncFolder.path().string(), "mc2"));
    // Uses the mc2 rows left by the last case. The mc1 cycle did not carry docs/x, so this
    // carry-over is the first to do so and flags it as gone.
    EXPECT_EQ(namesOf(images.getDeletedFilesBetweenImageTables(current, "mc2")), std::set<std::string>{"docs|x"});
    EXPECT_EQ(namesOf(images.getNewlyCreatedFilesBetweenImageTables(previous, current, "mc2")),
              std::set<std::string>{"docs|y"});
}

// Both previous entries are missing from an empty crawl. They are both carried, and the file on
// disk decides the flag: kept.txt exists, lost.txt does not.
TEST_F(DifferenceTest, CarriedEntriesAreFlaggedByWhetherTheyStillExist) {
    testing::writeFile(syncFolder / "docs" / "kept.txt", "x");
    cycle({entry("docs", "kept.txt", "1"), entry("docs", "lost.txt", "2")}, {});
    auto rows = images.getImageInformation(current);
    ASSERT_TRUE(rows && rows->size() == 2);
    for (const auto& f : *rows) EXPECT_EQ(f.isExists, *f.fileName == "kept.txt") << *f.fileName;
    auto onlyMc1 = images.getImageInformationWithMiniCloudId(current, "mc1");
    EXPECT_EQ(onlyMc1->size(), 2u);
    // A mini-cloud without rows gives an empty list, not a missing one, so "no rows" stays
    // distinct from "could not read".
    EXPECT_TRUE(images.getImageInformationWithMiniCloudId(current, "mc2")->empty());
}

// The visitor forms hand over one row at a time instead of building a list. They must give the
// same rows in the same order, with the same digest and flag.
TEST_F(DifferenceTest, TheRowByRowFormsVisitTheRowsOfTheListForms) {
    testing::writeFile(syncFolder / "docs" / "kept.txt", "x");
    // The rows give every form something to visit: a changes from digest 1 to 2, old is gone,
    // kept.txt is carried as present, new and new2 are added, and z is unchanged.
    cycle({entry("docs", "a", "1"), entry("docs", "old", "1"), entry("docs", "kept.txt", "1"), entry("docs", "z", "1")},
          {entry("docs", "a", "2"), entry("docs", "new", "1"), entry("docs", "new2", "3"), entry("docs", "z", "1")});
    // Keeps the order and includes digest and flag, so a form that returned the previous row in
    // place of the current one would be noticed.
    auto names = [](const std::vector<FileTO>& rows) {
        std::vector<std::string> out;
        for (const auto& f : rows)
            out.push_back(orEmpty(f.abstractFilePath) + "|" + orEmpty(f.fileName) + "|" + orNull(f.md5checksum) +
                          (f.isExists ? "+" : "-"));
        return out;
    };
    struct Form {
        const char* name;
        std::optional<std::vector<FileTO>> list;
        // Wraps a call with its arguments already filled in, so forms with different parameters
        // can run in one loop.
        std::function<bool(const ImageTableImpl::RowVisitor&)> visit;
    };
    std::vector<Form> forms;
    // The list is read here, while the visiting call runs later in the loop. Nothing is written in
    // between, so both see the same rows.
    forms.push_back({"new", images.getNewlyCreatedFilesBetweenImageTables(previous, current, "mc1"),
                     [&](const auto& v) { return images.forEachNewlyCreatedFile(previous, current, "mc1", v); }});
    forms.push_back({"modified", images.getFilesModifilesBetweenImageTables(previous, current, "mc1"),
                     [&](const auto& v) { return images.forEachModifiedFile(previous, current, "mc1", v); }});
    forms.push_back({"deleted", images.getDeletedFilesBetweenImageTables(current, "mc1"),
                     [&](const auto& v) { return images.forEachDeletedFile(current, "mc1", v); }});
    forms.push_back({"all", images.getImageInformationWithMiniCloudId(current, "mc1"),
                     [&](const auto& v) { return images.forEachEntryWithMiniCloudId(current, "mc1", v); }});
    for (auto& f : forms) {
        ASSERT_TRUE(f.list) << f.name;
        std::vector<FileTO> visited;
        // Rows arrive as rvalues, which lets the visitor move them out instead of copying.
        EXPECT_TRUE(f.visit([&](FileTO&& row) { visited.push_back(std::move(row)); })) << f.name;
        EXPECT_EQ(names(visited), names(*f.list)) << f.name;
        // Two empty results would also be equal, so each form must have found something.
        EXPECT_FALSE(f.list->empty()) << f.name;
    }
    // A snapshot that is not there: false, nothing visited.
    bool called = false;
    // One call names a previous snapshot that does not exist, the other a current one. Both must
    // return false before the visitor is called, so a caller never acts on part of a list.
    EXPECT_FALSE(images.forEachNewlyCreatedFile("ImageTable1", current, "mc1", [&](FileTO&&) { called = true; }));
    EXPECT_FALSE(images.forEachEntryWithMiniCloudId("ImageTable2", "mc1", [&](FileTO&&) { called = true; }));
    EXPECT_FALSE(called);
}

// The carry-over writes in batches, and a batch boundary must neither lose nor repeat a row. The
// one file on disk belongs to the highest number, f11999.
TEST_F(DifferenceTest, CarryingManyRowsKeepsEveryRowAndItsFlag) {
    // More rows than one carry transaction holds.
    std::vector<FileTO> before;
    for (int i = 0; i < 12000; ++i) before.push_back(entry("docs", "f" + std::to_string(i), "1"));
    testing::writeFile(syncFolder / "docs" / "f11999", "x");
    Delta d = cycle(before, {entry("docs", "f0", "1")});
    EXPECT_TRUE(d.carried);
    // One crawled row plus 11999 carried ones make 12000. Two of them exist, f0 from the crawl and
    // f11999 on disk, which leaves 11998 deleted.
    EXPECT_EQ(testing::count(folder.files.baseDb / current, "select count(*) from " + current), 12000);
    EXPECT_EQ(testing::count(folder.files.baseDb / current, "select count(*) from " + current + " where exist=1"), 2);
    EXPECT_EQ(d.deleted.size(), 11998u);
}

// The cycle at scale: the crawl's rows written by the snapshot writer, the
// carry-over flagging entries by a presence check, and the three lists read
// within the rows the crawl and the carry-over wrote. Each case gives the
// lists in the order they go on the wire; the forms over the whole snapshots
// give the same.
TEST_F(DifferenceTest, TheListsWithinTheCrawlAndCarryRowsAreTheWholeSnapshotLists) {
    struct Case {
        const char* name;
        std::vector<FileTO> before, otherCloudRows, crawl;
        std::set<std::string> present;  // path|name of carried entries still on the disk
        std::vector<std::string> added, modified, deleted;
        // How many carried entries the presence check denied. Rows of another mini-cloud are not
        // asked about and do not count.
        std::int64_t gone;
    };
    // An entry recorded as deleted that comes back with another digest is both added and modified:
    // the previous row says it did not exist, and its digest differs. In the ordering case a/x
    // comes before docs/x because the names are equal and the folder decides; modified entries
    // keep the order of the crawl.
    const std::vector<Case> cases = {
        {"unchanged (the crawl skips both files)",
         {entry("docs", "a", "1"), entry("docs", "b", "1")},
         {},
         {},
         {"docs|a", "docs|b"},
         {},
         {},
         {},
         0},
        {"content change", {entry("docs", "a", "1")}, {}, {entry("docs", "a", "2")}, {}, {}, {"docs|a"}, {}, 0},
        {"rename", {entry("docs", "old", "1")}, {}, {entry("docs", "new", "1")}, {}, {"docs|new"}, {}, {"docs|old"}, 1},
        {"new entries by name, then folder",
         {},
         {},
         {entry("docs", "z", "1"), entry("docs", "x", "1"), entry("a", "x", "1"), entry("docs", "m", "1")},
         {},
         {"docs|m", "a|x", "docs|x", "docs|z"},
         {},
         {},
         0},
        {"modified in the crawl's order",
         {entry("docs", "a", "1"), entry("docs", "z", "1"), entry("docs", "k", "1")},
         {},
         {entry("docs", "z", "2"), entry("docs", "a", "2")},
         {"docs|k"},
         {},
         {"docs|z", "docs|a"},
         {},
         0},
        {"deleted by name, then folder",
         {entry("docs", "c", "1"), entry("b", "a", "1"), entry("docs", "a", "1"), entry("docs", "kept", "1")},
         {},
         {},
         {"docs|kept"},
         {},
         {},
         {"b|a", "docs|a", "docs|c"},
         3},
        {"recorded as deleted, back with other content",
         {entry("docs", "x", "1", "mc1", false)},
         {},
         {entry("docs", "x", "2")},
         {},
         {"docs|x"},
         {"docs|x"},
         {},
         0},
        {"another mini cloud's rows before the crawl",
         {entry("docs", "a", "1"), entry("o", "gone", "1", "mc2")},
         {entry("o", "new", "1", "mc2"), entry("o", "old", "1", "mc2", false)},
         {entry("docs", "b", "1")},
         {"docs|a"},
         {"docs|b"},
         {},
         {},
         0},
    };
    // Keeps the order of the rows, unlike namesOf, because the order is part of what is compared
    // here.
    auto keys = [](const std::vector<FileTO>& rows) {
        std::vector<std::string> out;
        for (const auto& f : rows) out.push_back(orEmpty(f.abstractFilePath) + "|" + orEmpty(f.fileName));
        return out;
    };
    for (const Case& c : cases) {
        openDb(folder.files.baseDb / previous).exec("delete from " + previous);
        openDb(folder.files.baseDb / current).exec("delete from " + current);
        ASSERT_TRUE(images.storeImageInformation(c.before, previous)) << c.name;
        // Stored before the lower bound is taken, so rows of the other mini-cloud lie outside the
        // window of this crawl.
        ASSERT_TRUE(images.storeImageInformation(c.otherCloudRows, current)) << c.name;

        // Lower bound of the crawl's rows, itself not included. It must be taken before the writer
        // adds anything; an empty snapshot also gives a value.
        const auto after = images.lastRowId(current);
        ASSERT_TRUE(after) << c.name;
        {
            // The block ends the writer's life before the upper bound is read. Its rows are
            // committed by then, so lastRowId counts them.
            auto writer = images.openWriter(current);
            ASSERT_TRUE(writer) << c.name;
            ASSERT_TRUE(writer->add(c.crawl)) << c.name;
            ASSERT_TRUE(writer->commit()) << c.name;
        }
        // Splits the current snapshot: row ids above after and up to upTo are the crawl's, those
        // above upTo will be the carry-over's. Taken after the carry-over, it would put carried
        // rows into the crawl's window.
        const auto upTo = images.lastRowId(current);
        ASSERT_TRUE(upTo) << c.name;
        std::vector<std::string> asked;
        // Starts at a value no count can have, so an output that was never written cannot pass for
        // 0.
        std::int64_t gone = -1;
        ASSERT_TRUE(images.carryPreviousEntries(
            previous, current, "mc1",
            [&](std::string_view path, std::string_view name) {
                // Makes strings of its own, because the views need not outlive the call while
                // asked is read after the carry-over.
                asked.push_back(std::string(path) + "|" + std::string(name));
                return c.present.count(asked.back()) > 0;
            },
            &gone))
            << c.name;
        EXPECT_EQ(gone, c.gone) << c.name;

        std::vector<FileTO> added, modified, deleted, wholeAdded, wholeModified, wholeDeleted;
        // Makes a visitor that moves each row into the given vector. It holds a reference, so the
        // vector has to live as long as the visitor is in use.
        auto into = [](std::vector<FileTO>& v) { return [&v](FileTO&& f) { v.push_back(std::move(f)); }; };
        // Added and modified entries can only be among the crawl's rows, so both take the window
        // with two bounds. Deleted ones are carried rows, so that call takes just the lower bound
        // upTo.
        ASSERT_TRUE(images.forEachNewlyCreatedFile(previous, current, "mc1", {*after, *upTo}, into(added)));
        ASSERT_TRUE(images.forEachModifiedFile(previous, current, "mc1", {*after, *upTo}, into(modified)));
        ASSERT_TRUE(images.forEachDeletedFile(current, "mc1", {*upTo}, into(deleted)));
        // The same questions without a window have to give the same rows in the same order, which
        // shows that the bounds cut off nothing that belongs to a list.
        ASSERT_TRUE(images.forEachNewlyCreatedFile(previous, current, "mc1", into(wholeAdded)));
        ASSERT_TRUE(images.forEachModifiedFile(previous, current, "mc1", into(wholeModified)));
        ASSERT_TRUE(images.forEachDeletedFile(current, "mc1", into(wholeDeleted)));
        EXPECT_EQ(keys(added), c.added) << c.name;
        EXPECT_EQ(keys(modified), c.modified) << c.name;
        EXPECT_EQ(keys(deleted), c.deleted) << c.name;
        EXPECT_EQ(keys(wholeAdded), c.added) << c.name;
        EXPECT_EQ(keys(wholeModified), c.modified) << c.name;
        EXPECT_EQ(keys(wholeDeleted), c.deleted) << c.name;
        for (const auto& f : deleted) EXPECT_FALSE(f.isExists) << c.name;
        // Carried rows are those above upTo. In the rename case that is the single row docs/old,
        // so one question is expected. A second question for the same row, or one for a row that
        // is not carried, would break the equality.
        EXPECT_EQ(asked.size(), static_cast<std::size_t>(testing::count(
                                    folder.files.baseDb / current,
                                    "select count(*) from " + current + " where rowid > " + std::to_string(*upTo))))
            << c.name << ": one presence question per carried row";
    }
}

// Carried rows keep all columns but the exists flag, and are written by name, then folder,
// whatever their order in the previous snapshot.
TEST_F(DifferenceTest, TheCarryOverCopiesRowsAsTheyAreByNameThenFolder) {
    // A folder row carries the text "null" as its digest, whereas b below has no metadata at all.
    // Both print as null in the comparison.
    FileTO folderRow = entry("docs", "sub", "null");
    folderRow.isFolder = true;
    FileTO b = entry("docs", "b", "9");
    b.metaData = std::nullopt;
    // Stored out of order on purpose: b, z/a, sub, docs/a. Had the carry-over followed the stored
    // order, the expected list below would not match.
    ASSERT_TRUE(images.storeImageInformation({b, entry("z", "a", "1"), folderRow, entry("docs", "a", "2")}, previous));
    ASSERT_TRUE(images.storeImageInformation({entry("docs", "new", "3")}, current));
    ASSERT_TRUE(images.carryPreviousEntries(previous, current, "mc1",
                                            [](std::string_view, std::string_view name) { return name != "b"; }));
    auto rows = images.getImageInformation(current);
    ASSERT_TRUE(rows);
    std::vector<std::string> got;
    for (const auto& f : *rows)
        got.push_back(orEmpty(f.abstractFilePath) + "|" + orEmpty(f.fileName) + "|" + orNull(f.md5checksum) + "|" +
                      orNull(f.metaData) + "|" + std::to_string(f.lastModifiedTimestamp) + (f.isFolder ? "|d" : "|f") +
                      (f.isExists ? "+" : "-"));
    // The crawled row comes first as it was there before the carry-over. Then docs/a precedes z/a
    // by folder, and b, denied by the presence check, is the one row with a minus.
    const std::vector<std::string> expected = {"docs|new|3|m|1700000000000|f+", "docs|a|2|m|1700000000000|f+",
                                               "z|a|1|m|1700000000000|f+", "docs|b|9|null|1700000000000|f-",
                                               "docs|sub|null|m|1700000000000|d+"};
    EXPECT_EQ(got, expected);
    // The previous snapshot is left as it was.
    EXPECT_EQ(testing::count(folder.files.baseDb / previous, "select count(*) from " + previous), 4);
}

// An entry is unchanged or modified only against the previous row of its own
// mini cloud: a path now crawled in another mini cloud (its folder left a
// shared folder, or joined one) is new there, whatever its content. Every
// form of the two differences agrees.
TEST_F(DifferenceTest, AnEntryIsComparedOnlyWithThePreviousRowOfItsOwnMiniCloud) {
    // The current row has digest 1 in mc1 in every case; the case gives the mini-cloud and digest
    // of the previous row. Digest 2 in mc1 means modified, while any row in mc2 means added and
    // not modified.
    struct Case {
        const char* name;
        std::string previousCloud, previousMd5;
        bool added, modified;
    };
    const std::vector<Case> cases = {
        {"same mini cloud, same digest", "mc1", "1", false, false},
        {"same mini cloud, other digest", "mc1", "2", false, true},
        {"other mini cloud, same digest", "mc2", "1", true, false},
        {"other mini cloud, other digest", "mc2", "2", true, false},
    };
    const std::set<std::string> it = {"Corvana/Shared|a.txt"}, none;
    for (const Case& c : cases) {
        openDb(folder.files.baseDb / previous).exec("delete from " + previous);
        openDb(folder.files.baseDb / current).exec("delete from " + current);
        ASSERT_TRUE(
            images.storeImageInformation({entry("Corvana/Shared", "a.txt", c.previousMd5, c.previousCloud)}, previous));
        // The bounds enclose the single row stored between them, as if it were the crawl. No
        // carry-over is needed, since neither of the two lists depends on it.
        const auto after = images.lastRowId(current);
        ASSERT_TRUE(images.storeImageInformation({entry("Corvana/Shared", "a.txt", "1", "mc1")}, current));
        const auto upTo = images.lastRowId(current);
        ASSERT_TRUE(after && upTo) << c.name;

        std::set<std::string> windowAdded, windowModified, rowAdded, rowModified;
        auto into = [](std::set<std::string>& s) {
            return [&s](FileTO&& f) { s.insert(orEmpty(f.abstractFilePath) + "|" + orEmpty(f.fileName)); };
        };
        ASSERT_TRUE(images.forEachNewlyCreatedFile(previous, current, "mc1", {*after, *upTo}, into(windowAdded)));
        ASSERT_TRUE(images.forEachModifiedFile(previous, current, "mc1", {*after, *upTo}, into(windowModified)));
        ASSERT_TRUE(images.forEachNewlyCreatedFile(previous, current, "mc1", into(rowAdded)));
        ASSERT_TRUE(images.forEachModifiedFile(previous, current, "mc1", into(rowModified)));
        const std::set<std::string>& added = c.added ? it : none;
        const std::set<std::string>& modified = c.modified ? it : none;
        // The list, the row-by-row and the windowed forms are each held to the same expectation,
        // so a rule changed in one of them alone fails here.
        EXPECT_EQ(namesOf(images.getNewlyCreatedFilesBetweenImageTables(previous, current, "mc1")), added) << c.name;
        EXPECT_EQ(namesOf(images.getFilesModifilesBetweenImageTables(previous, current, "mc1")), modified) << c.name;
        EXPECT_EQ(rowAdded, added) << c.name;
        EXPECT_EQ(rowModified, modified) << c.name;
        EXPECT_EQ(windowAdded, added) << c.name;
        EXPECT_EQ(windowModified, modified) << c.name;
    }
}

// A presence check that throws leaves the state of an entry unknown. The carry-over must then
// return false and not let the exception out.
TEST_F(DifferenceTest, AFailedPresenceCheckCarriesNothing) {
    ASSERT_TRUE(images.storeImageInformation({entry("docs", "a", "1"), entry("docs", "b", "1")}, previous));
    logging::Capture capture;
    // Entries go by name, so a has already been answered with true when b throws. Its row has to
    // be undone as well, which the count of 0 below shows.
    EXPECT_FALSE(images.carryPreviousEntries(previous, current, "mc1", [](std::string_view, std::string_view name) {
        if (name == "b") throw std::runtime_error("no answer");
        return true;
    }));
    EXPECT_EQ(testing::count(folder.files.baseDb / current, "select count(*) from " + current), 0);
    EXPECT_TRUE(capture.containsFragment("SQLException whiling adding data from previous Image Table"));
}

// The store commits as it goes, so a failure late in a long list loses the open batch and not the
// whole list. A caller that gets false can therefore find part of its rows stored.
TEST_F(DifferenceTest, AListStoreCommitsEveryThousandRows) {
    std::vector<FileTO> files;
    for (int i = 0; i < 2500; ++i) files.push_back(entry("docs", "f" + std::to_string(i), "1"));
    testing::failInsertWhen(folder.files.baseDb / current, current, "filename", "f1499");

    EXPECT_FALSE(images.storeImageInformation(files, current));
    // The first commit took f0 to f1000, which is 1001 rows. The 498 rows from f1001 to f1498 were
    // in the open batch and went when f1499 failed.
    EXPECT_EQ(testing::count(folder.files.baseDb / current, "select count(*) from " + current), 1001);
}

// Folder and name identify an entry: storing docs/a twice leaves one row with the later digest, so
// a, b and c make three rows.
TEST_F(DifferenceTest, StoringRemovingAndRenamingEntries) {
    ASSERT_TRUE(images.storeImageInformation(entry("docs", "a", "1"), current));
    ASSERT_TRUE(images.storeImageInformation(entry("docs", "a", "2"), current));  // replaces
    ASSERT_TRUE(images.storeImageInformation({entry("docs", "b", "1"), entry("docs", "c", "1")}, current));
    auto rows = images.getImageInformation(current);
    ASSERT_TRUE(rows && rows->size() == 3);
    EXPECT_EQ(rows->front().md5checksum, "2");

    RenamedTO rename;
    rename.abstractFilePath = "docs";
    rename.oldFileName = "b";
    rename.newfileName = "b2";
    ASSERT_TRUE(images.updateTable({rename}, current));
    // A copy of the rename, so it still carries b2 as the new name. Removal goes by the old name:
    // c disappears and b2 stays.
    RenamedTO gone = rename;
    gone.oldFileName = "c";
    ASSERT_TRUE(images.removeFromTable({gone}, current));
    ASSERT_TRUE(images.removeFilTOFromTable(entry("docs", "a", "2"), current));
    EXPECT_EQ(namesOf(images.getImageInformation(current)), std::set<std::string>{"docs|b2"});
    EXPECT_FALSE(images.updateMD5("x", entry("docs", "b2", "1")));
}

// SQLite's attach creates a missing file by default, and an empty database would then pass for a
// previous snapshot without rows. The calls must fail instead and leave no file.
TEST_F(DifferenceTest, AMissingPreviousSnapshotIsNotCreatedByTheAttach) {
    logging::Capture capture;
    EXPECT_FALSE(images.getNewlyCreatedFilesBetweenImageTables("ImageTable1", current, "mc1"));
    EXPECT_FALSE(images.addPreviousFilesFromPreviousImageTable("ImageTable1", current, "/", "mc1"));
    EXPECT_FALSE(images.getImageInformation("ImageTable2"));
    EXPECT_TRUE(capture.containsFragment("SQLException while attaching Image Table"));
    EXPECT_FALSE(std::filesystem::exists(folder.files.baseDb / "ImageTable1"));
    EXPECT_FALSE(std::filesystem::exists(folder.files.baseDb / "ImageTable2"));
}

}  // namespace
}  // namespace quillon
