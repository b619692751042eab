// The backup and sync policy checks against the test cloud: what they ask
// the server, what they store, the address retry and the periods they leave
// on the refresh timers.
#include <gtest/gtest.h>

#include "PolicyTimersOnClock.h"
#include "agent/BusyMark.h"
#include "agent/WindowsCheckBackupPolicy.h"
#include "agent/WindowsCheckSyncPolicy.h"
#include "agent/WindowsPolicyRefreshHelper.h"
#include "api/BaseAdapter.h"
#include "api/HttpClient.h"
#include "db/BackUpImageDAO.h"
#include "model/Exceptions.h"
#include "model/InstallSettings.h"
#include "settings/CloudAddress.h"
#include "status/CloudPolicyFixture.h"
#include "support/FakeCloud.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::scaled;

// The address lookup of the retry: answers with the given addresses.
class FixedLookup final : public CloudAddressLookup {
  public:
    FixedLookup(std::string publicIp, std::string localIp) : public_(std::move(publicIp)), local_(std::move(localIp)) {}
    // Reports success in every test, so an address that does not answer is played by handing in
    // one with a closed port, not by a failing lookup.
    bool searchForPublicIpOfCloud() override { return true; }
    Text getCloudPublicIP() const override { return public_; }
    Text getGaeCloudLocalIP() const override { return local_; }
    // The addresses given to the constructor carry their own port, and the Host headers the tests
    // expect show that port, not 80 or 443.
    Text getHttpPort() const override { return Text("80"); }
    Text getHttpsPort() const override { return Text("443"); }

  private:
    std::string public_, local_;
};

// Fills the second service that setCloudAddressServices takes and offers no choice, which leaves
// FixedLookup as the source of addresses in these tests.
class NoVaults final : public VaultChooser {
  public:
    Text getNearestDunmereByResponseTime() override { return std::nullopt; }
};

// Gives each test a manual timer clock, an address lookup that counts its uses, and the
// process-wide marks in their idle state. Tests read the outcome from the requests the cloud
// received and from the rows in the databases.
class PolicyCheckServerTest : public testing::CloudPolicyFixture {
  protected:
    void SetUp() override {
        CloudPolicyFixture::SetUp();
        SettingHelper::setIsEnableBackupPolicy("true");
        NotificationHelper::setCurrentPolicyName("");
        // These marks are static and outlive a test. One left set would keep the next test's check
        // from asking the server, and its request counts would be zero.
        NotificationHelper::setBackUpStarted(false);
        NotificationHelper::policyRefreshStarted = false;
        NotificationHelper::syncPolicyRefreshStarted = false;
        // Both addresses lead to the same fake cloud, so a test tells them apart by the Host
        // header of each request.
        lookup("127.0.0.1:" + std::to_string(cloud().port()), cloud().host());
        testing::putPolicyTimersOn(clock);
    }
    void TearDown() override {
        // The timers are dealt with first, while the address services and the base fixture that
        // their tasks may use are still in place.
        testing::expectPolicyTimersShutDown();
        // The installed lookup holds a pointer to this fixture, so it has to be taken out before
        // the fixture is destroyed.
        SettingHelper::setCloudAddressServices(nullptr, nullptr);
        NotificationHelper::policyRefreshStarted = false;
        NotificationHelper::syncPolicyRefreshStarted = false;
        CloudPolicyFixture::TearDown();
    }

