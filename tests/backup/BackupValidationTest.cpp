/*
 * Runs the status query and the validation upload of the backup against a scripted cloud on
 * loopback and checks what was sent and what came back. Each test sets replies through routes or
 * the cloud's state, calls the validation object, then compares the recorded requests, the
 * exception text, the job's flags or the rows written. The cloud, the job and the SettingHelper
 * addresses outlive a single table case, so the loops put them back before each one. Waits go to
 * the fake sleeper, whose list shows the retry schedule.
 */
#include "backup/BackupCloudSupport.h"
#include "backup/BackupCrawler.h"
#include "backup/BackupValidation.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "model/elements/ObjectUtils.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
using testing::BackupCloudFixture;
using testing::CloudReply;
using testing::CloudRoute;

constexpr const char* kStatusPath = "/ossory/cloud/acme/get/backupstatus";
constexpr const char* kValidatePath = "/ossory/cloud/acme/crawl/backup/validate";

class ValidationTest : public BackupCloudFixture {
  protected:
    void SetUp() override {
        BackupCloudFixture::SetUp();
        imageDao = std::make_unique<NewBackupImageDAOImpl>(files.backUpDb);
        validation = std::make_unique<BackupValidation>(job, *adapter, *imageDao);
        // Counts the address refreshes in place of performing them; the fixture owns the
        // validation, so the captured this stays valid for as long as the hook can be called
        // through it.
        validation->refreshAddress = [this] { ++refreshes; };
    }

    // Names run from 0: records(3, "a") gives a0.txt, a1.txt and a2.txt under /data, and 0 gives
    // an empty list. Different prefixes keep added and deleted records from sharing a path.
    static std::vector<BackupTO> records(int n, const std::string& prefix) {
        std::vector<BackupTO> out;
        for (int i = 0; i < n; ++i) {
            BackupTO b = crawlRecordOf(prefix + std::to_string(i) + ".txt",
                                       "/data/" + prefix + std::to_string(i) + ".txt", false, 10, 1000);
            out.push_back(b);
        }
        return out;
    }

    // (added, deleted) of each validation request.
    static std::vector<std::pair<int, int>> groupsSent() {
        std::vector<std::pair<int, int>> out;
        // std::stoi throws on an empty or non-numeric note, so a request without counts cannot
        // pass for a group of zero.
        for (auto& r : requestsTo(kValidatePath))
            out.emplace_back(std::stoi(r.notes["added"]), std::stoi(r.notes["deleted"]));
        return out;
    }

    // Declared before the validation, which is built on it: members are destroyed in reverse
    // order, so the validation goes first.
    std::unique_ptr<NewBackupImageDAOImpl> imageDao;
    std::unique_ptr<BackupValidation> validation;
    int refreshes = 0;
};

// --- Status --------------------------------------------------------------------

