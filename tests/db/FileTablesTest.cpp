// The backup image, crawl list, statistics and media tables: subtree removal,
// list writes that commit once, and the media folder rules.
#include <gtest/gtest.h>

#include <functional>

#include "DbTestSupport.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackUpImageDAO.h"
#include "db/BackupStatisticsDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/MediaDAO.h"

namespace quillon {
namespace {

using testing::DbFolder;
using testing::openDb;

// Every test file gets the same checksum, time and size, so rows differ only in what a test sets:
// folder, name and status. A status left out stays absent rather than empty, which matters to the
// tests that filter on it.
BackupTO backupFile(const std::string& folder, const std::string& name, const Text& status = std::nullopt) {
    BackupTO f;
    f.fileName = name;
    f.abstractFilePath = folder;
    f.bkupStatus = status;
    f.md5checksum = "d41d8cd98f00b204e9800998ecf8427e";
    f.lastModifiedTimestamp = 1700000000000;
    f.fileSize = 10;
    return f;
}

// Leaves the checksum and the metadata unset; a test that needs them fills them in on its own
// copy.
MediaTO mediaFile(const std::string& folder, const std::string& name) {
    MediaTO f;
    f.fileName = name;
    f.abstractFilePath = folder;
    f.lastModifiedTimestamp = 1700000000000;
    f.mediaType = "Music";
    f.extension = "mp3";
    return f;
}

// The type counts as much as the path: storing a second folder of a type takes the place of the
// first.
MediaFolderTO mediaFolder(const std::string& path, const std::string& type) {
    MediaFolderTO f;
    f.folderPath = path;
    f.mediaType = type;
    return f;
}

// GoogleTest builds a new fixture object for each test, so each one starts from its own DbFolder.
// The backup DAOs share one file and the media DAOs another; the tests write through a DAO and
// then check with plain SQL on the same file, so a DAO cannot hide its own mistake.
class FileTablesTest : public ::testing::Test {
  protected:
    // Runs after the members are built, so the DAOs exist before their tables do; the tables are
    // in place when a test body starts.
    void SetUp() override { initiateAndCreateDatabases(folder.files); }

