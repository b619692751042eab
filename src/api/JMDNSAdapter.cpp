/*
 * Looks for a cloud's address on the local network by browsing for mDNS services, with one thread
 * for each address searched. getIpAddress clears the previous results, runs the threads to their
 * end and then picks an answer from what they recorded. On the way, accept filters each service a
 * browser returned and serviceResolved stores it. mutex_ guards the recorded results, while
 * runningMutex_ guards the count of running threads that the search waits on.
 */
#include "api/JMDNSAdapter.h"

#include <algorithm>
#include <system_error>

#include "api/HttpTypes.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

constinit const logging::FileLogger jMDNSAdapterLog{"JMDNSAdapter"};

// The options that adapters built without any start from. The mutex is needed because they can be
// replaced while another thread constructs an adapter.
struct Defaults {
    std::mutex mutex;
    std::optional<JMDNSAdapter::Options> options;
};

Defaults& defaults() {
    // Built on first use, so it is ready even when called during the start-up of another static
    // object.
    static Defaults d;
    return d;
}

std::vector<DiscoveredService> browseWithOurQuerier(const InterfaceAddress& address, const std::string& type,
                                                    std::chrono::milliseconds wait, std::stop_token stop) {
    MdnsQuerier querier(address);
    // The callback only logs; the services reach the adapter through the returned list, so nothing
    // is recorded before this call ends.
    return querier.list(type, wait, std::move(stop), [&](const DiscoveredService& service) {
        jMDNSAdapterLog()->debug("Service added   : {} TYPE : {}", service.qualifiedName, type);
    });
}

// Fills in only the functions left empty, so a caller can replace one and keep the other. Calling
// an empty one would throw std::bad_function_call.
JMDNSAdapter::Options withBuiltIns(JMDNSAdapter::Options options) {
    if (!options.interfaces) options.interfaces = listNetworkInterfaces;
    if (!options.browser) options.browser = browseWithOurQuerier;
    return options;
}

JMDNSAdapter::Options defaultOptions() {
    std::lock_guard lock(defaults().mutex);
    // Returns a copy, so an adapter already built is not affected by a later setDefaultOptions.
    return defaults().options.value_or(JMDNSAdapter::Options{});
}

}  // namespace

JMDNSAdapter::JMDNSAdapter() : JMDNSAdapter(defaultOptions()) {}

JMDNSAdapter::JMDNSAdapter(Options options) : options_(withBuiltIns(std::move(options))) {}

// Passing no value brings back the plain Options{} for adapters built afterwards.
void JMDNSAdapter::setDefaultOptions(std::optional<Options> options) {
    std::lock_guard lock(defaults().mutex);
    defaults().options = std::move(options);
}

Text JMDNSAdapter::getIpAddress(const Text& cloudName) {
    // Set before any thread starts, because the discovery threads read it without a lock; it must
    // not change while they run.
    cloudName_ = cloudName;
    jMDNSAdapterLog()->info("Colud Name entered is {}", orNull(cloudName));
    {
        std::lock_guard lock(mutex_);
        cloudInfo_.clear();
        recordedOrder_.clear();
        ipaddressFromJmdns_.reset();
    }
    enumerateNetworkAdaptersAndPerformJmdns();
    std::lock_guard lock(mutex_);
    // The map is sorted by name, so the separate list is what tells which service came first. All
    // threads have been joined by now, also when the enumeration failed, and what they recorded
    // until then still counts.
    for (const auto& name : recordedOrder_) {
        const std::string& address = cloudInfo_.at(name);
        // With no name to look for every service was accepted: the first one
        // recorded answers.
        if (orEmpty(cloudName_).empty() || matches(name, address)) return address;
    }
    return std::nullopt;
}

// The wanted text may be a service name, compared ignoring case, or an address, which must be
// equal character for character.
bool JMDNSAdapter::matches(const std::string& name, const std::string& address) const {
    const std::string& wanted = orEmpty(cloudName_);
    return equalsIgnoreCase(name, wanted) || address == wanted;
}

// Returns only after every thread it started has ended, since they use this object. On each
// failure path the vector's destructor does the joining.
void JMDNSAdapter::enumerateNetworkAdaptersAndPerformJmdns() {
    std::vector<std::jthread> threads;
    try {
        for (const auto& networkInterface : options_.interfaces()) {
            jMDNSAdapterLog()->info("Enumerating Network interfaces {}", networkInterface.name);
            if (!networkInterface.up || networkInterface.loopback) continue;
            enumerateAddressOfNetworkInterfaceAndRunJmdns(networkInterface.addresses, networkInterface, threads);
        }
    } catch (const std::system_error& e) {
        // std::system_error derives from std::runtime_error, so this handler has to come before
        // the next one.
        jMDNSAdapterLog()->error("SocketException {}", e.what());
        // Asks all threads to stop before the first join, so that they wind down together and not
        // one after another.
        for (auto& t : threads) t.request_stop();
        return;
    } catch (const std::runtime_error& e) {
        jMDNSAdapterLog()->error("RuntimeException {}", e.what());
        for (auto& t : threads) t.request_stop();
        return;
    } catch (const std::exception& e) {
        passFaults(e);
        jMDNSAdapterLog()->error("Exception {}", e.what());
        for (auto& t : threads) t.request_stop();
        return;
    }
    // Every thread ends by itself when its wait is over; one that does not
    // within the grace is told to stop.
    std::unique_lock lock(runningMutex_);
    // The predicate is checked before waiting, so with no thread started, or all done already,
    // this returns at once. The limit covers all threads together, not each in turn.
    if (!runningChanged_.wait_for(lock, options_.wait + options_.grace, [&] { return running_ == 0; })) {
        jMDNSAdapterLog()->warn("Discovery threads still running after {} ms; stopping them",
                                (options_.wait + options_.grace).count());
        for (auto& t : threads) t.request_stop();
    }
    // A thread needs this mutex to count itself down; joining while holding it would deadlock.
    lock.unlock();
    threads.clear();  // joins
}

