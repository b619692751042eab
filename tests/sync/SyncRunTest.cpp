// The sync run: recovery of an interrupted run, the gateway choice, the
// crawl-start request, the end of a run (balloons, statuses, batch reports)
// and the media step.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SyncRunFixture.h"
#include "db/MediaDAO.h"
#include "model/Base64.h"
#include "model/MD5Generator.h"
#include "model/SyncConstants.h"
#include "model/SyncLiterals.h"

namespace quillon {
namespace {

using namespace quillon::testing;
using Status = std::pair<int, int>;

// Hashes the whole string in one update. The real download worker's test uses it to list a file
// with the checksum of the very bytes the cloud holds.
std::string md5Hex(const std::string& s) {
    Md5 m;
    m.update(s);
    return m.hexDigest();
}

// The result is the previous total less the rows still waiting, over that total: "0/4" left of
// "3/10" gives 10 - 4 = 6, so "6/10". The old done part, 3, plays no role. With nothing left the
// answer is "10/10". More rows left than the total (12 of 10) would go negative, so it gives an
// empty string, as do a missing count, one without a slash and one with a non-digit.
TEST(ParseCount, TurnsRemainingRowsIntoDoneOfTotal) {
    struct Case {
        Text remaining, previous;
        std::string expected;
    } cases[] = {
        {"0/4", "3/10", "6/10"}, {"0/0", "3/10", "10/10"}, {"0/10", "0/10", "0/10"},   {"0/12", "3/10", ""},
        {"0/4", "10", ""},       {"4", "3/10", ""},        {std::nullopt, "3/10", ""}, {"0/4", std::nullopt, ""},
        {"0/x", "3/10", ""},     {"0/4", "3/1x", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SyncJob::parseCount(c.remaining, c.previous), c.expected)
            << orNull(c.remaining) << " " << orNull(c.previous);
}

// ---------------------------------------------------------------------------
// Recovery

class Recovery : public SyncRun {
  protected:
    // A snapshot and an activity row as a killed run left them.
    std::string killedRun(const std::string& state, const std::string& up, const std::string& down,
                          std::int64_t startMillis = 1600000000000) {
        // The run's start time goes in twice, here as text and below as the activity's time stamp,
        // so both must come from the same startMillis.
        ImageTableHistoryImpl history(files.imageTableHistoryDb, std::to_string(startMillis), files.baseDb);
        EXPECT_TRUE(history.createImageTableHistory());
        ActivityTO a;
        a.activityName = state;
        a.uploadCount = up;
        a.downloadCount = down;
        a.activityTimeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(startMillis));
        a.batchId = "old";
        // This single call has to leave both the snapshot and the activity row: a caller reads the
        // row back through activities() straight afterwards. The returned name is the snapshot's
        // file name under baseDb.
        auto created = history.createImageTable(a);
        // A fatal ASSERT needs a function that returns void, and this one returns the name, so the
        // check is an EXPECT. queueUploads is void and can use ASSERT.
        EXPECT_TRUE(created);
        return *created->imageTableName;
    }
    // Leaves n rows waiting, f0 to f(n-1), as the transfers a dead run did not get to. Two calls
    // make the same names, so a test that queues more than once must clear the table in between. A
    // count of 0 passes an empty list, which the insert has to accept.
    void queueUploads(int n) {
        std::vector<FileTO> rows;
        for (int i = 0; i < n; ++i) {
            FileTO f;
            f.fileName = "f" + std::to_string(i);
            f.abstractFilePath = "Corvana";
            f.md5checksum = "m";
            f.miniCloudId = "0";
            rows.push_back(f);
        }
        ASSERT_TRUE(UploadTableImpl(files.uploadTableDb).insertListToTable(rows));
    }
};

// Calls validatePreviousCrawl directly instead of a whole run, so whatever changes here is the
// work of the recovery step alone and no worker or batch event may appear.
TEST_F(Recovery, ARunKilledWhileCrawlingLosesItsSnapshot) {
    for (const char* state : {"SCANNING", "CLOUD_DISCOVERY"}) {
        SCOPED_TRACE(state);
        // The counts are the text "null", not missing values: a run that was still crawling had no
        // totals yet.
        std::string snapshot = killedRun(state, "null", "null");
        ASSERT_TRUE(fsys::exists(files.baseDb / snapshot));
        auto j = job();
        j->validatePreviousCrawl();
        EXPECT_FALSE(fsys::exists(files.baseDb / snapshot));
        // With the snapshot file gone, the history must not name it as the current one either, or
        // a later run would look for a file that no longer exists.
        EXPECT_EQ(
            orEmpty(ImageTableHistoryImpl(files.imageTableHistoryDb, "0", files.baseDb).getCurrentImageTableName()),
            "");
        // The second state runs on the same databases, so the row left by the first is still
        // there. Only the last row belongs to this pass.
        auto rows = activities();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(orEmpty(rows.back().activityName), "ABORTED");
        EXPECT_TRUE(events.all().empty()) << "no worker runs";
    }
}

TEST_F(Recovery, InterruptedTransfersResumeAfterTheGatewayChoiceWithTheirCounts) {
    // Four of the ten uploads are still queued, so the recovery should work out 10 - 4 = 6 done
    // and correct the stale "3/10" to "6/10".
    killedRun("UPLOAD_DOWNLOAD_RUNNING", "3/10", "0/0");
    queueUploads(4);
    std::optional<ActivityTO> duringResume;
    // The upload stub runs twice, for the left-over rows and again for the new crawl. Only the
    // first call may fill duringResume, otherwise it would hold the new crawl's row.
    uploadBody = [&](StubWorker&) {
        if (!duringResume) duringResume = latestActivity();
        // Plays the part of a worker that finished its rows. This count is what the resumed row
        // must show once it is FINISHED.
        NotificationHelper::setUploadCount("4/4");
    };
    auto j = runOnce();
    auto rows = activities();
    ASSERT_EQ(rows.size(), 3u) << "the interrupted run, its resumed transfers and the new crawl";
    ASSERT_TRUE(duringResume);
    EXPECT_EQ(duringResume->activityID, rows[1].activityID) << "the resumed transfers have a row of their own";
    EXPECT_EQ(orEmpty(duringResume->activityName), "UPLOAD_DOWNLOAD_RUNNING");
    // The resumed row counts afresh from the rows left, 0 of 4, and does not carry on from the
    // interrupted run's 6 of 10.
    EXPECT_EQ(orEmpty(duringResume->uploadCount), "0/4");
    EXPECT_EQ(orEmpty(rows[0].activityName), "UNEXPECTED_TERMINATION");
    EXPECT_EQ(orEmpty(rows[0].uploadCount), "6/10");
    EXPECT_EQ(orEmpty(rows[0].downloadCount), "0/0");
    EXPECT_EQ(orEmpty(rows[1].activityName), "FINISHED");
    EXPECT_EQ(orEmpty(rows[1].uploadCount), "4/4");
    EXPECT_EQ(orEmpty(rows[2].activityName), "FINISHED");
    // The gateway is chosen before the left-over transfers run, and the
    // workers run once for them and once for the new crawl.
    // (The two workers of a pair run side by side: their order is free.)
    auto e = events.all();
    // One gateway choice, two workers for the left-overs, the batch start, two workers for the
    // crawl and the batch end make seven. The resumed transfers open no batch of their own. The
    // check is fatal because the lines below index up to e[6].
    ASSERT_EQ(e.size(), 7u);
    EXPECT_EQ(e[0], "gateway:nearest");
    // The sets compare the pair without regard to order. The outer parentheses are needed because
    // the macro would otherwise split its arguments at the commas inside the braces.
    EXPECT_EQ((std::set<std::string>{e[1], e[2]}), (std::set<std::string>{"worker:download", "worker:upload"}));
    EXPECT_EQ(e[3], "batch:STARTED");
    EXPECT_EQ((std::set<std::string>{e[4], e[5]}), (std::set<std::string>{"worker:download", "worker:upload"}));
    EXPECT_EQ(e[6], "batch:COMPLETED");
}

// Records the arguments each upload worker is built with, since the stub itself makes no transfer
// that would show where it was sent.
TEST_F(Recovery, ResumedTransfersGoToTheCloudAddressInUse) {
    killedRun("UPLOAD_DOWNLOAD_RUNNING", "0/2", "0/0");
    queueUploads(2);
    std::vector<SyncTransferArgs> handed;
    // The lambda is called on the spot: it takes the usual stub factory and swaps only the upload
    // maker. It keeps references to handed and events, which therefore have to outlive the job.
    auto j = std::make_unique<TestSyncJob>(paths, services(), [&] {
        SyncWorkerFactory f = workers();
        f.upload = [&](const SyncTransferArgs& a) {
            handed.push_back(a);
            return SyncWorker{std::make_unique<StubWorker>("upload", events, nullptr), {}};
        };
        return f;
    }());
    j->run();
    ASSERT_EQ(handed.size(), 2u) << "the resumed transfers and the new crawl's";
    for (const auto& a : handed) {
        EXPECT_EQ(a.ip, "localhost");
        EXPECT_EQ(a.port, std::optional<int>(port()));
    }
}

// No uploads are queued here, so a recount would turn "1/2" into "2/2". That the first row still
// reads "1/2" shows that an EXITED row is not recounted.
TEST_F(Recovery, ExitedAndFinishedRuns) {
    // EXITED: the row stays as the exit left it; the transfers resume in a
    // row of their own, which ends FINISHED.
    killedRun("EXITED", "1/2", "0/0");
    runOnce();
    auto rows = activities();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(orEmpty(rows[0].activityName), "EXITED");
    EXPECT_EQ(orEmpty(rows[0].uploadCount), "1/2");
    EXPECT_EQ(orEmpty(rows[1].activityName), "FINISHED");
    EXPECT_EQ(orEmpty(rows[2].activityName), "FINISHED");
    // indexOf gives the first match, so this compares the resumed download worker with the new
    // crawl's batch and not the crawl's own worker, which comes later.
    EXPECT_LT(events.indexOf("worker:download"), events.indexOf("batch:STARTED"));
    // FINISHED: nothing to repair; the workers run once, for the new crawl.
    auto before = activities().size();
    // The last row is now the FINISHED one of the run above. A fresh job must accept it as it is
    // and add no row.
    auto j = job();
    j->validatePreviousCrawl();
    EXPECT_EQ(activities().size(), before);
}

// A run that died while transferring is marked UNEXPECTED_TERMINATION with
// what it did of its totals (an EXITED one stays as the exit marked it); its
// resumed transfers are a row of their own, started with the run's time and
// counts of the rows left, that ends FINISHED. A run cut off while crawling
// is ABORTED.
TEST_F(Recovery, AnInterruptedRunIsMarkedAndItsResumedTransfersHaveARowOfTheirOwn) {
    // The expected values of one interrupted run. A null resumedUp means that nothing is resumed,
    // and it also decides below how many rows to expect and whether the download count stays or
    // becomes "null".
    struct Case {
        const char* name;
        std::string state, up, down;
        int uploadsLeft;
        std::string markedState, markedUp;
        const char* resumedUp;  // when resumed: its count at the start
    };
    // The marked count is the old total less uploadsLeft: "3/10" with 4 left gives "6/10", and
    // "0/4" with 1 left gives "3/4". The count "10" has no total to subtract from, so it becomes
    // empty, yet its four rows are still resumed as "0/4". The exited run keeps "13/334", which
    // already agrees with its 321 rows left.
    const Case cases[] = {
        {"cut short while transferring", "UPLOAD_DOWNLOAD_RUNNING", "3/10", "0/0", 4, "UNEXPECTED_TERMINATION", "6/10",
         "0/4"},
        {"exited by the user", "EXITED", "13/334", "0/0", 321, "EXITED", "13/334", "0/321"},
        {"marked before and found again", "UNEXPECTED_TERMINATION", "0/4", "0/0", 1, "UNEXPECTED_TERMINATION", "3/4",
         "0/1"},
        {"a count without a total", "UPLOAD_DOWNLOAD_RUNNING", "10", "0/0", 4, "UNEXPECTED_TERMINATION", "", "0/4"},
        {"cut short while crawling", "SCANNING", "null", "null", 0, "ABORTED", "null", nullptr},
    };
    // Each case starts one hour (3600000 ms) after the one before, so the time check on the
    // resumed row can't pass by matching an earlier case's run.
    std::int64_t start = 1600000000000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows pile up over the cases. This count is the index of the row killedRun is about to
        // add, with the resumed row, if there is one, directly after it.
        const auto before = activities().size();
        start += 3600000;
        killedRun(c.state, c.up, c.down, start);
        queueUploads(c.uploadsLeft);
        // Read before the run, because the recovery rewrites this row. Its ID and start time are
        // the reference for the marked and the resumed row.
        const auto killed = activities().back();
        std::optional<ActivityTO> duringResume;
        // The early return keeps the first call's row and count when the stub runs again for the
        // new crawl. In the crawling case that first call is already the new crawl's, so
        // duringResume is looked at only where something is resumed.
        uploadBody = [&, left = c.uploadsLeft](StubWorker&) {
            if (duringResume) return;
            duringResume = latestActivity();
            NotificationHelper::setUploadCount(std::to_string(left) + "/" + std::to_string(left));
        };
        runOnce();
        const auto rows = activities();
        // Three new rows when transfers resume (the interrupted run, its left-overs, the new
        // crawl), two when the run was only aborted.
        ASSERT_EQ(rows.size(), before + (c.resumedUp ? 3 : 2));
        const auto& marked = rows[before];
        EXPECT_EQ(marked.activityID, killed.activityID);
        EXPECT_EQ(orEmpty(marked.activityName), c.markedState);
        EXPECT_EQ(orEmpty(marked.uploadCount), c.markedUp);
        EXPECT_EQ(orEmpty(marked.downloadCount), c.resumedUp ? c.down : "null");
        if (c.resumedUp) {
            const auto& resumed = rows[before + 1];
            ASSERT_TRUE(duringResume);
            EXPECT_EQ(duringResume->activityID, resumed.activityID);
            EXPECT_EQ(orEmpty(duringResume->activityName), "UPLOAD_DOWNLOAD_RUNNING");
            EXPECT_EQ(orEmpty(duringResume->uploadCount), c.resumedUp);
            EXPECT_EQ(orEmpty(duringResume->downloadCount), "0/0");
            EXPECT_EQ(orEmpty(resumed.activityName), "FINISHED");
            EXPECT_EQ(orEmpty(resumed.uploadCount),
                      std::to_string(c.uploadsLeft) + "/" + std::to_string(c.uploadsLeft));
            EXPECT_EQ(resumed.activityTimeStamp, killed.activityTimeStamp) << "the interrupted run's start time";
        }
        EXPECT_EQ(orEmpty(rows.back().activityName), "FINISHED") << "the new crawl";
        // The stubs transfer nothing, so the queued rows are removed by hand. Left in place, they
        // would add to the next case's count of rows left. uploadBody is dropped as well because
        // it refers to duringResume, which ends with this pass.
        UploadTableImpl(files.uploadTableDb).clearTable();
        events.clear();
        uploadBody = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Gateway choice

TEST_F(SyncRun, NoGatewayWaitsFourTimesThenFailsWithoutABatch) {
    for (bool withPolicy : {false, true}) {
        SCOPED_TRACE(withPolicy);
        cloud().reset();
        replyWith(Reply{});
        if (!withPolicy) policy.reset();
        gateway = "";
        // The fake sleeper keeps its list over both passes, so only the waits added after this
        // point belong to the run under test.
        auto before = fake.fakeSleeper.sleeps().size();
        auto j = runOnce();
        auto sleeps = fake.fakeSleeper.sleeps();
        std::vector<std::chrono::milliseconds> waits(sleeps.begin() + static_cast<long>(before), sleeps.end());
        // The wait starts at 5 seconds and grows fourfold each time: 5, 20, 80 and 320 seconds.
        // The sleeper only records them, so the test does not take those 425 seconds.
        std::vector<std::chrono::milliseconds> expected = {
            std::chrono::milliseconds(5000), std::chrono::milliseconds(20000), std::chrono::milliseconds(80000),
            std::chrono::milliseconds(320000)};
        EXPECT_EQ(waits, expected);
        EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 1));
        // indexOf returns the number of events when there is no match, so equality with the size
        // means that the event never came.
        EXPECT_EQ(events.indexOf("batch:STARTED"), events.all().size()) << "no batch reported";
        ASSERT_FALSE(j->pictures.empty());
        EXPECT_EQ(j->pictures.back(), SyncConstants::CORVANA_NOINTERNET_ICON());
        EXPECT_TRUE(cloud().requests().empty());
    }
}

// A missing or empty word counts as "NEAREST". The comparison is case-sensitive: "nearest" in
// lower case already falls through to the prioritised choice, just as "PRIORITY" does.
TEST_F(SyncRun, TheSelectionWordPicksNearestOrPrioritised) {
    struct Case {
        Text algorithm;
        std::string expected;
    } cases[] = {{std::nullopt, "gateway:nearest"},
                 {"", "gateway:nearest"},
                 {"NEAREST", "gateway:nearest"},
                 {"nearest", "gateway:prioritised"},
                 {"PRIORITY", "gateway:prioritised"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(orNull(c.algorithm));
        policy->zantrexSelectionAlgorithm = c.algorithm;
        auto j = job();
        j->chooseGateway();
        EXPECT_EQ(events.all().back(), c.expected);
        // Whichever way it was picked, the chosen address must end up in the upload address
        // setting.
        EXPECT_EQ(SettingHelper::getSyncUploadIpAddress(), gateway);
    }
}

// ---------------------------------------------------------------------------
// Crawl start

TEST_F(SyncRun, CrawlStartRetriesTheLocalThenThePublicAddressAndSavesTheOneThatAnswered) {
    // One refusal uses up the current address, so the second request reaches the local one, which
    // carries its port inside the address and is saved with no separate port. Two refusals lead to
    // the public address as the third request, saved as a host and a port of its own.
    struct Case {
        int refusals;  // 404 answers before the cloud answers
        std::string savedIp;
        Text savedPort;
        std::size_t crawlStarts;
    } cases[] = {{1, "localhost:" + std::to_string(port()), std::nullopt, 2},
                 {2, "localhost", std::to_string(port()), 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusals);
        cloud().reset();
        replyWith(Reply{});
        // The 404 route answers only c.refusals times. After that the same path falls through to
        // the second route, which accepts the crawl start.
        cloud().setRoutes(
            {{.method = "POST", .path = kInitiate, .times = c.refusals, .reply = {.status = 404}},
             {.method = "POST", .path = kInitiate, .reply = {.status = 200, .body = "<mini-clouds-complete/>"}},
             {.method = "POST", .path = kDelta, .reply = {.status = 200, .body = gz(Reply{}.xml())}}});
        // All three addresses lead to the same test cloud and differ only in how the port is
        // written, which is how the saved settings tell them apart. They are set again for each
        // case because the run overwrites the current one.
        SettingHelper::setCurrentCloudIpAddress("localhost");
        SettingHelper::setCurrentHttpsPort(std::to_string(port()));
        SettingHelper::setLocalIpAddress("localhost:" + std::to_string(port()));
        SettingHelper::setPublicIpAddress("localhost");
        SettingHelper::setHttpsPort(std::to_string(port()));
        auto j = runOnce();
        std::size_t starts = 0;
        for (const auto& r : cloud().requests()) starts += r.path == kInitiate;
        EXPECT_EQ(starts, c.crawlStarts);
        EXPECT_EQ(orEmpty(SettingHelper::getCurrentCloudIpAddress()), c.savedIp);
        EXPECT_EQ(SettingHelper::getCurrentHttpsPort(), c.savedPort);
        EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 12));
    }
}

