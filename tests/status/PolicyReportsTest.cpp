// The backup reports and the policy loads, against the test cloud.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "CloudPolicyFixture.h"
#include "api/BackupAdapter.h"
#include "api/HttpClient.h"
#include "db/ActivityHistoryDAO.h"
#include "model/InstallSettings.h"
#include "support/FakeCloud.h"

namespace quillon {
namespace {

using testing::CloudPolicyFixture;
using testing::FakeCloud;

// The tests put rows into the local databases, call the policy helper and then compare what the
// test cloud received with what the rows say afterwards.
class PolicyReportsTest : public CloudPolicyFixture {
  protected:
    void SetUp() override {
        CloudPolicyFixture::SetUp();
        // A fixed clock makes the start time in a registered job predictable.
        fake.fakeClock.set(1234567);
    }

    // Stores the container through the shared DAO, which is where the status report looks up the
    // current container by its name.
    void storeContainer(const std::string& name, const std::string& type) {
        DeviceContainerElement c;
        c.backupPolicyName = "Engineering";
        c.containerLocation = "/srv";
        c.containerName = name;
        c.containerType = type;
        PolicyManagementServerHelper::createContainerDetalis(*PolicyManagementServerHelper::backupPolicyDAO(), {c});
    }

    // Adds a row that becomes the current one, so a second call in a test hides the first row from
    // the helper. The fixed values are there to be found again in the report headers.
    BackupActivityTO addActivity(const std::string& batchStatus, const std::string& status) {
        BackupActivityTO a;
        a.backupActivityStatus = status;
        a.batchStatus = batchStatus;
        a.batchId = "batch-7";
        a.failCode = 1992;
        a.totalUploadSize = 4096;
        a.backupUploadCount = "3/10";
        a.backupActivityTimeStamp = "1700000000000";
        a.fullBackup = "TRUE";
        // Writes through a DAO of its own on the same file, so the helper sees the row only by way
        // of the database.
        BackupActivityHistoryDAOImpl(files.activityDb).addEventToBackupActivityHistoryTable(a);
        return a;
    }

