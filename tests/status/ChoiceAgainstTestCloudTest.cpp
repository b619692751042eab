// Gateway and vault choice with real pings: the test cloud's listeners
// "gw1".."gw4" (127.0.0.4..7) play the gateways and vaults, shaped by
// scenario rules; the real steady clock times them.
#include <cstdlib>
#include <set>

#include "GatewayChoiceTestSupport.h"
#include "api/CloudFixture.h"
#include "model/PropertyHelper.h"
#include "settings/SettingHelper.h"
#include "status/CloudAddressServices.h"
#include "status/DunmereIPHelper.h"
#include "status/GetPrivacyGateway.h"
#include "support/DeployedWhiteLabel.h"
#include "support/SourceTree.h"

namespace quillon {
namespace {

using H = PolicyManagementServerHelper;
using testing::gatewayRow;

// The two kinds of server are asked on different paths and read differently: a gateway is up when
// it answers 200, a vault when it answers 400.
constexpr const char* GATEWAY_PING = "/ZantrexBuilder/ping/";
constexpr const char* VAULT_PING = "/ossory/ping/";
// A delay far beyond what a TLS handshake takes even under a sanitizer on a
// loaded machine, so the order of the measured times is certain.
constexpr int SLOW_MS = 1500;

// Tests here store gateways or hand over vault names, set rules for how the listeners answer, and
// then check both the chosen address and which listeners were asked. The fixture registers its own
// DAOs and pinger with the static policy helper for one test at a time. A listener without a rule
// answers a ping at once with 200, so the tests write rules only for servers that are slow,
// failing or playing a vault.
class ChoiceAgainstTestCloud : public CloudFixture {
  protected:
    void SetUp() override {
        CloudFixture::SetUp();
        // Generous under a sanitizer on a loaded machine; no test waits on a silent server.
        HttpClient::setDefaultTimeouts(std::chrono::seconds(15), std::chrono::seconds(15));
        // The DAO members were built with just the database path before SetUp ran, so the tables
        // have to be created here, before a test makes the first insert.
        initiateAndCreateDatabases(folder.files);
        PolicyManagementServerHelper::GatewayChoiceServices services;
        services.backupPolicies = policies;
        services.backupFolders = folders;
        services.syncPolicies = std::make_shared<SyncPolicyDAOImpl>(folder.files.syncDb);
        services.gatewayPinger = std::make_shared<BackupGatewayPinger>(Text("acme"), Text(keystore));
        H::setGatewayChoiceServices(services);
    }
    // The helper's services are static and outlive the test, so they are taken back before the
    // base fixture shuts down; the next test must not reach this one's databases.
    void TearDown() override {
        H::resetGatewayChoiceServices();
        CloudFixture::TearDown();
    }

    static std::string address(const std::string& listener) {
        int index = listener.back() - '1';
        return "127.0.0." + std::to_string(4 + index) + ":" + std::to_string(cloud().listenerPort(listener));
    }
    static testing::CloudRoute rule(const std::string& listener, const char* path, int status, int delayMs = 0) {
        return {.method = "GET", .path = path, .listener = listener, .reply = {.status = status, .delayMs = delayMs}};
    }
    // The listeners that received a request, in order.
    static std::vector<std::string> listenersAsked() {
        std::vector<std::string> out;
        for (const auto& r : cloud().requests()) out.push_back(r.listener);
        return out;
    }
    // A gateway without a measured time has NULL in the column, which ifnull turns into an empty
    // string. The name goes into the query as it is, so it must not contain a quote.
    std::string hitTime(const std::string& gateway) {
        return testing::sqliteShell(
            folder.files.backUpDb, "select ifnull(HitTime, '') from GATEWAYLIST where GatewayName = '" + gateway + "'");
    }

