#pragma once
// Turns the server's XML answers back into element records. Answers that
// arrive as text are read leniently (undeclared children skipped); of the
// compressed answers, "backup-response" and both "media-response" records are
// read strictly (an undeclared child anywhere makes the answer unreadable) and
// "crawl-response" leniently.
//
// No reader throws: an unreadable answer (no text, not XML, wrong root, an
// undeclared child in a strict read, a missing required child, a number that
// does not parse, bytes that are not gzip, a cut-off or oversized gzip member)
// is logged as "Exception :" with the failure and gives no record. Readers
// share nothing and may run on several threads at once.

#include <cstdint>
#include <optional>
#include <span>

#include "model/Text.h"
#include "model/TransferObjects.h"
#include "model/elements/DeviceElements.h"
#include "model/elements/FileElements.h"
#include "model/elements/PolicyElements.h"
#include "model/xml/CrawlReplyReader.h"

namespace quillon {

class Xmlparser {
  public:
    Xmlparser() = delete;

    using GzipBytes = std::span<const std::uint8_t>;

    // --- Text answers (lenient)

    // Logs "Exception " (without the colon) on failure.
    static std::optional<BackupStatusElement> parseBackupStatusElementResponse(const Text& xml);
    static std::optional<GroupPolicyElementList> parseGroupPolicyElementListResponse(const Text& xml);
    static std::optional<GroupPolicyElement> parseGroupPolicyElementResponse(const Text& xml);
    static std::optional<SyncPolicyElement> parseSyncPolicyElementResponse(const Text& xml);
    static std::optional<ContainerListElement> parseContainerListElementResponse(const Text& xml);
    static std::optional<DeviceRegistrationElement> parseDeviceRegistrationResponse(const Text& xml);
    static std::optional<DeviceElement> parseDeviceResponse(const Text& xml);
    static std::optional<DeviceListElement> parseDeviceListResponse(const Text& xml);
    static std::optional<FileListElement> parseFileListElementResponse(const Text& xml);
    static std::optional<FolderDeviceListElement> parseFolderDeviceListResponse(const Text& xml);
    static std::optional<FolderDeviceListElement> parseFolderFileListElementResponse(const Text& xml);
    static std::optional<BackupElement> parseBackupElementResponse(const Text& xml);
    static std::optional<CloudInfoElement> parseCloudInformation(const Text& xml);
    static std::optional<PushNotificationListElement> parsePushNotificationListElementResponse(const Text& xml);
    static std::optional<MiniCloudCompleteElementList> parseinitiateCrawlXml(const Text& xml);
    static std::optional<CrawlResponseElement> parseCrawlXml(const Text& xml);
    static std::optional<BackupPolicyElement> parseBackupPolicyElementResponse(const Text& xml);
    static std::optional<SearchResultElement> parsesearchResultResponse(const Text& xml);

    // --- Compressed answers

    static std::optional<BackupListResponseElement> parseBackupListResponse(GzipBytes gzip);  // strict
    static std::optional<MediaListResponseElement> parseMediaListResponse(GzipBytes gzip);    // strict
    static std::optional<MediaSyncResponseElement> parseMediaSyncResponse(GzipBytes gzip);    // strict
    static std::optional<CrawlResponseElement> parseCrawlGzip(GzipBytes gzip);                // lenient
    // The same answer read as a stream, its entries handed to the handler in
    // batches as they are read (see CrawlReplyReader.h); false (logged as
    // above) when it is unreadable, after some batches may have been handed
    // over. What the handler throws passes through.
    static bool readCrawlGzip(GzipBytes gzip, xml::CrawlReplyHandler& handler);
    // The answer stored as gzip bytes in the file named by answerFile->response;
    // no record when there is no answer.
    static std::optional<CrawlResponseElement> parseCrawlXml(const ResponseTO* answerFile);

    // Logs each line of the uncompressed answer as "GZIP RESPONSE:" + line.
    static void printGzipString(GzipBytes gzip);
};

}  // namespace quillon