    // Reads from the file at each call, so it shows what the helper stored and not a cached
    // object.
    std::optional<BackupActivityTO> currentActivity() {
        return BackupActivityHistoryDAOImpl(files.activityDb).getCurrentStatusFromBackupActivityHistoryTable();
    }
};

// The job id argument decides the request: an empty one registers a job and keeps the id from the
// answer, a filled one updates that job. The backup type letter is translated, "f" to FULL and "I"
// to INCREMENTAL.
TEST_F(PolicyReportsTest, ANewJobIsRegisteredWithTheClockAndItsIdIsKept) {
    storeContainer("home", "folder");
    NotificationHelper::setCurrentContainerName("home");
    NotificationHelper::setServerBackupType("f");
    auto adapter = PolicyManagementServerHelper::backupAdapter();
    std::string jobId = PolicyManagementServerHelper::sendServerBackupStatus(*adapter, "RUNNING", "pid", "0", 1, false,
                                                                             "tok-12345", "", "0");
    EXPECT_FALSE(jobId.empty());
    // The id is also kept in the notification state, where later calls can pick it up.
    EXPECT_EQ(NotificationHelper::getCurrentContainerJobId(), jobId);
    auto seen = cloud().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/ossory/cloud/acme/registerBackupJob/");
    ASSERT_TRUE(seen[0].json.has_value());
    const auto& body = *seen[0].json;
    // The values are compared as raw JSON text, so the escaped quotes show that numbers travel as
    // strings. The start time is the fake clock's 1234567.
    EXPECT_EQ(body.at("startTime"), "\"1234567\"");
    EXPECT_EQ(body.at("totalSteps"), "\"4\"");
    EXPECT_EQ(body.at("backupJobType"), "\"FULL\"");
    EXPECT_EQ(body.at("containerType"), "\"folder\"");
    EXPECT_EQ(body.at("status"), "\"RUNNING\"");
    EXPECT_EQ(seen[0].header("endTime"), "0");
    EXPECT_EQ(seen[0].header("token"), "tok-12345");

    NotificationHelper::setServerBackupType("I");
    // An update doesn't send the clock: its start time is "0", and the end time is the one the
    // caller passes.
    std::string updated = PolicyManagementServerHelper::sendServerBackupStatus(*adapter, "COMPLETED", "pid", "12", 4,
                                                                               true, "tok-12345", jobId, "1240000");
    EXPECT_EQ(updated, jobId);
    EXPECT_EQ(NotificationHelper::getCurrentContainerJobId(), jobId);
    // The earlier result is a copy taken before the update, so the list has to be fetched again;
    // it now holds both requests.
    seen = cloud().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/ossory/cloud/acme/updateBackupJob/");
    EXPECT_EQ(seen[1].json->at("startTime"), "\"0\"");
    EXPECT_EQ(seen[1].json->at("backupJobType"), "\"INCREMENTAL\"");
    EXPECT_EQ(seen[1].header("endTime"), "1240000");
    EXPECT_EQ(seen[1].header("jobId"), jobId);
}

// The current container name must match a stored container. Without a match the call returns an
// empty id before anything is sent, and the job id kept from before stays.
TEST_F(PolicyReportsTest, NoMatchingContainerSendsNothing) {
    storeContainer("home", "folder");
    NotificationHelper::setCurrentContainerName("elsewhere");
    NotificationHelper::setCurrentContainerJobId("kept");
    auto adapter = PolicyManagementServerHelper::backupAdapter();
    EXPECT_EQ(PolicyManagementServerHelper::sendServerBackupStatus(*adapter, "RUNNING", "pid", "0", 1, false,
                                                                   "tok-12345", "", "0"),
              "");
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_EQ(NotificationHelper::getCurrentContainerJobId(), "kept");
    EXPECT_TRUE(logs.contains("Container detalis empty"));
}

// The batch status decides whether a report goes out, but the activity becomes STOPPED in both
// halves. The argument is sent as the batch status and, once the report is taken, stored in the
// row.
TEST_F(PolicyReportsTest, ACutOffBackupIsReportedOnlyWhileItsBatchIsStarted) {
    // The NULL row checks that a missing folder name is written as "null" in the header instead of
    // being skipped or ending the list.
    testing::openDb(files.backUpDb).exec("insert into BP_DEFAULTFOLDERS(DefaultFolders) values('/data'),(NULL)");
    addActivity("STARTED", "INPROGRESS");
    PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit("FAILED");
    auto seen = cloud().requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.path, "/ossory/cloud/acme/backupBatch/save");
    EXPECT_EQ(r.header("batchStatus"), "FAILED");
    EXPECT_EQ(r.header("batchId"), "batch-7");
    EXPECT_EQ(r.header("errorCode"), "1992");
    EXPECT_EQ(r.header("noOfFiles"), "0");
    EXPECT_EQ(r.header("uploadedSize"), "4096");
    EXPECT_EQ(r.header("uploadedFiles"), "3/10");
    EXPECT_EQ(r.header("crawlTimestamp"), "1700000000000");
    // The row holds "TRUE"; the header carries it in lower case.
    EXPECT_EQ(r.header("isFullBackup"), "true");
    EXPECT_EQ(r.header("jobType"), "BACKUP");
    EXPECT_EQ(r.header("deviceName"), "laptop");
    EXPECT_EQ(r.header("deviceUUID"), "dev-1");
    EXPECT_EQ(r.header("token"), "tok-12345");
    // Each folder is followed by "; ", the last one included, which explains the trailing
    // separator.
    EXPECT_EQ(r.header("configuredBackupFolder"), "/data; null; ");
    EXPECT_EQ(r.header("diskSpaceDetails"), "/;107374182400;69793218560|/home;429496729600;128849018880|");
    auto row = currentActivity();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->batchStatus, "FAILED");
    EXPECT_EQ(row->backupActivityStatus, "STOPPED");
    EXPECT_EQ(row->batchId, "batch-7");  // the test cloud answers with the batch id it was given