    void lookup(std::string publicIp, std::string localIp) {
        // Starting again from zero lets a test that loops over cases call this once per case and
        // expect exactly one lookup in each.
        lookups = 0;
        // The addresses are copied into the function because it runs later, during a check, when
        // the arguments of this call are gone.
        SettingHelper::setCloudAddressServices(
            [this, publicIp, localIp](const Text&, const Text&) {
                ++lookups;
                return std::make_unique<FixedLookup>(publicIp, localIp);
            },
            std::make_shared<NoVaults>());
    }
    // The stored backup policy: the fixture's, under a name.
    void storeBackupPolicy(const std::string& name) {
        auto policy = testing::fixturePolicy();
        policy.policygroupName = name;
        BackupPolicyTO to;
        PolicyManagementServerHelper::createGroupPolicyAndChildDetails(*PolicyManagementServerHelper::backupPolicyDAO(),
                                                                       to, testing::listOf({policy}));
        // A failed ASSERT here leaves only this helper, and the calling test goes on. Comparing
        // with a one-element list also shows that storing replaced the policy of the case before
        // and did not add a second row.
        ASSERT_EQ(backupRows("select policyGroupName from BACKUP_POLICY"), std::vector<std::string>{name});
    }
    // Requests to the cloud whose path ends in `suffix`, with the host they were sent to.
    std::vector<std::string> hostsOf(const std::string& suffix) const {
        std::vector<std::string> hosts;
        for (const auto& r : cloud().requests()) {
            // The length is checked first because the subtraction on the next line is unsigned and
            // would wrap around for a path shorter than the suffix.
            if (r.path.size() >= suffix.size() &&
                r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
                // A request without a Host header still adds an entry, an empty one, so the size
                // of the list is the number of matching requests, which count() relies on.
                std::string host;
                for (const auto& [n, v] : r.headers) {
                    if (n == "Host") host = v;
                }
                hosts.push_back(host);
            }
        }
        return hosts;
    }
    std::size_t count(const std::string& suffix) const { return hostsOf(suffix).size(); }
    std::string storedNames() const {
        const auto rows = backupRows("select policyGroupName from BACKUP_POLICY");
        std::string out;
        // Joining the names makes a leftover row visible: two rows would read like
        // "Engineering,Fresh" and fail a comparison with a single name.
        for (const auto& r : rows) out += (out.empty() ? "" : ",") + r;
        return out;
    }
    // The check ran to its end: the refresh timer waits for its period.
    void expectRefreshPeriod(std::chrono::milliseconds period) {
        // The period is measured on the manual clock, which these tests do not advance, so an
        // hour's period is checked without waiting for it. The ten seconds are real time, the
        // patience for the timer thread to reach its sleep.
        EXPECT_TRUE(clock->awaitSleeperAt(clock->elapsed() + period, scaled(10s))) << period.count();
    }

    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
    int lookups = 0;
};

constexpr const char* POLICY_ROUTE = "/get/deviceBackupPolicy/";

