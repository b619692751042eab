// Which interface addresses the discovery searches on and which services it
// accepts, with the network replaced by a scripted browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "api/CloudIPHelper.h"
#include "api/JMDNSAdapter.h"
#include "platform/Log.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

InterfaceAddress v4(const std::string& text) {
    return {AF_INET, text, 0};
}
InterfaceAddress v6(const std::string& text) {
    return {AF_INET6, text, 2};
}

// The qualified name is the instance plus the searched type, so "acme" gives
// acme._ossory._tcp.local. and the host acme-host.local. The order of the addresses matters: the
// first one is what a match by address compares and what the search returns.
DiscoveredService service(const std::string& instance, std::vector<std::string> addresses) {
    return {instance, instance + "._ossory._tcp.local.", instance + "-host.local.", 443, std::move(addresses)};
}

// Answers each address with its scripted services and remembers what it was
// asked.
class ScriptedNetwork {
  public:
    // Keyed by the text of the interface address that is searched on, not by the service's own
    // address. An address without an entry finds nothing.
    std::map<std::string, std::vector<DiscoveredService>> answers;
    std::map<std::string, std::chrono::milliseconds> delays;
    // An address listed here makes its browser throw, after the delay scripted for it, if it has
    // one.
    std::set<std::string> failing;

    // The browser keeps a pointer to this object, so the network must outlive each adapter built
    // from these options; the tests declare it first. The interface list is copied into its
    // callback instead.
    JMDNSAdapter::Options options(std::vector<NetworkInterfaceInfo> interfaces) {
        JMDNSAdapter::Options o;
        o.wait = 500ms;
        o.interfaces = [interfaces] { return interfaces; };
        o.browser = [this](const InterfaceAddress& address, const std::string& type, std::chrono::milliseconds wait,
                           std::stop_token) {
            {
                // Searches on several addresses may run at the same time. The lock covers only the
                // recording and is released before the sleep, so a slow address does not hold up
                // the others.
                std::lock_guard lock(mutex);
                asked.insert(address.text);
                types.insert(type);
                waits.insert(wait.count());
            }
            if (delays.count(address.text)) std::this_thread::sleep_for(delays.at(address.text));
            if (failing.count(address.text)) throw std::runtime_error("no responder on " + address.text);
            // Looked up with count and at, because operator[] would insert missing keys while
            // other searches read the same map. The scripts are filled in before the search starts
            // and then only read.
            return answers.count(address.text) ? answers.at(address.text) : std::vector<DiscoveredService>{};
        };
        return o;
    }

    std::mutex mutex;
    // Sets make the expectations independent of the order in which the searches run. An address
    // asked twice would not show here.
    std::set<std::string> asked, types;
    std::set<long> waits;
};

// Builds an interface that is up and not loopback. The remaining flag is true for all the
// interfaces in these tests, so none of them shows its effect.
NetworkInterfaceInfo up(const std::string& name, std::vector<InterfaceAddress> addresses) {
    return {name, name, true, false, true, std::move(addresses)};
}

// lo is skipped as loopback and down0 because it is not up. eth0 has exactly two addresses, so
// only its second is searched; eth1 with three and wlan0 with one are searched on all of them.
// That makes 1 + 3 + 1 = 5 addresses.
TEST(JmdnsAdapter, SearchesUpInterfacesOnlyAndTheSecondOfTwoAddresses) {
    ScriptedNetwork net;
    logging::Capture logs;
    JMDNSAdapter adapter(net.options({
        {"lo", "lo", true, true, true, {v4("127.0.0.1")}},
        {"down0", "down0", false, false, true, {v4("10.9.9.9")}},
        up("eth0", {v6("fe80::1"), v4("192.168.1.5")}),
        up("eth1", {v6("fe80::2"), v4("10.0.0.1"), v4("10.0.0.2")}),
        up("wlan0", {v4("172.16.0.4")}),
    }));
    // No service is scripted, so the result says nothing; only what was asked and logged counts.
    adapter.getIpAddress(Text("acme"));
    EXPECT_EQ(net.asked, (std::set<std::string>{"192.168.1.5", "fe80::2", "10.0.0.1", "10.0.0.2", "172.16.0.4"}));
    EXPECT_EQ(net.types, std::set<std::string>{"_ossory._tcp.local."});
    EXPECT_EQ(net.waits, std::set<long>{500});
    EXPECT_TRUE(logs.contains("Discovering over eth0 192.168.1.5"));
    // Enumeration is logged for lo too, although no search is started on it.
    EXPECT_TRUE(logs.contains("Enumerating Network interfaces lo"));
    EXPECT_TRUE(logs.contains("JmDNS Ip : 172.16.0.4"));
}