    // Clears the recorded requests, so the empty list below speaks for the second call alone.
    cloud().reset();
    // This newer row is now the current one. Its batch is already COMPLETED, so nothing is sent
    // and the batch status stays.
    addActivity("COMPLETED", "INPROGRESS");
    PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit("FAILED");
    EXPECT_TRUE(cloud().requests().empty());
    row = currentActivity();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->batchStatus, "COMPLETED");
    EXPECT_EQ(row->backupActivityStatus, "STOPPED");
}

// A run that resumed an earlier crawl has a row time of its own; its batch
// sends that crawl, whose time the cut-off report names (a later time would
// pass over the changes made since the crawl).
TEST_F(PolicyReportsTest, ACutOffResumedRunIsReportedWithTheTimeOfTheCrawlItSends) {
    addActivity("STARTED", "INPROGRESS");
    const auto row = currentActivity();
    ASSERT_TRUE(row.has_value());
    // Needs the id of the stored row, which is why the row is read back first.
    ASSERT_TRUE(
        BackupActivityHistoryDAOImpl(files.activityDb).storeCrawlTimeOf(row->backupActivityID, "1690000000000"));
    PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit("FAILED");
    const auto seen = cloud().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("batchStatus"), "FAILED");
    // The row's own time is 1700000000000; the stored crawl time, 1690000000000, takes its place
    // in the report.
    EXPECT_EQ(seen[0].header("crawlTimestamp"), "1690000000000");
}

// The result is the batch id from the answer's header, or the report's own id when a 200 carries
// none, or "-1" when the server refuses or can't be reached. A caller can therefore tell failure
// by "-1" alone.
TEST_F(PolicyReportsTest, ABatchReportTheServerDidNotTakeIsAFailure) {
    const std::string save = "/ossory/cloud/acme/backupBatch/save";
    struct Case {
        const char* what;
        std::optional<testing::CloudReply> reply;  // none: nothing listens
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"the server's batch id", testing::CloudReply{.status = 200, .headers = {{"batchId", "B-9"}}}, "B-9"},
        {"taken without an id", testing::CloudReply{.status = 200}, "batch-7"},
        {"refused", testing::CloudReply{.status = 500}, "-1"},
        {"unavailable", testing::CloudReply{.status = 503}, "-1"},
        {"no answer", std::nullopt, "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cloud().reset();
        // Both branches set the cloud address, because the setting outlasts one pass of the loop
        // and a case mustn't depend on its place in the table.
        if (c.reply) {
            SettingHelper::setCurrentCloudIpAddress(cloud().host());
            cloud().setRoutes({{.method = "POST", .path = save, .reply = *c.reply}});
        } else {
            // A closed loopback port stands for a server that can't be reached, without leaving
            // the machine.
            SettingHelper::setCurrentCloudIpAddress("127.0.0.1:" + std::to_string(testing::closedLoopbackPort()));
        }
        BatchReport report;
        report.status = "COMPLETED";
        report.batchId = "batch-7";
        report.jobType = "SYNC";
        EXPECT_EQ(PolicyManagementServerHelper::backupBatchInitiated(report), c.answer);

        // A cut-off backup whose FAILED report was not taken stays STARTED,
        // so the next run reports it again.
        addActivity("STARTED", "INPROGRESS");
        // Runs against the same scripted reply as the call above, so a case that gave "-1" must
        // fail here too.
        PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit("FAILED");
        auto row = currentActivity();
        ASSERT_TRUE(row.has_value());
        // "Taken without an id" still counts as taken, so its row moves to FAILED; the three "-1"
        // cases keep STARTED.
        EXPECT_EQ(row->batchStatus, c.answer == "-1" ? "STARTED" : "FAILED");
        EXPECT_EQ(row->backupActivityStatus, "STOPPED");
    }
}