    // The folder has to be declared before the two DAOs, because members are initialised in this
    // order and both DAOs take their path from it.
    testing::DbFolder folder;
    std::shared_ptr<BackupPolicyDAOImpl> policies = std::make_shared<BackupPolicyDAOImpl>(folder.files.backUpDb);
    std::shared_ptr<BackUpFolderDAOImpl> folders = std::make_shared<BackUpFolderDAOImpl>(folder.files.backUpDb);
    logging::Capture logs;
};

TEST_F(ChoiceAgainstTestCloud, TheNearestRulePicksTheFastestAnsweringGateway) {
    // With port 0 the "user@" name below would lead nowhere in any case, and gw4 not being asked
    // would then prove nothing.
    ASSERT_NE(cloud().listenerPort("gw4"), 0);
    // gw1 answers after SLOW_MS, gw2 at once, gw3 with 503.
    cloud().setRoutes({rule("gw1", GATEWAY_PING, 200, SLOW_MS), rule("gw3", GATEWAY_PING, 503)});
    // Names the URI rules refuse count as no answer and reach no server.
    for (const std::string& name : {address("gw1"), address("gw2"), address("gw3"), std::string("bad name"),
                                    std::string("user@") + address("gw4"), std::string("")}) {
        ASSERT_TRUE(folders->insertGatewayNames(gatewayRow(name, "FULL", "grp")));
    }
    BackupPolicyTO policy;
    policy.policyGroupName = "grp";
    policy.zantrexSelectionAlgorithm = "NEAREST";
    ASSERT_TRUE(policies->insertBackupPolicyDetailsToTable(policy));

    EXPECT_EQ(H::getPrivacyGatewayIP(Text("FULL"), false), address("gw2"));
    // The gateways are asked one after another in stored order, so gw1 comes first although it
    // takes 1500 ms. gw4 is missing because its name was refused before a request was made.
    EXPECT_EQ(listenersAsked(), (std::vector<std::string>{"gw1", "gw2", "gw3"}));
    const std::string slow = hitTime(address("gw1")), fast = hitTime(address("gw2"));
    // std::stoll throws on empty text, so both times must be there before they are compared.
    ASSERT_FALSE(slow.empty());
    ASSERT_FALSE(fast.empty());
    EXPECT_GE(std::stoll(slow), SLOW_MS);
    EXPECT_LT(std::stoll(fast), std::stoll(slow));
    // A 503 is an answer on the wire but not a usable one, so no time is stored for it, just as
    // for the name that could not be asked.
    EXPECT_EQ(hitTime(address("gw3")), "");
    EXPECT_EQ(hitTime("bad name"), "");
}

TEST_F(ChoiceAgainstTestCloud, OnlyTheExactGroupsGatewaysAreCandidates) {
    // As LIKE patterns, "a_c" and "a%" both match "abc", so these names separate an exact
    // comparison from a pattern match in either direction.
    ASSERT_TRUE(folders->insertGatewayNames(gatewayRow(address("gw1"), "FULL", "a_c")));
    ASSERT_TRUE(folders->insertGatewayNames(gatewayRow(address("gw2"), "FULL", "abc")));
    ASSERT_TRUE(folders->insertGatewayNames(gatewayRow(address("gw3"), "FULL", "a%")));
    for (const char* group : {"a_c", "abc"}) {
        SCOPED_TRACE(group);
        cloud().reset();
        // If "a_c" were used as a pattern, gw2 would become a candidate and win, since gw1 is held
        // back by 200 ms. The delay turns a wrong match into a wrong result.
        cloud().setRoutes({rule("gw1", GATEWAY_PING, 200, 200)});  // gw1 is the slower
        // The policy row names the group whose gateways are looked up, so the one from the
        // previous round must be gone.
        testing::openDb(folder.files.backUpDb).exec("delete from BACKUP_POLICY;");
        BackupPolicyTO policy;
        policy.policyGroupName = group;
        ASSERT_TRUE(policies->insertBackupPolicyDetailsToTable(policy));
        const std::string expected = std::string(group) == "a_c" ? "gw1" : "gw2";
        EXPECT_EQ(H::getPrivacyGatewayIP(Text("FULL"), false), address(expected));
        EXPECT_EQ(listenersAsked(), (std::vector<std::string>{expected}));
    }
}

TEST_F(ChoiceAgainstTestCloud, TheFixedListAndVaultPingsUseTheirOwnAnswers) {
    SettingHelper::restoreInitialValues();
    SettingHelper::setCloudName(Text("acme"));
    SettingHelper::setKeystorePath(Text(keystore));

    // The fixed list pings the gateway path through its sync client.
    cloud().setRoutes({rule("gw1", GATEWAY_PING, 503)});
    // The two commas at the end produce empty entries, which must be passed over without a
    // request. gw1 fails with 503, so the choice moves on to gw2.
    GetPrivacyGateway::setServices({std::make_shared<SyncGatewayPinger>(Text("acme"), Text(keystore)),
                                    [] { return address("gw1") + "," + address("gw2") + ",,"; }});
    EXPECT_EQ(GetPrivacyGateway::getPrivacyGatewayIP(), address("gw2"));
    GetPrivacyGateway::resetServices();
    EXPECT_EQ(listenersAsked(), (std::vector<std::string>{"gw1", "gw2"}));

    // A vault answers its ping with 400; 200 means it is not one.
    cloud().reset();
    // gw1 is quick but answers like a gateway and is ruled out, and gw3 is a vault but slow. That
    // leaves gw2 as the nearest.
    cloud().setRoutes(
        {rule("gw1", VAULT_PING, 200), rule("gw2", VAULT_PING, 400), rule("gw3", VAULT_PING, 400, SLOW_MS)});
    DunmereIPHelper::Services s;
    s.pinger = std::make_shared<VaultPinger>();
    s.properties = [] { return DunmereIPHelper::VaultProperties{address("gw1"), address("gw3"), ""}; };
    // The vaults from the properties are asked before the policy's, and the empty third property
    // is skipped. gw2 is therefore asked last and still wins on time, which shows that the order
    // of asking does not decide.
    s.policyVaults = [] { return std::optional<std::vector<DunmereTO>>{{DunmereTO{address("gw2"), 0}}}; };
    EXPECT_EQ(DunmereIPHelper(s).nearestAnsweringDunmere(), address("gw2"));
    EXPECT_EQ(listenersAsked(), (std::vector<std::string>{"gw1", "gw3", "gw2"}));
}

// The settings facade's address refresh as the agent wires it.
class CloudAddressServicesTest : public CloudFixture {
  protected:
    // The order matters: the environment entry is set before the values are reloaded, the settings
    // are reset before they are filled, and the address services are installed last, when
    // databases and lookup host are in place.
    void SetUp() override {
        CloudFixture::SetUp();
        // Generous under a sanitizer on a loaded machine; no test waits on a silent server.
        HttpClient::setDefaultTimeouts(std::chrono::seconds(15), std::chrono::seconds(15));
        fake.home = (dir / "home").string();
        fake.appData = (dir / "home" / ".local" / "share").string();
        // The white-label values of a deployment with a default vault
        // server, whatever an earlier test read.
        fake.env[PropertyHelper::WL_PATH_ENV] = testing::writeDeployedWhiteLabel(dir / "WL.properties").string();
        PropertyHelper::reloadValues();
        SettingHelper::restoreInitialValues();
        const std::string settings = fake.appData + "/Corvana/Quillon/settings";
        std::filesystem::create_directories(settings);
        SettingHelper::setCorvanaQuillonAppDataFolderUrl(fake.appData + "/Corvana/Quillon");
        SettingHelper::setSharedPreferencesUrl(settings + "/usersettings");
        SettingHelper::setIpSettingsUrl(settings + "/ipsettings");
        SettingHelper::setTokenFileUrl(settings + "/token.cvs");
        SettingHelper::setCloudName(Text("acme"));
        SettingHelper::setKeystorePath(Text(keystore));
        SettingHelper::setBackUpDbUrl(Text(folder.files.backUpDb.string()));
        // A known starting address lets the tests tell an update from no update. The local address
        // is left unset for the same purpose.
        SettingHelper::setCurrentCloudIpAddress(Text("10.0.0.1"));
        SettingHelper::setPublicIpAddress(Text("10.0.0.1"));
        initiateAndCreateDatabases(folder.files);
        // The lookup service is the test cloud, which answers 404 for "acme".
        useInstallSettings("api.host.address=" + host() + "\n");
        // The code under test reads the fake platform's environment, not the process's, so the
        // path is copied across before the reload.
        fake.env[InstallSettings::PATH_ENV] = std::getenv(InstallSettings::PATH_ENV);
        InstallSettings::reload();
        installCloudAddressServices();
    }
    // The address services are cleared first, while the test cloud they talk to is still up.
    void TearDown() override {
        SettingHelper::setCloudAddressServices({}, nullptr);
        CloudFixture::TearDown();
    }
    void addPolicyVault(const std::string& name) {
        // A failed ASSERT leaves only this helper, not the calling test; it also requires the
        // helper to return void.
        BackupPolicyDAOImpl policies(folder.files.backUpDb);
        ASSERT_TRUE(policies.insertDunmereNamesToTable(DunmereTO{name, 0}));
    }
    static std::string address(const std::string& listener) {
        int index = listener.back() - '1';
        return "127.0.0." + std::to_string(4 + index) + ":" + std::to_string(cloud().listenerPort(listener));
    }