    // Must stay the first member: members are initialised in the order of declaration, and the
    // DAOs below take their paths from folder.files.
    DbFolder folder;
    BackUpFolderDAOImpl backupFolders{folder.files.backUpDb};
    BackUpImageDAOImpl backupImage{folder.files.backUpDb};
    MediaFolderDAOImpl mediaFolders{folder.files.mediaDb};
    MediaImageDAOImpl mediaImage{folder.files.mediaDb};
};

// Removing a folder forgets the image rows of the folder and everything below
// it, compared exactly: other case, a longer sibling name, "_" or "%" in a
// name, and an accented letter or its plain one are different folders.
TEST_F(FileTablesTest, RemovingAFolderForgetsExactlyItsSubtree) {
    // folder is the one removed, rowFolder the one holding the single image row, and removed tells
    // whether that row must go too.
    struct Case {
        const char* folder;
        const char* rowFolder;
        bool removed;
    };
    // The false cases are those a looser match would get wrong. A bare prefix test would take
    // "/dOld" for a child of "/d". A LIKE pattern "/My_Data/%" would match "/MyXData/x", since "_"
    // stands for any one character, and as LIKE ignores ASCII case by default in SQLite, "/d/%"
    // would match "/D/s".
    const Case cases[] = {
        {"/d", "/d", true},
        {"/d", "/d/s", true},
        {"/d", "/d/s/t", true},
        {"/d", "/dOld", false},
        {"/d", "/D", false},
        {"/d", "/D/s", false},
        {"/My_Data", "/My_Data/x", true},
        {"/My_Data", "/MyXData", false},
        {"/My_Data", "/MyXData/x", false},
        {"/100%", "/100%/x", true},
        {"/100%", "/100abc", false},
        {"/T\u00e9l\u00e9chargements", "/T\u00e9l\u00e9chargements/x", true},
        {"/T\u00e9l\u00e9", "/T\u00e9l\u00e9phone", false},
        {"/\u65e5\u672c\u8a9e", "/\u65e5\u672c\u8a9e/x/y", true},
        {"/Priv\u00e9", "/Prive/x", false},
        {"/Prive", "/Priv\u00e9/x", false},
    };
    for (const Case& c : cases) {
        // The cases share the two databases, so what the previous case left has to go first;
        // otherwise the counts below would add up over the cases.
        openDb(folder.files.backUpDb).exec("delete from BKIT; delete from BKFT;");
        openDb(folder.files.mediaDb).exec("delete from MKIT; delete from MKFT;");
        ASSERT_TRUE(backupImage.insertListIntoTable({backupFile(c.rowFolder, "f.txt")}));
        ASSERT_TRUE(mediaImage.insertListIntoTable({mediaFile(c.rowFolder, "f.mp3")}));
        BackupFolderTO f;
        f.folderPath = c.folder;
        ASSERT_TRUE(backupFolders.insertAParentFolder(f));
        ASSERT_TRUE(mediaFolders.insertAParentFolder(mediaFolder(c.folder, "Music")));

        // The removal reports success even when no image row lies below the folder, as with "/d"
        // and a row in "/dOld".
        EXPECT_TRUE(backupFolders.removeAParentFolder(f));
        EXPECT_TRUE(mediaFolders.removeAParentFolder(mediaFolder(c.folder, "Music")));

        // One image row was stored per table, so what is left is 0 or 1.
        std::int64_t expected = c.removed ? 0 : 1;
        EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from BKIT"), expected)
            << c.folder << " vs " << c.rowFolder;
        EXPECT_EQ(testing::count(folder.files.mediaDb, "select count(*) from MKIT"), expected)
            << c.folder << " vs " << c.rowFolder;
        // The folder's own row goes in every case, also where the image row stays.
        EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from BKFT"), 0);
        EXPECT_EQ(testing::count(folder.files.mediaDb, "select count(*) from MKFT"), 0);
    }
}

// Removing a folder deletes from BKFT and from BKIT. With the second table refusing, both rows
// must still be there, which holds only if the two deletes share one transaction, whichever of
// them runs first.
TEST_F(FileTablesTest, AFailedFolderRemovalCommitsNeitherDelete) {
    // This row is needed for the failure to happen at all: a SQLite delete trigger fires once per
    // row, so with BKIT empty it would never run and the removal would succeed.
    ASSERT_TRUE(backupImage.insertListIntoTable({backupFile("/d", "a")}));
    BackupFolderTO f;
    f.folderPath = "/d";
    ASSERT_TRUE(backupFolders.insertAParentFolder(f));
    openDb(folder.files.backUpDb)
        .exec(
            "CREATE TRIGGER keep BEFORE DELETE ON BKIT BEGIN SELECT RAISE(ABORT, 'injected "
            "failure'); END;");

    EXPECT_FALSE(backupFolders.removeAParentFolder(f));
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from BKFT"), 1);
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from BKIT"), 1);
}

// Each list write of these tables is one transaction: a failure on row 2400
// of 2500 stores none of them.
TEST_F(FileTablesTest, AListWriteThatFailsStoresNothing) {
    // Only lends its path to the names below; none of the files is created.
    testing::TempDir files;
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 2500; ++i) paths.push_back(files.path() / ("f" + std::to_string(i)));
    std::vector<BackupTO> backups;
    std::vector<MediaTO> media;
    std::vector<BackupFolderTO> backupFolderList;
    // The names run from f0 to f2499, so f2399 is the 2400th and occurs once in each list. For the
    // folder list the name is the whole folder path, because that is the column the trigger
    // watches there.
    for (int i = 0; i < 2500; ++i) {
        backups.push_back(backupFile("/data", "f" + std::to_string(i)));
        media.push_back(mediaFile("/music", "f" + std::to_string(i)));
        BackupFolderTO f;
        f.folderPath = "f" + std::to_string(i);
        backupFolderList.push_back(f);
    }
    BackupStatisticsDAOImpl statistics(folder.files.backUpDb);
    BackupCrawlDAOImpl crawl(folder.files.backUpCrawlDb);
    // The last case puts its trigger on this table, so it has to exist before the loop starts.
    ASSERT_TRUE(crawl.createBackUpStatisticsCrawlTable());

