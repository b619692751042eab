#pragma once
// Backup requests to the cloud: the backup policy and its checks, backup job
// registration and status, a file's backup id, statistics, the end-of-batch
// report, folder addition, the containers, the backed-up base folders, the
// device's record, decoupling and the pings of a privacy gateway and of the
// cloud server. Each request is one exchange on the adapter's client.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // The server's answer to a job report: its HTTP status (0 when no answer
    // came) and, on 200, the job id it named.
    struct JobReportAnswer {
        int status = 0;
        std::string jobId;
        bool taken() const { return status == HTTP_OK; }
    };
    // The same request as sendCurrentBakupStatus, with the whole answer.
    JobReportAnswer reportBackupJob(const std::string& host, const Text& deviceUUID,
                                    const ContainerBackupStatusTo& status, bool update, const Text& token,
                                    const Text& jobId);

    // Sends the compressed statistics document as it is. True when the
    // server answered 200; false after any other answer or a failure (logged).
    bool sendBackupStatistics(std::string_view gzipBytes, const std::string& host, std::optional<int> port,
                              bool completeBackup, const Text& token);
    // Sends the file statistics document (UTF-8).
    void sendBackupFileStatistics(const std::string& document, const std::string& host, std::optional<int> port,
                                  const Text& userName, const Text& token);

    // Reports the end of a backup or restore batch to the record's server;
    // the batch id the server answers with, else the record's own.
    Text sendEmailNotification(const BackupOrRestoreStatusTo& status);
    // The same report, for callers that must know whether the server took
    // it: none when no reply came or the reply was not a success (2xx).
    Text reportBatch(const BackupOrRestoreStatusTo& status);

    // The status the server answers to the decoupling of the device; 0 when
    // no reply came.
    int getDecoupleResponse(const std::string& host, const Text& deviceUUID, const Text& token);

    // Adds a folder to the backup set.
    BackupCheckTO addFolderToBackup(const std::string& host, std::optional<int> port, const std::string& document,
                                    const Text& token);

    // The status of a ping; 0 when no reply came.
    int pingGatewayIP(const std::string& gatewayHost);
    int pingOssory(const std::string& host);

    // --- Backup data (validation, de-duplication, uploads)

    // Sends the compressed change list; the reply's status and, on 200, its
    // bytes as they came. Absent after a network failure.
    std::optional<GzipTO> validateDeltaForBackUp(std::string_view gzipBytes, const std::string& host,
                                                 std::optional<int> port, bool completeBackup, const Text& token);
    // The server's backup id of a file with this MD5, or the empty text.
    std::string checkFileDedup(const std::string& host, const Text& md5, const Text& token);
    // Uploads one whole file (a folder: its headers only). Upload result
    // code: 1, 2, 3, 1007, 1008, 1009, 1011, 500 or 502.
    int uploadBackUpFile(const BackupTO& file, const std::string& host, std::optional<int> port,
                         const std::filesystem::path& localFile, const Text& token);
    // Aborts the upload in flight, if any; any thread.
    void cancelHttpPut() { abortRequest(); }
    // Uploads one chunk of a large file; the value of the reply header
    // "nextChunk", or the empty text. Throws UploadChunkFileException (507,
    // 1011, 502) or CrawlAdapterException.
    std::string getNextChunkValue(const BackupTO& file, const std::string& host, std::optional<int> port,
                                  const std::string& cloud, const Text& token, const ChunkFileElement& chunk,
                                  const Text& osType, const Text& deviceUUID, const Text& userName,
                                  const Text& backupId, bool throughGateway, const Text& prevGatewayName,
                                  int maxVersions, const Text& backupBatchId, const Text& legalHold);
    // Reports a restart point; the status, 0 after a failure.
    int sendRestartID(const BackupTO& file, const std::string& host, const Text& batchId, const Text& deviceUUID);
    // Superseded backup path: the whole-file upload for external storage
    // (the "backupId" reply header on 200), the merge of uploaded chunks (the
    // status) and the whole-file upload through a gateway (upload result).
    Text uploadExternalBackUpFile(const BackupTO& file, const std::string& host, std::optional<int> port,
                                  const std::filesystem::path& localFile, const Text& token);
    int storeFileInExternalStorage(const BackupTO& file, const std::string& host, std::optional<int> port,
                                   const std::string& cloud, const Text& token, const ChunkFileElement& chunk,
                                   const Text& osType, const Text& deviceUUID, const Text& backupId,
                                   const Text& userName, bool throughGateway, const Text& prevBackupId,
                                   const Text& prevGatewayName, int maxVersions);
    int uploadFileUsingGateway(const BackupTO& file, const std::string& gatewayHost, std::optional<int> port,
                               const std::filesystem::path& localFile, const std::string& cloud, const Text& token,
                               const Text& userName, const Text& deviceUUID, const Text& osType,
                               const Text& prevGatewayName, const Text& dedupBackupId, int maxVersions,
                               const Text& backupBatchId, const Text& legalHold);

    // --- Restore (device browsing, restore lists, downloads)

    // The user's devices; empty when the status is not 200 (420, 421 and 503
    // set the RestoreHelper flags); absent after a failure.
    std::optional<std::vector<DisplayTo>> getAllRegisteredDevicesByUser(const std::string& host,
                                                                        std::optional<int> port, const Text& token);
    // The stored entries below a folder, and the revisions of a file: empty
    // for a status other than 200 (503 on a listing sets
    // RestoreHelper::serviceUnavailable), the entries read so far when one
    // cannot be read; absent when the request itself failed.
    std::optional<std::vector<DisplayTo>> getAllBasePathForRegisteredDevicesByUser(const std::string& host,
                                                                                   std::optional<int> port,
                                                                                   const Text& deviceId,
                                                                                   const Text& token,
                                                                                   const Text& folderPath);
    std::optional<std::vector<DisplayTo>> getAllRevisionsForAFile(const std::string& host, std::optional<int> port,
                                                                  const Text& deviceId, const Text& token,
                                                                  const Text& folderPath, const Text& fileName);
    // The files a restore covers; absent when the status is not 200. Throws
    // CrawlAdapterException "Exception :" on any failure.
    std::optional<FileListElement> restoreFromSelectedDeviceToFolder(const std::string& host, std::optional<int> port,
                                                                     const Text& token, const std::string& document);
    std::optional<FileListElement> restoreFromSelectedFolderDeviceToFileElement(const std::string& host,
                                                                                std::optional<int> port,
                                                                                const Text& deviceUUID,
                                                                                const Text& token,
                                                                                const std::string& document);
    // One stored file from the cloud server or through a gateway, written to
    // the destination through a temporary file. Download result code (the
    // gateway form also 204).
    int downloadFile(const std::string& host, std::optional<int> port, const Text& token, const FileElement& file,
                     const std::filesystem::path& destination, const Text& deviceUUID);
    int downloadFileViaGateway(const std::string& gatewayHost, std::optional<int> port, const Text& token,
                               const FileElement& file, const std::filesystem::path& destination,
                               const Text& deviceUUID, const Text& userName, const Text& cloud);
    // A restore through a gateway as one stream: by chunks (1) or of whole
    // files (2), into the element's destination. Download result code or 204.
    int downloadFileViaGateway1(const std::string& gatewayHost, std::optional<int> port, const Text& token,
                                const Text& cloud, RestoreElement& restore);
    int downloadFileViaGateway2(const std::string& gatewayHost, std::optional<int> port, const Text& token,
                                const Text& cloud, RestoreElement& restore);

  private:
    // The batch report's exchange: the batch id (the server's, else the
    // record's) and whether the server took the report.
    std::pair<Text, bool> postBatchReport(const BackupOrRestoreStatusTo& status);
    int putFile(const char* path, const BackupTO& file, const std::string& host, std::optional<int> port,
                const std::filesystem::path& localFile, const Text& token, HttpReply& reply);
    int parseUploadResponse(const HttpReply& reply);
    int downloadSingle(HttpRequest request, const std::filesystem::path& destination, bool gateway);
    int downloadStream(HttpRequest request, RestoreElement& restore, bool byChunks);
    std::optional<FileListElement> restoreList(const char* path, const std::string& host, std::optional<int> port,
                                               const Text& token, const Text* deviceUUID, const std::string& document);
    HttpRequest streamRequest(const std::string& gatewayHost, std::optional<int> port, const Text& token,
                              const Text& cloud, const RestoreElement& restore, bool byChunks);
};

}  // namespace quillon
