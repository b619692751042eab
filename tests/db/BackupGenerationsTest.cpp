// The backup crawl generations and file lists: list writes, change sets,
// rotation and rollback.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <random>
#include <tuple>

#include "DbTestSupport.h"
#include "db/BackupGenerationsDAO.h"

namespace quillon {
namespace {

using testing::DbFolder;
using testing::openDb;

// Drives two DAOs, one over the crawl database and one over the file-list database, each with a
// current, a previous and an old generation table. A test fills the tables through the DAO or with
// plain SQL, then has the DAO rotate them, roll them back or compare current with previous, and
// reads the outcome through a separate connection. RotationTest extends the base fixture so that
// the same steps run on both databases. The larger change-set tests compute their expected result
// with simple SQL, and the memory tests read SQLite's own counters around a single call.
BackupTO crawled(const std::string& folder, const std::string& name, const Text& status = std::nullopt) {
    BackupTO f;
    f.fileName = name;
    f.abstractFilePath = folder;
    f.md5checksum = "0cc175b9c0f1b6a831c399e269772661";
    f.fileSize = 3'000'000'000;
    f.lastModifiedTimestamp = 1700000000000;
    f.bkupStatus = status;
    return f;
}

class BackupGenerationsTest : public ::testing::Test {
  protected:
    // Creates the three generations in each database and the dedup table. An assertion that fails
    // here keeps the test body from running.
    void SetUp() override {
        crawl.createTable();
        crawl.createNewPrevBackupCrawlTable();
        crawl.createOldBackupCrawlTable();
        ASSERT_TRUE(lists.createNewBackUpImageTable());
        ASSERT_TRUE(lists.createNewPrevBackUpImageTable());
        ASSERT_TRUE(lists.createOldPrevBackUpImageTable());
        ASSERT_TRUE(lists.createDedupTable());
    }

    // Rows (name, full path, size, folder flag) written straight into a file list.
    void fillList(const char* table, const std::vector<std::tuple<std::string, std::string, Text, bool>>& rows) {
        auto db = openDb(folder.files.backUpDb);
        db::Txn txn(db);
        // A table name cannot be a bound parameter in SQL, so it is joined into the text. IsFolder
        // is stored as the text true or false, which is why the queries in this file compare it
        // with 'true'.
        auto st = db.prepare(std::string("insert into ") + table + "(FileName,filepath,size,IsFolder) values(?,?,?,?)");
        for (const auto& [name, path, size, isFolder] : rows) {
            st.bind(1, name).bind(2, path).bind(3, size).bind(4, isFolder ? "true" : "false").run();
            st.reset();
        }
        txn.commit();
    }

    std::vector<std::string> names(const std::filesystem::path& file, const std::string& table) {
        auto db = openDb(file);
        // The file decides which spelling of the name column is used. Rows come in Id order, so
        // the expected lists check the order of the rows as well as their names.
        auto st = db.prepare("select " + std::string(file == folder.files.backUpDb ? "FileName" : "filename") +
                             " from " + table + " order by Id");
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.getString(0));
        return out;
    }

    DbFolder folder;
    NewBackUpCrawlDAOImpl crawl{folder.files.backUpCrawlDb};
    NewBackupImageDAOImpl lists{folder.files.backUpDb};
};

TEST_F(BackupGenerationsTest, ReplaceGivesANewIdAndIgnoreKeepsTheRow) {
    // Ids become 1 for a and 2 for b. The second call for a meets the same name and folder and
    // changes nothing, so its status stays STARTED. The third replaces the row: id 1 is gone, a
    // comes back as 3, and the table still has two rows.
    ASSERT_TRUE(crawl.insertListIntoTable({crawled("/d", "a", "STARTED"), crawled("/d", "b")}));
    auto before = crawl.getBackupFileFromTableWithID(1);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->bkupStatus, "STARTED");
    // The client data is the full path, joined from the folder in abstractFilePath and the file
    // name.
    EXPECT_EQ(before->clientData, "/d/a");
    EXPECT_EQ(before->fileSize, 3'000'000'000);

    ASSERT_TRUE(crawl.checkFileExistsAndInsertFiles({crawled("/d", "a", "COMPLETED")}));
    auto kept = crawl.getBackupFileFromTableWithID(1);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->bkupStatus, "STARTED");

    ASSERT_TRUE(crawl.insertListIntoTable({crawled("/d", "a", "COMPLETED")}));
    EXPECT_FALSE(crawl.getBackupFileFromTableWithID(1));
    auto replaced = crawl.getBackupFileFromTableWithID(3);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->fileName, "a");
    EXPECT_EQ(replaced->bkupStatus, "COMPLETED");
    EXPECT_EQ(crawl.getCountOfTable(true), 2);
}

TEST_F(BackupGenerationsTest, AFailingListStoresNothing) {
    std::vector<BackupTO> files;
    for (int i = 0; i < 2500; ++i) files.push_back(crawled("/d", "f" + std::to_string(i)));
    // The refused row is number 2400 of 2500, so 2399 rows have already been accepted when the
    // insert fails. A count of 0 after both calls shows that the list is stored whole or not at
    // all.
    testing::failInsertWhen(folder.files.backUpCrawlDb, "NewBkupCrawl", "filename", "f2399");

    EXPECT_FALSE(crawl.insertListIntoTable(files));
    EXPECT_FALSE(crawl.checkFileExistsAndInsertFiles(files));
    EXPECT_EQ(crawl.getCountOfTable(true), 0);
}

// The crawl's held connection: a failed slice is undone alone, the other
// slices of its group stay, reads see what is pending, and everything is
// committed (visible to other connections) once the session closes.
TEST_F(BackupGenerationsTest, HeldConnectionUndoesAFailedSliceAloneAndCommitsOnClose) {
    testing::failInsertWhen(folder.files.backUpCrawlDb, "NewBkupCrawl", "filename", "bad");
    testing::failInsertWhen(folder.files.backUpDb, "NEWBKITABLE", "FileName", "bad");
    {
        // The sessions live in this inner block so that both are closed before names() opens its
        // own connection and looks for the rows.
        CrawlWriteSession crawlRows(folder.files.backUpCrawlDb);
        CrawlWriteSession listRows(folder.files.backUpDb);
        EXPECT_TRUE(crawl.insertListIntoTable({crawled("/d", "a"), crawled("/d", "b")}, crawlRows));
        // The slice fails on its second row, so c, already accepted, has to go as well. The
        // earlier a and b stay, and the next call ignores a and adds e, which leaves a, b and e.
        EXPECT_FALSE(crawl.insertListIntoTable({crawled("/d", "c"), crawled("/d", "bad")}, crawlRows));
        EXPECT_TRUE(
            crawl.checkFileExistsAndInsertFiles({crawled("/d", "a", "COMPLETED"), crawled("/d", "e")}, crawlRows));
        // Asks through the same session, before anything has to be visible elsewhere. The answers
        // follow the order of the pairs given: a is there, c was undone, e is pending.
        EXPECT_EQ(crawl.hasCrawlRows({{"a", "/d"}, {"c", "/d"}, {"e", "/d"}}, crawlRows),
                  (std::vector<bool>{true, false, true}));

        EXPECT_TRUE(lists.insertListOfLocalFilesIntoTable({{"x", "/d/x", false, 1}}, listRows));
        // The same rule for the file list: y goes with the refused row, and x from the slice
        // before it stays.
        EXPECT_FALSE(
            lists.insertListOfLocalFilesIntoTable({{"y", "/d/y", false, 1}, {"bad", "/d/bad", false, 1}}, listRows));
    }
    EXPECT_EQ(names(folder.files.backUpCrawlDb, "NewBkupCrawl"), (std::vector<std::string>{"a", "b", "e"}));
    EXPECT_FALSE(crawl.getBackupFileFromTableWithID(1)->bkupStatus.has_value());  // kept by the insert-or-ignore
    EXPECT_EQ(names(folder.files.backUpDb, "NEWBKITABLE"), (std::vector<std::string>{"x"}));
}