TEST_F(ValidationTest, StatusAnswers) {
    const std::string ok =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><backup-status-element><status>COMPLETED</status>"
        "<last-crawl-time>42</last-crawl-time></backup-status-element>";
    struct Case {
        // The codes are used up in order, and their number is also the number of requests
        // expected.
        std::vector<int> codes;  // one answer per request; 0: no answer at all
        bool answered;
        std::string thrown;
        std::vector<milliseconds> sleeps;
        int refreshes;
    };
    // The whole retry schedule: the wait starts at one minute and doubles three times. Four waits
    // mean five requests, the first one and one after each wait.
    const std::vector<milliseconds> all = {milliseconds(60000), milliseconds(120000), milliseconds(240000),
                                           milliseconds(480000)};
    // Codes 421 and 420 end the query at once with an exception; the other failures end in an
    // empty status after the last wait. In the 503, 404, 200 case three requests go with one wait
    // and two refreshes, so one of the two retries is sent without a wait before it.
    const std::vector<Case> cases = {
        {{200}, true, "", {}, 0},
        {{421}, false, "Session Expired", {}, 0},
        {{420}, false, " User Device Blocked", {}, 0},
        {{500, 500, 500, 500, 500}, false, "", all, 4},
        {{0}, false, "", all, 4},
        {{503, 404, 200}, true, "", {milliseconds(60000)}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.codes));
        cloud().reset();
        // The sleeper's list runs on across the cases, so only the part after this length belongs
        // to the current one. When the case without an answer starts, the list already holds the
        // four waits of the 500 case.
        const std::size_t sleptBefore = fake.fakeSleeper.sleeps().size();
        refreshes = 0;
        // The 421 case leaves sessionExpired set, and the 420 case after it expects it to be
        // false.
        job.sessionExpired = false;
        job.deviceBlocked = false;
        if (c.codes == std::vector<int>{0}) {
            // Nothing listens on this port, so the connection itself fails and no HTTP status
            // comes back.
            SettingHelper::setCurrentCloudIpAddress("127.0.0.1:" + std::to_string(testing::closedLoopbackPort()));
        } else {
            // Needed in each case, since the one without an answer leaves the setting on the
            // closed port.
            SettingHelper::setCurrentCloudIpAddress(cloud().host());
            std::vector<CloudRoute> routes;
            for (int code : c.codes)
                routes.push_back(
                    {.method = "GET",
                     .path = kStatusPath,
                     .times = 1,
                     .reply = {
                         .status = code, .headers = {{"Content-Type", "text/xml"}}, .body = code == 200 ? ok : ""}});
            cloud().setRoutes(routes);
        }
        std::optional<BackupStatusElement> status;
        std::string thrown;
        try {
            status = validation->getStatusOfBackup();
        } catch (const CrawlAdapterException& e) {
            thrown = e.what();
        }
        // An empty text stands for no exception. The comparison is exact, including the leading
        // space of the 420 text.
        EXPECT_EQ(thrown, c.thrown);
        EXPECT_EQ(status.has_value(), c.answered);
        if (status) {
            EXPECT_EQ(status->lastSuccessfulCrawlTimeStamp, 42);
        }
        const auto slept = fake.fakeSleeper.sleeps();
        EXPECT_EQ(std::vector<milliseconds>(slept.begin() + static_cast<std::ptrdiff_t>(sleptBefore), slept.end()),
                  c.sleeps);
        EXPECT_EQ(refreshes, c.refreshes);
        EXPECT_EQ(job.sessionExpired.load(), c.thrown == "Session Expired");
        EXPECT_EQ(job.deviceBlocked.load(), c.thrown == " User Device Blocked");
        // With the closed port no request reaches the cloud, so there is nothing to count.
        if (c.codes != std::vector<int>{0}) {
            EXPECT_EQ(requestsTo(kStatusPath).size(), c.codes.size());
        }
    }
}

TEST_F(ValidationTest, StopCutsTheStatusWaitsShort) {
    cloud().setRoutes({{.method = "GET", .path = kStatusPath, .reply = {.status = 500}}});
    // The stop is set before the call, yet the first request still goes out; the stop ends the
    // retries after one round, where the same 500 replies would otherwise bring five requests.
    job.requestStop();
    EXPECT_FALSE(validation->getStatusOfBackup().has_value());
    EXPECT_EQ(requestsTo(kStatusPath).size(), 2u);  // the first request and one round
}

// --- Validation groups -------------------------------------------------------

