// The privacy-gateway choice of PolicyManagementServerHelper: which gateway a
// transfer goes through, among those the stored backup or sync policy names.

#include <algorithm>
#include <mutex>

#include "api/HttpTypes.h"
#include "db/BackUpFolderDAO.h"
#include "db/BackupPolicyDAO.h"
#include "db/SyncPolicyDAO.h"
#include "model/Guarded.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/GatewayChoice.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon {

namespace {

// Picks the gateway name a transfer should use. getPrivacyGatewayIP reads the stored sync or
// backup policy and passes that group's gateways to one of two strategies: the nearest one pings
// the whole list and chooses by type and response time, the prioritised one stops at the first
// gateway that answers. Both fall back to the full stored list when they are given no gateways,
// and return nothing when none answers. The data-access objects and the pinger come from one
// process-wide slot, which setGatewayChoiceServices and resetGatewayChoiceServices change.
constinit const logging::FileLogger policyGatewayChoiceLog{"PolicyManagementServerHelper"};

// The slot is a function-local static, so it is built on first use and does not depend on the
// initialisation order of other files.
LazySlot<PolicyManagementServerHelper::GatewayChoiceServices>& choiceSlot() {
    static LazySlot<PolicyManagementServerHelper::GatewayChoiceServices> s;
    return s;
}

// The policy writer stores an absent rule as the text "null": that is no rule
// either, and no rule means the nearest one.
bool isNearestRule(const Text& rule) {
    return !rule || rule->empty() || *rule == "null" || equalsIgnoreCase(*rule, "NEAREST");
}

// An absent type on either side matches nothing, so a request without a type finds no exact match
// in getPGTypeAndOrder and moves on to its fallbacks.
bool typeIs(const Text& gatewayType, const Text& wanted) {
    return gatewayType && wanted && equalsIgnoreCase(*gatewayType, *wanted);
}

// The list given, or every stored gateway when it is absent or empty (and a
// read that cannot be done counts as empty).
std::vector<GatewayTO> candidates(const std::optional<std::vector<GatewayTO>>& gateways, BackupPolicyDAO& policies) {
    // The list is copied because getNearestPrivacyGateway writes ping times into its elements.
    if (gateways && !gateways->empty()) return *gateways;
    auto all = policies.getGatewayList(std::nullopt);
    return all ? std::move(*all) : std::vector<GatewayTO>{};
}

}  // namespace

void PolicyManagementServerHelper::setGatewayChoiceServices(GatewayChoiceServices services) {
    choiceSlot().set(std::move(services));
}

void PolicyManagementServerHelper::resetGatewayChoiceServices() {
    choiceSlot().reset();
}

// The set is returned by value, so a choice already under way keeps working with the objects it
// started with when the slot is changed.
PolicyManagementServerHelper::GatewayChoiceServices PolicyManagementServerHelper::gatewayChoiceServices() {
    return choiceSlot().get([] {
        GatewayChoiceServices made;
        // The policy tables through the policy application's shared objects.
        made.backupPolicies = backupPolicyDAO();
        made.backupFolders = std::make_shared<BackUpFolderDAOImpl>(orEmpty(SettingHelper::getBackUpDbUrl()));
        made.syncPolicies = syncPolicyDAO();
        made.gatewayPinger =
            std::make_shared<BackupGatewayPinger>(SettingHelper::getCloudName(), SettingHelper::getKeystorePath());
        return made;
    });
}

bool PolicyManagementServerHelper::isLocalGateway(const Text& address) {
    static constexpr std::string_view local = "localhost";
    if (!address || !address->starts_with(local)) return false;
    // The size test comes first because it guards the index after it. "localhost", "localhost:80"
    // and "localhost/x" match, while "localhost2" does not; the comparison is case-sensitive.
    return address->size() == local.size() || (*address)[local.size()] == ':' || (*address)[local.size()] == '/';
}

Text PolicyManagementServerHelper::getPrivacyGatewayIP(const Text& type, bool sync) {
    GatewayChoiceServices services = gatewayChoiceServices();
    // A sync transfer goes by the nearest gateway without looking at a selection rule; only the
    // backup branch reads one.
    if (sync) {
        auto policy = services.syncPolicies->getSyncPolicyDetails();
        if (!policy) return std::nullopt;
        return getNearestPrivacyGateway(type, services.backupPolicies->getGatewayList(policy->policyGroupName));
    }
    auto policies = services.backupPolicies->getBackupPolicyDetails();
    if (!policies || policies->empty()) return std::nullopt;
    // With several backup policies stored, the first one alone supplies both the group name and
    // the rule.
    const BackupPolicyTO& first = policies->front();
    auto gateways = services.backupPolicies->getGatewayList(first.policyGroupName);
    if (isNearestRule(first.zantrexSelectionAlgorithm)) return getNearestPrivacyGateway(type, gateways);
    return getPrioritisedPrivacyGateway(type, gateways);
}