    // The write is kept as a function because each case runs it twice, first with the trigger in
    // place and then without it.
    struct Case {
        const char* table;
        std::filesystem::path file;
        const char* column;
        std::function<bool()> write;
    };
    // The lambdas hold references to the lists and DAOs above, which therefore have to outlive the
    // loop.
    const Case cases[] = {
        {"BKFT", folder.files.backUpDb, "completefolderpath",
         [&] { return backupFolders.insertListOfParentFoldersToTable(backupFolderList); }},
        {"BKIT", folder.files.backUpDb, "filename", [&] { return backupImage.insertListIntoTable(backups); }},
        {"MKIT", folder.files.mediaDb, "filename", [&] { return mediaImage.insertListIntoTable(media); }},
        {"BKUP_STAT", folder.files.backUpDb, "filename",
         [&] { return statistics.insertListOfFileNamesIntoTable(backups); }},
        {"CRAWLTABLE_", folder.files.backUpCrawlDb, "FileName",
         [&] { return crawl.insertListOfFileNamesIntoTable(paths); }},
        {"BKUP_STAT_CRAWL", folder.files.backUpCrawlDb, "filename",
         [&] { return crawl.insertListOfFileNamesIntoBackupStatCrawlTable(paths); }},
    };
    for (const Case& c : cases) {
        // When row 2400 fails, 2399 rows have already gone in, so a count of 0 shows a real
        // rollback. A writer that committed every 1000 rows would leave 2000 behind.
        testing::failInsertWhen(c.file, c.table, c.column, "f2399");
        EXPECT_FALSE(c.write()) << c.table;
        EXPECT_EQ(testing::count(c.file, std::string("select count(*) from ") + c.table), 0) << c.table;

        // Without the trigger the same list goes in whole. This shows that the trigger alone
        // caused the failure, and that the failed write left no lock or stray row to block the
        // next one.
        openDb(c.file).exec(std::string("DROP TRIGGER fail_") + c.table);
        EXPECT_TRUE(c.write()) << c.table;
        EXPECT_EQ(testing::count(c.file, std::string("select count(*) from ") + c.table), 2500) << c.table;
    }
}

// A row is known by folder and name together, so report.doc in "/a" and in "/b" are two rows. The
// counts follow from that: four rows from the list and one more make five, of which the one marked
// STARTED is hidden from the normal read.
TEST_F(FileTablesTest, TheBackupImageKeepsOneRowPerFileAndHidesStartedOnes) {
    ASSERT_TRUE(backupImage.insertListIntoTable({backupFile("/a", "report.doc", "STARTED"),
                                                 backupFile("/b", "report.doc", "COMPLETED"),
                                                 backupFile("/b", "x.doc", "FAILED"), backupFile("/c", "y.doc")}));
    BackupTO noMd5 = backupFile("/c", "z.doc");
    noMd5.md5checksum.reset();
    ASSERT_TRUE(backupImage.insertFileToBackupImageTable(noMd5));  // the image keeps files without MD5

    auto ready = backupImage.readAllEntriesFromBackupImageTable();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->size(), 4u);
    // The four rows include y.doc and z.doc, which have no status. In SQL, NULL <> 'STARTED' is
    // not true, so a filter written only that way would lose both.
    for (const auto& f : *ready) EXPECT_NE(f.bkupStatus, "STARTED");
    // clientData is the folder and the name joined. The row of "/a" was stored first but is
    // STARTED, so "/b/report.doc" leads.
    EXPECT_EQ(ready->front().clientData, "/b/report.doc");
    // searchFilename returns the rows the other read hides, here the one of "/a", and leaves
    // clientData unset.
    auto started = backupImage.searchFilename();
    ASSERT_TRUE(started && started->size() == 1);
    EXPECT_FALSE(started->front().clientData.has_value());

    // The update matches by name alone: no row lies in "/elsewhere", yet both report.doc rows
    // change, and the one of "/a" goes from STARTED to COMPLETED.
    BackupTO update = backupFile("/elsewhere", "report.doc", "COMPLETED");
    update.gatewayIP = "10.0.0.1";
    ASSERT_TRUE(backupImage.updateEventToBackupImageTable(update));  // every folder
    EXPECT_EQ(testing::count(folder.files.backUpDb,
                             "select count(*) from BKIT where gatewayIP = '10.0.0.1' and "
                             "bkupfilestatus = 'COMPLETED'"),
              2);

