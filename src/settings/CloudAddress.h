#pragma once
// What the cloud-address refresh needs from the cloud-address lookup and from
// the storage-vault choice, as small interfaces: the agent's start-up plugs in
// the real ones, tests plug in fakes.

#include <functional>
#include <memory>

#include "model/Text.h"

namespace quillon {

// One lookup of the cloud's addresses (the lookup service's client).
class CloudAddressLookup {
  public:
    virtual ~CloudAddressLookup() = default;
    // True when the lookup service answered with the cloud's addresses.
    // Network failures are raised.
    virtual bool searchForPublicIpOfCloud() = 0;
    virtual Text getCloudPublicIP() const = 0;
    virtual Text getGaeCloudLocalIP() const = 0;
    virtual Text getHttpPort() const = 0;
    virtual Text getHttpsPort() const = 0;
};

// Makes a lookup for the cloud name and the key-store path.
using CloudAddressLookupFactory =
    std::function<std::unique_ptr<CloudAddressLookup>(const Text& cloudName, const Text& keystorePath)>;

// The storage vault that answered a ping fastest.
class VaultChooser {
  public:
    virtual ~VaultChooser() = default;
    // Its name or address; absent or empty when none answered. Raises nothing.
    virtual Text getNearestDunmereByResponseTime() = 0;
};

}  // namespace quillon