// Two groups of outcomes: 421 and 420 refuse the device, set one flag each and clear jobSucceded,
// while 500 and 404 end as a failed connection with the no-internet picture and leave jobSucceded
// true. In all four the activity row becomes ABORTED and no delta is sent.
TEST_F(SyncRun, CrawlStartRefusals) {
    struct Case {
        int status;
        Status final;
        bool blocked, expired, succeeded;
        std::string picture;
    } cases[] = {
        {500, {100, 1}, false, false, true, SyncConstants::CORVANA_NOINTERNET_ICON()},
        {421, {100, 3}, false, true, false, ""},
        {420, {100, 3}, true, false, false, ""},
        {404, {100, 1}, false, false, true, SyncConstants::CORVANA_NOINTERNET_ICON()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        cloud().reset();
        // The only route, without a limit on its use, so a retry on another address gets the same
        // status. The addresses below point at the test cloud to keep such retries on it.
        cloud().setRoutes({{.method = "POST", .path = kInitiate, .reply = {.status = c.status}}});
        SettingHelper::setLocalIpAddress("localhost:" + std::to_string(port()));
        SettingHelper::setPublicIpAddress("localhost");
        SettingHelper::setHttpsPort(std::to_string(port()));
        auto j = runOnce();
        EXPECT_EQ(NotificationHelper::getStatusPair(), c.final);
        EXPECT_EQ(j->deviceBlocked.load(), c.blocked);
        EXPECT_EQ(j->sessionExpired.load(), c.expired);
        EXPECT_EQ(j->jobSucceded.load(), c.succeeded);
        if (c.picture.empty())
            EXPECT_TRUE(j->pictures.empty()) << "a refused device leaves the tray to the reset";
        else
            EXPECT_EQ(j->pictures.back(), c.picture);
        EXPECT_EQ(orEmpty(latestActivity()->activityName), "ABORTED");
        EXPECT_TRUE(deltas().empty());
    }
}

// A 401 here is not treated as an expired session: its body is parsed like that of a 200. The mini
// cloud's name becomes a folder in the sync folder, and the run goes on to a normal end.
TEST_F(SyncRun, ACrawlStart401BodyIsReadAsTheMiniCloudList) {
    const std::string list =
        "<mini-clouds-complete><mini-cloud-allowed><mini-cloud><mini-cloud-id>7</mini-cloud-id>"
        "<mini-cloud-name>Team</mini-cloud-name></mini-cloud></mini-cloud-allowed></mini-clouds-complete>";
    const std::string empty = gz(Reply{}.xml());
    cloud().setRoutes({{.method = "POST", .path = kInitiate, .reply = {.status = 401, .body = list}},
                       {.method = "POST", .path = kDelta, .reply = {.status = 200, .body = empty}},
                       {.method = "POST", .path = kMcDelta, .reply = {.status = 200, .body = empty}}});
    auto j = runOnce();
    EXPECT_TRUE(fsys::is_directory(sync() / "Team"));
    EXPECT_EQ(deltas().size(), 2u) << "the mini cloud's and the rest's";
    EXPECT_EQ(NotificationHelper::getStatusPair(), (Status{100, 12}));
    EXPECT_FALSE(j->sessionExpired.load());
}

// The status is 200 but the XML is cut off. The run must stop before any delta instead of carrying
// on as if the list were empty.
TEST_F(SyncRun, AnUnreadableMiniCloudListSendsNothing) {
    cloud().setRoutes({{.method = "POST", .path = kInitiate, .reply = {.status = 200, .body = "<mini-clouds"}}});
    auto j = runOnce();
    EXPECT_TRUE(deltas().empty());
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 3));
}

