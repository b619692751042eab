#pragma once
// The client of the maker's cloud-address lookup service: given a cloud name
// it answers with the installation's addresses and ports in reply headers.

#include <span>
#include <string>

#include "api/BaseAdapter.h"
#include "model/Text.h"

namespace quillon {

class ApiAdapter : public BaseAdapter {
  public:
    static constexpr const char* LOOKUP_PATH = "/DnsAPI/api/cloud/ip/";

    explicit ApiAdapter(const std::string& keystorePath) : BaseAdapter(keystorePath) {}
    explicit ApiAdapter(std::istream& keystoreStream) : BaseAdapter(keystoreStream) {}

    // Asks the lookup service (host: the installation setting) for the cloud.
    // On status 200 the reply headers fill the arrays that the caller made:
    // addresses[0] "LOCAL_IP", [1] "PUBLIC_IP", [2] "WIFI_IP"; ports[0]
    // "http-port", [1] "https-port". An entry is written only when the header
    // is there and the array has that index. Never throws: any failure leaves
    // the arrays as they were. False only when the network failed on the way
    // to the service (no connection, no answer in time); true when it
    // answered (any status) or the name cannot be asked about.
    bool getCloudIPFromAmazon(const Text& cloud, std::span<Text> addresses, std::span<Text> ports);
};

}  // namespace quillon
