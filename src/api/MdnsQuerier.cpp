/*
 * Lists the machine's network interfaces and browses multicast DNS for the services of one type
 * from one local address. The querier owns the socket and the timing: each turn of its loop sends
 * a query when one is due, waits for a datagram, filters it and hands the parsed message to a
 * resolver that lives for that one call. The resolver keeps instances and hosts in separate maps
 * joined by lower-cased host name, so addresses may arrive before or after the SRV record that
 * points to them. What it still lacks becomes the questions of the next query, and its
 * completeness decides whether the loop may end before the deadline.
 */
#include "api/MdnsQuerier.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include "model/Ascii.h"
#include "model/fs/FileNameRules.h"

namespace quillon {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Without news for this long after every instance resolved, the list is done.
constexpr milliseconds SETTLE{500};
// The gap doubles after each query up to the longest one: without news, queries leave at about 0,
// 1, 3, 7, 15 and 31 seconds, then every 16 seconds.
constexpr milliseconds FIRST_REPEAT{1000};
constexpr milliseconds LONGEST_REPEAT{16000};
// How often a wait looks at the stop request.
constexpr milliseconds STOP_CHECK{100};

// Reads errno itself, so it must run right after the failed call, before another call can
// overwrite it.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void addUnique(std::vector<std::string>& list, const std::string& value) {
    // A full list drops the value silently; add() compares the size before and after to tell
    // whether anything was learnt.
    if (list.size() < ServiceResolver::MAX_ENTRIES && std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

// Every family but AF_INET is read as IPv6, so callers must filter by family first. The text
// carries no IPv6 scope; that travels separately as the interface index.
std::string addressText(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interfaces

std::vector<NetworkInterfaceInfo> listNetworkInterfaces() {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) throwErrno("getifaddrs");
    struct Collected {
        NetworkInterfaceInfo info;
        std::vector<InterfaceAddress> v6, v4;
    };
    std::vector<Collected> found;
    // The system gives one entry per address, so an interface with three addresses comes up three
    // times under the same name and is gathered into one element here.
    for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) continue;
        auto it =
            std::find_if(found.begin(), found.end(), [&](const Collected& c) { return c.info.name == a->ifa_name; });
        if (it == found.end()) {
            Collected c;
            c.info.name = c.info.displayName = a->ifa_name;
            found.push_back(std::move(c));
            // push_back may have moved the elements, so the iterator is taken anew.
            it = std::prev(found.end());
        }
        const unsigned flags = a->ifa_flags;
        it->info.up = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
        it->info.loopback = (flags & IFF_LOOPBACK) != 0;
        it->info.multicast = (flags & IFF_MULTICAST) != 0;
        // Tested only after the flags are stored, so an interface without any address is still
        // listed.
        if (a->ifa_addr == nullptr) continue;
        const int family = a->ifa_addr->sa_family;
        // Other families, such as link-layer entries, would be misread by addressText().
        if (family != AF_INET && family != AF_INET6) continue;
        InterfaceAddress address{family, addressText(a->ifa_addr), ::if_nametoindex(a->ifa_name)};
        (family == AF_INET6 ? it->v6 : it->v4).push_back(std::move(address));
    }
    ::freeifaddrs(all);
    std::vector<NetworkInterfaceInfo> out;
    for (auto& c : found) {
        c.info.addresses = std::move(c.v6);
        c.info.addresses.insert(c.info.addresses.end(), c.v4.begin(), c.v4.end());
        out.push_back(std::move(c.info));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Resolver

ServiceResolver::ServiceResolver(std::string serviceType) : type_(mdns::splitName(serviceType)) {}

// DNS names compare without regard to ASCII case, so "Printer.local." and "printer.local." must
// land on the same map entry.
std::string ServiceResolver::key(const mdns::Name& name) {
    return ascii::lower(mdns::joinName(name));
}

// An instance name is the type with exactly one label in front: acme._ossory._tcp.local. fits
// _ossory._tcp.local., a.b._ossory._tcp.local. does not. The size test also guarantees the first
// label that resolved() reads.
bool ServiceResolver::isInstanceOfType(const mdns::Name& name) const {
    if (name.size() != type_.size() + 1) return false;
    return mdns::sameName(mdns::Name(name.begin() + 1, name.end()), type_);
}

// Works in three passes, instances, then SRV, then addresses, so the order of records within a
// message does not matter. Nothing is ever removed: a goodbye is skipped and leaves what is
// already known in place.
bool ServiceResolver::add(const mdns::Message& message) {
    if (!message.isResponse()) return false;
    bool learnt = false;
    std::vector<const mdns::ResourceRecord*> records;
    for (const auto* section : {&message.answers, &message.additionals})
        for (const auto& rr : *section)
            if (rr.rclass == mdns::CLASS_IN && rr.ttl > 0) records.push_back(&rr);  // a ttl of 0 is a goodbye
    // Instances first, so that SRV records in the same answer find them.
    for (const auto* rr : records) {
        if (rr->type != mdns::TYPE_PTR || !mdns::sameName(rr->name, type_) || !isInstanceOfType(rr->target)) continue;
        std::string k = key(rr->target);
        if (instances_.count(k) || instances_.size() >= MAX_ENTRIES) continue;
        // instances_ and order_ grow together; the at() calls elsewhere rely on every key in
        // order_ being in the map.
        instances_[k] = Instance{rr->target, std::nullopt, 0};
        order_.push_back(k);
        learnt = true;
    }
    for (const auto* rr : records) {
        if (rr->type != mdns::TYPE_SRV) continue;
        auto it = instances_.find(key(rr->name));
        // An SRV record for an instance not yet named is dropped. Nothing is lost for good, as
        // pendingQuestions() asks for it again once the PTR record has arrived.
        if (it == instances_.end() || rr->target.empty()) continue;
        // The latest SRV record wins; an identical repeat is no news and so does not prolong the
        // wait in list().
        if (!it->second.host || !mdns::sameName(*it->second.host, rr->target) || it->second.port != rr->port) {
            it->second.host = rr->target;
            it->second.port = rr->port;
            learnt = true;
        }
    }
    for (const auto* rr : records) {
        if (rr->type != mdns::TYPE_A && rr->type != mdns::TYPE_AAAA) continue;
        // Addresses are kept even for hosts no SRV record has named yet, as that record may come
        // in a later message.
        std::string k = key(rr->name);
        auto it = hosts_.find(k);
        if (it == hosts_.end()) {
            if (hosts_.size() >= MAX_ENTRIES) continue;
            it = hosts_.emplace(k, Host{}).first;
        }
        auto& list = rr->type == mdns::TYPE_A ? it->second.v4 : it->second.v6;
        const std::size_t before = list.size();
        addUnique(list, rr->address);
        learnt = learnt || list.size() != before;
    }
    return learnt;
}

// Null both when no SRV record is known and when the host has no address yet. The pointer leads
// into hosts_, whose entries are not erased.
const ServiceResolver::Host* ServiceResolver::hostOf(const Instance& instance) const {
    if (!instance.host) return nullptr;
    auto it = hosts_.find(key(*instance.host));
    if (it == hosts_.end() || (it->second.v4.empty() && it->second.v6.empty())) return nullptr;
    return &it->second;
}

std::vector<mdns::Question> ServiceResolver::pendingQuestions(bool withIpv6) const {
    std::vector<mdns::Question> out;
    // Several instances may share one host; its addresses are asked for once per query.
    std::set<std::string> asked;
    for (const auto& k : order_) {
        const Instance& instance = instances_.at(k);
        if (!instance.host) {
            out.push_back({instance.name, mdns::TYPE_SRV, mdns::CLASS_IN, true});
            // add() reads no TXT records, so this question stops as soon as the SRV record is in.
            out.push_back({instance.name, mdns::TYPE_TXT, mdns::CLASS_IN, true});
        } else if (!hostOf(instance) && asked.insert(key(*instance.host)).second) {
            out.push_back({*instance.host, mdns::TYPE_A, mdns::CLASS_IN, true});
            if (withIpv6) out.push_back({*instance.host, mdns::TYPE_AAAA, mdns::CLASS_IN, true});
        }
        // Tested after each instance, which adds up to two questions, so 31 can still become 33.
        // Later instances get their turn as earlier ones are answered.
        if (out.size() >= 32) break;  // the rest in a later query
    }
    return out;
}

std::vector<DiscoveredService> ServiceResolver::resolved() const {
    std::vector<DiscoveredService> out;
    for (const auto& k : order_) {
        const Instance& instance = instances_.at(k);
        const Host* host = hostOf(instance);
        if (!host) continue;
        DiscoveredService s;
        s.instance = instance.name.front();
        s.qualifiedName = mdns::joinName(instance.name);
        s.host = mdns::joinName(*instance.host);
        s.port = instance.port;
        s.hostAddresses = host->v4;
        s.hostAddresses.insert(s.hostAddresses.end(), host->v6.begin(), host->v6.end());
        out.push_back(std::move(s));
    }
    return out;
}

bool ServiceResolver::complete() const {
    // all_of is true for an empty list; without this test list() would give up after the settle
    // time with nothing found.
    if (order_.empty()) return false;
    return std::all_of(order_.begin(), order_.end(),
                       [&](const std::string& k) { return hostOf(instances_.at(k)) != nullptr; });
}

// ---------------------------------------------------------------------------
// Querier

MdnsQuerier::MdnsQuerier(const InterfaceAddress& address) : address_(address) {
    std::random_device random;
    // One id serves all queries of this object, so a late answer to an earlier query still counts.
    id_ = static_cast<std::uint16_t>(random() & 0xFFFF);
    fd_.reset(::socket(address.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_) throwErrno("socket");
    // A failure below closes the socket with the member.
    const int ttl = 255;
    // Lets responders on this same machine hear the query too.
    const int loop = 1;
    if (address.family == AF_INET) {
        // The port stays 0, so the system picks a free one.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.text.c_str(), &local.sin_addr) != 1)
            throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + address.text);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throwErrno("bind " + address.text);
        // Sends the queries out through the interface that owns this address instead of the one
        // the routing table would choose.
        if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr) != 0 ||
            ::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
            ::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
            throwErrno("multicast options on " + address.text);
    } else {
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        // A link-local address is ambiguous without its interface, and bind would refuse it.
        local.sin6_scope_id = address.scopeId;
        if (::inet_pton(AF_INET6, address.text.c_str(), &local.sin6_addr) != 1)
            throw std::system_error(EINVAL, std::generic_category(), "not an IPv6 address: " + address.text);
        const int v6only = 1;
        ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throwErrno("bind " + address.text);
        // Unlike the IPv4 option, this one takes the interface index, not an address.
        const unsigned index = address.scopeId;
        if (::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0 ||
            ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) != 0 ||
            ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) != 0)
            throwErrno("multicast options on " + address.text);
    }
}