TEST_F(PolicyCheckServerTest, VersionAnswersDecideWhetherThePolicyIsFetched) {
    struct Case {
        const char* name;
        std::string state;
        std::vector<testing::CloudRoute> routes;
        bool fetched;
    };
    const Case cases[] = {
        {"latest", R"({"policy_latest": true})", {}, false},
        {"not latest", R"({"policy_latest": false, "group_policy_name": "Fresh"})", {}, true},
        // Any status but success counts as latest.
        {"status 500", R"({"policy_latest": false, "policy_latest_status": 500})", {}, false},
        // A request that fails counts as not latest.
        {"failed request",
         R"({"group_policy_name": "Fresh"})",
         {{.path = "/ossory/cloud/acme/check/backupPolicy/version", .reply = {.close = "before-status"}}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().reset();
        // Stored anew for each case, since a case that fetches leaves "Fresh" behind. The reset
        // above likewise drops the earlier requests, without which the expected zero counts would
        // fail after a fetching case.
        storeBackupPolicy("Engineering");
        cloud().setState(c.state);
        cloud().setRoutes(c.routes);
        WindowsCheckBackupPolicy::checkGroupPolicy();
        // A connection cut before the answer may be tried again by the client.
        EXPECT_GE(count("/check/backupPolicy/version"), 1u);
        EXPECT_EQ(count(POLICY_ROUTE), c.fetched ? 1u : 0u);
        EXPECT_EQ(count("/getContainer/"), c.fetched ? 1u : 0u);
        EXPECT_EQ(storedNames(), c.fetched ? "Fresh" : "Engineering");
        EXPECT_FALSE(NotificationHelper::policyRefreshStarted.load());
        // A version request that fails or answers with another status does not start the address
        // retry; in these cases the policy request itself succeeds at the current address.
        EXPECT_EQ(lookups, 0);
    }
}

TEST_F(PolicyCheckServerTest, AnEmptyPolicyListIsAskedAgainAfterTheAddressRefresh) {
    storeBackupPolicy("Engineering");
    // Zero group policies make the server answer the policy request with an empty list, which is a
    // reply and not a connection failure, yet still leads to the retry.
    cloud().setState(R"({"policy_latest": false, "group_policies": 0})");
    WindowsCheckBackupPolicy::checkGroupPolicy();
    EXPECT_EQ(lookups, 1);
    // At the current address, then at the public one; both empty: nothing stored.
    EXPECT_EQ(hostsOf(POLICY_ROUTE),
              (std::vector<std::string>{cloud().host(), "127.0.0.1:" + std::to_string(cloud().port())}));
    EXPECT_EQ(storedNames(), "Engineering");
    // The public address replied but brought no policy, so it must not replace the current one.
    // Compare the next test, where the address that delivers a policy is kept.
    EXPECT_EQ(SettingHelper::getCurrentCloudIpAddress(), cloud().host());
}

TEST_F(PolicyCheckServerTest, AnUnreachableServerIsAskedAtThePublicThenTheLocalAddressAndTheAnsweringOneIsKept) {
    // Nothing listens on this port, so the first attempt fails at the connection and the cloud
    // never records it.
    const std::string closed = "localhost:" + std::to_string(testing::closedLoopbackPort());
    const std::string publicIp = "127.0.0.1:" + std::to_string(cloud().port());
    struct Case {
        const char* name;
        std::string publicAddress;
        std::string kept;
        std::size_t policyRequests;
    };
    // The two cases differ in the public address: a live one ends the search there, a closed one
    // sends the check on to the local address.
    const Case cases[] = {
        {"public answers", publicIp, publicIp, 1},
        {"local answers", "127.0.0.1:" + std::to_string(testing::closedLoopbackPort()), cloud().host(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().reset();
        storeBackupPolicy("Engineering");
        cloud().setState(R"({"group_policy_name": "Fresh"})");
        // Set in each case because a successful check stores the answering address as the current
        // one, and the second case would otherwise start from a server that answers. The version
        // request fails here too, which counts as not latest, so the check goes on to fetch.
        SettingHelper::setCurrentCloudIpAddress(closed);
        lookup(c.publicAddress, cloud().host());
        WindowsCheckBackupPolicy::checkGroupPolicy();
        EXPECT_EQ(lookups, 1);
        // One entry is expected although several addresses were tried, because attempts at closed
        // ports leave no request at the cloud.
        EXPECT_EQ(hostsOf(POLICY_ROUTE), std::vector<std::string>{c.kept});
        EXPECT_EQ(SettingHelper::getCurrentCloudIpAddress(), c.kept);
        EXPECT_EQ(storedNames(), "Fresh");
    }
}

TEST_F(PolicyCheckServerTest, ARestartPolicyEmptiesTheImageTableOnlyAfterAFetch) {
    BackUpImageDAOImpl images(backupDb());
    images.createTable();
    auto imageRows = [&] { return backupRows("select count(*) from BKIT"); };
    for (const bool latest : {true, false}) {
        SCOPED_TRACE(latest);
        cloud().reset();
        storeBackupPolicy("RESTART");
        BackupTO file;
        file.fileName = "a.txt";
        file.abstractFilePath = "/home/alice";
        ASSERT_TRUE(images.insertFileToBackupImageTable(file));
        // The stored and the fetched policy are both called RESTART, so the fetch is the only
        // difference between the two cases. A count of "0" means that the whole table was emptied.
        cloud().setState(latest ? R"({"policy_latest": true})"
                                : R"({"policy_latest": false, "group_policy_name": "RESTART"})");
        WindowsCheckBackupPolicy::checkGroupPolicy();
        EXPECT_EQ(imageRows(), std::vector<std::string>{latest ? "1" : "0"});
    }
}

TEST_F(PolicyCheckServerTest, TwoChecksAtOnceAskTheServerOnce) {
    storeBackupPolicy("Engineering");
    // The delay holds the first check inside its version request long enough for the second to
    // find the mark taken. If they ran one after the other, each would ask and the count would be
    // 2. The "latest" answer keeps a fetch out of the test.
    cloud().setRoutes({{.path = "/ossory/cloud/acme/check/backupPolicy/version",
                        .reply = {.headers = {{"isLatestVersion", "true"}}, .delayMs = 300}}});
    std::thread other([] { WindowsCheckBackupPolicy::checkGroupPolicy(); });
    WindowsCheckBackupPolicy::checkGroupPolicy();
    other.join();
    EXPECT_EQ(count("/check/backupPolicy/version"), 1u);
    EXPECT_FALSE(NotificationHelper::policyRefreshStarted.load());
}

TEST_F(PolicyCheckServerTest, ABackupRunningOrACheckUnderWayKeepsTheBackupCheckFromTheServer) {
    storeBackupPolicy("Engineering");
    for (const bool backup : {true, false}) {
        SCOPED_TRACE(backup);
        cloud().reset();
        // Exactly one of the two obstacles is set in each round, so each is shown to be enough on
        // its own.
        NotificationHelper::setBackUpStarted(backup);
        NotificationHelper::policyRefreshStarted = !backup;
        WindowsCheckBackupPolicy::checkGroupPolicy();
        EXPECT_TRUE(cloud().requests().empty());
        // A check that was held back leaves the mark as it found it: false in the backup round,
        // true in the round where another check holds it.
        EXPECT_EQ(NotificationHelper::policyRefreshStarted.load(), !backup);
        EXPECT_EQ(WindowsPolicyRefreshHelper::backupPolicyTask(), "DelayedBackupPolicyRefreshTask");
    }
    // The TearDown of this class resets the two refresh marks but not this one.
    NotificationHelper::setBackUpStarted(false);
}

TEST(BusyMarkTest, OnlyTheTakerGivesTheMarkBackWhicheverWayItLeaves) {
    std::atomic<bool> mark{false};
    // The throw unwinds in reverse order: second goes first and, not being the owner, leaves the
    // mark alone; then taken clears it.
    EXPECT_THROW(
        {
            BusyMark taken(mark);
            EXPECT_TRUE(taken.owns());
            EXPECT_TRUE(mark.load());
            BusyMark second(mark);
            EXPECT_FALSE(second.owns());
            throw std::runtime_error("the check failed");
        },
        std::runtime_error);
    EXPECT_FALSE(mark.load());
    // Here the mark is already held elsewhere, so the short-lived BusyMark below does not get it
    // and must leave it set when it goes.
    mark = true;
    { BusyMark notTaken(mark); }
    EXPECT_TRUE(mark.load());
}

// ---- Sync policy

std::string syncPolicyState(const std::string& name, const std::string& refresh, int syncInterval) {
    // The refresh period is "hh:mm" text and the sync interval is minutes written as a string. The
    // name is inserted without escaping, so it must not contain quotes or backslashes.
    return R"({"sync_policy": {"policygroupName": ")" + name +
           R"(", "last-modified-timestamp": "77", "policy-refresh": ")" + refresh + R"(", "sync-interval": ")" +
           std::to_string(syncInterval) + R"(", "sync-enable-automatic": "true"}})";
}

