/*
 * Splits the configured gateway list, pings the addresses in order until enough have answered, and
 * returns the fastest. The pinger and the list reader sit in one process-wide slot that
 * setServices() replaces and resetServices() clears. Unlike the vault choice, ties are settled by
 * list order, not at random.
 */
#include "status/GetPrivacyGateway.h"

#include <mutex>
#include <optional>
#include <vector>

#include "model/Guarded.h"
#include "model/PropertyHelper.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/GatewayChoice.h"

namespace quillon {

namespace {

constinit const logging::FileLogger getPrivacyGatewayLog{"GetPrivacyGateway"};

LazySlot<GetPrivacyGateway::Services>& servicesSlot() {
    static LazySlot<GetPrivacyGateway::Services> s;
    return s;
}

}  // namespace

void GetPrivacyGateway::setServices(Services services) {
    servicesSlot().set(std::move(services));
}

void GetPrivacyGateway::resetServices() {
    servicesSlot().reset();
}

// Returns a copy, so a running choice keeps its pinger alive even if the services are replaced
// meanwhile.
GetPrivacyGateway::Services GetPrivacyGateway::services() {
    return servicesSlot().get([] {
        Services made;
        made.pinger =
            std::make_shared<SyncGatewayPinger>(SettingHelper::getCloudName(), SettingHelper::getKeystorePath());
        // The list is read on every choice, whereas the pinger keeps the cloud name and key-store
        // path it was made with.
        made.gatewayList = [] { return PropertyHelper::values().ZANTREX_DOMAIN_FOR_SYNC; };
        return made;
    });
}

// Empty items inside the text stay and only those at the end go: "a,,b,," gives a, an empty item
// and b. An empty text gives no items.
std::vector<std::string> GetPrivacyGateway::splitGatewayList(const std::string& text) {
    std::vector<std::string> items;
    std::size_t from = 0;
    while (true) {
        std::size_t comma = text.find(',', from);
        items.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    while (!items.empty() && items.back().empty()) items.pop_back();
    return items;
}

Text GetPrivacyGateway::getPrivacyGatewayIP() {
    Services s = services();
    std::vector<std::string> list = splitGatewayList(s.gatewayList ? s.gatewayList() : std::string());
    getPrivacyGatewayLog()->info("Length of the ipList is:{}", list.size());

    struct Measured {
        std::string address;
        std::int64_t millis;
    };
    std::vector<Measured> answered;
    for (const std::string& address : list) {
        // Only gateways that answered count towards the limit. If the first two of eight addresses
        // are down and the rest answer, seven are pinged and the eighth is not.
        if (answered.size() >= MAX_ANSWERING) break;
        getPrivacyGatewayLog()->info("Gateway is:{}", address);
        PingOutcome outcome = measureResponse(*s.pinger, address, GATEWAY_PING_UP);
        if (!outcome.answered) {
            // The message is empty when a reply came with the wrong status, because no failure was
            // raised.
            getPrivacyGatewayLog()->error("Error in ping privacy gateway{}", orEmpty(outcome.failure));
            continue;
        }
        answered.push_back({address, outcome.millis});
    }
    getPrivacyGatewayLog()->info("Gateway size after ping:{}", answered.size());

    // Points into the answered list, which no longer grows from here on, so the pointer stays
    // valid.
    const Measured* fastest = nullptr;
    for (const Measured& m : answered) {
        // The strict comparison keeps the earlier gateway on equal times: 30, 20, 20 picks the
        // second.
        if (!fastest || m.millis < fastest->millis) fastest = &m;
    }
    return fastest ? Text(fastest->address) : std::nullopt;
}

}  // namespace quillon
