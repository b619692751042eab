#pragma once
// Update requests to the cloud: is a newer build offered, and its download.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "api/BaseAdapter.h"

namespace quillon {

class UpdateAdapter : public BaseAdapter {
  public:
    using BaseAdapter::BaseAdapter;

    // Bounds of this adapter's exchanges: the connection with its TLS
    // handshake, and the longest time without a byte moving.
    void setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds noProgress) {
        httpclient.setConnectTimeout(connect);
        httpclient.setReadTimeout(noProgress);
    }

    // The largest installer a download takes in: an answer that declares or
    // brings more is refused, with an error line naming `setting` (the
    // setting that raises the bound; empty: none), and nothing is kept.
    static constexpr std::uint64_t DEFAULT_MAX_DOWNLOAD_BYTES = std::uint64_t{512} << 20;
    void setMaxDownloadBytes(std::uint64_t bytes, std::string setting = {}) {
        maxDownloadBytes_ = bytes;
        maxDownloadSetting_ = std::move(setting);
    }

    // The newest version the server offers (reply header "current-version" on
    // status 200); absent otherwise and after a failure.
    Text checkCloudForVersion(const std::string& ip, std::optional<int> port, const Text& productType,
                              const Text& productVersion);

    // Downloads the installer to the target path. The bytes go to a temporary
    // file beside it that replaces the target only once the whole body has
    // arrived, so any failure leaves the target as it was; the bytes are
    // written as they come, never held whole. True when written.
    bool downloadLatestVersion(const std::string& ip, std::optional<int> port, const Text& cloud,
                               const Text& productVersion, const Text& productType,
                               const std::filesystem::path& targetPath, const Text& deviceUUID, bool serviceUpdate);

  private:
    std::uint64_t maxDownloadBytes_ = DEFAULT_MAX_DOWNLOAD_BYTES;
    std::string maxDownloadSetting_;
};

}  // namespace quillon