TEST_F(BackupGenerationsTest, FilesWithoutAnMd5AreSkippedByTheCrawlInsertsOnly) {
    BackupTO noMd5 = crawled("/d", "nomd5");
    noMd5.md5checksum.reset();
    std::vector<BackupTO> files = {crawled("/d", "a"), noMd5, crawled("/d", "b")};

    // Skipping a file is not a failure: the call returns true with two of the three rows stored,
    // so its result does not say that each file was taken.
    ASSERT_TRUE(crawl.insertListIntoTable(files));
    EXPECT_EQ(crawl.getCountOfTable(true), 2);
    // Without this the second insert would meet the rows of the first, ignore them, and give a
    // count of 2 whatever it did with the file that has no MD5.
    ASSERT_TRUE(crawl.deleteEntireTable());
    ASSERT_TRUE(crawl.checkFileExistsAndInsertFiles(files));
    EXPECT_EQ(crawl.getCountOfTable(true), 2);
    ASSERT_TRUE(lists.insertListOfBackupTOsIntoTable(files));
    EXPECT_EQ(names(folder.files.backUpDb, "NEWBKITABLE"), (std::vector<std::string>{"a", "nomd5", "b"}));
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from NEWBKITABLE where filepath = '/d/nomd5'"), 1);
}

TEST_F(BackupGenerationsTest, StatusQueriesAndCounts) {
    BackupTO dir = crawled("/d", "sub", "COMPLETED");
    dir.isFolder = true;
    // The rows get ids 1 to 5: completed, failed, started, no status, and a completed folder.
    // Passing true to getCountOfTable includes the folder, 5 against 4. Rows 3 and 4 are neither
    // completed nor failed, so two files remain and the restart id is 3, the first of them.
    ASSERT_TRUE(crawl.insertListIntoTable({crawled("/d", "1", "COMPLETED"), crawled("/d", "2", "FAILED"),
                                           crawled("/d", "3", "STARTED"), crawled("/d", "4"), dir}));
    EXPECT_EQ(crawl.getCountOfTable(true), 5);
    EXPECT_EQ(crawl.getCountOfTable(false), 4);
    EXPECT_EQ(crawl.getCountOfRemainingFilesForBackup(true), 2);
    EXPECT_EQ(crawl.getIdForRestart(), 3);
    EXPECT_EQ(crawl.getCountOfTableForGivenId(2), 2);
    EXPECT_EQ(crawl.readAllEntriesFromBackupImageTable()->size(), 4u);
    auto started = crawl.searchFilename();
    ASSERT_TRUE(started && started->size() == 1);
    EXPECT_EQ(started->front().fileSize, 0);  // not read
    EXPECT_EQ(crawl.getFailedBackupListFromTableForRemoveBkupImageTable()->size(), 1u);

    // Marks the two unfinished rows as failed. With nothing left to resume the restart id is 0,
    // which is no row's id.
    ASSERT_TRUE(crawl.updateFailedEventForBackupList({crawled("/d", "3"), crawled("/d", "4")}));
    EXPECT_EQ(crawl.getIdForRestart(), 0);  // every row finished or failed
    BackupTO done = crawled("/d", "2", "COMPLETED");
    ASSERT_TRUE(crawl.updateEventToNewBackupCrawlTable(done));
    // Leaves 2 and the folder completed and 3 and 4 failed; these four rows are what the rotation
    // below moves to the previous table.
    ASSERT_TRUE(crawl.removeListFromTable({crawled("/d", "1")}));
    EXPECT_EQ(crawl.getCountOfTable(true), 4);

    // The previous generation: rows without a status are not failed ones.
    ASSERT_TRUE(crawl.rotateGenerations());
    ASSERT_TRUE(crawl.insertListIntoTable({crawled("/e", "new")}));
    // The copy adds to the previous table and does not empty it first: 3 and 4 are still found
    // afterwards, while the copied row, which has no status, is not listed as failed.
    ASSERT_TRUE(crawl.copyNewToPrevOrPrevToNewBkupCrawlTable("NewBkupCrawlToPrevNewBackupCrawl"));
    auto failed = crawl.getFailedBackupListFromTable();
    ASSERT_TRUE(failed);
    std::vector<std::string> failedNames;
    for (const auto& f : *failed) failedNames.push_back(*f.fileName);
    EXPECT_EQ(failedNames, (std::vector<std::string>{"3", "4"}));
}

TEST_F(BackupGenerationsTest, CopiesTakeOnlyTheirOwnDirectionWords) {
    ASSERT_TRUE(crawl.insertListIntoTable({crawled("/d", "a")}));
    ASSERT_TRUE(lists.insertListOfBackupTOsIntoTable({crawled("/d", "a")}));
    // The words are matched by case, and each method refuses a word that belongs to another copy.
    // A refused word gives false and no exception.
    EXPECT_FALSE(crawl.copyNewToPrevOrPrevToNewBkupCrawlTable("newbkupcrawltoprevnewbackupcrawl"));
    EXPECT_FALSE(crawl.copyNewToPrevOrPrevToNewBkupCrawlTable("NewPrevBkupToOldBkup"));
    EXPECT_FALSE(lists.copyNewToPrevOrPrevToNewBackUpImageTable("NewPrevBKITtoOldPrevBKIT"));
    // The order matters: the first copy fills the previous table and the second takes its rows
    // from there, so a reaches the old table through both steps.
    EXPECT_TRUE(crawl.copyNewToPrevOrPrevToNewBkupCrawlTable("NewBkupCrawlToPrevNewBackupCrawl"));
    EXPECT_TRUE(crawl.copyPrevToOldOrOldToPrevBkupCrawlTable("NewPrevBkupToOldBkup"));
    EXPECT_TRUE(lists.copyNewToPrevOrPrevToNewBackUpImageTable("NewBackupToNewPrevBackupImageTable"));
    EXPECT_TRUE(lists.copyOldToPrevOrPrevToOldBkUpImgTable("NewPrevBKITtoOldPrevBKIT"));
    EXPECT_EQ(names(folder.files.backUpCrawlDb, "OldBkupCrawl"), std::vector<std::string>{"a"});
    EXPECT_EQ(names(folder.files.backUpDb, "OldPrevBKIT"), std::vector<std::string>{"a"});
    EXPECT_EQ(lists.getCountOfTable(), 1);  // counts the previous list
}

