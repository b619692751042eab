#pragma once
// Support requests to the support service: open a support request, then
// upload the zipped logs under its identifier.

#include <filesystem>
#include <string>

#include "api/BaseAdapter.h"
#include "model/elements/DeviceElements.h"

namespace quillon {

class SupportAdapter : public BaseAdapter {
  public:
    using BaseAdapter::BaseAdapter;

    // Opens a support request with the written support document; on status
    // 200 the reply's "request-id" becomes the stored request id. An absent
    // document sends nothing. True on status 200.
    bool sendSupportMessage(const std::string& pathValue, const Text& xmlRequest, const std::string& supportHost);
    // The same with the support document, written as UTF-8 XML first; a
    // document that cannot be written sends nothing and gives false.
    bool sendSupportMessage(const std::string& pathValue, const NewSupportElement& supportElement,
                            const std::string& supportHost);

    // Uploads the log archive to the support service of the installation
    // settings, under the stored request id; without one nothing is sent and
    // the result is false. True on status 200.
    bool sendSupportLogs(const std::filesystem::path& logArchive, const std::string& requestIdentifier);

    // Uploads the log archive to the given host; on status 200 the reply's
    // "requestId" becomes the stored request id. True on status 200.
    bool sendSupportLogsNew(const std::filesystem::path& logArchive, const Text& cloud, const Text& userName,
                            const std::string& supportHost);

    const Text& getRequestID() const { return requestID; }

  private:
    Text requestID;
};

}  // namespace quillon