// The agent's timers and runs at once: the backup and the sync policy checks on
// one thread, the batch reports of a sync run and of a restore on another,
// each taking its client from the helper as those callers do. Every answer
// arrives whole (the cloud answers "not latest", which a failed check never
// gives, and a new batch id per report).
TEST_F(PolicyReportsTest, PolicyChecksAndBatchReportsOnTwoThreadsAtOnceEachGetTheirAnswer) {
    constexpr int ROUNDS = 200;
    cloud().setState(R"({"policy_latest": false})");
    const std::string host = cloud().host();

    // Written by the first thread only, as batchIds is by the second. Both are read after the
    // joins, so neither needs a lock.
    int notLatest = 0;
    std::thread checks([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            for (const char* syncPolicy : {"false", "true"}) {
                // A failed check would report "latest", so counting the negative answers counts
                // the replies that really arrived.
                const bool latest = PolicyManagementServerHelper::backupAdapter()->isBackupPolicyLatest(
                    host, "dev-1", "1700000000000", "tok-12345", "alice", "3.0", Text(syncPolicy));
                if (!latest) ++notLatest;
            }
        }
    });
    std::vector<std::string> batchIds;
    std::thread reports([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            BatchReport sync;
            sync.status = "STARTED";
            sync.batchId = "";
            sync.jobType = "SYNC";
            sync.policyConfiguredFolders = "";
            // An absent id becomes an empty text, which the last check of the test would catch.
            batchIds.push_back(orEmpty(PolicyManagementServerHelper::backupBatchInitiated(sync)));

            BackupOrRestoreStatusTo restore;
            restore.status = "STARTED";
            restore.ip = host;
            restore.token = "tok-12345";
            restore.batchId = "";
            restore.jobType = "RESTORE";
            restore.deviceUUID = "dev-1";
            restore.totalUploadedCount = "0/0";
            // The restore report goes straight to the adapter and brings its own address and
            // token, unlike the sync report, which goes through the helper.
            batchIds.push_back(orEmpty(PolicyManagementServerHelper::backupAdapter()->sendEmailNotification(restore)));
        }
    });
    // Both joins must come before the checks: the results are complete only then, and a thread
    // still joinable when destroyed ends the program.
    checks.join();
    reports.join();

    // Two checks per round make 2 * 200 = 400 negative answers, and the two reports per round give
    // 400 ids.
    EXPECT_EQ(notLatest, 2 * ROUNDS);
    ASSERT_EQ(batchIds.size(), 2u * ROUNDS);
    const std::set<std::string> distinct(batchIds.begin(), batchIds.end());
    // The cloud gives a new id for each report, so equal sizes mean that no answer was handed to
    // two callers.
    EXPECT_EQ(distinct.size(), batchIds.size());
    EXPECT_EQ(distinct.count("-1"), 0u);
    EXPECT_EQ(distinct.count(""), 0u);
}

// Each usable root is written as its name and two numbers separated by semicolons and closed by
// "|". "/proc" is left out under Linux, and on the Windows machine just C counts, since D is
// optical unless a test changes it.
TEST_F(PolicyReportsTest, DiskSpaceListsTheUsableRootsOfEitherRuleSet) {
    EXPECT_EQ(PolicyManagementServerHelper::diskSpaceDetails(),
              "/;107374182400;69793218560|/home;429496729600;128849018880|");
    platform::FakePlatform windows = platform::FakePlatform::forWindows();
    platform::ScopedPlatform scope(windows);
    EXPECT_EQ(PolicyManagementServerHelper::diskSpaceDetails(), "c:\\;536870912000;322122547200|");
}

// The first row's batch is COMPLETED, so 912 is refused and 1992 from addActivity stays. The
// second row is newer and STARTED, so the same call now changes it.
TEST_F(PolicyReportsTest, TheFailCodeIsStoredOnlyWhileTheBatchIsStarted) {
    addActivity("COMPLETED", "FINISHED");
    PolicyManagementServerHelper::updateFailCodeToActivityHistory(912);
    EXPECT_EQ(currentActivity()->failCode, 1992);
    addActivity("STARTED", "INPROGRESS");
    PolicyManagementServerHelper::updateFailCodeToActivityHistory(912);
    EXPECT_EQ(currentActivity()->failCode, 912);
}

