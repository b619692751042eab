#pragma once
// Choosing the next cloud address after an upload failed on the network. The
// sync upload worker and the media upload worker ask the same cloud-address
// lookup but read its answer differently, on purpose:
//
//   renewSyncUploadAddress  - the local address first (the folder uploads of
//                             the sync upload worker), and the nearest vault
//                             when the lookup itself failed;
//   renewMediaUploadAddress - the public address first (the media worker),
//                             nothing else when the lookup failed.
//
// Both are called with the indexes first = 0 (local) and second = 1 (public)
// of the lookup's three addresses (local, public, Wi-Fi); the ports are the
// HTTP and HTTPS port. Absent: no address to try (the attempt fails).

#include <functional>
#include <span>
#include <string>

#include "model/Text.h"

namespace quillon {

// What the renewal asks.
struct AddressLookupServices {
    // Fills addresses[3] and ports[2]; true when the lookup answered.
    std::function<bool(std::span<Text> addresses, std::span<Text> ports)> lookup;
    // The nearest vault (the sync worker's fallback when the lookup failed).
    std::function<Text()> nearestVault;
    // The white-label main vault domain ("" when none is configured).
    std::function<std::string()> mainVaultDomain;

    // The real services: NetworkHelper::updateGaeIpFromServer with the cloud
    // name and key store, DunmereIPHelper, PropertyHelper.
    static AddressLookupServices real(const Text& cloudName, const std::string& keyStorePath);
};

Text renewSyncUploadAddress(int first, int second, const Text& current, const AddressLookupServices& services);
Text renewMediaUploadAddress(int first, int second, const Text& current, const AddressLookupServices& services);

}  // namespace quillon