using Row = std::tuple<std::string, std::string, Text, bool>;  // name, full path, size, folder

// Added and deleted are the set differences on (name, full path); deleted
// rows carry the previous list's Id, folder flag and size.
TEST_F(BackupGenerationsTest, ChangeSetsOnSmallLists) {
    struct Case {
        const char* name;
        std::vector<Row> previous;
        std::vector<Row> current;
        std::vector<std::string> added;
        std::vector<std::tuple<std::int32_t, std::string, std::int64_t, bool>> deleted;  // Id, path, size, folder
    };
    // Size takes no part in the comparison, so 1 against 999 gives no change. The same name in
    // another folder counts as one added and one deleted. A pair held twice by the previous list
    // is reported once per row, with Ids 1 and 2, and a missing or empty size reads as 0.
    const Case cases[] = {
        {"pure add", {{"a", "/d/a", "1", false}}, {{"a", "/d/a", "1", false}, {"b", "/d/b", "2", false}}, {"/d/b"}, {}},
        {"pure delete",
         {{"a", "/d/a", "1", false}, {"s", "/d/s", std::nullopt, true}},
         {{"a", "/d/a", "1", false}},
         {},
         {{2, "/d/s", 0, true}}},
        {"size change is no change", {{"a", "/d/a", "1", false}}, {{"a", "/d/a", "999", false}}, {}, {}},
        {"duplicates",
         {{"a", "/d/a", "1", false}, {"a", "/d/a", "", false}},
         {},
         {},
         {{1, "/d/a", 1, false}, {2, "/d/a", 0, false}}},
        {"same name, other folder",
         {{"a", "/d/a", "7", false}},
         {{"a", "/e/a", "7", false}},
         {"/e/a"},
         {{1, "/d/a", 7, false}}},
    };
    for (const Case& c : cases) {
        // The expected Ids start at 1 in each case, so both lists have to be emptied before they
        // are filled; numbering then begins again.
        openDb(folder.files.backUpDb).exec("delete from NEWBKITABLE; delete from NEWPREV_BKITABLE;");
        fillList("NEWPREV_BKITABLE", c.previous);
        fillList("NEWBKITABLE", c.current);

        auto added = lists.getAddedORDeletedFilesByComparing(ChangeSetMode::ADDED);
        auto deleted = lists.getAddedORDeletedFilesByComparing(ChangeSetMode::DELETED);

        // Stops the test before the loops dereference either result, which holds no value when the
        // comparison failed.
        ASSERT_TRUE(added && deleted) << c.name;
        std::vector<std::string> addedPaths;
        for (const auto& f : *added) addedPaths.push_back(*f.completePath);
        EXPECT_EQ(addedPaths, c.added) << c.name;
        std::vector<std::tuple<std::int32_t, std::string, std::int64_t, bool>> deletedRows;
        for (const auto& f : *deleted) deletedRows.emplace_back(f.id, *f.completePath, f.fileSize, f.isFolder);
        EXPECT_EQ(deletedRows, c.deleted) << c.name;
    }
}

// The paged change sets equal SQL's set differences both ways, in pair order,
// on lists whose names differ only in ways that order matters for (case,
// prefixes, separators, bytes above 127) and that repeat pairs; an entry is
// its pair and the kind of the pair's first row.
TEST_F(BackupGenerationsTest, PagedChangeSetsEqualTheSetDifferences) {
    // Both a and A, and a name containing a slash, are here because a different collation or a
    // path split at the last separator would order or match them differently from plain byte
    // comparison.
    const char* const names[] = {"a", "ab", "B", "a b", "\xc3\xa9", "a/b", "\xc3\x84", "z", "a.txt", "A"};
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(21);
    std::vector<Row> previous, current;
    for (int i = 0; i < 600; ++i) {
        std::string name = names[rng() % std::size(names)];
        // Two folder forms, 40 numbers and 10 names allow 800 combinations, for instance /d/x17/ab
        // or /d17/ab. With 600 draws some repeat, often with another size or kind, which gives
        // pairs whose first row has to be told from later ones.
        std::string path = "/d" + std::string(rng() % 2 ? "/x" : "") + std::to_string(rng() % 40) + "/" + name;
        Row row{name, path, std::to_string(rng() % 1000), rng() % 5 == 0};
        (rng() % 2 ? previous : current).push_back(row);
        // About a third of the rows are stored a second time. Landing in the other list makes the
        // pair common to both, landing in the same one makes it a duplicate.
        if (rng() % 3 == 0) (rng() % 2 ? current : previous).push_back(row);
    }
    fillList("NEWPREV_BKITABLE", previous);
    fillList("NEWBKITABLE", current);

    using Entry = std::tuple<std::string, std::string, std::int64_t, bool>;  // path, name, size, folder
    const auto expected = [&](const char* from, const char* other, bool withRow) {
        auto db = openDb(folder.files.backUpDb);
        // Reduces a list to one entry per pair, the row with the smallest Id, together with its
        // kind. Later duplicates with another kind therefore have no influence on the result.
        const auto entries = [](const std::string& table) {
            return "select filepath p, FileName n, IsFolder = 'true' k from " + table +
                   " t where Id = (select min(Id) from " + table +
                   " u where u.filepath = t.filepath and u.FileName = t.FileName)";
        };
        // The kind is part of the match, so a pair that is a file in one list and a folder in the
        // other is missing from both sides and shows up as added and as deleted.
        auto diff = db.prepare("with f as (" + entries(from) + "), o as (" + entries(other) +
                               ") select p, n from f where not exists (select 1 from o where o.p = f.p and o.n = "
                               "f.n and o.k = f.k) order by 1, 2");
        auto first = db.prepare(std::string("select size, IsFolder from ") + from +
                                " where filepath = ? and FileName = ? order by Id limit 1");
        std::vector<Entry> out;
        while (diff.step()) {
            // For the added set size and kind stay at 0 and false, the values the paged read is
            // expected to leave there. The deleted set fills them from the pair's first row in the
            // previous list.
            Entry e{diff.getString(0), diff.getString(1), 0, false};
            if (withRow) {
                first.bind(1, diff.getString(0)).bind(2, diff.getString(1));
                EXPECT_TRUE(first.step());
                std::get<2>(e) = std::stoll(first.getString(0));
                std::get<3>(e) = first.getString(1) == "true";
                first.reset();
            }
            out.push_back(e);
        }
        return out;
    };
    const auto paged = [&](ChangeSetMode mode) {
        std::vector<Entry> out;
        // A page size of 7 against more than 20 changes puts several page boundaries inside the
        // result, where an entry could be lost or repeated.
        EXPECT_TRUE(lists.forEachChangePage(mode, 7, [&](std::vector<BackUpCrawlFileTO>& page) {
            EXPECT_LE(page.size(), 7u);
            for (const auto& f : page) out.emplace_back(*f.completePath, *f.fileName, f.fileSize, f.isFolder);
        }));
        return out;
    };
    const auto added = expected("NEWBKITABLE", "NEWPREV_BKITABLE", false);
    const auto deleted = expected("NEWPREV_BKITABLE", "NEWBKITABLE", true);
    // Counts pairs that are in both expected sets, which happens just when their kind changed. The
    // assertions that follow make sure the random lists contain such pairs and enough changes to
    // fill more than one page; otherwise the comparison could pass on too little data.
    std::size_t kindChanged = 0;
    for (const auto& d : deleted)
        for (const auto& a : added) kindChanged += std::get<0>(a) == std::get<0>(d) && std::get<1>(a) == std::get<1>(d);
    ASSERT_GT(kindChanged, 0u) << "no entry changed its kind";
    ASSERT_GT(added.size(), 20u);
    ASSERT_GT(deleted.size(), 20u);
    EXPECT_EQ(paged(ChangeSetMode::ADDED), added);
    EXPECT_EQ(paged(ChangeSetMode::DELETED), deleted);
}