    // Folder and name are already taken, so the count stays 5. The two FAILED rows are now this
    // one and "/b/x.doc".
    ASSERT_TRUE(backupImage.insertFileToBackupImageTable(backupFile("/a", "report.doc", "FAILED")));  // replaces
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from BKIT"), 5);
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from BKIT where bkupfilestatus = 'FAILED'"), 2);

    // Unlike the update, removal looks at the folder too: only the row of "/a" goes and
    // "/b/report.doc" stays. The status is not compared; the argument has none while the row is
    // FAILED.
    ASSERT_TRUE(backupImage.removeListFromTable({backupFile("/a", "report.doc")}));
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from BKIT"), 4);
}

// Ids start at 1 and follow the order of the list, so the ten files get 1 to 10 and the folder 11.
TEST_F(FileTablesTest, CrawlListRowsAreRemovedById) {
    BackupCrawlDAOImpl crawl(folder.files.backUpCrawlDb);
    testing::TempDir dir;
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i <= 10; ++i) paths.push_back(testing::writeFile(dir / ("f" + std::to_string(i)), "x"));
    std::filesystem::create_directories(dir / "sub");
    paths.push_back(dir / "sub");
    ASSERT_TRUE(crawl.insertListOfFileNamesIntoTable(paths));
    EXPECT_EQ(crawl.getCountOfTable(), 10);  // the folder is not counted

    // Only the id is set, as removal needs nothing else; fetchIds joins the ids with commas and no
    // spaces.
    std::vector<BackUpCrawlFileTO> victims(3);
    victims[0].id = 3;
    victims[1].id = 5;
    victims[2].id = 9;
    EXPECT_EQ(crawl.fetchIds(victims), "3,5,9");
    ASSERT_TRUE(crawl.clearTable(victims));
    // An empty list succeeds and removes nothing; it must not be taken as a wish to clear the
    // whole table.
    ASSERT_TRUE(crawl.clearTable({}));

    auto left = crawl.getCrawlBackUpFiles();
    ASSERT_TRUE(left);
    std::vector<std::int32_t> ids;
    for (const auto& f : *left) ids.push_back(f.id);
    // Id 11 is the folder: this read returns it although getCountOfTable leaves it out.
    EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 4, 6, 7, 8, 10, 11}));
    EXPECT_EQ(left->front().completePath, (dir / "f1").string());
    // The read fills completePath but not fileName, so a caller has to take the name from the
    // path.
    EXPECT_FALSE(left->front().fileName.has_value());
}

TEST_F(FileTablesTest, StatisticsRowsStayFailedUntilUploaded) {
    BackupStatisticsDAOImpl statistics(folder.files.backUpDb);
    BackupTO file = backupFile("/d", "a.txt");
    ASSERT_TRUE(statistics.insertFileNameIntoTable(file));
    ASSERT_TRUE(statistics.insertFileNameIntoTable(file));  // no key: two rows
    ASSERT_TRUE(statistics.updateFailedStatusFileNameIntoTable(file, "disk full"));
    // Updating a file that has no row succeeds without adding one, as the size of 2 below shows.
    ASSERT_TRUE(statistics.updateFailedStatusFileNameIntoTable(backupFile("/d", "none"), "x"));
    auto rows = statistics.getBackUpFiles();
    ASSERT_TRUE(rows && rows->size() == 2);
    EXPECT_EQ(rows->front().fileStatus, "Failed");
    EXPECT_EQ(rows->front().failedReason, "disk full");
    EXPECT_EQ(rows->front().size, 10);

    // One entry turns both rows of the file to Uploaded, since nothing in the table tells them
    // apart.
    ASSERT_TRUE(statistics.updateStatusForListOfFileNamesIntoTable({file}));
    EXPECT_EQ(testing::count(folder.files.backUpDb, "select count(*) from BKUP_STAT where status = 'Uploaded'"), 2);
    EXPECT_EQ(statistics.getCountOfTable(), 2);

    // A size that is no number reads as 0 instead of failing the read.
    openDb(folder.files.backUpDb).exec("insert into BKUP_STAT(filename,filepath,status) values('n','/d','Failed')");
    // The read returns rows of every status: the two Uploaded ones and the new Failed one, which
    // comes last because it was stored last.
    rows = statistics.getBackUpFiles();
    ASSERT_TRUE(rows && rows->size() == 3);
    EXPECT_EQ(rows->back().size, 0);
}

