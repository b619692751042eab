#pragma once
// Our multicast-DNS service browser: lists the DNS-SD services of one type as
// seen from one local interface address. It sends one-shot queries (RFC 6762
// section 5.1) from a socket bound to that address and an ephemeral port, so
// responders answer it directly; it needs no daemon and never binds port 5353.
// Only answers that repeat our query's id and come from port 5353 are read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "api/MdnsPacket.h"
#include "platform/UniqueFd.h"

namespace quillon {

struct InterfaceAddress {
    int family = 0;        // AF_INET or AF_INET6
    std::string text;      // "10.1.2.3", "fe80::1"
    unsigned scopeId = 0;  // the interface index (IPv6 scope)
    bool operator==(const InterfaceAddress&) const = default;
};

struct NetworkInterfaceInfo {
    std::string name;
    std::string displayName;
    bool up = false;  // administratively up and running
    bool loopback = false;
    bool multicast = false;
    // IPv6 addresses first, then IPv4 ones, each in the order the system
    // lists them.
    std::vector<InterfaceAddress> addresses;
};

// The machine's network interfaces (those of the calling thread's network
// namespace). Throws std::system_error when they cannot be listed.
std::vector<NetworkInterfaceInfo> listNetworkInterfaces();

// One service as resolved.
struct DiscoveredService {
    std::string instance;       // the instance label ("acme")
    std::string qualifiedName;  // "acme._ossory._tcp.local."
    std::string host;           // the SRV target ("acme-server.local.")
    std::uint16_t port = 0;
    // IPv4 addresses first, then IPv6 ones.
    std::vector<std::string> hostAddresses;
    bool operator==(const DiscoveredService&) const = default;
};

// Collects what answers say about the services of one type: PTR records name
// the instances, SRV records their host and port, A and AAAA records the
// host addresses. Bounded: at most MAX_ENTRIES instances, hosts and addresses
// per host are kept, whatever the network sends.
class ServiceResolver {
  public:
    static constexpr std::size_t MAX_ENTRIES = 256;

    explicit ServiceResolver(std::string serviceType);

    // Takes the records of one answer; true when it taught something new.
    bool add(const mdns::Message& message);
    // The questions still worth asking: SRV and TXT of instances without
    // host, A (and AAAA when asked for) of hosts without address.
    std::vector<mdns::Question> pendingQuestions(bool withIpv6) const;
    // Instances with host and at least one address, in the order they were
    // first named.
    std::vector<DiscoveredService> resolved() const;
    // At least one instance is known and all are resolved.
    bool complete() const;
    std::size_t instanceCount() const { return order_.size(); }

  private:
    struct Instance {
        mdns::Name name;
        std::optional<mdns::Name> host;
        std::uint16_t port = 0;
    };
    struct Host {
        std::vector<std::string> v4, v6;
    };
    static std::string key(const mdns::Name& name);
    bool isInstanceOfType(const mdns::Name& name) const;
    const Host* hostOf(const Instance& instance) const;

    mdns::Name type_;
    std::vector<std::string> order_;
    std::map<std::string, Instance> instances_;
    std::map<std::string, Host> hosts_;
};

class MdnsQuerier {
  public:
    // Called for each service as soon as it is resolved.
    using OnResolved = std::function<void(const DiscoveredService&)>;

    // Opens the socket on the address. Throws std::system_error.
    explicit MdnsQuerier(const InterfaceAddress& address);
    ~MdnsQuerier();
    MdnsQuerier(const MdnsQuerier&) = delete;
    MdnsQuerier& operator=(const MdnsQuerier&) = delete;

    // Asks for the services of the type and collects answers until the wait
    // has passed, or earlier once every instance heard of is resolved and
    // nothing new came for half a second, or when stop is requested. Queries are
    // repeated after 1, 2, 4, ... seconds.
    std::vector<DiscoveredService> list(const std::string& serviceType, std::chrono::milliseconds wait,
                                        std::stop_token stop = {}, const OnResolved& onResolved = {});

  private:
    void send(const std::vector<mdns::Question>& questions);

    InterfaceAddress address_;
    platform::UniqueFd fd_;
    std::uint16_t id_ = 0;
};

}  // namespace quillon