void JMDNSAdapter::enumerateAddressOfNetworkInterfaceAndRunJmdns(const std::vector<InterfaceAddress>& addresses,
                                                                 const NetworkInterfaceInfo& networkInterface,
                                                                 std::vector<std::jthread>& threads) {
    // An interface with exactly two addresses (typically an IPv6 link-local
    // one and an IPv4 one) is searched on the second only.
    std::vector<InterfaceAddress> used = addresses;
    if (used.size() == 2) used.erase(used.begin());
    for (const auto& address : used) {
        jMDNSAdapterLog()->info("Discovering over {} {}", networkInterface.displayName, address.text);
        jMDNSAdapterLog()->info("Supports multicast : {}", networkInterface.multicast ? "true" : "false");
        {
            std::lock_guard lock(runningMutex_);
            // Counted before the thread exists: otherwise the wait could see zero while a thread
            // has yet to begin, or a quick thread could count down first.
            ++running_;
        }
        try {
            // The address is captured by value because the list it comes from is gone when this
            // method returns, while the thread may still be running.
            threads.emplace_back([this, address](std::stop_token stop) {
                platform::setThreadName("CloudDiscoveryThread");
                discoverOverInterface(address, stop);
                std::lock_guard lock(runningMutex_);
                --running_;
                runningChanged_.notify_all();
            });
        } catch (...) {
            std::lock_guard lock(runningMutex_);
            // No thread was started, so its count is taken back; left in place, it would keep a
            // later search waiting for its full time. The exception goes on to the caller's
            // handlers.
            --running_;
            throw;
        }
    }
}

// Runs on a discovery thread. A failed browse is logged here and ends only the search over this
// address; an exception leaving the thread's function would end the process.
void JMDNSAdapter::discoverOverInterface(const InterfaceAddress& address, std::stop_token stop) {
    jMDNSAdapterLog()->info("JmDNS Ip : {}", address.text);
    try {
        for (const auto& service : options_.browser(address, REMOTE_TYPE, options_.wait, stop)) accept(service);
    } catch (const std::exception& e) {
        passFaults(e);
        jMDNSAdapterLog()->error("JmDns exception {}", e.what());
    }
}

void JMDNSAdapter::accept(const DiscoveredService& service) {
    jMDNSAdapterLog()->info("## Service Resolved : {}", service.instance);
    const auto dot = service.qualifiedName.find('.');
    // A service without an address or a qualified name cannot be recorded;
    // the other services of the list still are.
    if (dot == std::string::npos || service.hostAddresses.empty()) {
        jMDNSAdapterLog()->error("JmDns exception service {} has no {}", service.qualifiedName,
                                 service.hostAddresses.empty() ? "host address" : "qualified name");
        return;
    }
    // Keeps the part before the first dot: "Den._http._tcp.local." is recorded as "Den".
    const std::string name = service.qualifiedName.substr(0, dot);
    // Of several host addresses only the first is compared and recorded.
    const std::string& address = service.hostAddresses.front();
    jMDNSAdapterLog()->info("Service Resolved   : {} ip : : {}", name, address);
    if (orEmpty(cloudName_).empty() || matches(name, address)) serviceResolved(name, address);
}

void JMDNSAdapter::serviceResolved(const std::string& name, const std::string& address) {
    std::lock_guard lock(mutex_);
    // Holds the name of the service accepted last, whereas the map below keeps the first entry.
    ipaddressFromJmdns_ = name;
    // emplace leaves an existing name untouched, so a service seen over two interfaces keeps its
    // first address and is listed once.
    if (cloudInfo_.emplace(name, address).second) recordedOrder_.push_back(name);
}

std::map<std::string, std::string> JMDNSAdapter::getCloudInfo() const {
    // The lock is held while the copy is made, so a caller gets a consistent snapshot even during
    // a search.
    std::lock_guard lock(mutex_);
    return cloudInfo_;
}

Text JMDNSAdapter::getIpaddressFromJmdns() const {
    std::lock_guard lock(mutex_);
    return ipaddressFromJmdns_;
}

}  // namespace quillon