TEST_F(FileTablesTest, OneFolderPerMediaType) {
    EXPECT_TRUE(mediaFolders.checkIfTableIsEmpty());
    ASSERT_TRUE(mediaFolders.insertAParentFolder(mediaFolder("/home/u/Pictures", "Picture")));
    EXPECT_FALSE(mediaFolders.checkIfTableIsEmpty());
    // The second Picture folder replaces the first instead of being refused, so getSyncPath gives
    // the newer path and the table still has one row.
    ASSERT_TRUE(mediaFolders.insertAParentFolder(mediaFolder("/home/u/Photos", "Picture")));
    EXPECT_EQ(mediaFolders.getSyncPath("Picture"), "/home/u/Photos");
    // A type without a folder gives an empty path.
    EXPECT_EQ(mediaFolders.getSyncPath("Music"), "");

    auto all = mediaFolders.getAllFolderToBackUpFiles();
    ASSERT_TRUE(all && all->size() == 1);
    ASSERT_TRUE(mediaFolders.insertAParentFolder(mediaFolder("/home/u/Video", "Video")));
    ASSERT_TRUE(mediaFolders.insertAParentFolder(mediaFolder("/home/u/Music", "Music")));
    // Stored as Picture, Video, Music but read as Music, Picture, Video: the order is by type, not
    // by time of storing.
    all = mediaFolders.getAllFolderToBackUpFiles();
    ASSERT_TRUE(all && all->size() == 3);
    EXPECT_EQ(all->at(0).mediaType, "Music");
    EXPECT_EQ(all->at(1).mediaType, "Picture");
    EXPECT_EQ(all->at(2).mediaType, "Video");

    ASSERT_TRUE(mediaFolders.removeListOfFolderFromTable({mediaFolder("/home/u/Video", "Video")}));
    EXPECT_EQ(mediaFolders.getAllFolderToBackUpFiles()->size(), 2u);
}

// True from checkIfTableIsEmpty means that the table was read and had no rows. A file that cannot
// be read gives false, so false alone does not prove that a folder is stored.
TEST_F(FileTablesTest, AnUnreadableMediaFileIsNotEmpty) {
    MediaFolderDAOImpl broken(folder.dir.path() / "garbage");
    // The file exists but does not start with a SQLite header, so it is refused as a database when
    // it is read.
    testing::writeFile(folder.dir.path() / "garbage", std::string(4096, 'x'));
    EXPECT_FALSE(broken.checkIfTableIsEmpty());
    // SQLite creates a missing file but not a missing folder, so here the open itself fails.
    MediaFolderDAOImpl noFolder(folder.dir.path() / "missing" / "MediaDB");
    EXPECT_FALSE(noFolder.checkIfTableIsEmpty());
}

TEST_F(FileTablesTest, MediaImageRowsRoundTrip) {
    MediaTO f = mediaFile("/music", "a.mp3");
    f.md5checksum = "abc";
    f.metaData = "meta";
    ASSERT_TRUE(mediaImage.insertListIntoTable({f, mediaFile("/music", "b.mp3")}));
    auto rows = mediaImage.readAllEntriesFromTable();
    ASSERT_TRUE(rows && rows->size() == 2);
    EXPECT_EQ(rows->front().fileName, "a.mp3");
    EXPECT_EQ(rows->front().md5checksum, "abc");
    // This time in milliseconds does not fit in 32 bits, so a narrower type anywhere on the way
    // would show here.
    EXPECT_EQ(rows->front().lastModifiedTimestamp, 1700000000000);
    EXPECT_EQ(rows->front().extension, "mp3");
    // Both rows share the folder, so only the name decides which one goes.
    ASSERT_TRUE(mediaImage.removeListFromTable({f}));
    EXPECT_EQ(mediaImage.readAllEntriesFromTable()->size(), 1u);
}

}  // namespace
}  // namespace quillon
