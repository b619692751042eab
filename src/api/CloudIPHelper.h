#pragma once
// The two ways of finding a cloud installation's addresses for one cloud
// name: the maker's lookup service (public and local address, ports) and
// multicast DNS on the local network. It also serves the settings facade's
// cloud-address refresh (CloudAddressLookup).

#include <array>
#include <istream>
#include <memory>
#include <span>
#include <string>

#include "api/ApiAdapter.h"
#include "model/Text.h"
#include "settings/CloudAddress.h"

namespace quillon {

class CloudIPHelper : public CloudAddressLookup {
  public:
    static constexpr std::size_t GAE_LOCAL_IP_INDEX = 0;
    static constexpr std::size_t GAE_PUBLIC_IP_INDEX = 1;

    CloudIPHelper(Text cloudName, const std::string& keystorePath);
    CloudIPHelper(Text cloudName, std::istream& keystoreStream);

    // Multicast DNS: the address of the installation announcing this cloud
    // name goes to cloudLocalIP. Never throws.
    bool searchForLocalIpOfCloud();
    // The lookup service: public address, local address and ports; true when
    // the public or the local address is a non-empty text. Never throws.
    bool searchForPublicIpOfCloud() override;
    // True when the last lookup got no answer from the lookup service (the
    // network failed or it never answered), as opposed to an answer that
    // names no address for the cloud.
    bool lookupUnanswered() const { return lookupUnanswered_; }

    Text getCloudName() const { return cloudName; }
    Text getCloudLocalIP() const { return cloudLocalIP; }
    void setCloudLocalIP(Text v) { cloudLocalIP = std::move(v); }
    Text getCloudPublicIP() const override { return cloudPublicIP; }
    void setCloudPublicIP(Text v) { cloudPublicIP = std::move(v); }
    Text getGaeCloudLocalIP() const override { return gaeCloudLocalIP; }
    void setGaeCloudLocalIP(Text v) { gaeCloudLocalIP = std::move(v); }
    Text getHttpPort() const override { return httpPort; }
    void setHttpPort(Text v) { httpPort = std::move(v); }
    Text getHttpsPort() const override { return httpsPort; }
    void setHttpsPort(Text v) { httpsPort = std::move(v); }

    // What the settings facade uses to make its lookups:
    //     SettingHelper::setCloudAddressServices(CloudIPHelper::addressLookupFactory(), vaults);
    static CloudAddressLookupFactory addressLookupFactory();

  protected:
    Text cloudName;
    Text cloudLocalIP;
    Text cloudPublicIP;
    Text gaeCloudLocalIP;
    Text httpPort;
    Text httpsPort;
    std::unique_ptr<ApiAdapter> gae;
    bool lookupUnanswered_ = false;
};

// The lookup as one call, one at a time in the whole process.
class NetworkHelper {
  public:
    NetworkHelper() = delete;
    // Fills the caller's arrays (see ApiAdapter::getCloudIPFromAmazon); true
    // when addresses[0] or addresses[1] is a non-empty text.
    static bool updateGaeIpFromServer(const Text& cloudName, const std::string& keyStorePath, std::span<Text> addresses,
                                      std::span<Text> ports);
};

}  // namespace quillon
