#pragma once
// The server requests of a restore as the restore window makes them: the
// device list, a folder's stored entries, a file's versions, the batch
// report and the restore stream through a gateway. One client per batch
// report (the report replaces the window's client); the download keeps its
// own. The real one sends through a BackupAdapter made from the settings.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Text.h"
#include "model/TransferObjects.h"
#include "model/elements/DeviceElements.h"

namespace quillon {

class RestoreCloud {
  public:
    virtual ~RestoreCloud() = default;
    // Absent when the request itself failed (no answer); empty for a status
    // other than 200 (the device list raises the RestoreHelper flags).
    virtual std::optional<std::vector<DisplayTo>> devices(const std::string& host, std::optional<int> port,
                                                          const Text& token) = 0;
    virtual std::optional<std::vector<DisplayTo>> listing(const std::string& host, std::optional<int> port,
                                                          const Text& deviceId, const Text& token,
                                                          const Text& folderPath) = 0;
    virtual std::optional<std::vector<DisplayTo>> versions(const std::string& host, std::optional<int> port,
                                                           const Text& deviceId, const Text& token,
                                                           const Text& folderPath, const Text& fileName) = 0;
    // The batch id the server answers with (the record's when none); raises
    // on any failure.
    virtual Text sendEmailNotification(const BackupOrRestoreStatusTo& status) = 0;
    // The restore stream by chunks into the request's destination; the
    // download result code. Raises CrawlAdapterException when the stream
    // breaks.
    virtual int downloadFileViaGateway1(const std::string& gatewayHost, std::optional<int> port, const Text& token,
                                        const Text& cloud, RestoreElement& restore) = 0;
    // Ends the exchange in flight, if any; any thread.
    virtual void abortRequest() = 0;
};

// A client over a BackupAdapter of the settings' cloud name and key store.
std::shared_ptr<RestoreCloud> makeAdapterRestoreCloud();

}  // namespace quillon
