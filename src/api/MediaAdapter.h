#pragma once
// Media requests to the cloud: the media-hub status and the list of the
// user's devices on the cloud.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

    // --- Media data

    // Sends the compressed media request document; the reply's status and,
    // on 200, its bytes as they came. Absent after a network failure.
    std::optional<GzipTO> validateDeltaForMedia(std::string_view gzipBytes, const std::string& ip, bool completeBackup,
                                                const Text& token);
    // Uploads one media file (a folder: its headers only). Result 1, 2, 3,
    // 1006, 1007, 1008, 1009 or 1011. Throws CrawlAdapterException.
    int uploadMediaFile(const MediaTO& media, const std::string& ip, const std::filesystem::path& localFile,
                        const Text& token);
    // Aborts the upload in flight, if any; any thread.
    void cancelHttpPut() { abortRequest(); }
};

}  // namespace quillon
