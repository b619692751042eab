// The synced-files index, the transfer queues and the folder table of the
// sync engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "DbTestSupport.h"
#include "db/ActivityHistoryDAO.h"
#include "db/FolderDAO.h"
#include "db/ImageTableDAO.h"
#include "db/ImageTableHistoryDAO.h"
#include "db/QueueTableDAO.h"
#include "db/SyncedFilesDAO.h"
#include "platform/FakePlatform.h"

namespace quillon {
namespace {

using testing::DbFolder;
using testing::openDb;
using Pairs = std::set<std::pair<std::string, std::string>>;  // (folder, name)

// Checks the synced-files index, the transfer queues and the folder table through their own calls,
// with direct reads of the database where the calls do not show enough. The index tests store rows
// in a snapshot and mirror that snapshot into the index by its table name. The queue and folder
// tests create their tables first, then insert, read back and remove. Entries are matched by
// folder and name throughout, so entries built here with the same two values stand for the same
// row.
FileTO entry(const std::string& folder, const std::string& name, bool isFolder = false) {
    FileTO f;
    f.fileName = name;
    f.abstractFilePath = folder;
    f.miniCloudId = "mc1";
    f.md5checksum = "1";
    f.lastModifiedTimestamp = 1700000000000;
    f.isFolder = isFolder;
    f.isExists = true;
    f.fileRevisionId = "r1";
    return f;
}

// --- Synced-files index -------------------------------------------------------

class SyncedFilesTest : public ::testing::Test {
  protected:
    // The snapshot needs the activity history and the register to exist, so they are created
    // first. The asserts stop the set-up before a missing result is dereferenced.
    void SetUp() override {
        ASSERT_TRUE(ActivityHistoryImpl(folder.files.activityDb).createActivityHistoryDB());
        ImageTableHistoryImpl history(folder.files.imageTableHistoryDb, "1700000000000", folder.files.baseDb);
        ASSERT_TRUE(history.createImageTableHistory());
        ActivityTO run;
        run.activityName = "SCANNING";
        auto created = history.createImageTable(run);
        ASSERT_TRUE(created);
        snapshot = *created->imageTableName;
        ASSERT_TRUE(synced.createSyncedFilesDB());
    }

    // Reads through a connection of its own, so it sees committed rows and nothing that synced may
    // still hold open.
    Pairs index() {
        auto db = openDb(folder.files.syncedFilesDb);
        auto st = db.prepare("select filepath, filename from SyncedFiles");
        Pairs out;
        while (st.step()) out.emplace(st.getString(0), st.getString(1));
        return out;
    }

