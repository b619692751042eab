#pragma once
// Backup requests to the cloud: policy checks, backup job registration and
// status, statistics, the end-of-batch report, folder addition, decoupling
// and the pings of a privacy gateway and of the cloud server. Each request is
// one exchange on the adapter's client.

#include <optional>
#include <string>
#include <string_view>

#include "api/BaseAdapter.h"
#include "model/TransferObjects.h"

namespace quillon {

class BackupAdapter : public BaseAdapter {
public:
    using BaseAdapter::BaseAdapter;

    // "true" when the server answers 200, "false" for any other status.
    std::string isBackupPolicyEnabled(const std::string& host, const Text& userName, const Text& deviceUUID);

    // False only when the server answers 200 with an "isLatestVersion" header
    // (any case) whose value is not "true" (any case).
    bool isBackupPolicyLatest(const std::string& host, const Text& deviceUUID, const Text& lastModifiedTime,
                              const Text& token, const Text& userName, const Text& productVersion,
                              const Text& syncPolicy);

    // Registers (or, with update set, updates) a backup job; the job id the
    // server answers with, or the empty text.
    std::string sendCurrentBakupStatus(const std::string& host, const Text& deviceUUID,
                                       const ContainerBackupStatusTo& status, bool update, const Text& token,
                                       const Text& jobId);

    // Sends the compressed statistics document as it is.
    void sendBackupStatistics(std::string_view gzipBytes, const std::string& host, std::optional<int> port,
                              bool completeBackup, const Text& token);
    // Sends the file statistics document (UTF-8).
    void sendBackupFileStatistics(const std::string& document, const std::string& host, std::optional<int> port,
                                  const Text& userName, const Text& token);

    // Reports the end of a backup or restore batch to the record's server;
    // the batch id the server answers with, else the record's own.
    Text sendEmailNotification(const BackupOrRestoreStatusTo& status);

    // The status the server answers to the decoupling of the device; 0 when
    // no reply came.
    int getDecoupleResponse(const std::string& host, const Text& deviceUUID, const Text& token);

    // Adds a folder to the backup set.
    BackupCheckTO addFolderToBackup(const std::string& host, std::optional<int> port, const std::string& document,
                                    const Text& token);

    // The status of a ping; 0 when no reply came.
    int pingGatewayIP(const std::string& gatewayHost);
    int pingOssory(const std::string& host);

private:
    int ping(const std::string& host, const std::string& path, const char* logText);
};

}  // namespace quillon
