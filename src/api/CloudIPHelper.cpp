/*
 * Finds a cloud's addresses in two independent ways and keeps the results in the object, where the
 * registration class derived from it reads them later. The multicast search fills only
 * cloudLocalIP, while the service search fills the public address, a local address of its own and
 * both ports. The static one-call variant keeps no results and writes straight into the caller's
 * arrays.
 */
#include "api/CloudIPHelper.h"

#include <mutex>

#include "api/JMDNSAdapter.h"
#include "model/Exceptions.h"
#include "platform/Faults.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger cloudIPHelperLog{"CloudIPHelper"};

}  // namespace

CloudIPHelper::CloudIPHelper(Text cloud, const std::string& keystorePath)
    : cloudName(std::move(cloud)), gae(std::make_unique<ApiAdapter>(keystorePath)) {}

CloudIPHelper::CloudIPHelper(Text cloud, std::istream& keystoreStream)
    : cloudName(std::move(cloud)), gae(std::make_unique<ApiAdapter>(keystoreStream)) {}

bool CloudIPHelper::searchForLocalIpOfCloud() {
    try {
        cloudIPHelperLog()->info("Entered CloudRegistrationService.searchForLocalIpOfCloud");
        cloudIPHelperLog()->info("About to create instance of JMDNSAdapter");
        JMDNSAdapter jmdns;
        // Replaces an earlier result even when nothing is found, because an absent answer is what
        // the next line tests for.
        cloudLocalIP = jmdns.getIpAddress(cloudName);
        const bool found = cloudLocalIP.has_value();
        cloudIPHelperLog()->info("Found cloud: {}", found ? "true" : "false");
        cloudIPHelperLog()->info("The local Ip of cloud after jmdns :{}", orNull(cloudLocalIP));
        return found;
    } catch (const std::exception& e) {
        passFaults(e);
        cloudIPHelperLog()->error("Exception in CloudRegistrationService :{}", e.what());
        return false;
    }
}

bool CloudIPHelper::searchForPublicIpOfCloud() {
    // Cleared before each lookup so that an earlier silence does not carry over into the
    // registration that reads this flag afterwards.
    lookupUnanswered_ = false;
    try {
        cloudIPHelperLog()->info("Starting the public IP Search");
        cloudIPHelperLog()->info("Making the call to GAE");
        std::array<Text, 3> addresses;
        std::array<Text, 2> ports;
        lookupUnanswered_ = !gae->getCloudIPFromAmazon(cloudName, addresses, ports);
        // Copied whether or not the service answered, so results of an earlier lookup do not
        // linger; only an exception leaves them in place.
        cloudPublicIP = addresses[GAE_PUBLIC_IP_INDEX];
        gaeCloudLocalIP = addresses[GAE_LOCAL_IP_INDEX];
        httpPort = ports[0];
        httpsPort = ports[1];
        const bool found = hasText(cloudPublicIP) || hasText(gaeCloudLocalIP);
        cloudIPHelperLog()->info("Found cloud: {}", found ? "true" : "false");
        cloudIPHelperLog()->info("The local Ip of cloud after Gae request :{}", orNull(cloudLocalIP));
        cloudIPHelperLog()->info("The public Ip of cloud after Gae request :{}", orNull(cloudPublicIP));
        cloudIPHelperLog()->info("The gae Local Ip of cloud after Gae request :{}", orNull(gaeCloudLocalIP));
        return found;
    } catch (const CrawlAdapterException& e) {
        cloudIPHelperLog()->error("CrawlAdapterException in CloudRegistrationService :{}", orNull(e.getMessage()));
        return false;
    } catch (const std::exception& e) {
        passFaults(e);
        cloudIPHelperLog()->error("Exception in CloudRegistrationService :{}", e.what());
        return false;
    }
}

CloudAddressLookupFactory CloudIPHelper::addressLookupFactory() {
    return [](const Text& cloud, const Text& keystorePath) -> std::unique_ptr<CloudAddressLookup> {
        return std::make_unique<CloudIPHelper>(cloud, orEmpty(keystorePath));
    };
}

bool NetworkHelper::updateGaeIpFromServer(const Text& cloudName, const std::string& keyStorePath,
                                          std::span<Text> addresses, std::span<Text> ports) {
    // Function-local static, so one mutex serves every caller; it stays held during the request,
    // and concurrent calls queue behind it.
    static std::mutex lookupLock;
    std::lock_guard lock(lookupLock);
    ApiAdapter adapter(keyStorePath);
    adapter.getCloudIPFromAmazon(cloudName, addresses, ports);
    // The index test comes first because the caller's span may hold fewer than two entries: with
    // one entry, index 1 counts as not filled instead of being read.
    auto filled = [&](std::size_t i) { return i < addresses.size() && hasText(addresses[i]); };
    return filled(CloudIPHelper::GAE_LOCAL_IP_INDEX) || filled(CloudIPHelper::GAE_PUBLIC_IP_INDEX);
}

}  // namespace quillon