TEST_F(ValidationTest, GroupsOfTheCrawlLimit) {
    struct Case {
        int added, deleted, limit;
        std::vector<std::pair<int, int>> groups;
    };
    // A full group holds records of one kind, added before deleted, and what is left of both goes
    // into a last group. So 501 and 501 at limit 500 give 500 added, 500 deleted, then 1 and 1.
    // The last group is sent even when empty, as with 1000 added or with nothing at all. A limit
    // of 0 puts everything into one group.
    const std::vector<Case> cases = {
        {1000, 0, 500, {{500, 0}, {500, 0}, {0, 0}}},
        {501, 501, 500, {{500, 0}, {0, 500}, {1, 1}}},
        {3, 2, 0, {{3, 2}}},
        {0, 0, 500, {{0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.added) + "/" + std::to_string(c.deleted) + " limit " + std::to_string(c.limit));
        cloud().reset();
        // An empty backup_validate names no file to leave out, so the list of added files must
        // keep its length.
        cloud().setState(R"({"backup_validate": {}})");
        validation->crawlFileLimit = c.limit;
        auto added = records(c.added, "a");
        validation->chunkBackupFilesAndCallForUpload(added, records(c.deleted, "d"));
        EXPECT_EQ(groupsSent(), c.groups);
        for (auto& r : requestsTo(kValidatePath)) EXPECT_EQ(r.notes["complete_backup"], "false");
        EXPECT_EQ(added.size(), static_cast<std::size_t>(c.added));
    }
}

TEST_F(ValidationTest, CrawlRowsAreReadInPages) {
    NewBackUpCrawlDAOImpl crawlDao(files.backUpCrawlDb);
    // 5002 rows are two full groups of 2500 and a rest of 2; the one deleted record travels with
    // that rest.
    ASSERT_TRUE(crawlDao.insertListIntoTable(records(5002, "c")));
    cloud().setState(R"({"backup_validate": {}})");
    validation->crawlFileLimit = 2500;
    validation->chunkCrawlRowsAndCallForUpload(crawlDao, records(1, "d"));
    EXPECT_EQ(groupsSent(), (std::vector<std::pair<int, int>>{{2500, 0}, {2500, 0}, {2, 1}}));
}

TEST_F(ValidationTest, AddressOrderAndTheWorkingAddressSaved) {
    const int local2 = cloud().listenerPort("local2");
    const int public3 = cloud().listenerPort("public3");
    ASSERT_GT(local2, 0);
    ASSERT_GT(public3, 0);
    // The local address carries its port in the same string, while the public one takes its port
    // from the separate HTTPS setting.
    SettingHelper::setGaeLocalIpAddress("127.0.0.2:" + std::to_string(local2));
    SettingHelper::setPublicIpAddress("127.0.0.3");
    SettingHelper::setHttpsPort(std::to_string(public3));
    cloud().setState(R"({"backup_validate": {}})");
    // Only the first two listeners get a failing route; public3 has none and answers from the
    // state set above, which makes it the first address to succeed.
    cloud().setRoutes({{.method = "POST", .path = kValidatePath, .listener = "cloud", .reply = {.status = 404}},
                       {.method = "POST", .path = kValidatePath, .listener = "local2", .reply = {.status = 400}}});
    auto added = records(2, "a");
    validation->chunkBackupFilesAndCallForUpload(added, {});

    auto seen = requestsTo(kValidatePath);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].listener, "cloud");
    EXPECT_EQ(seen[1].listener, "local2");
    EXPECT_EQ(seen[2].listener, "public3");
    for (auto& r : seen) EXPECT_EQ(r.header("complete-backup").value_or(""), "false");
    // Two changes of address, but a single refresh.
    EXPECT_EQ(refreshes, 1);
    // The address that answered becomes the current one, host and port in their own settings, so
    // later calls can start from it.
    EXPECT_EQ(orEmpty(SettingHelper::getCurrentCloudIpAddress()), "127.0.0.3");
    EXPECT_EQ(orEmpty(SettingHelper::getCurrentHttpsPort()), std::to_string(public3));
}

