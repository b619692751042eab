#pragma once
// Media requests to the cloud: the media-hub status and the list of the
// user's devices on the cloud.

#include <optional>
#include <string>
#include <vector>

#include "api/BaseAdapter.h"
#include "model/TransferObjects.h"

namespace quillon {

class MediaAdapter : public BaseAdapter {
public:
    using BaseAdapter::BaseAdapter;

    // True when the server answers 200 with the header "status" exactly "on";
    // a 200 without that header raises CrawlAdapterException.
    bool checkIfMediaHubIsEnabled(const std::string& ip, std::optional<int> port, const Text& token);

    // The user's devices on the cloud, in the server's order, on status 200
    // (empty when it lists none); absent for any other status and for an
    // answer that cannot be read. No token travels. Raises
    // CrawlAdapterException "Exception " + the failure's text when no reply
    // came.
    std::optional<std::vector<DisplayTo>> getListOfDeviceOnCloud(const std::string& ip, std::optional<int> port);
};

}  // namespace quillon