    testing::DbFolder folder;
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    // Declared after the platform it puts in place, so it is undone before that object is
    // destroyed.
    platform::ScopedPlatform scoped{fake};
    logging::Capture logs;
};

TEST_F(CloudAddressServicesTest, TheAnsweringVaultBecomesTheCloudAddress) {
    ASSERT_FALSE(PropertyHelper::values().MAIN_KDMX_DOMAIN.empty());
    // gw1 has no rule and answers 200, which is not a vault's answer. The refresh has to go past
    // it to gw2.
    addPolicyVault(address("gw1"));
    addPolicyVault(address("gw2"));
    cloud().setRoutes({{.method = "GET", .path = VAULT_PING, .listener = "gw2", .reply = {.status = 400}}});
    SettingHelper::checkAndUpdateIpAddress();
    for (const Text& field : {SettingHelper::getCurrentCloudIpAddress(), SettingHelper::getGaeLocalIpAddress(),
                              SettingHelper::getPublicIpAddress()}) {
        EXPECT_EQ(field, address("gw2"));
    }
    // A set of listener and path is used because only whether a server was asked matters here, not
    // the order or how often. The lookup service is asked as well, but its 404 gives no address.
    std::set<std::string> asked;
    for (const auto& r : cloud().requests()) asked.insert(r.listener + " " + r.path);
    EXPECT_TRUE(asked.contains("cloud /DnsAPI/api/cloud/ip/acme"));
    EXPECT_TRUE(asked.contains("gw1 /ossory/ping/"));
    EXPECT_TRUE(asked.contains("gw2 /ossory/ping/"));
}

TEST_F(CloudAddressServicesTest, NoVaultAnsweringLeavesTheAddressesAlone) {
    ASSERT_FALSE(PropertyHelper::values().MAIN_KDMX_DOMAIN.empty());
    addPolicyVault(address("gw1"));  // answers 200: not a vault
    // Nothing listens on this port, so the connection is refused at once and the test does not sit
    // out the 15 second timeout.
    addPolicyVault("127.0.0.1:" + std::to_string(testing::closedLoopbackPort()));
    EXPECT_NO_THROW(SettingHelper::checkAndUpdateIpAddress());
    EXPECT_EQ(SettingHelper::getCurrentCloudIpAddress(), "10.0.0.1");
    EXPECT_EQ(SettingHelper::getPublicIpAddress(), "10.0.0.1");
    // This one had no value before the refresh, so it must still be unset and not empty.
    EXPECT_EQ(SettingHelper::getGaeLocalIpAddress(), std::nullopt);
}

TEST_F(CloudAddressServicesTest, NoMainVaultRaisesTheLandedFailure) {
    // White-label properties without a main vault.
    fake.env[PropertyHelper::WL_PATH_ENV] = testing::writeFile(dir / "WL.properties", "Main-KDMX-domain=\n").string();
    PropertyHelper::reloadValues();
    ASSERT_EQ(PropertyHelper::values().MAIN_KDMX_DOMAIN, "");
    addPolicyVault(address("gw2"));
    // gw2 would pass as a vault, so the failure below comes from the missing main vault and not
    // from a lack of answers.
    cloud().setRoutes({{.method = "GET", .path = VAULT_PING, .listener = "gw2", .reply = {.status = 400}}});
    try {
        SettingHelper::checkAndUpdateIpAddress();
        // Reached only when the refresh returns normally, which would be wrong here: a missing
        // main vault raises an exception, whereas vaults that do not answer are passed over
        // quietly.
        FAIL() << "no exception";
    } catch (const CrawlAdapterException& e) {
        EXPECT_EQ(e.getMessage(), "Http Exception occurred,probrably no internet connection");
    }
    EXPECT_EQ(SettingHelper::getCurrentCloudIpAddress(), "10.0.0.1");
    EXPECT_EQ(SettingHelper::getPublicIpAddress(), "10.0.0.1");
}

}  // namespace
}  // namespace quillon