TEST_F(PolicyCheckServerTest, SyncCheckWithNothingStoredLoadsThePolicyAndTakesItsRefreshPeriod) {
    struct Case {
        const char* name;
        std::string state;
        std::optional<std::string> stored;
        std::chrono::milliseconds period;
    };
    // "00:15" gives 15 * 60000 = 900000 ms. A period of zero, or no policy at all, falls back to
    // one hour, 3600000 ms. The sync interval of 5 plays no part in the refresh period.
    const Case cases[] = {
        {"policy of 15 minutes", syncPolicyState("SyncGroup", "00:15", 5), "SyncGroup", 900000ms},
        {"refresh of 0", syncPolicyState("SyncZero", "00:00", 5), "SyncZero", 3600000ms},
        {"no policy on the server", "{}", std::nullopt, 3600000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().reset();
        // Removes what the case before stored; with a policy present the check would first ask for
        // the version.
        PolicyManagementServerHelper::syncPolicyDAO()->deleteSyncPolicyAndChildDetails();
        cloud().setState(c.state);
        WindowsCheckSyncPolicy::checkSyncPolicy();
        EXPECT_EQ(count("/groupSyncPolicy"), 1u);
        EXPECT_EQ(count("/check/backupPolicy/version"), 0u);
        const auto stored = PolicyManagementServerHelper::getCurrentSyncPolicy();
        ASSERT_EQ(stored.has_value(), c.stored.has_value());
        if (stored) {
            EXPECT_EQ(stored->policyGroupName, c.stored);
        }
        EXPECT_EQ(WindowsPolicyRefreshHelper::syncPolicyTask(), "DelayedSyncPolicyRefreshTask");
        expectRefreshPeriod(c.period);
        EXPECT_FALSE(NotificationHelper::syncPolicyRefreshStarted.load());
    }
}

TEST_F(PolicyCheckServerTest, SyncCheckAsksWithTheSyncFlagAndFetchesOnlyWhenNotLatest) {
    cloud().setState(syncPolicyState("SyncGroup", "00:20", 5));
    WindowsCheckSyncPolicy::checkSyncPolicy();
    ASSERT_EQ(PolicyManagementServerHelper::getCurrentSyncPolicy()->policyGroupName, "SyncGroup");
    // The order matters: the latest round expects "SyncGroup" to be still stored, and the second
    // round replaces it with "SyncNext".
    for (const bool latest : {true, false}) {
        SCOPED_TRACE(latest);
        cloud().reset();
        cloud().setState(syncPolicyState("SyncNext", "00:30", 7));
        // The second setState adds to the first: the policy set above is still served when the
        // version answer is "not latest".
        cloud().setState(std::string(R"({"policy_latest": )") + (latest ? "true" : "false") + "}");
        WindowsCheckSyncPolicy::checkSyncPolicy();
        const auto asked = cloud().requests();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front().path, "/ossory/cloud/acme/check/backupPolicy/version");
        bool syncFlag = false;
        // The sync check asks on the same path as the backup check, so this header is what tells
        // the two apart.
        for (const auto& [n, v] : asked.front().headers) syncFlag |= (n == "syncPolicy" && v == "true");
        EXPECT_TRUE(syncFlag);
        EXPECT_EQ(count("/groupSyncPolicy"), latest ? 0u : 1u);
        EXPECT_EQ(PolicyManagementServerHelper::getCurrentSyncPolicy()->policyGroupName,
                  latest ? "SyncGroup" : "SyncNext");
        // A latest policy keeps the stored "00:20", 1200000 ms; a fetched one brings its own
        // "00:30", 1800000 ms.
        expectRefreshPeriod(latest ? 1200000ms : 1800000ms);
    }
}

TEST_F(PolicyCheckServerTest, ABusySyncCheckAsksNoServerAndReArmsFromTheStoredPolicy) {
    cloud().setState(syncPolicyState("SyncGroup", "00:20", 5));
    WindowsCheckSyncPolicy::checkSyncPolicy();
    cloud().reset();
    // Plays another sync check under way. The mark is not this check's to give back, so it must
    // still be set afterwards, and TearDown clears it.
    NotificationHelper::syncPolicyRefreshStarted = true;
    WindowsCheckSyncPolicy::checkSyncPolicy();
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_TRUE(NotificationHelper::syncPolicyRefreshStarted.load());
    // The twenty minutes can only come from the database, as the cloud was reset and received no
    // request.
    expectRefreshPeriod(1200000ms);
}

}  // namespace
}  // namespace quillon
