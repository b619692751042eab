#pragma once
// Raises a support request on the cloud installation and sends the agent's
// four log files with it as one zip archive ("cvlog.zip" in the product
// folder, deleted again afterwards). Static: one request client for the
// process, one request at a time.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Text.h"
#include "model/elements/DeviceElements.h"

struct zip;  // libzip's archive

namespace quillon {

// The support request client as SupportHelper uses it (SupportAdapter in the
// agent; tests plug in fakes).
class SupportClient {
  public:
    virtual ~SupportClient() = default;
    virtual bool sendSupportMessage(const std::string& cloudName, const NewSupportElement& document,
                                    const std::string& serverAddress) = 0;
    virtual Text getRequestID() const = 0;
    virtual bool sendSupportLogsNew(const std::filesystem::path& archive, const Text& cloudName, const Text& userName,
                                    const std::string& serverAddress) = 0;
};

class SupportHelper {
  public:
    SupportHelper() = delete;

    static constexpr int RESULT_SENT = 2;    // request accepted and logs uploaded
    static constexpr int RESULT_FAILED = 1;  // every other case
    static constexpr const char* ARCHIVE_NAME = "cvlog.zip";
    // The log files in the order they are listed and archived.
    static const std::vector<std::string>& logFileNames();

    // Raises a support request with the list of log files, to the current
    // cloud address; with attachLogs, zips and uploads the logs under the
    // request's id. 2 when the request was accepted and the logs uploaded,
    // else 1. A call while another one runs sends nothing and gives 1.
    static int sendNewSupportLogs(const Text& cloudName, const Text& userName, const Text& deviceName, bool attachLogs);
    // Writes "cvlog.zip" (a left-over one, file or link, is removed first);
    // absent, with no archive left behind, when it cannot be written or no
    // log file exists.
    static std::optional<std::filesystem::path> compressLogs();
    // One element per log file, in order: name, length and last-modified time
    // (ms since 1970); "0" and "0" for a missing file.
    static std::vector<LogFileInfoElement> getLogFileInfo();
    // Adds the file as an entry named by its file name (UTF-8, no folder);
    // nothing happens for a missing file. False when libzip refused it.
    static bool addEntryToZip(const std::filesystem::path& file, zip* archive);

    static Text getSupportRequestId();
    static void setSupportRequestId(Text id);
    // True while sendNewSupportLogs runs. Callers test it first; they never
    // set it themselves (sendNewSupportLogs claims it).
    static bool isSupportRequestInitiated();
    static void setSupportRequestInitiated(bool initiated);

    // The request client; the default is a SupportAdapter with the settings'
    // key-store path, made on first use.
    static void setClient(std::shared_ptr<SupportClient> client);
    static void resetClient();
};

}  // namespace quillon