// The single join gives exactly what one lookup per deleted pair gives.
TEST_F(BackupGenerationsTest, TheEnrichmentJoinEqualsOneLookupPerElement) {
    std::mt19937 rng(11);
    std::vector<Row> previous, current;
    for (int i = 0; i < 1000; ++i) {
        std::string name = "f" + std::to_string(rng() % 700);  // some names repeat, in other folders
        std::string path = "/d" + std::to_string(rng() % 5) + "/" + name;
        // About one row in ten has no size, which both sides have to read as 0.
        Text size = rng() % 10 == 0 ? Text() : Text(std::to_string(rng() % 100000));
        Row row{name, path, size, rng() % 7 == 0};
        previous.push_back(row);
        // Keeps about three rows in four, so roughly a quarter of the previous rows are candidates
        // for deletion.
        if (rng() % 4 != 0) current.push_back(row);
    }
    previous.push_back(previous[3]);  // an exact duplicate row
    fillList("NEWPREV_BKITABLE", previous);
    fillList("NEWBKITABLE", current);

    // One lookup per element of the EXCEPT result.
    using Enriched = std::tuple<std::int32_t, std::string, std::string, std::int64_t, bool>;
    std::vector<Enriched> naive;
    {
        auto db = openDb(folder.files.backUpDb);
        // EXCEPT gives each missing pair once. The lookup then adds the rows behind it, so the
        // result is built in two plain steps that the DAO's single query has to match, order
        // included.
        auto diff = db.prepare(
            "select FileName , FilePath from NEWPREV_BKITABLE EXCEPT select FileName , FilePath "
            "from NEWBKITABLE");
        auto lookup = db.prepare(" select * from NEWPREV_BKITABLE where FileName=? And filepath=?;");
        while (diff.step()) {
            lookup.bind(1, diff.getString(0)).bind(2, diff.getString(1));
            // Loops because a pair can have several rows in the previous list, and each becomes an
            // entry of its own.
            while (lookup.step()) {
                Text size = lookup.getText(lookup.column("size"));
                naive.emplace_back(static_cast<std::int32_t>(lookup.getInt64(lookup.column("Id"))),
                                   lookup.getString(lookup.column("FileName")),
                                   lookup.getString(lookup.column("filepath")),
                                   size && !size->empty() ? std::stoll(*size) : 0,
                                   lookup.getString(lookup.column("IsFolder")) == "true");
            }
            // The statement has to be reset before it can take the next pair's values.
            lookup.reset();
        }
    }
    auto deleted = lists.getAddedORDeletedFilesByComparing(ChangeSetMode::DELETED);
    ASSERT_TRUE(deleted);
    std::vector<Enriched> joined;
    for (const auto& f : *deleted) joined.emplace_back(f.id, *f.fileName, *f.completePath, f.fileSize, f.isFolder);

    // Guards against a comparison of two short or empty lists, which would prove little.
    ASSERT_GT(naive.size(), 100u);
    EXPECT_EQ(joined, naive);

    // getDeletedList keeps the order of the list it is given.
    std::vector<BackUpCrawlFileTO> reversed;
    for (auto it = deleted->rbegin(); it != deleted->rend(); ++it) {
        BackUpCrawlFileTO pair;
        pair.fileName = it->fileName;
        pair.completePath = it->completePath;
        // Rows of a duplicated pair stand next to each other in the deleted list. Taking the pair
        // once matters because getDeletedList returns all its rows for each pair given, and a
        // repeated pair would make the result longer than the original.
        if (reversed.empty() || reversed.back().completePath != pair.completePath) reversed.push_back(pair);
    }
    auto again = lists.getDeletedList(reversed);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), deleted->size());
    EXPECT_EQ(again->front().completePath, deleted->back().completePath);
}

