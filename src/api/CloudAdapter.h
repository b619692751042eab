#pragma once
// Account requests to the cloud: a fresh token and the notice that the user
// leaves the device. The GET in flight can be cancelled from another thread.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "api/BaseAdapter.h"
#include "model/TransferObjects.h"

namespace quillon {

class CloudAdapter : public BaseAdapter {
public:
    using BaseAdapter::BaseAdapter;

    // On status 200 the reply headers "token" and "cloudName" (either may be
    // absent when the server leaves it out); otherwise absent.
    std::optional<std::pair<Text, Text>> getAuthenticationToken(const std::string& ip, std::optional<int> port,
                                                                const Text& userName, const Text& token);

    // The status the server answers.
    int notifyUserExit(const std::string& ip, std::optional<int> port, const Text& userName, const Text& deviceName);

    // Device registration (POST .../register/device with the registration
    // document). Status 400 or 404 raises CrawlAdapterException "Response is
    // null"; 201 carries the body, token, flags and interface version of the
    // reply headers; any other status only its code. Network failures raise
    // CrawlAdapterException. (Defined in CloudAdapterRegistration.cpp.)
    ResponseTO registerDevice(const std::string& ip, std::optional<int> port, const Text& document,
                              const Text& userName, const Text& passwordDigest, const Text& firstRegistration,
                              const Text& encryptedPassword, const Text& productVersion);

    // Device-certificate check: on status 200 the reply header "certAuth"
    // ("false" when the header is missing), otherwise "false". Network
    // failures raise CrawlAdapterException.
    std::string validateDeviceCertAuthentication(const std::string& ip, std::optional<int> port,
                                                 const std::string& certificate);

    // Aborts the GET in flight, if any; it then raises CrawlAdapterException.
    void cancelHttpget() { abortRequest(); }

private:
    // Builds and sends a request; failures raise CrawlAdapterException.
    HttpReply send(const std::function<HttpRequest()>& build);
};

}  // namespace quillon
