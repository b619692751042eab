// The cloud-address lookup against the test cloud's lookup service, the
// process-wide serialised lookup, and the settings facade's address refresh
// served by it.
#include <array>
#include <thread>

#include "CloudFixture.h"
#include "api/ApiAdapter.h"
#include "api/CloudIPHelper.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "settings/SharedPreferences.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// The installation settings name the test cloud as the lookup host, so a lookup made by an
// adapter, a helper or the settings facade ends there. Tests script the service's knowledge with
// knows and read results, recorded requests and log lines.
class CloudLookup : public CloudFixture {
  protected:
    // The base set-up clears the settings path and reloads, so the address has to be written after
    // it or it would be lost.
    void SetUp() override {
        CloudFixture::SetUp();
        useInstallSettings("api.host.address=" + host() + "\n");
    }
    // What the lookup service knows about the cloud "acme" (a JSON object of
    // reply headers); other clouds are answered 404.
    void knows(const std::string& headersJson) { cloud().setState(R"({"dns": {"acme": )" + headersJson + "}}"); }

    // Lives as long as the fixture, so it spans all lookups of a test. A test that checks messages
    // case by case must clear it in between.
    logging::Capture logs;
};

// Slots are fixed: addresses hold LOCAL_IP, PUBLIC_IP and WIFI_IP, ports hold http-port and
// https-port. Found depends on a non-empty public address alone: a WIFI_IP fills slot 2 yet is not
// found, and an empty PUBLIC_IP is stored as an empty text, distinct from an absent one, and is
// not found either.
TEST_F(CloudLookup, RepliesFillTheArraysAndDecideFound) {
    struct Case {
        std::string headers;
        std::array<Text, 3> addresses;
        std::array<Text, 2> ports;
        bool found;
    };
    const std::vector<Case> cases = {
        {R"({"PUBLIC_IP": "203.0.113.5"})", {std::nullopt, Text("203.0.113.5"), std::nullopt}, {}, true},
        {R"({"WIFI_IP": "192.168.7.7"})", {std::nullopt, std::nullopt, Text("192.168.7.7")}, {}, false},
        {R"({"PUBLIC_IP": ""})", {std::nullopt, Text(""), std::nullopt}, {}, false},
        {R"({"LOCAL_IP": "192.168.1.5", "PUBLIC_IP": "203.0.113.5", "WIFI_IP": "192.168.7.7",
             "http-port": "8080", "https-port": "8443"})",
         {Text("192.168.1.5"), Text("203.0.113.5"), Text("192.168.7.7")},
         {Text("8080"), Text("8443")},
         true},
    };
    for (const auto& c : cases) {
        knows(c.headers);
        ApiAdapter adapter(keystore);
        std::array<Text, 3> addresses;
        std::array<Text, 2> ports;
        adapter.getCloudIPFromAmazon(Text("acme"), addresses, ports);
        EXPECT_EQ(addresses, c.addresses) << c.headers;
        EXPECT_EQ(ports, c.ports) << c.headers;

        // The helper makes a lookup of its own, so each case sends two requests. The search has to
        // run before the getters, which report what it found.
        CloudIPHelper helper(Text("acme"), keystore);
        EXPECT_EQ(helper.searchForPublicIpOfCloud(), c.found) << c.headers;
        EXPECT_EQ(helper.getCloudPublicIP(), c.addresses[1]);
        EXPECT_EQ(helper.getGaeCloudLocalIP(), c.addresses[0]);
        EXPECT_EQ(helper.getHttpPort(), c.ports[0]);
        EXPECT_EQ(helper.getHttpsPort(), c.ports[1]);
    }
    // Several requests were recorded by now. The first belongs to the plain adapter call, and the
    // checks below show a bare GET with no body.
    auto seen = firstRequest();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/DnsAPI/api/cloud/ip/acme");
    EXPECT_TRUE(seen.requestHeaders().empty());
    EXPECT_TRUE(seen.body.empty());
    EXPECT_TRUE(logs.contains("the uri is:https://" + host() + "/DnsAPI/api/cloud/ip/acme"));
}

