// The backup requests' readings of the server's answers.
#include "CloudFixture.h"
#include "api/BackupAdapter.h"
#include "model/Exceptions.h"

namespace quillon {
namespace {

// Each test sets a canned reply with answer, calls the adapter and compares what it returns. When
// the request itself matters, the test reads it back from the cloud's records, which the base
// set-up clears.
class BackupRequests : public CloudFixture {
  protected:
    // The base set-up must run first: it writes the key store file and fills keystore with its
    // path, which the adapter is then built with. The adapter is an optional so that it can be
    // built here and not at construction, when keystore is still empty.
    void SetUp() override {
        CloudFixture::SetUp();
        adapter.emplace("acme", keystore);
    }
    // The path is what follows the cloud's own prefix and starts with a slash. Tests that give no
    // status rely on the reply's default being a success.
    void answer(const std::string& path, testing::CloudReply reply) {
        cloud().setRoutes({{.path = "/ossory/cloud/acme" + path, .reply = std::move(reply)}});
    }
    std::optional<BackupAdapter> adapter;
};

// Only a 200 is asked for its header: a 500 saying "false" still reads as latest. On a 200 the
// header name and the value match in any case, a missing header means latest, and a value other
// than true, such as "yes", means not latest. Of two headers the first decides.
TEST_F(BackupRequests, PolicyLatestIsFalseOnlyForAnExplicitNo) {
    struct Case {
        const char* name;
        int status;
        testing::HeaderPairs headers;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"500", 500, {{"isLatestVersion", "false"}}, true},
        {"200 ISLATESTVERSION: FALSE", 200, {{"ISLATESTVERSION", "FALSE"}}, false},
        {"200 without the header", 200, {}, true},
        {"200 TRUE", 200, {{"isLatestVersion", "TRUE"}}, true},
        {"200 other value", 200, {{"islatestversion", "yes"}}, false},
        {"first header wins", 200, {{"isLatestVersion", "true"}, {"isLatestVersion", "false"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer("/check/backupPolicy/version", {.status = c.status, .headers = c.headers});
        EXPECT_EQ(adapter->isBackupPolicyLatest(host(), "dev-1", "1700", "tok", "alice", "1.0", "false"), c.expected);
    }
}

// The answer is the text "true" or "false", not a bool, and of the statuses tried only 200 gives
// "true".
TEST_F(BackupRequests, PolicyEnabledReadsOnlyTheStatus) {
    const std::vector<std::pair<int, std::string>> cases = {
        {200, "true"}, {204, "false"}, {500, "false"}, {404, "false"}};
    for (const auto& [status, expected] : cases) {
        // A 204 has no body, so none is sent. The 500 and 404 replies keep the body "true" to show
        // that it has no say.
        answer("/check/groupPolicy/alice/", {.status = status, .body = status == 204 ? "" : "true"});
        EXPECT_EQ(adapter->isBackupPolicyEnabled(host(), "alice", "dev-1"), expected) << status;
    }
}

// A 409 is a conflict that still hands over the server's text, while a 500 leaves the text absent.
// The status is copied into the record in each case.
TEST_F(BackupRequests, AddFolderMapsStatusesToCheckRecords) {
    struct Case {
        int status;
        Text text;
        bool conflict;
    };
    const std::vector<Case> cases = {
        {200, "<backup>ok</backup>", false},
        {201, "<backup>created</backup>", false},
        {409, "<backup>exists</backup>", true},
        {500, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Where no text is expected the cloud still sends "<error/>", so an absent result proves
        // that the body was dropped and not merely empty.
        answer("/backup/addfolder", {.status = c.status, .body = c.text ? *c.text : "<error/>"});
        BackupCheckTO result = adapter->addFolderToBackup("localhost", port(), "<backup/>", "tok");
        EXPECT_EQ(result.responseCode, c.status);
        EXPECT_EQ(result.backupElementXml, c.text);
        EXPECT_EQ(result.isConflict, c.conflict);
    }
    EXPECT_EQ(lastRequest().body, "<backup/>");
}

// The id comes from the reply's batchId header. Without that header, without a reachable server or
// without an address, the batch's own id is returned, so the caller gets an id in each of these
// cases.
TEST_F(BackupRequests, EmailNotificationPrefersTheServersBatchId) {
    BackupOrRestoreStatusTo batch;
    batch.ip = host();
    batch.batchId = "B-1";
    answer("/backupBatch/save", {.headers = {{"batchId", "B-9"}}});
    EXPECT_EQ(adapter->sendEmailNotification(batch), "B-9");
    answer("/backupBatch/save", {.status = 200});
    EXPECT_EQ(adapter->sendEmailNotification(batch), "B-1");
    batch.ip = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    EXPECT_EQ(adapter->sendEmailNotification(batch), "B-1");
    batch.ip = std::nullopt;
    EXPECT_EQ(adapter->sendEmailNotification(batch), "B-1");
}

// reportBatch answers with the header's id or the batch's own on a success, here the default
// status and 204. A 500 or a failed connection gives nothing, even when the reply names an id.
TEST_F(BackupRequests, ABatchReportIsTakenOnlyOnASuccessReply) {
    BackupOrRestoreStatusTo batch;
    batch.ip = host();
    batch.batchId = "B-1";
    answer("/backupBatch/save", {.headers = {{"batchId", "B-9"}}});
    EXPECT_EQ(adapter->reportBatch(batch), "B-9");
    answer("/backupBatch/save", {.status = 204});
    EXPECT_EQ(adapter->reportBatch(batch), "B-1");
    answer("/backupBatch/save", {.status = 500, .headers = {{"batchId", "B-9"}}});
    EXPECT_EQ(adapter->reportBatch(batch), std::nullopt);
    // The route with status 500 and id "B-9" is still set, so both calls see the same reply and
    // differ only in how they read it.
    EXPECT_EQ(adapter->sendEmailNotification(batch), "B-9");  // the plain report cannot tell
    batch.ip = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    EXPECT_EQ(adapter->reportBatch(batch), std::nullopt);
}

TEST_F(BackupRequests, JobRegistrationSendsJsonTheCloudReads) {
    ContainerBackupStatusTo c;
    // The name mixes a two-byte and a three-byte UTF-8 character, to exercise the escaping checked
    // at the end.
    c.containerName = "B\xC3\xBCro \xE6\x96\x87";
    c.status = "RUNNING";
    c.currentStep = 4;
    c.backupSizeOnDiskInMB = "12";
    EXPECT_EQ(adapter->sendCurrentBakupStatus(host(), "dev-1", c, false, "tok", Text()), "job-1");
    auto seen = onlyRequest();
    ASSERT_TRUE(seen.json.has_value()) << seen.body;
    // Values are JSON text: strings keep their quotes, numbers stand bare, and a field left unset
    // is sent as null instead of being left out.
    std::map<std::string, std::string> expected = {
        {"containerName", "\"B\xC3\xBCro \xE6\x96\x87\""},
        {"containerType", "null"},
        {"status", "\"RUNNING\""},
        {"processId", "null"},
        {"currentStep", "4"},
        {"deviceUUID", "\"dev-1\""},
        {"totalSteps", "null"},
        {"backupJobType", "null"},
        {"backupSizeOnDiskInBytes", "\"12\""},
        {"startTime", "null"},
    };
    // The parsed values show the name in UTF-8 again, although the body itself carries it in
    // escaped form.
    EXPECT_EQ(*seen.json, expected);
    // Plain ASCII on the wire, whatever character set the server reads it with.
    for (unsigned char ch : seen.body) EXPECT_LT(ch, 0x80);
}

TEST_F(BackupRequests, AJobReportTellsATakenUpdateFromARefusedOne) {
    // An update answered 200 names no new job: only the status tells it
    // from a refusal.
    struct Case {
        int status;
        testing::HeaderPairs headers;
        bool taken;
        std::string jobId;
    };
    // The job id is filled only from a 200. The 500 row names "j-2" and must still yield an empty
    // id.
    const std::vector<Case> cases = {
        {200, {}, true, ""},
        {200, {{"JobID", "j-1"}}, true, "j-1"},
        {500, {{"JobID", "j-2"}}, false, ""},
        {404, {}, false, ""},
    };
    for (const auto& c : cases) {
        answer("/updateBackupJob/", {.status = c.status, .headers = c.headers});
        // From here to the end of the loop body this variable hides the helper of the same name,
        // so the helper has to be called before it.
        const auto answer = adapter->reportBackupJob(host(), "dev-1", {}, true, "tok", "j-0");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.taken(), c.taken) << c.status;
        EXPECT_EQ(answer.jobId, c.jobId) << c.status;
    }
    const auto none = adapter->reportBackupJob("127.0.0.1:" + std::to_string(testing::closedLoopbackPort()), "d", {},
                                               true, "tok", "j-0");
    // Status 0 stands for no reply at all, which keeps a failed connection apart from a refusal
    // such as 404.
    EXPECT_EQ(none.status, 0);
    EXPECT_FALSE(none.taken());
}

// This call returns the bare id, so a 200 without the header, a 500 and an unreachable server all
// look alike: an empty string. With two matching headers the first wins, "j-3" over "j-4".
TEST_F(BackupRequests, JobIdHeaderIsMatchedInAnyCase) {
    struct Case {
        int status;
        testing::HeaderPairs headers;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {200, {{"JobID", "j-1"}}, "j-1"},
        {200, {{"jobid", "j-2"}}, "j-2"},
        {200, {{"JOBID", "j-3"}, {"JobID", "j-4"}}, "j-3"},
        {200, {}, ""},
        {500, {{"JobID", "j-5"}}, ""},
    };
    for (const auto& c : cases) {
        answer("/updateBackupJob/", {.status = c.status, .headers = c.headers});
        EXPECT_EQ(adapter->sendCurrentBakupStatus(host(), "dev-1", {}, true, "tok", "j-0"), c.expected) << c.status;
    }
    EXPECT_EQ(adapter->sendCurrentBakupStatus("127.0.0.1:" + std::to_string(testing::closedLoopbackPort()), "d", {},
                                              true, "tok", "j-0"),
              "");
}

TEST_F(BackupRequests, StatisticsBytesArriveUnchanged) {
    const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xb3, 0x29,
                                0x2e, 0x49, 0x2c, 0xc9, 0x2c, 0x2e, 0xc9, 0x4c, 0x2e, 0xb6, 0xb3, 0x49,
                                0xcb, 0xcc, 0x49, 0x2d, 0xb6, 0x33, 0xb6, 0xd1, 0x87, 0x30, 0x6c, 0xf4,
                                0x91, 0x24, 0x01, 0x6f, 0x27, 0x82, 0x3e, 0x29, 0x00, 0x00, 0x00};
    // The length is passed explicitly because the array holds zero bytes, at which a plain
    // C-string constructor would stop.
    const std::string bytes(reinterpret_cast<const char*>(gz), sizeof gz);
    adapter->sendBackupStatistics(bytes, "localhost", port(), false, "tok");
    auto seen = onlyRequest();
    EXPECT_EQ(seen.body, bytes);
    // The test cloud unpacks the body on its side, so this shows that the stream is still
    // readable, beyond the byte comparison above.
    EXPECT_EQ(seen.inflated, "<statistics><files>3</files></statistics>");
    EXPECT_EQ(seen.header("complete-backup"), "false");
}

TEST_F(BackupRequests, FileStatisticsTravelAsUtf8) {
    // One character of two bytes and one of three, so a conversion to another character set on the
    // way would change the body.
    const std::string document = "<files><file>B\xC3\xBCro/\xE6\x96\x87.txt</file></files>";
    adapter->sendBackupFileStatistics(document, "localhost", port(), "alice", "tok");
    EXPECT_EQ(onlyRequest().body, document);
}

// Statistics are sent without a result to check: with nothing listening on the port, both calls
// must return normally instead of throwing.
TEST_F(BackupRequests, StatisticsFailuresRaiseNothing) {
    const std::string closed = "127.0.0.1";
    const int closedPort = testing::closedLoopbackPort();
    EXPECT_NO_THROW(adapter->sendBackupStatistics("x", closed, closedPort, true, "tok"));
    EXPECT_NO_THROW(adapter->sendBackupFileStatistics("<files/>", closed, closedPort, "alice", "tok"));
}

TEST_F(BackupRequests, DecoupleReturnsTheStatus) {
    // An unusual status shows that the number is handed through as it came, not mapped to a
    // success or failure code.
    answer("/device/dev-1/decoupled/", {.status = 420});
    EXPECT_EQ(adapter->getDecoupleResponse(host(), "dev-1", "tok"), 420);
}

}  // namespace
}  // namespace quillon
