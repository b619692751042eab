#pragma once
// The sync engine's requests: crawl start, delta exchange, group sync policy,
// whole-file uploads to the cloud and through a gateway, chunk uploads,
// single-file and batch downloads, and the gateway ping. One thread uses an
// adapter; cancelHttpPut and cancelHttpget may come from another thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/BaseAdapter.h"
#include "model/TransferObjects.h"
#include "model/elements/FileElements.h"
#include "model/elements/PolicyElements.h"
#include "model/stream/DownloadStreamReaders.h"

namespace quillon {

class SyncAdapter : public BaseAdapter {
  public:
    using BaseAdapter::BaseAdapter;

    // Aborts the upload or download in flight, if any.
    void cancelHttpPut() { abortRequest(); }
    void cancelHttpget() { abortRequest(); }

    // Status and, on 200, the reply text; a network failure gives 404.
    ResponseTO initiateCrawlRequest(const std::string& ip, std::optional<int> port, const Text& token);
    // Sends the compressed crawl delta to "/crawl/delta" (mini-cloud "0") or
    // "/crawl/mc/delta"; status and, on 200, the reply bytes as they came; a
    // network failure gives 404.
    GzipTO getDeltaGzip(std::string_view gzipBytes, const std::string& ip, std::optional<int> port,
                        const Text& miniCloudId, const Text& filePath, const Text& token);
    // The group sync policy on 200, else absent. Throws CrawlAdapterException.
    std::optional<SyncPolicyElement> getSyncPolicyElement(const std::string& ip, std::optional<int> port,
                                                          const Text& deviceName, const Text& token,
                                                          const Text& deviceUUID, const Text& userName);
    // One file from the gateway (`downloadFile`) or the cloud server
    // (`downloadFile1`), or its thumbnail (`isDod`), written to the target
    // through a temporary file and checked against the "fileMD5" header
    // (not for a thumbnail). Download result code; the record's MD5 is set on
    // success. Throws CrawlAdapterException.
    int downloadFile(const std::string& ip, FileTO& file, std::optional<int> port, const std::filesystem::path& target,
                     bool isDod, const Text& token, const Text& userName);
    int downloadFile1(const std::string& ip, FileTO& file, std::optional<int> port, const std::filesystem::path& target,
                      bool isDod, const Text& token);
    // The batch download: the reply body, whatever its status, goes to the
    // reader. Returns the status. A stream that breaks or is malformed is
    // logged and leaves the reader's result at 2; a failure before any reply
    // throws CrawlAdapterException.
    int downloadFileUsingMultiPart(const std::string& requestText, const std::string& ip, std::optional<int> port,
                                   bool isDod, const Text& deviceUUID, const Text& batchId,
                                   stream::DownloadStreamReader& reader);
    // The same with the request document produced while it is sent.
    int downloadFileUsingMultiPart(StreamBody requestBody, const std::string& ip, std::optional<int> port, bool isDod,
                                   const Text& deviceUUID, const Text& batchId, stream::DownloadStreamReader& reader);
    // Whole-file upload. Result 1, 2, 3, 4 (conflict: the server's
    // "upload-conflict" name appended to `conflict`), 1006, 1007, 1008, 1009,
    // 1010 or 1011. Throws CrawlAdapterException.
    int uploadFile(const FileTO& file, const std::string& ip, std::optional<int> port,
                   const std::filesystem::path& localFile, std::string* conflict, const Text& token);
    int uploadFileToZantrex(const FileTO& file, const std::string& ip, std::optional<int> port, std::string* conflict,
                            const Text& token);
    // One chunk of a large file; the "nextChunk" reply header or the empty
    // text. Throws UploadChunkFileException (507, 1011) or CrawlAdapterException.
    std::string getNextChunkValue(const FileTO& file, const std::string& ip, std::optional<int> port,
                                  const std::string& cloud, const Text& token, const ChunkFileElement& chunk,
                                  const Text& osType, const Text& deviceUUID, const Text& userName,
                                  const Text& backupId, bool throughGateway, const Text& prevGatewayName,
                                  int maxVersions);
    // The status of the gateway's ping; 0 after a failure.
    int pingGatewayIP(const std::string& gatewayIp);

  private:
    int multiPartDownload(decltype(HttpRequest::body) requestBody, const std::string& ip, std::optional<int> port,
                          bool isDod, const Text& deviceUUID, const Text& batchId,
                          stream::DownloadStreamReader& reader);
    int parseUploadResponse(const HttpReply& reply, std::string* conflict);
    int download(HttpRequest request, FileTO& file, const std::filesystem::path& target, bool isDod);
    std::string relativePath(const FileTO& file) const;
    // "/ZantrexBuilder/cloud" + cloudName + the operation path on the gateway.
    Text gatewayCloudUri(const std::string& ip, std::optional<int> port, const std::string& operationPath);
};

}  // namespace quillon