// ---------------------------------------------------------------------------
// End of a run

TEST_F(SyncRun, BalloonsAndFinalStatusFollowTheTransfers) {
    // The white-label text ("file(s) added to your Corvana folder" as shipped).
    const std::string added = SyncLiterals::SYNC_COMPLETE_MESSAGE_TOOLTIP();
    // No transfers give no balloon. When both directions moved files they share one balloon,
    // downloads on the first line and uploads on the second. Exceeded space and the error flag
    // change only the minor status, to 10 and 3, and leave the balloon as it was.
    struct Case {
        int up, down;
        bool spaceFull, errorFlag;
        std::vector<std::pair<std::string, std::string>> balloons;
        Status final;
    } cases[] = {
        {0, 0, false, false, {}, {100, 12}},
        {2, 0, false, false, {{"Sync Complete", "2/2 file(s) uploaded"}}, {100, 12}},
        {0, 3, false, false, {{"Sync Complete", "3/3 " + added}}, {100, 12}},
        {2, 3, false, false, {{"Sync Complete", "3/3 " + added + "\n2/2 file(s) uploaded"}}, {100, 12}},
        {1, 0, true, false, {{"Sync Complete", "1/1 file(s) uploaded"}}, {100, 10}},
        {1, 0, false, true, {{"Sync Complete", "1/1 file(s) uploaded"}}, {100, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.up) + "/" + std::to_string(c.down));
        cloud().reset();
        replyWith(Reply{});
        // Assigned in every pass, so the true of the space case does not carry over into the next
        // one.
        NotificationHelper::cloudSpaceExceeded = c.spaceFull;
        // The error flag has to be raised from inside the worker: the run clears it before the
        // workers start, so a value set ahead of the run would be lost.
        uploadBody = [&](StubWorker&) {
            NotificationHelper::setTotalUploadCount(c.up);
            NotificationHelper::setUploadCount(std::to_string(c.up) + "/" + std::to_string(c.up));
            if (c.errorFlag) SettingHelper::setErrorOccuredDuringSync(true);
        };
        downloadBody = [&](StubWorker&) {
            NotificationHelper::setTotalDownloadCount(c.down);
            NotificationHelper::setDowloadCount(std::to_string(c.down) + "/" + std::to_string(c.down));
        };
        auto j = runOnce();
        EXPECT_EQ(j->balloons, c.balloons);
        EXPECT_EQ(NotificationHelper::getStatusPair(), c.final);
        // A run that leaves entries for the next one did not complete its batch.
        EXPECT_EQ(events.all().back(), c.errorFlag ? "batch:FAILED" : "batch:COMPLETED");
        EXPECT_EQ(j->pictures.back(), SyncConstants::CORVANA_IMAGE());
        EXPECT_TRUE(j->jobSucceded);
    }
}