TEST(JmdnsAdapter, OnlyLoopbackStartsNothingAndAnswersAtOnce) {
    ScriptedNetwork net;
    JMDNSAdapter adapter(net.options({{"lo", "lo", true, true, true, {v4("127.0.0.1")}}}));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(adapter.getIpAddress(Text("acme")), std::nullopt);
    // The limit lies below the 500 ms wait, so waiting out a search that was never started would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_TRUE(net.asked.empty());
}

TEST(JmdnsAdapter, AcceptsByNameIgnoringCaseOrByFirstAddress) {
    struct Case {
        Text cloudName;
        Text expected;
    };
    const std::vector<Case> cases = {
        {Text("ACME"), Text("10.0.0.7")},
        {Text("acme"), Text("10.0.0.7")},
        {Text("10.0.0.8"), Text("10.0.0.8")},  // the first address of "beta"
        {Text("10.0.0.9"), std::nullopt},      // only beta's second address
        {Text("gamma"), std::nullopt},
        {Text(""), Text("10.0.0.7")},  // every service accepted; the first recorded answers
        {std::nullopt, Text("10.0.0.7")},
    };
    for (const auto& c : cases) {
        // A new network and adapter for each case, so that nothing recorded for one cloud name can
        // answer the next.
        ScriptedNetwork net;
        net.answers["192.168.1.5"] = {service("Acme", {"10.0.0.7"}), service("beta", {"10.0.0.8", "10.0.0.9"})};
        JMDNSAdapter adapter(net.options({up("eth0", {v4("192.168.1.5")})}));
        EXPECT_EQ(adapter.getIpAddress(c.cloudName), c.expected) << orNull(c.cloudName);
    }
}

TEST(JmdnsAdapter, TheFirstAddressRecordedForANameWins) {
    ScriptedNetwork net;
    net.answers["10.1.0.1"] = {service("acme", {"10.1.1.1"})};
    net.answers["10.2.0.1"] = {service("acme", {"10.2.2.2"})};
    // Makes eth1 answer after eth0, which fixes the record that comes first, while staying well
    // inside the 500 ms wait.
    net.delays["10.2.0.1"] = 150ms;
    JMDNSAdapter adapter(net.options({up("eth0", {v4("10.1.0.1")}), up("eth1", {v4("10.2.0.1")})}));
    EXPECT_EQ(adapter.getIpAddress(Text("acme")), "10.1.1.1");
    EXPECT_EQ(adapter.getCloudInfo(), (std::map<std::string, std::string>{{"acme", "10.1.1.1"}}));
    // Despite its name, this returns the recorded service name and not an address.
    EXPECT_EQ(adapter.getIpaddressFromJmdns(), "acme");
}

TEST(JmdnsAdapter, ABrokenServiceOrInterfaceHidesNoOther) {
    ScriptedNetwork net;
    net.answers["10.1.0.1"] = {service("acme", {}),                                // no address
                               {"nodot", "nodot", "h.local.", 443, {"10.3.3.3"}},  // no qualified name
                               service("acme", {"10.4.4.4"})};
    net.failing.insert("10.2.0.1");
    logging::Capture logs;
    JMDNSAdapter adapter(net.options({up("eth0", {v4("10.1.0.1")}), up("eth1", {v4("10.2.0.1")})}));
    EXPECT_EQ(adapter.getIpAddress(Text("")), "10.4.4.4");
    EXPECT_EQ(adapter.getCloudInfo().size(), 1u);
    EXPECT_TRUE(logs.containsFragment("JmDns exception no responder on 10.2.0.1"));
    EXPECT_TRUE(logs.containsFragment("JmDns exception service acme._ossory._tcp.local. has no host address"));
    EXPECT_TRUE(logs.contains("Service Resolved   : acme ip : : 10.4.4.4"));
}