    DbFolder folder;
    std::string snapshot;
    // Shares the base folder with synced, which is how a snapshot written here is found there by
    // name. Both follow folder, whose paths they are built from.
    ImageTableImpl images{folder.files.baseDb / "unused", folder.files.baseDb};
    SyncedFilesDaoImpl synced{folder.files.syncedFilesDb, folder.files.baseDb};
};

// The index starts with B and C and the snapshot holds A and B. Mirroring has to add A, keep B and
// remove C.
TEST_F(SyncedFilesTest, MirroringMakesTheIndexHoldExactlyTheSnapshot) {
    ASSERT_TRUE(images.storeImageInformation({entry("docs", "A"), entry("docs", "B")}, snapshot));
    ASSERT_TRUE(synced.insertFileTOListToTable(std::vector<FileTO>{entry("docs", "B"), entry("docs", "C")}));

    ASSERT_TRUE(synced.insertFileTOListToTable(snapshot));
    // The row for Corvana with an empty name is not in the snapshot, so it is added after each
    // mirroring and expected beside A and B.
    synced.insertParentFolder();
    const Pairs expected = {{"docs", "A"}, {"docs", "B"}, {"Corvana", ""}};
    EXPECT_EQ(index(), expected);

    ASSERT_TRUE(synced.insertFileTOListToTable(snapshot));
    synced.insertParentFolder();
    EXPECT_EQ(index(), expected);

    auto db = openDb(folder.files.syncedFilesDb);
    // Write-ahead logging is stored in the database file, so a new connection reports it. It lets
    // readers go on while the index is rewritten.
    auto mode = db.prepare("pragma journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.getString(0), "wal");
}

// The entry B must survive: a mirroring that cleared the index before finding out that the
// snapshot is absent or its name refused would leave it empty.
TEST_F(SyncedFilesTest, AMissingSnapshotChangesNothingAndCreatesNoFile) {
    ASSERT_TRUE(synced.insertFileTOListToTable(std::vector<FileTO>{entry("docs", "B")}));
    EXPECT_FALSE(synced.insertFileTOListToTable(std::string("ImageTable1")));
    EXPECT_FALSE(synced.insertFileTOListToTable(std::string("ImageTable1; delete from SyncedFiles")));
    EXPECT_EQ(index(), (Pairs{{"docs", "B"}}));
    EXPECT_FALSE(std::filesystem::exists(folder.files.baseDb / "ImageTable1"));
}

// While the index is rewritten, a reader on another connection sees the old
// set or the new one, never a mix.
TEST_F(SyncedFilesTest, AConcurrentReaderSeesTheOldSetOrTheNewOne) {
    // Both sets have 3000 rows and differ by folder, so a total alone could hide a mix; the counts
    // per folder reveal it.
    std::vector<FileTO> oldSet, newSet;
    for (int i = 0; i < 3000; ++i) oldSet.push_back(entry("old", std::to_string(i)));
    for (int i = 0; i < 3000; ++i) newSet.push_back(entry("new", std::to_string(i)));
    ASSERT_TRUE(images.storeImageInformation(newSet, snapshot));
    ASSERT_TRUE(synced.insertFileTOListToTable(oldSet));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, mixed{0};
    std::thread reader([&] {
        auto db = openDb(folder.files.syncedFilesDb);
        // A comparison is 0 or 1 in SQLite, so each sum counts the rows of one folder. One
        // statement reads all three values from the same state.
        auto st = db.prepare("select count(*), sum(filepath = 'old'), sum(filepath = 'new') from SyncedFiles");
        while (!done.load()) {
            ASSERT_TRUE(st.step());
            auto total = st.getInt64(0), olds = st.getInt64(1), news = st.getInt64(2);
            // Ends the read. Without the reset the statement would keep its view of the database,
            // and later rounds could miss the rewrite.
            st.reset();
            ++reads;
            if (!((total == 3000 && olds == 3000) || (total == 3000 && news == 3000))) ++mixed;
        }
    });
    // The reader is under way before the rewrite starts (on a loaded machine
    // its first read could otherwise come after the rewrite).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reads.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(synced.insertFileTOListToTable(snapshot));
    done = true;
    reader.join();

    // With no reads at all, zero mixed results would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(index().size(), 3000u);
}

// --- Transfer queues --------------------------------------------------------------

class QueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(upload.createUploadTable());
        ASSERT_TRUE(download.createDownloadTable());
    }
    DbFolder folder;
    UploadTableImpl upload{folder.files.uploadTableDb};
    DownloadTableImpl download{folder.files.downloadTableDb};
};

// The second entry has the same folder and name and takes the place of the first, within a single
// list as well. Digest 2 and revision r2 show that the later one wins.
TEST_F(QueueTest, AnEntryIsQueuedOnce) {
    FileTO first = entry("docs", "a");
    FileTO second = entry("docs", "a");
    second.md5checksum = "2";
    second.fileRevisionId = "r2";
    ASSERT_TRUE(upload.insertListToTable({first, second}));
    ASSERT_TRUE(download.insertListToTable({first, second}));

    auto up = upload.selectListFromTable();
    auto down = download.selectListFromTable();
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(up.front().md5checksum, "2");
    EXPECT_EQ(down.front().fileRevisionId, "r2");
    // The upload queue does not give a revision id back although one was set; the download queue
    // does.
    EXPECT_FALSE(up.front().fileRevisionId.has_value());
    EXPECT_TRUE(down.front().isExists);
    EXPECT_EQ(upload.getRowCountFromTable(), 1);

    upload.removeListFromTable(up);  // does nothing
    EXPECT_EQ(upload.getRowCountFromTable(), 1);
    ASSERT_TRUE(upload.insertListToTable({}));
    upload.clearTable();
    EXPECT_EQ(upload.getRowCountFromTable(), 0);
}

// Folders first, parents before their children, with the separator the paths
// are written with.
TEST_F(QueueTest, TheSortedReadPutsFoldersAndShallowEntriesFirst) {
    struct Case {
        bool windows;
        const char* deepFile;
        const char* deepFolder;
        const char* shallowFolder;
    };
    // Entries are queued in the reverse of the expected order. File and deep folder share one
    // path, so the folder flag decides between them; between the two folders the depth does, a/b
    // before a/b/c. Counting the wrong separator would make both folders equally deep.
    for (const Case& c : {Case{false, "a/b/c", "a/b/c", "a/b"}, Case{true, "a\\b\\c", "a\\b\\c", "a\\b"}}) {
        platform::FakePlatform fake =
            c.windows ? platform::FakePlatform::forWindows() : platform::FakePlatform::forLinux();
        // The fake has to be in force before the queues are used, as the separator depends on the
        // platform.
        platform::ScopedPlatform scoped(fake);
        upload.clearTable();
        download.clearTable();
        std::vector<FileTO> queued = {entry(c.deepFile, "file"), entry(c.deepFolder, "deep", true),
                                      entry(c.shallowFolder, "shallow", true)};
        ASSERT_TRUE(upload.insertListToTable(queued));
        ASSERT_TRUE(download.insertListToTable(queued));

        for (const auto& sorted : {upload.selectSortedListFromTable(), download.selectSortedListFromTable()}) {
            ASSERT_EQ(sorted.size(), 3u);
            EXPECT_EQ(sorted[0].fileName, "shallow") << c.windows;
            EXPECT_EQ(sorted[1].fileName, "deep") << c.windows;
            EXPECT_EQ(sorted[2].fileName, "file") << c.windows;
        }
    }
}

// Each worker takes its own thousand, for example 2000 to 2999 for w = 2. The ranges do not
// overlap, so a row left at the end means that a removal was lost to contention.
TEST(QueueWorkersTest, FourWorkersRemovingConcurrentlyRemoveEveryRow) {
    testing::MemoryDbFolder folder;
    UploadTableImpl upload(folder.files.uploadTableDb);
    ASSERT_TRUE(upload.createUploadTable());
    std::vector<FileTO> queued;
    for (int i = 0; i < 4000; ++i) queued.push_back(entry("docs", "f" + std::to_string(i)));
    ASSERT_TRUE(upload.insertListToTable(queued));

    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        // The worker number is captured by value because the loop changes it while the thread
        // runs; the rest is shared by reference and only read.
        workers.emplace_back([&, w] {
            UploadTableImpl own(folder.files.uploadTableDb);  // each worker its own object
            for (int i = w * 1000; i < (w + 1) * 1000; ++i) own.removeFromTable(queued[static_cast<std::size_t>(i)]);
        });
    }
    // The threads use queued and folder, so they must end before the count and before those go out
    // of scope.
    for (auto& t : workers) t.join();
    EXPECT_EQ(upload.getRowCountFromTable(), 0);
}