// The ID of an open batch is kept in a file until its close is answered. The next run reads that
// file and reports the batch as FAILED before it starts its own.
TEST_F(SyncRun, EveryBatchIsClosedAndADeadRunsBatchFirst) {
    const fsys::path kept = files.baseDb / "syncBatch";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> reports;
        std::string keptAfter;  // the batch ids still kept for the next run
    };
    // The cases run in order on the same folder, and both "the run after" entries depend on the
    // file their predecessor left, so they can't be moved or run alone. A report is the state and
    // the batch ID; the ID after STARTED is empty because the batch has none yet.
    const std::vector<Case> cases = {
        {"a clean run", [] {}, {"STARTED ", "COMPLETED b-1"}, ""},
        {"an upload that failed",
         [&] { uploadBody = [](StubWorker&) { SettingHelper::setErrorOccuredDuringSync(true); }; },
         {"STARTED ", "FAILED b-1"},
         ""},
        {"a run that failed after its batch opened",
         [&] {
             // The crawl start succeeds and the delta gets a 500, so the failure comes when the
             // batch is already open and the run itself must still close it.
             cloud().setRoutes(
                 {{.method = "POST", .path = kInitiate, .reply = {.status = 200, .body = "<mini-clouds-complete/>"}},
                  {.method = "POST", .path = kDelta, .reply = {.status = 500}}});
         },
         {"STARTED ", "FAILED b-1"},
         ""},
        {"a batch a dead run left open",
         [&] { std::ofstream(kept) << "b-dead"; },
         {"FAILED b-dead", "STARTED ", "COMPLETED b-1"},
         ""},
        {"a dead run's batch whose close gets no answer",
         [&] {
             // Written with a line end here and without one in the case above: both forms must be
             // read as the same ID. The close is still reported, but as it gets no answer the ID
             // stays in the file for the next run.
             std::ofstream(kept) << "b-dead\n";
             unreachableBatch = "b-dead";
         },
         {"FAILED b-dead", "STARTED ", "COMPLETED b-1"},
         "b-dead\n"},
        {"the run after it", [] {}, {"FAILED b-dead", "STARTED ", "COMPLETED b-1"}, ""},
        {"a run cancelled while its workers ran",
         [&] { downloadBody = [this](StubWorker&) { runUnderWay->cancel(); }; },
         {"STARTED "},
         "b-1\n"},
        {"the run after that", [] {}, {"FAILED b-1", "STARTED ", "COMPLETED b-1"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        // Undoes what the previous case arranged: worker bodies, the unreachable batch and,
        // through replyWith, the cloud's routes. The kept file is deliberately not touched.
        uploadBody = downloadBody = nullptr;
        unreachableBatch.clear();
        replyWith(Reply{});
        c.arrange();
        auto j = job();
        // A plain pointer that owns nothing, through which the cancel case reaches the job from
        // its worker. It must be set before run() and is cleared before the job is destroyed at
        // the end of the pass.
        runUnderWay = j.get();
        j->run();
        runUnderWay = nullptr;
        // Moves the fake clock on by a second, so that the next case's run does not start at the
        // same time as this one.
        fake.fakeClock.set(fake.fakeClock.nowMillis() + 1000);
        EXPECT_EQ(reports.all(), c.reports);
        EXPECT_EQ(fsys::exists(kept), !c.keptAfter.empty());
        if (!c.keptAfter.empty()) {
            EXPECT_EQ(read(kept), c.keptAfter);
        }
    }
}

TEST_F(SyncRun, TheRunClearsTheErrorFlagBeforeItsWorkers) {
    SettingHelper::setErrorOccuredDuringSync(true);
    // Starts as true, so the test also fails if the download worker never runs and the flag is
    // never read.
    bool seen = true;
    downloadBody = [&](StubWorker&) { seen = SettingHelper::isErrorOccuredDuringSync(); };
    runOnce();
    EXPECT_FALSE(seen);
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 12));
}