// The device is looked up by the id in the settings; changing that id to one the cloud doesn't
// know gives an absent result and a log line instead of an exception.
TEST_F(PolicyReportsTest, TheDeviceRecordComesFromTheServer) {
    auto device = PolicyManagementServerHelper::getsServerBackupDeviceDetails();
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->userName, "alice");
    EXPECT_TRUE(logs.contains("Server userName alice"));
    SettingHelper::setDeviceUUId("unknown-device");
    EXPECT_EQ(PolicyManagementServerHelper::getsServerBackupDeviceDetails(), std::nullopt);
    EXPECT_TRUE(logs.containsFragment("Could not get server user name "));
}

// The first load fills the policy, container and schedule tables. The second one fails, and the
// unchanged rows show that old data isn't deleted before a new answer has arrived.
TEST_F(PolicyReportsTest, LoadingStoresWhatTheCloudServesAndKeepsThePolicyOnAServerError) {
    PolicyManagementServerHelper::loadBackupPolicyElement("laptop");
    EXPECT_EQ(backupRows("select policyGroupName,maxVersions from BACKUP_POLICY"),
              std::vector<std::string>{"Engineering|5"});
    EXPECT_EQ(backupRows("select containerName,policyGroupName from CONTAINERS"),
              std::vector<std::string>{"home|Engineering"});
    EXPECT_EQ(backupRows("select scheduleName,containerName from SCHEDULES"),
              std::vector<std::string>{"weekdays|home"});

    // Both requests have to fail: the policy and the containers are fetched from separate paths,
    // and either one could clear its own tables.
    cloud().setRoutes({{.method = "GET", .path = "/ossory/cloud/acme/groupPolicy", .reply = {.status = 500}},
                       {.method = "POST", .path = "/ossory/cloud/acme/getContainer/", .reply = {.status = 500}}});
    PolicyManagementServerHelper::loadBackupPolicyElement("laptop");
    EXPECT_EQ(backupRows("select policyGroupName,maxVersions from BACKUP_POLICY"),
              std::vector<std::string>{"Engineering|5"});
    // A count of 1 rules out both a deletion and a second copy of the row.
    EXPECT_EQ(backupCount("SCHEDULES"), 1);
    EXPECT_EQ(backupCount("CONTAINERS"), 1);
}

TEST_F(PolicyReportsTest, LoadingTheSyncPolicyStoresTheServedDocument) {
    // The refresh "01:30" is hours and minutes, so it is stored as 1*60+30 = 90.
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><quillon-group-sync-policyelement>"
        "<qnPrivacyGatewayMappingElement><qnPrivacyGatewayElementsList><QNPrivacyGatewayElement>"
        "<name>sgw</name><type>sync</type></QNPrivacyGatewayElement></qnPrivacyGatewayElementsList>"
        "</qnPrivacyGatewayMappingElement><DunmereList/><policygroupName>SyncGroup</policygroupName>"
        "<policy-refresh>01:30</policy-refresh><inclusionFilterElement><filterName>all</filterName>"
        "</inclusionFilterElement><sync-enable-automatic>true</sync-enable-automatic>"
        "<sync-interval>5</sync-interval></quillon-group-sync-policyelement>";
    cloud().setRoutes({{.method = "GET",
                        .path = "/ossory/cloud/acme/groupSyncPolicy",
                        .reply = {.status = 200, .headers = {{"Content-Type", "application/xml"}}, .body = document}}});
    PolicyManagementServerHelper::loadSyncPolicyElement("laptop");
    auto stored = PolicyManagementServerHelper::getCurrentSyncPolicy();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->policyGroupName, "SyncGroup");
    EXPECT_EQ(stored->policyRefreshInterval, 90);
    // The gateways of the sync policy go into the GATEWAYLIST table of the backup database, the
    // one the gateway choice reads.
    EXPECT_EQ(backupRows("select GatewayName from GATEWAYLIST"), std::vector<std::string>{"sgw"});

    // As with the backup policy, an error from the server leaves the stored sync policy in force.
    cloud().setRoutes({{.method = "GET", .path = "/ossory/cloud/acme/groupSyncPolicy", .reply = {.status = 500}}});
    PolicyManagementServerHelper::loadSyncPolicyElement("laptop");
    EXPECT_EQ(PolicyManagementServerHelper::getCurrentSyncPolicy()->policyGroupName, "SyncGroup");
}

}  // namespace
}  // namespace quillon