// The names in the three tables of one database, in Id order. The defaulted comparison checks the
// three lists in full, so a row in the wrong generation or in the wrong place makes two values
// unequal.
struct Generations {
    std::vector<std::string> current, previous, old;
    bool operator==(const Generations&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup when an EXPECT_EQ on Generations
// fails, so it has to stay in the namespace of the type. Without it the message would show raw
// bytes.
void PrintTo(const Generations& g, std::ostream* os) {
    auto list = [&](const std::vector<std::string>& v) {
        *os << "{";
        for (const auto& s : v) *os << s << " ";
        *os << "}";
    };
    list(g.current);
    list(g.previous);
    list(g.old);
}

// Describes each database as a Family so that one set and one get serve both. The tests can then
// apply the same start and expected generations to the crawl tables and to the file lists.
class RotationTest : public BackupGenerationsTest {
  protected:
    // The three generation tables of a file, current first, and the
    // columns a bare row needs.
    struct Family {
        std::filesystem::path file;
        std::array<const char*, 3> tables;
        // The end of an insert statement, placed right after the table name. The name is its one
        // parameter; the other columns are constants, so rows in different tables differ by name,
        // Id and nothing else.
        const char* rowColumns;
    };
    Family crawlFamily() {
        return {folder.files.backUpCrawlDb,
                {"NewBkupCrawl", "NewPrev_BkupCrawl", "OldBkupCrawl"},
                " (filename,filepath,modifiedtimestamp,folder) values(?,'/d','0','false')"};
    }
    Family listFamily() {
        return {folder.files.backUpDb,
                {"NEWBKITABLE", "NEWPREV_BKITABLE", "OldPrevBKIT"},
                " (FileName,filepath,IsFolder) values(?,'/d','false')"};
    }

    void set(const Family& f, const Generations& g) {
        auto db = openDb(f.file);
        // Holds the lists in the same order as Family::tables, because the loop uses one index for
        // both. Reordering either would put rows into the wrong generation.
        const std::vector<std::string>* generations[] = {&g.current, &g.previous, &g.old};
        for (std::size_t i = 0; i < 3; ++i) {
            db.exec(std::string("delete from ") + f.tables[i]);
            for (const auto& n : *generations[i]) {
                db.prepare(std::string("insert into ") + f.tables[i] + f.rowColumns).bind(1, n).run();
            }
        }
    }
    Generations get(const Family& f) {
        return {names(f.file, f.tables[0]), names(f.file, f.tables[1]), names(f.file, f.tables[2])};
    }
    void setCrawl(const Generations& g) { set(crawlFamily(), g); }
    void setLists(const Generations& g) { set(listFamily(), g); }
    Generations crawlGenerations() { return get(crawlFamily()); }
    Generations listGenerations() { return get(listFamily()); }
};

TEST_F(RotationTest, RotationAndRollbackShiftTheGenerations) {
    struct Case {
        const char* name;
        bool rollback;
        Generations start, expected;
    };
    // A rotation moves a to previous and b to old and drops c. A rollback throws the partial rows
    // away, brings a back as current and b as previous, and leaves old as it was, so b then stands
    // in two tables. An empty table moves like a full one: in the third case c is dropped for an
    // empty previous list.
    const Case cases[] = {
        {"rotate", false, {{"a"}, {"b"}, {"c"}}, {{}, {"a"}, {"b"}}},
        {"rotate the first run", false, {{"a"}, {}, {}}, {{}, {"a"}, {}}},
        {"rotate twice-empty", false, {{}, {}, {"c"}}, {{}, {}, {}}},
        {"roll back a cut-off crawl", true, {{"partial"}, {"a"}, {"b"}}, {{"a"}, {"b"}, {"b"}}},
        {"roll back with nothing older", true, {{"partial"}, {"a"}, {}}, {{"a"}, {}, {}}},
    };
    for (const Case& c : cases) {
        setCrawl(c.start);
        setLists(c.start);
        EXPECT_TRUE(c.rollback ? crawl.rollbackGenerations() : crawl.rotateGenerations()) << c.name;
        EXPECT_TRUE(c.rollback ? lists.rollbackGenerations() : lists.rotateGenerations()) << c.name;
        EXPECT_EQ(crawlGenerations(), c.expected) << c.name;
        EXPECT_EQ(listGenerations(), c.expected) << c.name;
    }
}

// A failure half-way (as a crash between the steps would be) leaves the
// generations as they were.
TEST_F(RotationTest, AFailureBetweenTheStepsLeavesThePreviousGenerations) {
    const Generations start{{"a"}, {"b"}, {"c"}};
    struct Case {
        bool rollback;
        const char* crawlTable;
        const char* listTable;
    };
    // The failing table sets how far the work gets. A rotation has to save the previous rows in
    // old before it refills previous, and a rollback has to bring them to current first, so a
    // failure at the previous table comes after other changes that must be undone.
    for (const Case& c :
         {Case{false, "NewPrev_BkupCrawl", "NEWPREV_BKITABLE"}, Case{true, "NewPrev_BkupCrawl", "NEWPREV_BKITABLE"},
          Case{false, "OldBkupCrawl", "OldPrevBKIT"}}) {
        setCrawl(start);
        setLists(start);
        // The triggers go in after the tables are filled, since they would refuse those inserts
        // too.
        testing::failEveryInsert(folder.files.backUpCrawlDb, c.crawlTable);
        testing::failEveryInsert(folder.files.backUpDb, c.listTable);

        EXPECT_FALSE(c.rollback ? crawl.rollbackGenerations() : crawl.rotateGenerations());
        EXPECT_FALSE(c.rollback ? lists.rollbackGenerations() : lists.rotateGenerations());
        // Comparing with the complete start value catches both lost rows and rows left over from a
        // step that did run.
        EXPECT_EQ(crawlGenerations(), start);
        EXPECT_EQ(listGenerations(), start);

        // The next case fills the same tables again, which the triggers would prevent. The name is
        // the prefix fail_all_ followed by the table.
        openDb(folder.files.backUpCrawlDb).exec(std::string("DROP TRIGGER fail_all_") + c.crawlTable);
        openDb(folder.files.backUpDb).exec(std::string("DROP TRIGGER fail_all_") + c.listTable);
    }
}

// Every row of a table in Id order, each value written with its storage
// type ("text:a", "integer:1", "blob:a", "null").
using Dump = std::vector<std::vector<std::string>>;

// Selects every column, so two dumps are equal just when the rows agree in Id, values and storage
// types. Comparing names alone would not notice a renumbered row or a changed type.
Dump dump(const std::filesystem::path& file, const std::string& table) {
    auto db = openDb(file);
    auto st = db.prepare("select * from " + table + " order by Id");
    Dump rows;
    while (st.step()) {
        std::vector<std::string> row;
        for (int c = 0; c < st.columnCount(); ++c) {
            // The type is asked for before the value is read as text. SQLite may convert a column
            // on such a read, and its reported type is not defined after that.
            switch (sqlite3_column_type(st.handle(), c)) {
                case SQLITE_NULL:
                    row.push_back("null");
                    break;
                case SQLITE_INTEGER:
                    row.push_back("integer:" + st.getString(c));
                    break;
                case SQLITE_FLOAT:
                    row.push_back("real:" + st.getString(c));
                    break;
                case SQLITE_BLOB:
                    row.push_back("blob:" + st.getString(c));
                    break;
                default:
                    row.push_back("text:" + st.getString(c));
                    break;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The step-by-step rotation leaves out a copy into a table that already
// holds the rows it would receive. Whatever it leaves out, every table ends
// as the copies would leave it (rows, Ids, values and their types), a
// rollback brings the previous generations back, and a table that a trigger
// watches still gets its copy.
TEST_F(RotationTest, StepwiseRotationEndsAsTheCopiesWouldAndRollsBack) {
    struct Case {
        const char* name;
        Generations start;
        // Run on the current table after the rows are in (empty: none).
        const char* changeCurrent;
    };
    // The equal generations are those where a copy could be skipped. The last three cases look
    // equal or nearly so but are not: Ids 1 and 2 become 11 and 12, a text becomes a blob with the
    // same bytes, or current has one row more. Skipping the copy there would leave wrong data in
    // the previous table.
    const Case cases[] = {
        {"three equal generations", {{"a", "b"}, {"a", "b"}, {"a", "b"}}, ""},
        {"previous equals current", {{"a"}, {"a"}, {"c"}}, ""},
        {"old equals previous", {{"b"}, {"a"}, {"a"}}, ""},
        {"all differ", {{"a"}, {"b"}, {"c"}}, ""},
        {"all empty", {{}, {}, {}}, ""},
        {"the same rows under other Ids", {{"a", "b"}, {"a", "b"}, {"a", "b"}}, "update %s set Id = Id + 10"},
        {"one value of another type", {{"a", "b"}, {"a", "b"}, {"a", "b"}}, "update %s set %s = cast(%s as blob)"},
        {"one more row", {{"a", "b", "c"}, {"a", "b"}, {"a", "b"}}, ""},
    };
    for (const Family& family : {crawlFamily(), listFamily()}) {
        const std::string nameColumn = family.file == folder.files.backUpDb ? "FileName" : "filename";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + family.tables[0]);
            set(family, c.start);
            if (*c.changeCurrent != '\0') {
                char sql[200];
                std::snprintf(sql, sizeof sql, c.changeCurrent, family.tables[0], nameColumn.c_str(),
                              nameColumn.c_str());
                openDb(family.file).exec(sql);
            }
            // Both dumps have to be taken after the change and before the rotation, as they are
            // the expected contents for the checks that follow.
            const Dump current = dump(family.file, family.tables[0]);
            const Dump previous = dump(family.file, family.tables[1]);

            const GenerationShift shift =
                family.file == folder.files.backUpDb ? lists.rotateStepwise(7) : crawl.rotateStepwise(7);
            // Both flags are required: the current table has been emptied and the older
            // generations have been moved along.
            EXPECT_TRUE(shift.emptied && shift.shifted);
            EXPECT_TRUE(dump(family.file, family.tables[0]).empty());
            EXPECT_EQ(dump(family.file, family.tables[1]), current);
            EXPECT_EQ(dump(family.file, family.tables[2]), previous);

            EXPECT_TRUE(family.file == folder.files.backUpDb ? lists.rollbackStepwise() : crawl.rollbackStepwise());
            EXPECT_EQ(dump(family.file, family.tables[0]), current);
            EXPECT_EQ(dump(family.file, family.tables[1]), previous);
            // The rollback leaves the old table with the rows that the rotation put there. What it
            // held before the rotation is not brought back.
            EXPECT_EQ(dump(family.file, family.tables[2]), previous);
        }

        // Equal generations: the watched previous table still gets every row.
        set(family, {{"a", "b"}, {"a", "b"}, {"a", "b"}});
        {
            // The inner block closes this connection before the DAO works on the file.
            auto db = openDb(family.file);
            db.exec("CREATE TABLE seen (id INTEGER)");
            db.exec(std::string("CREATE TRIGGER watch AFTER INSERT ON ") + family.tables[1] +
                    " BEGIN INSERT INTO seen VALUES (new.Id); END");
        }
        const GenerationShift shift =
            family.file == folder.files.backUpDb ? lists.rotateStepwise(8) : crawl.rotateStepwise(8);
        EXPECT_TRUE(shift.shifted);
        // The generations are equal here, so skipping the copy would leave the right names in
        // place and still be wrong for the trigger. Two rows in seen prove that both inserts took
        // place.
        EXPECT_EQ(testing::count(family.file, "select count(*) from seen"), 2);
        EXPECT_EQ(names(family.file, family.tables[1]), (std::vector<std::string>{"a", "b"}));
        openDb(family.file).exec("DROP TRIGGER watch; DROP TABLE seen;");
    }
}

// Rotating a large generation spills pages to the file as the transaction
// goes: SQLite's own memory stays near the rotation's page cache (32 MiB)
// instead of holding every page the copy dirties (over 200 MB here).
// SQLite's memory statistics are read below; they are off unless asked for
// before the first database is opened.
const bool memoryStatisticsKept = (db::keepMemoryStatistics(), true);

TEST_F(BackupGenerationsTest, RotationOfALargeGenerationKeepsItsPageCacheBounded) {
    // The constant's initializer calls db::keepMemoryStatistics and then yields true through the
    // comma operator, so the call is made during static initialization, ahead of the tests.
    ASSERT_TRUE(memoryStatisticsKept);
    {
        auto db = openDb(folder.files.backUpCrawlDb);
        // The recursive query counts to 100000, and printf pads each path to 501 characters, so
        // the paths alone take about 50 MB. That is well above the limit checked below, and a copy
        // held in memory would exceed it.
        db.exec(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) "
            "INSERT INTO NewBkupCrawl (filename, filepath, checksum, modifiedtimestamp, folder) "
            "SELECT 'f' || x, printf('/%0500d', x), '0cc175b9c0f1b6a831c399e269772661', '1', 0 FROM n");
        // A view that names the table: the family cannot move by renaming
        // and its rows are copied.
        db.exec("CREATE VIEW crawl_names AS SELECT filename FROM NewBkupCrawl");
    }
    // Passing 1 resets the high-water mark to the present use, so the peak read after the rotation
    // does not include the inserts above. The later call passes 0 and just reads.
    sqlite3_memory_highwater(1);
    const GenerationShift shift = crawl.rotateStepwise(3);
    const sqlite3_int64 peak = sqlite3_memory_highwater(0);
    ASSERT_TRUE(shift.shifted);
    EXPECT_EQ(testing::count(folder.files.backUpCrawlDb, "select count(*) from NewPrev_BkupCrawl"), 100000);
    // With statistics off the peak would be 0 and the upper limit would pass without testing
    // anything. The limit itself is 64 MiB, twice the page cache.
    EXPECT_GT(peak, 1 << 20) << "no memory statistics";
    EXPECT_LT(peak, 64 << 20) << "SQLite held " << (peak >> 20) << " MiB during the rotation";
}

// Where nothing else names the generation tables, a rotation moves them by
// renaming: the file keeps the same tables (names, columns, the UNIQUE
// constraint and its index) with the rows the copies would give, and no row
// is copied (SQLite's memory stays small however large the generation).
TEST_F(BackupGenerationsTest, RotationByRenamingKeepsTheTablesAndCopiesNoRow) {
    ASSERT_TRUE(memoryStatisticsKept);
    const char* const tables[] = {"NewBkupCrawl", "NewPrev_BkupCrawl", "OldBkupCrawl"};
    // Lists the objects of the file and then the columns of the three tables, so that two calls
    // can be compared as plain text. GenerationMarker is left out because it is not one of the
    // generation tables whose shape is being compared.
    const auto schema = [&] {
        auto db = openDb(folder.files.backUpCrawlDb);
        std::vector<std::string> out;
        auto st = db.prepare(
            "select type, name, tbl_name from sqlite_master where tbl_name <> 'GenerationMarker' order by 2");
        while (st.step()) out.push_back(st.getString(0) + " " + st.getString(1) + " " + st.getString(2));
        for (const char* t : tables) {
            auto columns = db.prepare("select name, type, \"notnull\", pk from pragma_table_info(?)");
            columns.bind(1, t);
            while (columns.step())
                out.push_back(std::string(t) + "." + columns.getString(0) + " " + columns.getString(1) + " " +
                              columns.getString(2) + " " + columns.getString(3));
        }
        return out;
    };
    {
        auto db = openDb(folder.files.backUpCrawlDb);
        db.exec(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 50000) "
            "INSERT INTO NewBkupCrawl (filename, filepath, checksum, modifiedtimestamp, folder) "
            "SELECT 'f' || x, printf('/%0200d', x), '0cc175b9c0f1b6a831c399e269772661', '1', 0 FROM n");
        // One row each in previous and old, with names and times of their own, so that a table
        // moved to the wrong place shows in the dumps.
        db.exec(
            "INSERT INTO NewPrev_BkupCrawl (filename, filepath, modifiedtimestamp, folder) VALUES ('p', '/d', '2', 1)");
        db.exec("INSERT INTO OldBkupCrawl (filename, filepath, modifiedtimestamp, folder) VALUES ('o', '/d', '3', 1)");
    }
    const auto before = schema();
    const Dump current = dump(folder.files.backUpCrawlDb, "NewBkupCrawl");
    const Dump previous = dump(folder.files.backUpCrawlDb, "NewPrev_BkupCrawl");
    sqlite3_memory_highwater(1);
    const GenerationShift shift = crawl.rotateStepwise(4);
    const sqlite3_int64 peak = sqlite3_memory_highwater(0);
    ASSERT_TRUE(shift.emptied && shift.shifted);
    // The 50000 paths of 201 characters come to about 10 MB, so a peak below 4 MiB leaves no room
    // for holding a copy of them.
    EXPECT_LT(peak, 4 << 20) << "SQLite held " << (peak >> 20) << " MiB: rows were copied";
    EXPECT_EQ(schema(), before);
    EXPECT_TRUE(dump(folder.files.backUpCrawlDb, "NewBkupCrawl").empty());
    EXPECT_EQ(dump(folder.files.backUpCrawlDb, "NewPrev_BkupCrawl"), current);
    EXPECT_EQ(dump(folder.files.backUpCrawlDb, "OldBkupCrawl"), previous);
    // The number handed to rotateStepwise is what generationMarker returns afterwards.
    EXPECT_EQ(crawl.generationMarker(), 4);
    // Each table still replaces a row of the same name and path.
    for (const char* t : tables) {
        auto db = openDb(folder.files.backUpCrawlDb);
        // The insert does not say OR REPLACE, so the second round can succeed with one row left
        // just because the table's own constraint resolves the conflict. A table that lost that
        // rule in the move would fail here or end with two rows.
        for (int i = 0; i < 2; ++i)
            db.exec(std::string("INSERT INTO ") + t +
                    " (filename, filepath, modifiedtimestamp, folder) VALUES ('f1', '/again', '1', 0)");
        EXPECT_EQ(testing::count(folder.files.backUpCrawlDb,
                                 std::string("select count(*) from ") + t + " where filepath = '/again'"),
                  1)
            << t;
    }
    // And the rollback brings the generations back.
    ASSERT_TRUE(crawl.rollbackStepwise());
    // The loop above added a row to the previous table too, and the rollback has just made that
    // table current. It has to go before the contents can match the dump from the start.
    openDb(folder.files.backUpCrawlDb).exec("DELETE FROM NewBkupCrawl WHERE filepath = '/again'");
    EXPECT_EQ(dump(folder.files.backUpCrawlDb, "NewBkupCrawl"), current);
}

// An unchanged tree's lists are compared through a memory map of the file:
// reading both lists (about 10 MB here) takes next to nothing of SQLite's
// page cache, where copying their pages in filled it (thousands of pages).
TEST_F(BackupGenerationsTest, UnchangedListsAreComparedWithoutCopyingTheirPages) {
    ASSERT_TRUE(memoryStatisticsKept);
    {
        auto db = openDb(folder.files.backUpDb);
        // Both lists get the same 20000 rows in the same order, the state after an unchanged tree
        // is walked again.
        for (const char* table : {"NEWPREV_BKITABLE", "NEWBKITABLE"})
            db.exec(std::string("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000) "
                                "INSERT INTO ") +
                    table +
                    " (FileName, filepath, size, IsFolder) SELECT 'f' || x, printf('/%0200d', x), '1', "
                    "'false' FROM n");
    }
    // The status call writes both a present value and a high-water mark. The tests below use the
    // marks; current is there because the call needs somewhere to put the other number.
    sqlite3_int64 current = 0, pagesUsed = 0, overflow = 0;
    // The last argument 1 sets the mark back to the present use, so what the fill above needed is
    // not counted. The calls after the comparison pass 0 to read the marks.
    sqlite3_status64(SQLITE_STATUS_PAGECACHE_USED, &current, &pagesUsed, 1);
    sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &current, &overflow, 1);
    bool changed = false;
    // Equal lists must not lead to a call with any page. The flag would show one even if the page
    // were empty.
    ASSERT_TRUE(lists.forEachChangePage(ChangeSetMode::ADDED, 100, [&](auto&) { changed = true; }));
    EXPECT_FALSE(changed);
    sqlite3_status64(SQLITE_STATUS_PAGECACHE_USED, &current, &pagesUsed, 0);
    sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &current, &overflow, 0);
    // Both limits are needed: pages can come from SQLite's page-cache arena, counted in pages, or
    // from beyond it, counted in bytes. Reading the lists by copying would push up one or the
    // other.
    EXPECT_LT(pagesUsed, 100) << "page-cache lines taken while comparing the lists";
    EXPECT_LT(overflow, 1 << 20) << "page-cache bytes beyond the arena taken while comparing the lists";
}