TEST(JmdnsAdapter, ASearchEndsWithinItsBound) {
    JMDNSAdapter::Options o;
    o.wait = 100ms;
    // The stop request is due after wait plus grace, 100 + 200 = 300 ms, which is the lower bound
    // checked below.
    o.grace = 200ms;
    o.interfaces = [] { return std::vector<NetworkInterfaceInfo>{up("eth0", {v4("10.1.0.1")})}; };
    // A browser that would go on until told to stop.
    o.browser = [](const InterfaceAddress&, const std::string&, std::chrono::milliseconds, std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
        return std::vector<DiscoveredService>{service("acme", {"10.0.0.7"})};
    };
    JMDNSAdapter adapter(o);
    auto started = std::chrono::steady_clock::now();
    // What the browser returns after being told to stop still counts as a result.
    EXPECT_EQ(adapter.getIpAddress(Text("acme")), "10.0.0.7");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1000ms);
}

TEST(JmdnsAdapter, ListingTheInterfacesFailingEndsTheSearch) {
    JMDNSAdapter::Options o;
    o.interfaces = []() -> std::vector<NetworkInterfaceInfo> {
        throw std::system_error(std::make_error_code(std::errc::permission_denied), "getifaddrs");
    };
    logging::Capture logs;
    JMDNSAdapter adapter(o);
    EXPECT_EQ(adapter.getIpAddress(Text("acme")), std::nullopt);
    // Only a fragment is compared, because std::system_error adds the text of the error code after
    // "getifaddrs".
    EXPECT_TRUE(logs.containsFragment("SocketException getifaddrs"));
}

TEST(JmdnsAdapter, TheLocalSearchOfTheAddressHelperUsesIt) {
    ScriptedNetwork net;
    net.answers["192.168.1.5"] = {service("acme", {"192.168.1.20"})};
    // The helper makes its own adapter, so the scripted network can reach it only through these
    // shared defaults.
    JMDNSAdapter::setDefaultOptions(net.options({up("eth0", {v4("192.168.1.5")})}));
    logging::Capture logs;
    // The key store path does not exist: the local search has to work without that file.
    CloudIPHelper found(Text("ACME"), "/nonexistent/keystore.pem");
    EXPECT_TRUE(found.searchForLocalIpOfCloud());
    EXPECT_EQ(found.getCloudLocalIP(), "192.168.1.20");
    EXPECT_TRUE(logs.contains("The local Ip of cloud after jmdns :192.168.1.20"));
    CloudIPHelper missing(Text("other"), "/nonexistent/keystore.pem");
    EXPECT_FALSE(missing.searchForLocalIpOfCloud());
    EXPECT_EQ(missing.getCloudLocalIP(), std::nullopt);
    // The defaults are shared by later tests and their browser points to net, which ends with this
    // test, so they must be reset here.
    JMDNSAdapter::setDefaultOptions(std::nullopt);
}

TEST(NetworkInterfaces, ListsLoopbackWithItsAddress) {
    auto all = listNetworkInterfaces();
    auto lo = std::find_if(all.begin(), all.end(), [](const NetworkInterfaceInfo& i) { return i.loopback; });
    // Has to be an assertion that ends the test, since lo is dereferenced below.
    ASSERT_NE(lo, all.end());
    auto has = [&](const std::string& text) {
        return std::any_of(lo->addresses.begin(), lo->addresses.end(),
                           [&](const InterfaceAddress& a) { return a.text == text; });
    };
    EXPECT_TRUE(has("127.0.0.1"));
    // IPv6 addresses come before IPv4 ones.
    auto firstV4 = std::find_if(lo->addresses.begin(), lo->addresses.end(),
                                [](const InterfaceAddress& a) { return a.family == AF_INET; });
    // From the first IPv4 address on, no other family may follow. This also holds when loopback
    // has no IPv6 address, as the range then starts at the first entry.
    EXPECT_TRUE(
        std::all_of(firstV4, lo->addresses.end(), [](const InterfaceAddress& a) { return a.family == AF_INET; }));
}

}  // namespace
}  // namespace quillon
