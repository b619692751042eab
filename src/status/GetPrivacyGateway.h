#pragma once
// The privacy gateway chosen from the fixed list of the white-label property
// "ZX-domain-sync" (comma-separated addresses): the fastest of the first five
// that answer. The single-thread sync uploader asks it when the gateway of a
// failed upload does not answer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/Text.h"

namespace quillon {

class Pinger;

class GetPrivacyGateway {
  public:
    GetPrivacyGateway() = delete;

    // What the fixed-list choice reads and pings with; the defaults (the
    // white-label value, one sync request client made from the settings on
    // first use) unless a test sets its own.
    struct Services {
        std::shared_ptr<Pinger> pinger;            // "/ZantrexBuilder/ping/", 200 when up
        std::function<std::string()> gatewayList;  // the property's text
    };

    // The first gateway in list order with the smallest response time among
    // the first five that answer; absent when none answers or the list is empty.
    static Text getPrivacyGatewayIP();

    // The property's items: split at every comma, not trimmed, empty items
    // at the end dropped.
    static std::vector<std::string> splitGatewayList(const std::string& text);

    static void setServices(Services services);
    static void resetServices();

    // At most this many answering gateways are measured.
    static constexpr std::size_t MAX_ANSWERING = 5;

  private:
    static Services services();
};

}  // namespace quillon
