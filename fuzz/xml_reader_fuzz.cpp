// Fuzzes the XML reader and the gzip inflate. The first input byte picks the
// way in: 0 the rest is an answer text for every text reader; 1 the rest is
// compressed first and given to every compressed-answer reader (so the XML
// reaches the strict and lenient readers); 2 the rest goes raw to inflate.
// Every reader must return a record or nothing, never crash or throw.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "model/xml/CreateXmlObject.h"
#include "model/xml/Gzip.h"
#include "model/xml/Xmlparser.h"

using namespace quillon;

namespace {

void textReaders(const Text& text) {
    (void)Xmlparser::parseBackupStatusElementResponse(text);
    (void)Xmlparser::parseGroupPolicyElementListResponse(text);
    (void)Xmlparser::parseGroupPolicyElementResponse(text);
    (void)Xmlparser::parseSyncPolicyElementResponse(text);
    (void)Xmlparser::parseContainerListElementResponse(text);
    (void)Xmlparser::parseDeviceRegistrationResponse(text);
    (void)Xmlparser::parseDeviceResponse(text);
    (void)Xmlparser::parseDeviceListResponse(text);
    (void)Xmlparser::parseFolderDeviceListResponse(text);
    (void)Xmlparser::parseCloudInformation(text);
    (void)Xmlparser::parsePushNotificationListElementResponse(text);
    (void)Xmlparser::parseinitiateCrawlXml(text);
    (void)Xmlparser::parseBackupPolicyElementResponse(text);
    (void)Xmlparser::parseFileListElementResponse(text);
    (void)Xmlparser::parseBackupElementResponse(text);
    (void)Xmlparser::parseCrawlXml(text);
    (void)Xmlparser::parsesearchResultResponse(text);
}

// Takes the streamed answer's batches and drops them.
struct Dropping final : xml::CrawlReplyHandler {
    void listStarted(xml::CrawlReplyList) override {}
    void files(xml::CrawlReplyList, FileEntries&&) override {}
    void renames(std::vector<RenamedElement>&&) override {}
};

void gzipReaders(std::span<const std::uint8_t> bytes) {
    (void)Xmlparser::parseBackupListResponse(bytes);
    (void)Xmlparser::parseMediaListResponse(bytes);
    (void)Xmlparser::parseMediaSyncResponse(bytes);
    (void)Xmlparser::parseCrawlGzip(bytes);
    Dropping dropping;
    (void)Xmlparser::readCrawlGzip(bytes, dropping);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    xml::setMaxInflatedBytes(1 << 20);
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string text(rest.begin(), rest.end());
    switch (data[0] % 3) {
        case 0:
            textReaders(text);
            break;
        case 1:
            gzipReaders(xml::gzip(text));
            break;
        default:
            gzipReaders(rest);
            try {
                (void)CreateXmlObject::decompress(rest);
            } catch (const xml::GzipError&) {
                // decompress reports failures to its caller
            }
            break;
    }
    return 0;
}