TEST_F(SyncRun, AStartedStopDoesNothing) {
    auto j = job();
    j->shouldKillCrawl = true;
    // A status set by the test itself: finding it unchanged afterwards shows that run() returned
    // before it wrote any status.
    NotificationHelper::setCurrentStatus(MainStatus(100), MinorStatus(6));
    j->run();
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_TRUE(events.all().empty());
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 6));
}

TEST_F(SyncRun, ACancelWhileTheWorkersRunStopsThemAndEndsTheRun) {
    // Atomic because the two workers of a pair run side by side, so the stub's body may set it on
    // another thread than the one that checks it.
    std::atomic<bool> stopped{false};
    TestSyncJob* running = nullptr;
    downloadBody = [&](StubWorker& w) {
        // The cancel comes from inside a running worker, so cancel() must not wait for the workers
        // to end: it would wait for its own caller. The stop request has to be visible as soon as
        // it returns.
        running->cancel();
        // The cancel reaches the worker through its flag and stop token.
        stopped = w.stopRequested();
    };
    auto j = job();
    running = j.get();
    j->run();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(j->jobSucceded);
    EXPECT_EQ(events.indexOf("batch:COMPLETED"), events.all().size());
}

// ---------------------------------------------------------------------------
// Media

class MediaStep : public SyncRun {
  protected:
    // The base SetUp comes first because the folder, the database paths and the cloud's port are
    // used below. The folder gets one media file and one text file, so that a test can see which
    // of them is offered.
    void SetUp() override {
        SyncRun::SetUp();
        media = dir / "Music";
        fsys::create_directories(media);
        std::ofstream(media / "song.mp3") << "la la";
        std::ofstream(media / "notes.txt") << "not media";
        MediaFolderDAOImpl folders(files.mediaDb);
        ASSERT_TRUE(folders.createMediaTable());
        MediaFolderTO f;
        f.folderPath = media.string();
        f.mediaType = "Music";
        ASSERT_TRUE(folders.insertAParentFolder(f));
        // The port is part of the address here, so the separate port setting is emptied.
        SettingHelper::setCurrentCloudIpAddress("localhost:" + std::to_string(port()));
        SettingHelper::setCurrentHttpsPort(Text());
    }
    // setRoutes receives the complete set, so the crawl start and the delta are listed too:
    // without their answers the run would not get as far as the media request.
    void mediaReply(int status, const std::string& body) {
        auto routes = std::vector<CloudRoute>{
            {.method = "POST", .path = kInitiate, .reply = {.status = 200, .body = "<mini-clouds-complete/>"}},
            {.method = "POST", .path = kDelta, .reply = {.status = 200, .body = gz(Reply{}.xml())}},
            {.method = "POST", .path = kMedia, .reply = {.status = status, .body = body}}};
        cloud().setRoutes(routes);
    }
    std::vector<testing::RecordedRequest> mediaRequests() {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : cloud().requests())
            if (r.path == kMedia) out.push_back(r);
        return out;
    }
    fsys::path media;
};

