#pragma once
// Backup requests to the cloud: the backup policy and its checks, backup job
// registration and status, a file's backup id, statistics, the end-of-batch
// report, folder addition, the containers, the backed-up base folders, the
// device's record, decoupling and the pings of a privacy gateway and of the
// cloud server. Each request is one exchange on the adapter's client.

#include <optional>
#include <string>
#include <string_view>

#include "api/BaseAdapter.h"
#include "model/TransferObjects.h"
#include "model/elements/DeviceElements.h"
#include "model/elements/FileElements.h"
#include "model/elements/PolicyElements.h"

namespace quillon {

class BackupAdapter : public BaseAdapter {
public:
    using BaseAdapter::BaseAdapter;

    // The backup policy of the device: with the device-policy flag "true"
    // (any case) the device's list of policies, else the one group policy as
    // a list of one. Any status but 200, or an answer that cannot be read,
    // gives the empty list. Raises CrawlAdapterException ("ClientProtocol
    // Exception " for a protocol error or an unreachable host, "Exception :"
    // for any other failure).
    GroupPolicyElementList getGroupPolicyElement(const std::string& host, const Text& deviceName, const Text& token,
                                                 const Text& deviceUUID, const Text& userName,
                                                 const Text& devicePolicyFlag);

    // "true" when the server answers 200, "false" for any other status.
    std::string isBackupPolicyEnabled(const std::string& host, const Text& userName, const Text& deviceUUID);

    // False only when the server answers 200 with an "isLatestVersion" header
    // (any case) whose value is not "true" (any case).
    bool isBackupPolicyLatest(const std::string& host, const Text& deviceUUID, const Text& lastModifiedTime,
                              const Text& token, const Text& userName, const Text& productVersion,
                              const Text& syncPolicy);

    // The server's record of a file, its backupId taken from the reply header
    // "backupId"; absent for any status but 200 and after any failure.
    std::optional<BackupElement> getBackupId(const std::string& host, const Text& deviceUUID, const BackupTO& file,
                                             const Text& token, const Text& batchIdForBackup);

    // The status of the device's last backup job. Every reply gives an
    // element carrying the reply's "batchId" header (empty text when there is
    // none) and the status as responseCode; only a 200 reply fills it from
    // the document. Raises CrawlAdapterException when no reply came
    // ("ClientProtocol Exception " for a protocol error, else "Exception :")
    // and when a 200 reply cannot be read.
    BackupStatusElement getBackupStatus(const std::string& host, const Text& token, const Text& jobType,
                                        const Text& deviceName, const Text& deviceUUID, const Text& userName);

    // The device's storage containers on status 200, else absent; failures
    // raise as getBackupStatus.
    std::optional<ContainerListElement> getContainerDetails(const std::string& host, const Text& deviceUUID,
                                                            const Text& userName);

    // The server's record of the device on status 200; absent otherwise and
    // after any failure.
    std::optional<DisplayTo> getUserForDevice(const std::string& host, const Text& token, const Text& deviceUUID);

    // The folders the server holds backups of for the user (with their
    // backup ids) on status 200; absent for other statuses and an answer that
    // cannot be read. Raises CrawlAdapterException "Exception :" when no
    // reply came.
    std::optional<FileListElement> getListOfBackedUpFolders(const std::string& host, std::optional<int> port,
                                                            const Text& token);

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
