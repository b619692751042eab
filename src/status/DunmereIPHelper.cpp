/*
 * Gathers vault addresses from the white-label properties and the stored policy, pings them one
 * after another and keeps the fastest that replies with VAULT_UP. candidates() builds the list,
 * measure() times it, and both public entry points wrap measure(), differing only in what they
 * return when no vault answered. Readers, pinger and random seed come in through Services, so a
 * caller can replace them. No result is kept between calls, so each call pings the whole list
 * again.
 */
#include "status/DunmereIPHelper.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "db/BackupPolicyDAO.h"
#include "model/PropertyHelper.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/GatewayChoice.h"

namespace quillon {

namespace {

constinit const logging::FileLogger dunmereIPHelperLog{"DunmereIPHelper"};

DunmereIPHelper::Services realServices() {
    DunmereIPHelper::Services s;
    s.pinger = std::make_shared<VaultPinger>();
    s.properties = [] {
        const WhiteLabel& wl = PropertyHelper::values();
        return DunmereIPHelper::VaultProperties{wl.MAIN_KDMX_DOMAIN, wl.SUB_KDMX_DOMAIN, wl.SUB_KDMX_DOMAIN_1};
    };
    // The settings are read on every call, so a database path that changes later is picked up
    // without building a new helper.
    s.policyVaults = []() -> std::optional<std::vector<DunmereTO>> {
        const std::filesystem::path file = orEmpty(SettingHelper::getBackUpDbUrl());
        // Before the first registration there is no database and no policy
        // named a vault: nothing to read (a read would leave an empty file
        // behind and log the missing table).
        std::error_code ec;
        // With the error code overload a failed existence check does not throw; it counts as no
        // file. The empty list returned here has the same effect in candidates() as an absent one.
        if (file.empty() || !std::filesystem::exists(file, ec)) return std::vector<DunmereTO>{};
        BackupPolicyDAOImpl policies(file);
        return policies.getDunmereList();
    };
    return s;
}

}  // namespace

DunmereIPHelper::DunmereIPHelper() : services_(realServices()) {}

DunmereIPHelper::DunmereIPHelper(Services services) : services_(std::move(services)) {}

std::vector<std::string> DunmereIPHelper::candidates() {
    VaultProperties p = services_.properties ? services_.properties() : VaultProperties{};
    // The main address goes in even when it is empty, so the list has at least one entry.
    std::vector<std::string> list{p.main};
    if (!p.sub.empty()) list.push_back(p.sub);
    if (!p.sub1.empty()) list.push_back(p.sub1);
    // Policy names are compared with this copy, not with the growing list. With properties a and b
    // and policy rows b, c, c the result is a, b, c, c: b is dropped, but a name repeated within
    // the policy is pinged twice.
    const std::vector<std::string> fromProperties = list;
    std::optional<std::vector<DunmereTO>> policy;
    try {
        if (services_.policyVaults) policy = services_.policyVaults();
    } catch (const std::exception& e) {
        passFaults(e);
        dunmereIPHelperLog()->error("Error in get dunmere IP{}", e.what());  // the white-label vaults still count
    }
    if (policy && !policy->empty()) {
        dunmereIPHelperLog()->info("Adding dunmere from policy to list");
        for (const DunmereTO& vault : *policy) {
            // A policy row may carry no name; it is skipped before the comparison reads the value.
            if (!vault.dunmereName) continue;
            if (std::find(fromProperties.begin(), fromProperties.end(), *vault.dunmereName) == fromProperties.end()) {
                list.push_back(*vault.dunmereName);
            }
        }
    }
    return list;
}

std::optional<std::string> DunmereIPHelper::measure() {
    try {
        std::vector<std::string> list = candidates();
        // These two lists run in parallel: entry i of both belongs to the same vault, so they must
        // be appended to together. The index chosen from the times is used below to look up the
        // address.
        std::vector<std::string> answered;
        std::vector<std::int64_t> times;
        for (const std::string& address : list) {
            dunmereIPHelperLog()->info("Dunmere is:{}", address);
            PingOutcome outcome = measureResponse(*services_.pinger, address, VAULT_UP);
            if (outcome.answered) {
                answered.push_back(address);
                times.push_back(outcome.millis);
            } else if (outcome.failure) {
                dunmereIPHelperLog()->error("Error in get dunmere IP{}", *outcome.failure);
            } else {
                dunmereIPHelperLog()->error("Error in ping dunmere IP {}", address);
            }
        }
        dunmereIPHelperLog()->info("Dunmere list size after ping:{}", answered.size());
        std::size_t start = 0;
        // The random start only decides between vaults with equal times; a single fastest vault
        // wins whatever number is drawn.
        auto chosen = firstFastestFrom(times, drawStartNumber(services_.randomSeed), start);
        if (!chosen) return std::nullopt;
        dunmereIPHelperLog()->info("Minimum time for dunmere is:{} dunmere name is:{} random no:{}", times[*chosen],
                                   answered[*chosen], start);
        return answered[*chosen];
    } catch (const std::exception& e) {
        passFaults(e);
        dunmereIPHelperLog()->error("Error in get dunmere IP{}", e.what());
        return std::nullopt;
    }
}

Text DunmereIPHelper::getNearestDunmereByResponseTime() {
    if (auto vault = measure()) return vault;
    // The properties are read afresh here because measure() hands back no candidates. If that read
    // fails, main stays empty and the caller gets a present but empty text, not an absent one.
    std::string main;
    try {
        main = services_.properties ? services_.properties().main : std::string();
    } catch (const std::exception& e) {
        passFaults(e);
        dunmereIPHelperLog()->error("Error in get dunmere IP{}", e.what());
    }
    dunmereIPHelperLog()->warn("No dunmere answered; using the main address unverified: {}", main);
    return main;
}

std::string DunmereIPHelper::nearestAnsweringDunmere() {
    return measure().value_or(std::string());
}

}  // namespace quillon