MdnsQuerier::~MdnsQuerier() = default;

void MdnsQuerier::send(const std::vector<mdns::Question>& questions) {
    const std::vector<std::uint8_t> packet = mdns::buildQuery(id_, questions);
    ssize_t sent = -1;
    if (address_.family == AF_INET) {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(mdns::MDNS_PORT);
        ::inet_pton(AF_INET, mdns::MDNS_GROUP_V4, &group.sin_addr);
        sent = ::sendto(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    } else {
        sockaddr_in6 group{};
        group.sin6_family = AF_INET6;
        group.sin6_port = htons(mdns::MDNS_PORT);
        group.sin6_scope_id = address_.scopeId;
        ::inet_pton(AF_INET6, mdns::MDNS_GROUP_V6, &group.sin6_addr);
        sent = ::sendto(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
    if (sent < 0) throwErrno("sendto on " + address_.text);
}

std::vector<DiscoveredService> MdnsQuerier::list(const std::string& serviceType, milliseconds wait,
                                                 std::stop_token stop, const OnResolved& onResolved) {
    ServiceResolver resolver(serviceType);
    const mdns::Name type = mdns::splitName(serviceType);
    const bool ipv6 = address_.family == AF_INET6;
    const auto start = SteadyClock::now();
    const auto deadline = start + wait;
    auto lastNews = start;
    milliseconds repeat = FIRST_REPEAT;
    // Makes the first turn of the loop send at once.
    auto nextQuery = start;
    std::set<std::string> reported;
    std::vector<std::uint8_t> buffer(mdns::MAX_MESSAGE);

    while (!stop.stop_requested()) {
        auto now = SteadyClock::now();
        // Comes before the sending, so a wait of zero or less returns without any query.
        if (now >= deadline) break;
        if (resolver.complete() && now - lastNews >= SETTLE) break;
        if (now >= nextQuery) {
            // The PTR question goes into every query, so instances that missed an earlier one can
            // still turn up.
            std::vector<mdns::Question> questions{{type, mdns::TYPE_PTR, mdns::CLASS_IN, true}};
            for (auto& q : resolver.pendingQuestions(ipv6)) questions.push_back(std::move(q));
            send(questions);
            nextQuery = now + repeat;
            repeat = std::min(repeat * 2, LONGEST_REPEAT);
        }
        // Sleeps until the nearest event, and never longer than STOP_CHECK, as a stop request does
        // not wake poll.
        auto until = std::min({deadline, nextQuery, now + STOP_CHECK});
        if (resolver.complete()) until = std::min(until, lastNews + SETTLE);
        auto left = std::chrono::duration_cast<milliseconds>(until - now);
        pollfd p{fd_.get(), POLLIN, 0};
        // A negative timeout would make poll wait without limit, hence the floor of 0.
        int ready = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throwErrno("poll");
        }
        if (ready == 0) continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n =
            ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
            throwErrno("recvfrom");
        }
        const std::uint16_t fromPort = from.ss_family == AF_INET
                                           ? ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
        if (fromPort != mdns::MDNS_PORT) continue;
        auto message = mdns::parse(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        // The mask leaves out the response bit, which add() tests: flags 0x8400 pass, 0x8403 fail
        // on the rcode.
        if (!message || message->id != id_ || (message->flags & 0x780F) != 0) continue;  // opcode and rcode 0
        // Answers that teach nothing leave lastNews alone, so chatty responders cannot hold off
        // the settle time.
        if (!resolver.add(*message)) continue;
        lastNews = SteadyClock::now();
        // resolved() returns everything found so far; the set lets each service through once.
        // Addresses learnt later show up only in the returned list.
        for (const auto& service : resolver.resolved())
            if (reported.insert(ascii::lower(service.qualifiedName)).second && onResolved) onResolved(service);
        // News that leaves gaps, such as an instance without host, is followed up at once instead
        // of after the current repeat gap.
        if (!resolver.pendingQuestions(ipv6).empty()) nextQuery = SteadyClock::now();
    }
    // After a stop or at the deadline this may be a partial list; unresolved instances are left
    // out.
    return resolver.resolved();
}

}  // namespace quillon