// As for the snapshots, 1001 rows (f0 to f1000) are committed before f1499 fails, and the open
// batch is undone. False does not mean that the queue is empty.
TEST_F(QueueTest, AQueueCommitsEveryThousandRows) {
    std::vector<FileTO> queued;
    for (int i = 0; i < 2500; ++i) queued.push_back(entry("docs", "f" + std::to_string(i)));
    testing::failInsertWhen(folder.files.downloadTableDb, "DownloadTable", "filename", "f1499");
    EXPECT_FALSE(download.insertListToTable(queued));
    EXPECT_EQ(download.getRowCountFromTable(), 1001);
}

TEST_F(QueueTest, RenamesAndMissingTables) {
    ASSERT_TRUE(upload.insertListToTable({entry("docs", "old")}));
    RenamedTO r;
    r.abstractFilePath = "docs";
    r.oldFileName = "old";
    r.newfileName = "new";
    ASSERT_TRUE(upload.updateTable({r}));
    EXPECT_EQ(upload.selectListFromTable().front().fileName, "new");
    upload.removeFromTable(entry("docs", "new"));
    EXPECT_TRUE(upload.selectListFromTable().empty());

    // A database without the table reads as an empty queue: the count is 0 and the list is empty.
    UploadTableImpl noTable(folder.dir.path() / "empty");
    EXPECT_EQ(noTable.getRowCountFromTable(), 0);
    EXPECT_TRUE(noTable.selectSortedListFromTable().empty());

    // This table refuses creation, inserting and reading, and does not even create its file. The
    // read gives no list, which differs from an empty one.
    DodTableImpl dod(folder.files.dodTableDb);
    EXPECT_FALSE(dod.createDodTable());
    EXPECT_FALSE(dod.insertListToTable(std::vector<FileTO>{entry("d", "x")}));
    EXPECT_FALSE(dod.getDodListFromTable());
    EXPECT_FALSE(std::filesystem::exists(folder.files.dodTableDb));
}

// --- Folder table -------------------------------------------------------------

TEST(FolderTableTest, ApplyingReplacesTheWholeSetAtOnce) {
    DbFolder folder;
    FolderDaoImpl folders(folder.files.folderDb);
    ASSERT_TRUE(folders.createFolderDB());

    auto empty = folders.getFolderListForCrawl();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());  // an empty list, not none

    ASSERT_TRUE(folders.setFolderListForCrawl({"/a", "/b"}));
    ASSERT_TRUE(folders.applySelectedFolders({"/c", "/d", "/c"}));
    auto list = folders.getFolderListForCrawl();
    // The set comparison ignores order and would also hide a duplicate, so the size is checked
    // separately.
    EXPECT_EQ(std::set<std::string>(list->begin(), list->end()), (std::set<std::string>{"/c", "/d"}));
    EXPECT_EQ(list->size(), 2u);
    EXPECT_EQ(folders.getFolderListCountForCrawl(), 2);

    // The insert of /bad fails after /e. The old set must come back whole, without /e and with the
    // rows that were already cleared.
    testing::failInsertWhen(folder.files.folderDb, "FolderSync", "folderpath", "/bad");
    EXPECT_FALSE(folders.applySelectedFolders({"/e", "/bad"}));
    EXPECT_EQ(*folders.getFolderListForCrawl(), *list);

    ASSERT_TRUE(folders.applySelectedFolders({}));
    EXPECT_EQ(folders.getFolderListCountForCrawl(), 0);
    // Succeeds without storing /x, so true here does not say that the table changed.
    EXPECT_TRUE(folders.updateFolderListForCrawl({"/x"}, {}));
    EXPECT_EQ(folders.getFolderListCountForCrawl(), 0);

    ASSERT_TRUE(folders.setFolderListForCrawl({"/x"}));
    ASSERT_TRUE(folders.deselectAllFolders());
    EXPECT_EQ(folders.getFolderListCountForCrawl(), 0);
}

}  // namespace
}  // namespace quillon
