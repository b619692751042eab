#pragma once
// Finds a cloud installation on the local network: installations announce
// themselves by multicast DNS as services of type "_ossory._tcp.local." whose
// instance name is the cloud name. One discovery thread per interface address
// browses for that type (about 40 seconds, less when every service heard of
// is resolved); the services whose name or address matches the cloud name are
// collected, the first address recorded for a name winning.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/MdnsQuerier.h"
#include "model/Text.h"

namespace quillon {

class JMDNSAdapter {
  public:
    static constexpr const char* REMOTE_TYPE = "_ossory._tcp.local.";
    // How long one discovery thread waits for answers.
    static constexpr std::chrono::milliseconds DISCOVERY_WAIT{40000};
    // How much longer than the wait the whole search may take before the
    // threads are told to stop.
    static constexpr std::chrono::milliseconds SEARCH_GRACE{5000};

    using InterfaceLister = std::function<std::vector<NetworkInterfaceInfo>()>;
    // Lists the services of the type seen from one address within the wait;
    // ends early when stop is requested. May throw.
    using Browser =
        std::function<std::vector<DiscoveredService>(const InterfaceAddress& address, const std::string& type,
                                                     std::chrono::milliseconds wait, std::stop_token stop)>;

    struct Options {
        std::chrono::milliseconds wait = DISCOVERY_WAIT;
        std::chrono::milliseconds grace = SEARCH_GRACE;
        InterfaceLister interfaces;  // empty: the machine's
        Browser browser;             // empty: our multicast-DNS querier
    };

    JMDNSAdapter();
    explicit JMDNSAdapter(Options options);

    // The address of the installation with that cloud name (instance name
    // ignoring case, or first host address equal to the name); with an absent
    // or empty name, the first service found. Absent when none matched.
    Text getIpAddress(const Text& cloudName);

    // Starts one discovery thread per usable interface address and waits for
    // all of them (bounded by the wait and SEARCH_GRACE).
    void enumerateNetworkAdaptersAndPerformJmdns();

    // Records an accepted service; the first address recorded for a name wins.
    void serviceResolved(const std::string& name, const std::string& address);

    // Accepted services of the last search: name to address.
    std::map<std::string, std::string> getCloudInfo() const;
    // The name of the last service accepted.
    Text getIpaddressFromJmdns() const;

    // The options every adapter made with the default constructor uses (tests
    // shorten the wait or replace the network); absent: the built-in ones.
    static void setDefaultOptions(std::optional<Options> options);

  private:
    void enumerateAddressOfNetworkInterfaceAndRunJmdns(const std::vector<InterfaceAddress>& addresses,
                                                       const NetworkInterfaceInfo& networkInterface,
                                                       std::vector<std::jthread>& threads);
    void discoverOverInterface(const InterfaceAddress& address, std::stop_token stop);
    void accept(const DiscoveredService& service);
    bool matches(const std::string& name, const std::string& address) const;

    Options options_;
    Text cloudName_;
    mutable std::mutex mutex_;  // cloudInfo, its order and ipaddressFromJmdns
    std::map<std::string, std::string> cloudInfo_;
    std::vector<std::string> recordedOrder_;
    Text ipaddressFromJmdns_;
    // Discovery threads still running, for the bounded wait.
    std::mutex runningMutex_;
    std::condition_variable_any runningChanged_;
    int running_ = 0;
};

}  // namespace quillon
