// The earlier backup run: crawl, change detection, validation groups, batch
// registration, totals and the end reports.

#include <array>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "backup/superseded/SupersededFixture.h"
#include "db/CrawlLifecycle.h"
#include "model/SyncConstants.h"

namespace quillon::testing {
namespace {

// Runs the earlier backup job over a small file tree against a scripted cloud, then reads the
// result back from the job's own fields, the databases and the requests the cloud received. Tests
// either call run() for the whole path from crawl to end report, or call one stage directly, such
// as scanFileSystem, so that its numbers can be checked alone. The flag behind
// NotificationHelper::isBackUpStarted() and the values in SettingHelper are shared outside the job
// object, so tests check or restore them as well as the job's fields.
class BackUpJobTest : public SupersededFixture {
  protected:
    std::unique_ptr<TestSupersededJob> newJob() {
        // The fake clock moves on a minute before each job is built, so jobs built and run one
        // after the other do not run at the same fake time.
        fake.fakeClock.advance(std::chrono::milliseconds(60000));
        auto run = std::make_unique<TestSupersededJob>(false, files, nullptr);
        run->refreshAddress = [] {};
        return run;
    }
    // The "added"/"deleted" notes of each validation request.
    static std::vector<std::pair<int, int>> groups() {
        // A request that lacks one of the two notes makes at() throw, and a note without a number
        // makes stoi throw, so a malformed request fails the test and is not counted as 0.
        std::vector<std::pair<int, int>> out;
        for (auto& r : requestsTo(kValidate))
            out.emplace_back(std::stoi(r.notes.at("added")), std::stoi(r.notes.at("deleted")));
        return out;
    }
    // Makes records with no file behind them: the name is the only thing that differs, and the
    // digest is the same for all. They suit stages that work on lists, such as validation
    // grouping, and cannot stand for files that are really read.
    static std::vector<BackupTO> synthetic(int n, const std::string& prefix) {
        std::vector<BackupTO> out;
        for (int i = 0; i < n; ++i) {
            BackupTO t;
            t.fileName = prefix + std::to_string(i);
            t.abstractFilePath = "ROOT/data";
            t.md5checksum = "0123456789abcdef0123456789abcdef";
            t.metaData = "null";
            t.isExists = true;
            out.push_back(t);
        }
        return out;
    }
    void emptyFiles(const std::string& folder, int n) {
        std::filesystem::create_directories(tree() / folder);
        // Each temporary stream creates its file and closes it at once, leaving it empty. The
        // folder "." puts the files straight into the tree's root.
        for (int i = 0; i < n; ++i) std::ofstream(tree() / folder / ("f" + std::to_string(i)));
    }
};

TEST_F(BackUpJobTest, CrawlLimitIsAPositiveNumberElse500) {
    // The whole text has to be a number above zero: "12x" falls back to 500 and is not read as 12,
    // and "0" and "-3" fall back as well.
    const std::pair<const char*, int> cases[] = {{"", 500},   {"abc", 500}, {"0", 500},
                                                 {"-3", 500}, {"12x", 500}, {"250", 250}};
    for (auto [text, limit] : cases) {
        SettingHelper::setBackupCrawlLimit(Text(text));
        EXPECT_EQ(BackUpJob::getCrawlLimit(), limit) << text;
    }
}

TEST_F(BackUpJobTest, NoConfiguredFolderEndsWithTheIdlePicture) {
    // The table already holds a folder when a test starts, so it has to be cleared for the run to
    // find none.
    BackUpFolderDAOImpl(files.backUpDb).clearTable();
    auto run = newJob();
    run->run();
    EXPECT_EQ(run->outcome, "nothing to back up");
    EXPECT_EQ(run->images, std::vector<std::string>{SyncConstants::CORVANA_IMAGE()});
    EXPECT_TRUE(requestsTo(kValidate).empty());
    EXPECT_EQ(run->uploads, 0);
    EXPECT_FALSE(NotificationHelper::isBackUpStarted());
}

TEST_F(BackUpJobTest, CrawlListReachesTheTableAboveTheLimitAtFolderBoundaries) {
    struct Case {
        int folders, filesEach;
        int writes;
    };
    // A flat folder is written once, when it is left; subfolders of 3000
    // whenever the list passed 5000 at a boundary.
    for (const Case c : {Case{0, 12000, 1}, Case{4, 3000, 2}}) {
        // The second case must not find the 12000 files of the first. emptyFiles creates the tree
        // again along with its folders.
        std::filesystem::remove_all(tree());
        if (c.folders == 0) emptyFiles(".", c.filesEach);
        for (int i = 0; i < c.folders; ++i) emptyFiles("sub" + std::to_string(i), c.filesEach);
        auto run = newJob();
        run->scanFileSystem(BackUpFolderDAOImpl(files.backUpDb).getAllFolderToBackUpFiles().value());
        // With four folders of 3000, the list is below 5000 after the first and above it after the
        // second, so it is written there. The same happens with the third and fourth, which gives
        // two writes.
        EXPECT_EQ(run->noOfDBWritesForCrawlFileLimit, c.writes) << c.folders;
        // A subfolder has a row of its own and the root has none: 1 * 12000 = 12000 rows for the
        // flat case, 4 + 4 * 3000 = 12004 for the other. max() keeps the flat case from
        // multiplying by zero. Rows of the first case must not survive into the second, or this
        // exact count fails.
        EXPECT_EQ(count(files.backUpCrawlDb, "CRAWLTABLE_"), c.folders + std::max(c.folders, 1) * c.filesEach)
            << c.folders;
    }
}

TEST_F(BackUpJobTest, ValidationGoesInGroupsOfTheCrawlLimit) {
    struct Case {
        int added, deleted;
        std::vector<std::pair<int, int>> groups;
    };
    // With a limit of 500, 1200 added records go as 500 + 500 + 200, and 700 deleted ones as 500 +
    // 200. The last group carries the remainder.
    const Case cases[] = {{1200, 0, {{500, 0}, {500, 0}, {200, 0}}}, {0, 700, {{0, 500}, {0, 200}}}};
    for (const auto& c : cases) {
        // groups() reads the requests the cloud has recorded, so those of the previous case have
        // to go first. The state is set after the reset so that it holds for this case.
        cloud().reset();
        cloud().setState(kModelOn);
        auto deleted = synthetic(c.deleted, "gone");
        // The deleted records are put into the image first, so that finding it empty afterwards
        // shows the job removed them.
        ASSERT_TRUE(BackUpImageDAOImpl(files.backUpDb).insertListIntoTable(deleted));
        auto run = newJob();
        auto added = synthetic(c.added, "new");
        run->chunkBackupFilesAndCallForUpload(added, deleted);
        EXPECT_EQ(groups(), c.groups);
        // The list is split into groups without being consumed: the caller still has all its
        // records afterwards.
        EXPECT_EQ(added.size(), static_cast<std::size_t>(c.added));
        // Each group's deleted entries left the image.
        EXPECT_TRUE(bkit().empty());
        for (auto& r : requestsTo(kValidate)) EXPECT_EQ(r.notes.at("complete_backup"), "true");
    }
}

TEST_F(BackUpJobTest, WholeRunUploadsReportsAndSendsTheStatistics) {
    file("a.txt", "alpha", 1'600'000'000'000);
    file("sub/b.txt", "bravo bravo", 1'600'000'000'000);
    file("CHUNK/c.txt", "charlie", 1'600'000'000'000);  // a user's folder of that name is backed up
    auto run = newJob();
    run->run();
    ASSERT_EQ(run->outcome, "uploaded") << run->failure;
    // The stored files are keyed by bare name, without their folder, so the three names have to
    // differ.
    EXPECT_EQ(storedFiles(), (std::map<std::string, std::string>{{"a.txt", md5Of(tree() / "a.txt")},
                                                                 {"b.txt", md5Of(tree() / "sub/b.txt")},
                                                                 {"c.txt", md5Of(tree() / "CHUNK/c.txt")}}));
    const auto row = latestRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(orEmpty(row->backupActivityStatus), name(CrawlLifecycle::FINISHED));
    EXPECT_EQ(orEmpty(row->batchStatus), "COMPLETED");
    EXPECT_EQ(orEmpty(row->backupUploadCount), "3/3");
    EXPECT_EQ(count(files.backUpDb, "BKUP_STAT"), 0);
    // A finished run leaves no crawl rows behind. A run whose batch registration fails keeps them,
    // as a later test checks.
    EXPECT_EQ(count(files.backUpCrawlDb, "CRAWLTABLE_"), 0);
    ASSERT_EQ(requestsTo("/ossory/cloud/acme/save/files/ah/").size(), 1U);
    EXPECT_NE(requestsTo("/ossory/cloud/acme/save/files/ah/")[0].body.find("a.txt"), std::string::npos);
    const auto batches = requestsTo(kBatchSave);
    // One save registers the batch before the upload and the second reports its end, so the final
    // status is in the second. The size is asserted because the next line indexes into the list.
    ASSERT_EQ(batches.size(), 2U);
    EXPECT_EQ(batches[1].header("batchStatus"), "COMPLETED");
    EXPECT_GT(SettingHelper::getLastSuccessfulBackup(), 0);
    // The first run found an empty image.
    for (auto& r : requestsTo(kValidate)) EXPECT_EQ(r.notes.at("complete_backup"), "true");
    EXPECT_FALSE(NotificationHelper::isBackUpStarted());

    // A second run: the image holds everything, nothing is uploaded, and the
    // validation no longer says first crawl.
    cloud().reset();
    cloud().setState(kModelOn);
    auto again = newJob();
    again->run();
    EXPECT_FALSE(again->isFirstTimeCrawl);
    EXPECT_EQ(again->uploads, 0);
}

TEST_F(BackUpJobTest, AMissingDriveGivesOneNotification) {
    file("a.txt", "alpha", 1'600'000'000'000);
    BackupFolderTO gone;
    // The path is never created. The folder configured from the start stays in the table, so the
    // run still has a.txt to back up besides the missing folder.
    gone.folderPath = (dir / "no-such-drive").string();
    gone.policyName = "";
    BackUpFolderDAOImpl(files.backUpDb).insertAParentFolder(gone);
    auto run = newJob();
    run->simulatedUploads = 1;
    run->run();
    ASSERT_EQ(run->notices.size(), 1U);
    EXPECT_EQ(run->notices[0].first, "Following folder or drive does not exist");
    EXPECT_EQ(run->notices[0].second, *gone.folderPath + "\n");
}

TEST_F(BackUpJobTest, FailedBatchRegistrationAbortsAndKeepsTheCrawl) {
    file("a.txt", "alpha", 1'600'000'000'000);
    cloud().setRoutes({{.method = "POST", .path = kBatchSave, .reply = {.status = 500}}});
    auto run = newJob();
    run->run();
    EXPECT_EQ(run->outcome, "no batch");
    EXPECT_EQ(run->uploads, 0);
    // The crawl rows stay when the run ends before any upload, unlike after a completed run.
    EXPECT_GT(count(files.backUpCrawlDb, "CRAWLTABLE_"), 0);
    const auto row = latestRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(orEmpty(row->backupActivityStatus), name(CrawlLifecycle::ABORTED));
    EXPECT_EQ(run->images.back(), SyncConstants::CORVANA_NOINTERNET_ICON());
    EXPECT_FALSE(NotificationHelper::isBackUpStarted());
}

TEST_F(BackUpJobTest, BlockedDeviceAtValidationSetsBothFlagsAndAborts) {
    file("a.txt", "alpha", 1'600'000'000'000);
    cloud().setRoutes({{.method = "POST", .path = kValidate, .reply = {.status = 420}}});
    auto run = newJob();
    run->run();
    EXPECT_EQ(run->outcome, "aborted");
    // The block is recorded twice: in the job's own field and in the shared setting, which can be
    // read without the job.
    EXPECT_TRUE(run->deviceBlocked);
    EXPECT_TRUE(SettingHelper::isDeviceBlocked());
    EXPECT_FALSE(run->jobSucceded);
    const auto row = latestRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(orEmpty(row->backupActivityStatus), name(CrawlLifecycle::ABORTED));
    EXPECT_EQ(run->uploads, 0);
}

TEST_F(BackUpJobTest, UnreadableValidationReplyAborts) {
    file("a.txt", "alpha", 1'600'000'000'000);
    // The status is a success, so it is the body alone that makes the run abort.
    cloud().setRoutes({{.method = "POST", .path = kValidate, .reply = {.status = 200, .body = "not gzip"}}});
    auto run = newJob();
    run->run();
    EXPECT_EQ(run->outcome, "aborted");
    // The leading space is part of the expected text.
    EXPECT_EQ(run->failure, " backupListResponseElement; parsed response null");
}

TEST_F(BackUpJobTest, ALinkCycleEndsTheCrawl) {
    file("a/x.txt", "x", 1'600'000'000'000);
    // The link points from inside the tree back to its root, so following it would lead to
    // a/loop/a/loop and onwards. The link itself gets no row either, which is why the count below
    // is 2.
    std::filesystem::create_directory_symlink(tree(), tree() / "a" / "loop");
    auto run = newJob();
    run->scanFileSystem(BackUpFolderDAOImpl(files.backUpDb).getAllFolderToBackUpFiles().value());
    EXPECT_EQ(count(files.backUpCrawlDb, "CRAWLTABLE_"), 2);  // a and a/x.txt
}

TEST_F(BackUpJobTest, APreviousRowLeftStartedIsReportedFailed) {
    BackupActivityHistoryDAOImpl history(files.activityDb);
    BackupActivityTO old;
    old.backupActivityStatus = name(CrawlLifecycle::INPROGRESS);
    old.batchStatus = "STARTED";
    old.batchId = "batch-old";
    old.backupActivityTimeStamp = "1";
    old.failCode = 909;
    history.addEventToBackupActivityHistoryTable(old);
    file("a.txt", "alpha", 1'600'000'000'000);
    auto run = newJob();
    run->simulatedUploads = 1;
    run->run();
    auto db = openDb(files.activityDb);
    // The new run adds a history row of its own, so the old one is looked up by its batch id.
    auto st = db.prepare("select batchStatus, status from BackupActivityHistory where batchID = 'batch-old'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.getString(0), "FAILED");
    EXPECT_EQ(st.getString(1), name(CrawlLifecycle::ABORTED));
    // The new run also sends saves for its own batch, so all of them are searched for one that
    // carries both the old id and the failed status.
    bool reported = false;
    for (auto& r : requestsTo(kBatchSave))
        reported |= r.header("batchStatus") == "FAILED" && r.header("batchId") == "batch-old";
    EXPECT_TRUE(reported);
}

TEST_F(BackUpJobTest, ARunShortOfItsFilesMovesNoSuccessStampAndReportsFailed) {
    file("a.txt", "alpha", 1'600'000'000'000);
    file("b.txt", "bravo", 1'600'000'000'000);
    cloud().setRoutes({{.method = "GET", .path = "/ossory/ping/", .reply = {.status = 400}}});
    auto run = newJob();
    // One upload is counted against two crawled files, so the run ends short. The same value with
    // a single file ends as "uploaded" in the test of two runs started at once.
    run->simulatedUploads = 1;
    run->run();
    EXPECT_EQ(run->outcome, "stopped short");
    EXPECT_EQ(SettingHelper::getLastSuccessfulBackup(), 0);
    const auto folders = BackUpFolderDAOImpl(files.backUpDb).getAllFolderToBackUpFiles();
    ASSERT_TRUE(folders);
    // Success is marked in two places, the overall stamp and each folder's sync time, and both
    // have to stay at zero after a short run.
    for (const auto& f : *folders) EXPECT_EQ(f.lastSyncTime, 0);
    const auto row = latestRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(orEmpty(row->backupActivityStatus), name(CrawlLifecycle::STOPPED));
    EXPECT_EQ(row->failCode, 2304);
    EXPECT_EQ(requestsTo(kBatchSave).back().header("batchStatus"), "FAILED");
}

TEST_F(BackUpJobTest, ASecondRunAtTheSameTimeDoesNotRun) {
    // The flag is raised by hand to stand for another run in progress.
    NotificationHelper::setBackUpStarted(true);
    auto run = newJob();
    run->run();
    EXPECT_EQ(run->outcome, "already running");
    EXPECT_TRUE(requestsTo(kValidate).empty());
    // The flag outlives this job, and a run that finds it raised refuses to start, so it is
    // lowered again. The checks above do not end the test on failure, so this line is still
    // reached.
    NotificationHelper::setBackUpStarted(false);
}

TEST_F(BackUpJobTest, OfTwoRunsStartedAtOnceExactlyOneRuns) {
    file("a.txt", "alpha", 1'600'000'000'000);
    // The run that got through holds its upload until the other run has
    // returned, so the two overlap whichever wins.
    std::mutex mutex;
    std::condition_variable changed;
    int returned = 0;
    // Both jobs are built before a thread starts, because newJob() moves the clock they share.
    std::array<std::unique_ptr<TestSupersededJob>, 2> runs{newJob(), newJob()};
    for (auto& run : runs) {
        run->simulatedUploads = 1;
        run->onUpload = [&] {
            std::unique_lock lock(mutex);
            // The wait is bounded because two runs that both got through would each wait for the
            // other to return. After the time limit they go on, and the checks on outcomes and
            // uploads fail instead of the test hanging.
            changed.wait_for(lock, scaled(std::chrono::milliseconds(20000)), [&] { return returned > 0; });
        };
    }
    // Both threads wait here until the other has arrived, so the two calls of run() start as close
    // together as possible.
    std::latch ready(2);
    std::vector<std::thread> threads;
    for (auto& run : runs)
        threads.emplace_back([&, job = run.get()] {
            ready.arrive_and_wait();
            job->run();
            // The lock is taken after run() has returned and never held across it, since the other
            // run's onUpload needs the same mutex to wait. The refused run returns first, raises
            // the count and so releases the one that is uploading.
            std::lock_guard lock(mutex);
            ++returned;
            changed.notify_all();
        });
    for (auto& t : threads) t.join();
    // Either run may win, so the outcomes are compared without regard to order.
    std::multiset<std::string> outcomes;
    int uploads = 0;
    for (auto& run : runs) {
        outcomes.insert(run->outcome);
        uploads += run->uploads;
    }
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"already running", "uploaded"}));
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(requestsTo(kBatchSave).size(), 2U);  // one batch: registered, then reported
    EXPECT_FALSE(NotificationHelper::isBackUpStarted());
}