TEST_F(ValidationTest, ReplyCodesEndTheValidation) {
    struct Case {
        int code;
        std::string text;
        int requests;
    };
    // 400 and 404 are asked again at the two other addresses (here the same
    // listener) before they end it; 503 is not asked again.
    const std::vector<Case> cases = {
        {400, " HTTP_DEVICE_SESSION_EXPIRED or HTTP_BAD_REQUEST or HTTP_NOT_FOUND:400", 3},
        {404, " HTTP_DEVICE_SESSION_EXPIRED or HTTP_BAD_REQUEST or HTTP_NOT_FOUND:404", 3},
        {503, " Server Error: 503", 1},
        {500, " Server Error: 500", 1},
        {401, "Unauthorized", 1},
        {420, " User Device Blocked", 1},
        {421, "Session Expired", 1},
    };
    // Both fallback addresses lead to the same listener, so retries at them show up in one request
    // count.
    SettingHelper::setGaeLocalIpAddress(cloud().host());
    SettingHelper::setPublicIpAddress(cloud().host());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        cloud().reset();
        // The 420 case leaves deviceBlocked set, which the 421 case after it expects to be false.
        job.deviceBlocked = false;
        job.sessionExpired = false;
        // Without a times limit the route also answers the repeated requests, so 400 and 404 fail
        // at all three addresses.
        cloud().setRoutes({{.method = "POST", .path = kValidatePath, .reply = {.status = c.code}}});
        auto added = records(1, "a");
        std::string thrown;
        try {
            validation->chunkBackupFilesAndCallForUpload(added, {});
        } catch (const CrawlAdapterException& e) {
            thrown = e.what();
        }
        EXPECT_EQ(thrown, c.text);
        EXPECT_EQ(requestsTo(kValidatePath).size(), static_cast<std::size_t>(c.requests));
        EXPECT_EQ(job.deviceBlocked.load(), c.code == 420);
        EXPECT_EQ(job.sessionExpired.load(), c.code == 421);
    }
}

// Unlike the status query, which returns an empty status when nobody answers, the validation
// throws.
TEST_F(ValidationTest, NoAnswerAnywhere) {
    SettingHelper::setCurrentCloudIpAddress("127.0.0.1:" + std::to_string(testing::closedLoopbackPort()));
    auto added = records(1, "a");
    try {
        validation->chunkBackupFilesAndCallForUpload(added, {});
        // FAIL records a failure and returns from the test; it throws nothing, so the catch below
        // cannot swallow it.
        FAIL() << "no exception";
    } catch (const CrawlAdapterException& e) {
        EXPECT_STREQ(e.what(), " null gzipResponse (connection error)");
    }
}

TEST_F(ValidationTest, DedupPairsAndFilesNotToAdd) {
    const std::string md5 = MD5Generator::generateMD5OfString("stored content");
    cloud().setState(R"({"backup_validate": {"not_to_add": ["a1.txt"]}, "files": [{"path": "/x", "name": "s",
                       "content_b64": "c3RvcmVkIGNvbnRlbnQ=", "mtime": 0}]})");
    auto added = records(3, "a");
    // Only a2.txt carries the checksum looked for below, so exactly one dedup pair is expected.
    added[2].md5checksum = md5;
    auto removed = validation->chunkBackupFilesAndCallForUpload(added, {});

    // The file named in not_to_add is handed back to the caller and also taken out of the caller's
    // own list. The others keep their order, so a2.txt moves from index 2 to index 1.
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(orEmpty(removed[0].fileName), "a1.txt");
    EXPECT_EQ(orEmpty(removed[0].miniCloudId), "0");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(orEmpty(added[0].fileName), "a0.txt");
    EXPECT_EQ(orEmpty(added[1].fileName), "a2.txt");
    // A file with a dedup pair stays among the added ones; the pair is kept in dedupToSet and also
    // written to the table read below.
    ASSERT_EQ(validation->dedupToSet.size(), 1u);
    EXPECT_EQ(orEmpty(validation->dedupToSet[0].md5Value), md5);
    auto stored = imageDao->getListOfDedupsFromTable();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(orEmpty((*stored)[0].backupId), "bk-" + md5);
}

TEST_F(ValidationTest, UndeclaredChildFailsStrictParsing) {
    // The cloud does answer here, but the reply does not parse. That has to end in an exception,
    // not count as a reply that leaves no file out.
    cloud().setState(R"({"backup_validate": {"undeclared_child": true}})");
    auto added = records(1, "a");
    try {
        validation->chunkBackupFilesAndCallForUpload(added, {});
        FAIL() << "no exception";
    } catch (const CrawlAdapterException& e) {
        EXPECT_STREQ(e.what(), " backupListResponseElement; parsed response null");
    }
}

}  // namespace
}  // namespace quillon
