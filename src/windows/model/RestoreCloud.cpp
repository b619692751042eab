/*
 * Carries out the restore window's server requests by handing each one, with its arguments
 * unchanged, to a BackupAdapter built from stored settings. Results and exceptions come back as
 * the adapter gives them: nothing is retried or logged here, so the caller decides about a second
 * attempt on another port.
 */
#include "windows/model/RestoreCloud.h"

#include "api/BackupAdapter.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

class AdapterRestoreCloud final : public RestoreCloud {
  public:
    // The cloud name and key store path are read once, at construction. A later change of these
    // settings reaches only clients made afterwards.
    AdapterRestoreCloud()
        : adapter_(orEmpty(SettingHelper::getCloudName()), orEmpty(SettingHelper::getKeystorePath())) {}

    std::optional<std::vector<DisplayTo>> devices(const std::string& host, std::optional<int> port,
                                                  const Text& token) override {
        return adapter_.getAllRegisteredDevicesByUser(host, port, token);
    }
    std::optional<std::vector<DisplayTo>> listing(const std::string& host, std::optional<int> port,
                                                  const Text& deviceId, const Text& token,
                                                  const Text& folderPath) override {
        return adapter_.getAllBasePathForRegisteredDevicesByUser(host, port, deviceId, token, folderPath);
    }
    std::optional<std::vector<DisplayTo>> versions(const std::string& host, std::optional<int> port,
                                                   const Text& deviceId, const Text& token, const Text& folderPath,
                                                   const Text& fileName) override {
        return adapter_.getAllRevisionsForAFile(host, port, deviceId, token, folderPath, fileName);
    }
    Text sendEmailNotification(const BackupOrRestoreStatusTo& status) override {
        return adapter_.sendEmailNotification(status);
    }
    int downloadFileViaGateway1(const std::string& gatewayHost, std::optional<int> port, const Text& token,
                                const Text& cloud, RestoreElement& restore) override {
        return adapter_.downloadFileViaGateway1(gatewayHost, port, token, cloud, restore);
    }
    // Can be called while a download runs on the same adapter in another thread, so this wrapper
    // must not add a lock that the download holds.
    void abortRequest() override { adapter_.abortRequest(); }

  private:
    BackupAdapter adapter_;
};

}  // namespace

// Each call builds a new client and so reads the settings again.
std::shared_ptr<RestoreCloud> makeAdapterRestoreCloud() {
    return std::make_shared<AdapterRestoreCloud>();
}

}  // namespace quillon