TEST_F(BackUpJobTest, SystemFolderNamesAreSkippedOnlyOnWindows) {
    for (const char* folder : {"Windows", "PROGRAM_FILES", "ProgramData", "Program Files (x86)", "program files",
                               "ProgramFilesMine", "docs"})
        file(std::string(folder) + "/f.txt", "x", 1'600'000'000'000);
    struct Case {
        const char* os;
        std::set<std::string> folders;
    };
    // Matching on Windows ignores case ("program files") and takes in the form with an underscore,
    // but it is not a match on the beginning of the name: "ProgramFilesMine" is crawled. Five of
    // the seven folders are skipped there and none on Linux.
    const Case cases[] = {
        {"Linux",
         {"Windows", "PROGRAM_FILES", "ProgramData", "Program Files (x86)", "program files", "ProgramFilesMine",
          "docs"}},
        {"Windows 10", {"ProgramFilesMine", "docs"}},
    };
    for (const auto& c : cases) {
        // The system name comes from the fake, so both cases run on whatever platform the tests
        // are built for.
        fake.os = c.os;
        auto run = newJob();
        run->scanFileSystem(BackUpFolderDAOImpl(files.backUpDb).getAllFolderToBackUpFiles().value());
        std::set<std::string> folders;
        std::size_t files_ = 0;
        auto db = openDb(files.backUpCrawlDb);
        auto st = db.prepare("select FileName, IsFolder from CRAWLTABLE_");
        while (st.step()) {
            if (st.getString(1) == "true")
                folders.insert(st.getString(0));
            else
                ++files_;
        }
        EXPECT_EQ(folders, c.folders) << c.os;
        // Each folder holds one file, so the counts must agree: 7 on Linux and 2 on Windows. A
        // file crawled from a skipped folder would show up here even though its folder has no row.
        EXPECT_EQ(files_, c.folders.size()) << c.os;  // the files below the folders crawled
    }
}

TEST_F(BackupFixture, CrawlUtilityWritesListsOfMoreThan500OldestFirst) {
    // The times fall as the index grows, so f1099 is the oldest file and the order of creation is
    // the reverse of the order by age.
    for (int i = 0; i < 1100; ++i) file("f" + std::to_string(i), "", 1'600'000'000'000 - i);
    BackupCrawlDAOImpl(files.backUpCrawlDb).createBackUpCrawlTable();
    BackupCrawlUtility utility(files.backUpCrawlDb);
    utility.crawlFolderEfficientStoringFullPaths(tree().string(), {});
    // A list is written once it holds more than 500 entries, that is at 501. Two such lists take
    // 1002 of the 1100 files, and the 98 left over need a last write after the crawl.
    EXPECT_EQ(utility.writes, 3);  // 501, 501, then the last 98
    EXPECT_EQ(BackupCrawlDAOImpl(files.backUpCrawlDb).getCountOfTable(), 1100);
}

}  // namespace
}  // namespace quillon::testing