// A failed lookup must not touch the caller's arrays, so addresses known earlier survive it. The
// return value is false only where the service could not be reached; a 404 or a name that is
// refused before sending returns true.
TEST_F(CloudLookup, FailuresLeaveTheArraysAsTheyWere) {
    knows(R"({"PUBLIC_IP": "203.0.113.5", "LOCAL_IP": "192.168.1.5"})");
    struct Case {
        const char* what;
        Text cloudName;
        std::string lookupHost;
        const char* logged;
        bool reached;  // not a network failure: the service answered, or was not to be asked
    };
    const std::string closed = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    const std::vector<Case> cases = {
        {"unknown cloud (404)", Text("other"), host(), "Lookup of the cloud address answered 404", true},
        {"a name that would climb the path", Text(".."), host(), "Exception in getCloudIPFromAmazon", true},
        {"a name holding a slash", Text("acme/x"), host(), "Exception in getCloudIPFromAmazon", true},
        {"no name", std::nullopt, host(), "Exception in getCloudIPFromAmazon", true},
        {"service unreachable", Text("acme"), closed, "IOException ", false},
    };
    for (const auto& c : cases) {
        useInstallSettings("api.host.address=" + c.lookupHost + "\n");
        // Three cases expect the same message, so a line left from the previous case would let the
        // next one pass wrongly.
        logs.clear();
        ApiAdapter adapter(keystore);
        // The preset values mix filled and absent slots, so both overwriting and clearing would
        // show.
        std::array<Text, 3> addresses = {Text("a0"), Text("a1"), std::nullopt};
        std::array<Text, 2> ports = {Text("p0"), std::nullopt};
        EXPECT_EQ(adapter.getCloudIPFromAmazon(c.cloudName, addresses, ports), c.reached) << c.what;
        EXPECT_EQ(addresses, (std::array<Text, 3>{Text("a0"), Text("a1"), std::nullopt})) << c.what;
        EXPECT_EQ(ports, (std::array<Text, 2>{Text("p0"), std::nullopt})) << c.what;
        EXPECT_TRUE(logs.containsFragment(c.logged)) << c.what;
    }
    // Only the unknown cloud reached the service.
    EXPECT_EQ(cloud().requests().size(), 1u);
}

// With one slot each, LOCAL_IP fits and PUBLIC_IP is dropped. The https port belongs to slot 1,
// which is missing here, and must not slide into slot 0, so the port stays absent.
TEST_F(CloudLookup, ShortArraysTakeOnlyWhatFits) {
    knows(R"({"LOCAL_IP": "192.168.1.5", "PUBLIC_IP": "203.0.113.5", "https-port": "8443"})");
    ApiAdapter adapter(keystore);
    std::array<Text, 1> addresses;
    std::array<Text, 1> ports;
    adapter.getCloudIPFromAmazon(Text("acme"), addresses, ports);
    EXPECT_EQ(addresses[0], "192.168.1.5");
    EXPECT_EQ(ports[0], std::nullopt);
}

TEST_F(CloudLookup, SerialisedLookupsNeverOverlap) {
    // The test cloud answers a lookup that overlaps another with 409.
    cloud().setState(R"({"dns": {"acme": {"PUBLIC_IP": "203.0.113.5"}}, "dns_delay_ms": 300})");
    // Each thread writes only its own element and the test reads them after both joins, so no lock
    // is needed.
    bool found[2] = {false, false};
    auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            std::array<Text, 3> addresses;
            std::array<Text, 2> ports;
            // The index is captured by value because the loop variable moves on while the thread
            // runs.
            found[i] = NetworkHelper::updateGaeIpFromServer(Text("acme"), keystore, addresses, ports);
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(found[0]);
    EXPECT_TRUE(found[1]);
    // Two lookups of 300 ms each take at least 600 ms one after the other; overlapping ones could
    // finish in about half that.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    EXPECT_EQ(cloud().requests().size(), 2u);
}

TEST_F(CloudLookup, TheAddressRefreshOfTheSettingsUsesIt) {
    // The settings are static and shared by the whole process, so the test starts from their
    // initial values and sends both files to its temporary directory before setting anything else.
    SettingHelper::restoreInitialValues();
    const auto settings = dir / "settings";
    std::filesystem::create_directories(settings);
    SettingHelper::setIpSettingsUrl(Text((settings / "ipsettings").string()));
    SettingHelper::setSharedPreferencesUrl(Text((settings / "usersettings").string()));
    SettingHelper::setCloudName(Text("acme"));
    SettingHelper::setKeystorePath(Text(keystore));
    // This address must still be there after the refresh, which updates the public and local
    // addresses and the ports but not the current one.
    SettingHelper::setCurrentCloudIpAddress(Text("10.0.0.1"));
    SettingHelper::setCloudAddressServices(CloudIPHelper::addressLookupFactory(), nullptr);
    knows(R"({"LOCAL_IP": "192.168.1.5", "PUBLIC_IP": "203.0.113.5", "http-port": "8080", "https-port": "8443"})");

    SettingHelper::checkAndUpdateIpAddress();
    EXPECT_EQ(SettingHelper::getPublicIpAddress(), "203.0.113.5");
    EXPECT_EQ(SettingHelper::getGaeLocalIpAddress(), "192.168.1.5");
    EXPECT_EQ(SettingHelper::getHttpPort(), "8080");
    EXPECT_EQ(SettingHelper::getHttpsPort(), "8443");
    EXPECT_EQ(SettingHelper::getCurrentCloudIpAddress(), "10.0.0.1");
    // Reading the file back shows that the refresh also saved the new address and did not merely
    // change it in memory.
    auto saved = SharedPreferences(settings / "ipsettings").readAllDataUnencrypted();
    EXPECT_EQ(saved["public_ip"], "203.0.113.5");
    EXPECT_EQ(onlyRequest().target, "/DnsAPI/api/cloud/ip/acme");
    // Takes the lookup service out again, since the static settings would otherwise carry it into
    // later tests of the process.
    SettingHelper::setCloudAddressServices(nullptr, nullptr);
}

}  // namespace
}  // namespace quillon
