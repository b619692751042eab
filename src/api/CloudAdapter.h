#pragma once
// Account requests to the cloud: a fresh token and the notice that the user
// leaves the device. The GET in flight can be cancelled from another thread.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "api/BaseAdapter.h"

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

    // Aborts the GET in flight, if any; it then raises CrawlAdapterException.
    void cancelHttpget() { abortRequest(); }

private:
    // Builds and sends a request; failures raise CrawlAdapterException.
    HttpReply send(const std::function<HttpRequest()>& build);
};

}  // namespace quillon
