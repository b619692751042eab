/*
 * Picks the address for the next upload attempt after a network failure. Both renewals run the
 * lookup into local arrays, prefer one address, and move to the other when the preferred one
 * equals the current address. Only the sync variant looks at whether the lookup answered, and its
 * vault fallback also rewrites the stored address settings.
 */
#include "sync/UploadAddressRenewal.h"

#include <array>

#include "api/CloudIPHelper.h"
#include "model/PropertyHelper.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/DunmereIPHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger uploadAddressRenewalLog{"UploadAddressRenewal"};

bool present(const Text& t) {
    return t.has_value() && !t->empty();
}

// An index outside 0 to 2 falls back to 0, so 3 or -1 reads the first address.
std::size_t index(int i) {
    return i >= 0 && i < 3 ? static_cast<std::size_t>(i) : 0;
}

}  // namespace

AddressLookupServices AddressLookupServices::real(const Text& cloudName, const std::string& keyStorePath) {
    AddressLookupServices s;
    // Captured by copy, because the function outlives this call and may outlive its arguments.
    s.lookup = [cloudName, keyStorePath](std::span<Text> addresses, std::span<Text> ports) {
        return NetworkHelper::updateGaeIpFromServer(cloudName, keyStorePath, addresses, ports);
    };
    s.nearestVault = [] { return DunmereIPHelper().getNearestDunmereByResponseTime(); };
    s.mainVaultDomain = [] { return PropertyHelper::values().MAIN_KDMX_DOMAIN; };
    return s;
}

Text renewSyncUploadAddress(int first, int second, const Text& current, const AddressLookupServices& services) {
    std::array<Text, 3> addresses;
    std::array<Text, 2> ports;
    const bool answered = services.lookup && services.lookup(addresses, ports);
    if (answered) {
        if (!present(addresses[0]) && !present(ports[0])) return std::nullopt;
        const Text& local = addresses[index(first)];
        if (!present(local)) return current;
        if (local != current) return local;
        // With current A, local A and public B this gives B; a later call with current B gives A
        // again, so repeated failures alternate between the two.
        return present(addresses[index(second)]) ? addresses[index(second)] : Text{};
    }
    const std::string domain = services.mainVaultDomain ? services.mainVaultDomain() : std::string();
    if (domain.empty()) return current;
    Text vault = services.nearestVault ? services.nearestVault() : Text{};
    if (present(vault)) {
        uploadAddressRenewalLog()->info("The address lookup failed; the nearest vault {} is used", *vault);
        SettingHelper::setGaeLocalIpAddress(vault);
        SettingHelper::setPublicIpAddress(vault);
        SettingHelper::setCurrentCloudIpAddress(vault);
        return vault;
    }
    return SettingHelper::getCurrentCloudIpAddress();
}

Text renewMediaUploadAddress(int first, int second, const Text& current, const AddressLookupServices& services) {
    std::array<Text, 3> addresses;
    std::array<Text, 2> ports;
    // The returned flag is not used: a lookup that filled nothing leaves the arrays absent, and
    // the next check ends the attempt.
    if (services.lookup) services.lookup(addresses, ports);
    if (!present(addresses[0]) && !present(ports[0])) return std::nullopt;
    const Text& publicAddress = addresses[index(second)];
    if (!present(publicAddress)) return current;
    if (publicAddress != current) return publicAddress;
    return present(addresses[index(first)]) ? addresses[index(first)] : Text{};
}

}  // namespace quillon