// Lists that hold the same pairs in the same row order (an unchanged tree
// walked again) give no change, as lists that differ in any pair give it.
TEST_F(BackupGenerationsTest, ChangeSetsOfListsInTheSameRowOrder) {
    const Row a{"a", "/d/a", "1", false};
    const Row b{"b", "/d/b", "2", false};
    const Row cc{"c", "/d/c", "3", true};
    const Row bElsewhere{"b", "/e/b", "2", false};
    struct Case {
        const char* name;
        std::vector<Row> previous, current;
        std::vector<std::string> added, deleted;  // full paths
    };
    // The first two cases hold the same pairs and differ in row order alone, so both must come out
    // empty. The later ones keep a common start and differ at the end, where a comparison that
    // stops too early would miss the change: in the sixth, a matches and /d/b against /e/b gives
    // one added and one deleted.
    const Case cases[] = {
        {"the same rows in the same order", {a, b, cc}, {a, b, cc}, {}, {}},
        {"the same rows in another order", {a, b, cc}, {cc, a, b}, {}, {}},
        {"another size only", {a, b}, {a, Row{"b", "/d/b", "9", false}}, {}, {}},
        {"one row more at the end", {a, b}, {a, b, cc}, {"/d/c"}, {}},
        {"one row less at the end", {a, b, cc}, {a, b}, {}, {"/d/c"}},
        {"the last pair moved", {a, b}, {a, bElsewhere}, {"/e/b"}, {"/d/b"}},
        {"both empty", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto db = openDb(folder.files.backUpDb);
            db.exec("delete from NEWBKITABLE; delete from NEWPREV_BKITABLE;");
        }
        fillList("NEWPREV_BKITABLE", c.previous);
        fillList("NEWBKITABLE", c.current);
        const auto paths = [&](ChangeSetMode mode) {
            std::vector<std::string> out;
            // No case has more than one change in either direction, so a page of 5 holds the whole
            // result.
            EXPECT_TRUE(lists.forEachChangePage(mode, 5, [&](std::vector<BackUpCrawlFileTO>& page) {
                for (const auto& f : page) out.push_back(*f.completePath);
            }));
            return out;
        };
        EXPECT_EQ(paths(ChangeSetMode::ADDED), c.added);
        EXPECT_EQ(paths(ChangeSetMode::DELETED), c.deleted);
    }
}