// The cloud is ready to answer a media request, so its absence comes from the switches, which no
// line here turns on.
TEST_F(MediaStep, SwitchesOffOfferNothing) {
    mediaReply(200, gz("<media-response/>"));
    runOnce();
    EXPECT_TRUE(mediaRequests().empty());
    EXPECT_TRUE(mediaHanded.empty());
}

TEST_F(MediaStep, NewMediaIsOfferedWithTheFirstRunFlagAndTheRestHandedToTheWorker) {
    SettingHelper::setTempEnableMusicMediaSync(true);
    // The empty list rejects none of the offered files, so song.mp3 must be handed on to the
    // worker. Names in that list are the ones the server does not want.
    mediaReply(200, gz("<media-response><files-not-to-add-list/></media-response>"));
    runOnce();
    auto requests = mediaRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("complete-backup").value_or(""), "true");
    // The request is searched in its inflated form. A missing body becomes an empty string, in
    // which song.mp3 is not found, so this check fails instead of reading an empty optional.
    EXPECT_NE(requests[0].inflated.value_or("").find("song.mp3"), std::string::npos);
    EXPECT_EQ(requests[0].inflated.value_or("").find("notes.txt"), std::string::npos);
    ASSERT_EQ(mediaHanded.size(), 1u);
    EXPECT_EQ(orEmpty(mediaHanded[0].fileName), "song.mp3");
    EXPECT_EQ(NotificationHelper::getStatusPair(), Status(100, 12));
}

