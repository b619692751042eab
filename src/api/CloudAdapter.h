#pragma once
// Account requests to the cloud: a fresh token, the account's storage use and
// the notice that the user leaves the device. The GET in flight can be cancelled from another thread.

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

    // The account's storage use: on status 200 the consumed storage is the
    // sum of the sizes of the folders the cloud lists (0 when it lists none);
    // any other status leaves both values 0. Raises CrawlAdapterException
    // "Exception ::" + the failure's text when no reply came or a 200 reply
    // cannot be read.
    CloudStorageTO getCloudStorageInfo(const std::string& ip, std::optional<int> port);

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
