#pragma once
// Media requests to the cloud. This part holds the media-hub status check.

#include <optional>
#include <string>

#include "api/BaseAdapter.h"

namespace quillon {

class MediaAdapter : public BaseAdapter {
public:
    using BaseAdapter::BaseAdapter;

    // True when the server answers 200 with the header "status" exactly "on";
    // a 200 without that header raises CrawlAdapterException.
    bool checkIfMediaHubIsEnabled(const std::string& ip, std::optional<int> port, const Text& token);
};

}  // namespace quillon