// At this step a 420 comes after the crawl, so the activity row is not ABORTED as it is for a
// refused crawl start. It stays in the transfer state, which the recovery tests above show being
// resumed.
TEST_F(MediaStep, ABlockedDeviceEndsTheRun) {
    SettingHelper::setTempEnableMusicMediaSync(true);
    mediaReply(420, "");
    auto j = runOnce();
    EXPECT_TRUE(j->deviceBlocked);
    EXPECT_FALSE(j->jobSucceded);
    EXPECT_TRUE(mediaHanded.empty());
    EXPECT_EQ(orEmpty(latestActivity()->activityName), "UPLOAD_DOWNLOAD_RUNNING")
        << "the next run treats it as interrupted transfers";
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

using namespace quillon::testing;

// The run with the real download worker: what the server lists for download
// reaches the sync folder through the worker the run starts.
TEST_F(SyncRun, TheRealDownloadWorkerFetchesTheServersList) {
    SettingHelper::setActivityDBUrl(files.activityDb.string());
    SettingHelper::setUploadTableDBUrl(files.uploadTableDb.string());
    SettingHelper::setDeviceUUId("dev-1");
    gateway = "localhost";
    Reply reply;
    // The listed checksum is taken from the same bytes that the cloud state below holds in base64.
    // The two must be changed together.
    reply.download = fileXml("Corvana\\docs", "r.txt", md5Hex("remote bytes"));
    replyWith(reply);
    cloud().setState(nlohmann::json{
        {"files", nlohmann::json::array(
                      {{{"path", "Corvana\\docs"}, {"name", "r.txt"}, {"content_b64", base64Encode("remote bytes")}}})},
        {"sync_requested",
         true}}.dump());
    SyncWorkerFactory f = workers();
    // Only the download maker is the real one. Uploads stay with the stub, so the test depends on
    // one real worker.
    f.download = defaultSyncWorkers().download;
    auto j = std::make_unique<TestSyncJob>(paths, services(), f);
    j->run();
    EXPECT_EQ(read(sync() / "docs" / "r.txt"), "remote bytes");
    // A fetched file must also leave the download table, or the next run would count it as a
    // transfer still to do.
    EXPECT_EQ(downloadRows(), (std::set<std::string>{}));
    ASSERT_EQ(j->balloons.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests the prefix "1/1 " and
    // leaves the white-label text after it open. The message is printed on failure.
    EXPECT_EQ(j->balloons[0].second.rfind("1/1 ", 0), 0u) << j->balloons[0].second;
    EXPECT_EQ(NotificationHelper::getStatusPair(), (std::pair<int, int>(100, 12)));
}

}  // namespace
}  // namespace quillon