// An entry that changed kind is the old one deleted (with its old kind, for
// the server to drop) and the new one added, whether the rows kept their
// order or not.
TEST_F(BackupGenerationsTest, AnEntryThatChangedKindIsDeletedAndAdded) {
    const Row a{"a", "/d/a", "1", false};
    // These two rows have the same name and path and differ in kind and size. As size is not
    // compared, the kind alone makes them a change.
    const Row thingFile{"thing", "/d/thing", "5", false};
    const Row thingFolder{"thing", "/d/thing", "0", true};
    const Row now{"now.txt", "/d/thing/now.txt", "3", false};
    struct Case {
        const char* name;
        std::vector<Row> previous, current;
        std::vector<std::string> added;                      // full paths
        std::vector<std::tuple<std::string, bool>> deleted;  // full path, folder
    };
    // When the file becomes a folder, the path is deleted with folder false and added again, along
    // with the file now inside it. In the other direction the folder goes with folder true, and so
    // does its content. The last two cases repeat this with equal and with changed row order, as
    // the result must not depend on it.
    const Case cases[] = {
        {"a file became a folder",
         {a, thingFile},
         {a, thingFolder, now},
         {"/d/thing", "/d/thing/now.txt"},
         {{"/d/thing", false}}},
        {"a folder became a file",
         {a, thingFolder, now},
         {a, thingFile},
         {"/d/thing"},
         {{"/d/thing", true}, {"/d/thing/now.txt", false}}},
        {"a file became a folder, rows in the same order",
         {a, thingFile},
         {a, thingFolder},
         {"/d/thing"},
         {{"/d/thing", false}}},
        {"a folder became a file, rows in another order",
         {a, thingFolder},
         {thingFile, a},
         {"/d/thing"},
         {{"/d/thing", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openDb(folder.files.backUpDb).exec("delete from NEWBKITABLE; delete from NEWPREV_BKITABLE;");
        fillList("NEWPREV_BKITABLE", c.previous);
        fillList("NEWBKITABLE", c.current);
        std::vector<std::string> added;
        EXPECT_TRUE(lists.forEachChangePage(ChangeSetMode::ADDED, 5, [&](std::vector<BackUpCrawlFileTO>& page) {
            for (const auto& f : page) added.push_back(*f.completePath);
        }));
        std::vector<std::tuple<std::string, bool>> deleted;
        EXPECT_TRUE(lists.forEachChangePage(ChangeSetMode::DELETED, 5, [&](std::vector<BackUpCrawlFileTO>& page) {
            // The kind reported is the one from the previous list; taking it from the current list
            // would tell the server to drop the wrong kind of entry.
            for (const auto& f : page) deleted.emplace_back(*f.completePath, f.isFolder);
        }));
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(deleted, c.deleted);
    }
}

TEST_F(BackupGenerationsTest, DedupsAndFailedFiles) {
    ASSERT_TRUE(lists.insertListOfDedupsIntoTable({DedupTO{"md5a", "1"}, DedupTO{"md5b", "2"}}));
    auto dedups = lists.getListOfDedupsFromTable();
    ASSERT_TRUE(dedups && dedups->size() == 2);
    EXPECT_EQ(dedups->back().backupId, "2");
    ASSERT_TRUE(lists.clearDedupTable());
    // After the clear the result is present and empty, in contrast to the empty optional of a
    // failed read, so it can be dereferenced here.
    EXPECT_TRUE(lists.getListOfDedupsFromTable()->empty());

    ASSERT_TRUE(lists.insertListOfBackupTOsIntoTable({crawled("/d", "a"), crawled("/d", "b")}));
    // The row is found by folder and name. The other row keeps its Id 2, so a removal does not
    // renumber the list.
    ASSERT_TRUE(lists.deleteFailedFilesFromBackupImageTable({crawled("/d", "a")}));
    auto left = lists.getCrawlBackUpFiles();
    ASSERT_TRUE(left && left->size() == 1);
    EXPECT_EQ(left->front().completePath, "/d/b");
    EXPECT_EQ(left->front().id, 2);

    testing::TempDir dir;
    // The file has to exist on disk because the insert is given paths alone, and the size of 1234
    // and the folder flag have to come from the file system.
    auto file = testing::writeFile(dir / "x.bin", std::string(1234, 'x'));
    // Removes the row left from the step above, so the counts that follow see just the file and
    // the folder inserted next.
    ASSERT_TRUE(lists.clearEntireTable());
    ASSERT_TRUE(lists.insertListOfFileNamesIntoTable({file, dir.path()}));
    EXPECT_EQ(testing::count(folder.files.backUpDb,
                             "select count(*) from NEWBKITABLE where FileName = 'x.bin' and size = '1234' and "
                             "IsFolder = 'false'"),
              1);
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from NEWBKITABLE where IsFolder = 'true'"), 1);
}

}  // namespace
}  // namespace quillon