Text PolicyManagementServerHelper::getNearestPrivacyGateway(const Text& type,
                                                            const std::optional<std::vector<GatewayTO>>& gateways) {
    GatewayChoiceServices services = gatewayChoiceServices();
    std::vector<GatewayTO> list = candidates(gateways, *services.backupPolicies);
    if (list.empty()) return std::nullopt;

    // The first local gateway wins before any ping, whatever its type and its place in the list.
    for (const GatewayTO& gateway : list) {
        if (isLocalGateway(gateway.gatewayName)) {
            policyGatewayChoiceLog()->info("inside localhost skipping others : {}", *gateway.gatewayName);
            return gateway.gatewayName;
        }
    }

    // Only the gateways that answered stay, with their times.
    std::vector<GatewayTO> answered;
    for (GatewayTO& gateway : list) {
        policyGatewayChoiceLog()->info("Gateway is:{}", orNull(gateway.gatewayName));
        // A gateway without a name is not pinged and is judged by this default outcome.
        PingOutcome outcome;
        if (gateway.gatewayName)
            outcome = measureResponse(*services.gatewayPinger, *gateway.gatewayName, GATEWAY_PING_UP);
        if (!outcome.answered) {
            if (outcome.failure) {
                policyGatewayChoiceLog()->error("Error in ping Nearest privacy gateway{}", *outcome.failure);
            } else {
                policyGatewayChoiceLog()->error("Error in ping Nearest privacy gateway");
            }
            continue;
        }
        gateway.hitTime = outcome.millis;
        // The time is stored for each gateway that answered, before the type filter, so gateways
        // that are not chosen get a fresh time too.
        services.backupFolders->updateHitTime(gateway);
        answered.push_back(gateway);
    }

    // The type filter falls back to its whole input, so the result is empty only when no gateway
    // answered.
    std::vector<GatewayTO> kept = getPGTypeAndOrder(type, answered);
    std::vector<std::int64_t> sorted = sortOutMinimumTime(kept);
    policyGatewayChoiceLog()->info("GATEWAY SIZE AFTER PING : {}", kept.size());
    if (kept.empty()) return std::nullopt;

    // The times stay in the order of the kept list, unlike the sorted copy, because the chosen
    // index is used on that list.
    std::vector<std::int64_t> times;
    times.reserve(kept.size());
    for (const GatewayTO& gateway : kept) times.push_back(gateway.hitTime);
    std::size_t start = 0;
    auto chosen = firstFastestFrom(times, drawStartNumber(services.randomSeed), start);
    if (!chosen) return std::nullopt;
    policyGatewayChoiceLog()->info("MINIMUM TIME FOR PRIVACY GATEWAY IS : {}GATEWAY NAME IS : {}RANDOM NO : {}",
                                   sorted.front(), orNull(kept[*chosen].gatewayName), start);
    return kept[*chosen].gatewayName;
}

Text PolicyManagementServerHelper::getPrioritisedPrivacyGateway(const Text& /*type*/,
                                                                const std::optional<std::vector<GatewayTO>>& gateways) {
    GatewayChoiceServices services = gatewayChoiceServices();
    // The list order is the priority: the first gateway that answers is returned and the rest are
    // not pinged. The requested type plays no part.
    for (const GatewayTO& gateway : candidates(gateways, *services.backupPolicies)) {
        policyGatewayChoiceLog()->info("Gateway is:{}", orNull(gateway.gatewayName));
        if (!gateway.gatewayName) continue;
        PingOutcome outcome = measureResponse(*services.gatewayPinger, *gateway.gatewayName, GATEWAY_PING_UP);
        if (outcome.answered) return gateway.gatewayName;
        if (outcome.failure)
            policyGatewayChoiceLog()->error("Error in ping Prioretised privacy gateway{}", *outcome.failure);
    }
    return std::nullopt;
}

std::vector<GatewayTO> PolicyManagementServerHelper::getPGTypeAndOrder(const Text& type,
                                                                       const std::vector<GatewayTO>& gateways) {
    auto serving = [&](const Text& wanted) {
        std::vector<GatewayTO> out;
        std::copy_if(gateways.begin(), gateways.end(), std::back_inserter(out),
                     [&](const GatewayTO& g) { return typeIs(g.type, wanted); });
        return out;
    };
    // Exact matches win, then gateways of type BOTH, then the whole list. With types A, BOTH and
    // B, a request for "a" keeps the first, and a request for "C" keeps the second.
    if (auto exact = serving(type); !exact.empty()) return exact;
    if (auto both = serving(Text("BOTH")); !both.empty()) return both;
    return gateways;
}

std::vector<std::int64_t> PolicyManagementServerHelper::sortOutMinimumTime(const std::vector<GatewayTO>& gateways) {
    // Sorting a separate vector leaves the gateways in their own order; times 30, 10, 20 come back
    // as 10, 20, 30.
    std::vector<std::int64_t> times;
    times.reserve(gateways.size());
    for (const GatewayTO& gateway : gateways) times.push_back(gateway.hitTime);
    std::sort(times.begin(), times.end());
    return times;
}

}  // namespace quillon
