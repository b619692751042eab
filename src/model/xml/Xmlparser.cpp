/*
 * The public readers choose a record type and a mode and send the answer down one path: readText
 * or readGzip obtains the document's text, then readDocument parses it and builds the record.
 * Unreadable input is caught along that path, logged and turned into an empty optional, so a
 * caller tests the result instead of catching. Two functions leave the path: readCrawlGzip feeds a
 * handler and builds no record, and printGzipString only logs the uncompressed text. No state is
 * kept between calls.
 */
#include "model/xml/Xmlparser.h"

#include "model/xml/Gzip.h"
#include "model/xml/XmlRecord.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace quillon {

namespace {

// constinit makes the compiler reject this object unless it is initialized at compile time, so it
// is ready even for code that runs during static initialization.
constinit const logging::FileLogger xmlparserLog{"Xmlparser"};

// Stands directly before the failure's own words, so a missing text is logged as "Exception :no
// answer text".
constexpr const char* kException = "Exception :";

// Takes the text by value so that it can be moved into the parser. Parsing and reading share one
// try because both report through XmlError: broken markup in the first, a root or child that does
// not fit R in the second. Other exceptions go on to the caller.
template <class R>
std::optional<R> readDocument(std::string text, xml::Mode mode, const char* failureText) {
    try {
        return xml::read<R>(xml::XmlDocument::parse(std::move(text)), mode);
    } catch (const xml::XmlError& e) {
        xmlparserLog()->error("{}{}", failureText, e.what());
        return std::nullopt;
    }
}

// An absent text is refused here, before it is dereferenced; an empty but present one goes on to
// the parser. The text is copied into readDocument's parameter, so the caller's stays unchanged.
template <class R>
std::optional<R> readText(const Text& xml, xml::Mode mode = xml::Mode::Lenient, const char* failureText = kException) {
    if (!xml) {
        xmlparserLog()->error("{}{}", failureText, "no answer text");
        return std::nullopt;
    }
    return readDocument<R>(*xml, mode, failureText);
}

// Uncompresses first, then joins the path of the text answers. GzipError is handled here because
// readDocument catches XmlError only. The mode has no default, so each caller has to state it.
template <class R>
std::optional<R> readGzip(std::span<const std::uint8_t> gzip, xml::Mode mode) {
    std::string text;
    try {
        text = xml::gunzipDocument(gzip);
    } catch (const xml::GzipError& e) {
        xmlparserLog()->error("{}{}", kException, e.what());
        return std::nullopt;
    }
    return readDocument<R>(std::move(text), mode, kException);
}

}  // namespace

// The mode is spelled out only because it precedes the failure text in the parameter list.
std::optional<BackupStatusElement> Xmlparser::parseBackupStatusElementResponse(const Text& xml) {
    return readText<BackupStatusElement>(xml, xml::Mode::Lenient, "Exception ");
}

std::optional<GroupPolicyElementList> Xmlparser::parseGroupPolicyElementListResponse(const Text& xml) {
    return readText<GroupPolicyElementList>(xml);
}

std::optional<GroupPolicyElement> Xmlparser::parseGroupPolicyElementResponse(const Text& xml) {
    return readText<GroupPolicyElement>(xml);
}

std::optional<SyncPolicyElement> Xmlparser::parseSyncPolicyElementResponse(const Text& xml) {
    return readText<SyncPolicyElement>(xml);
}

std::optional<ContainerListElement> Xmlparser::parseContainerListElementResponse(const Text& xml) {
    return readText<ContainerListElement>(xml);
}

std::optional<DeviceRegistrationElement> Xmlparser::parseDeviceRegistrationResponse(const Text& xml) {
    return readText<DeviceRegistrationElement>(xml);
}

std::optional<DeviceElement> Xmlparser::parseDeviceResponse(const Text& xml) {
    return readText<DeviceElement>(xml);
}

std::optional<DeviceListElement> Xmlparser::parseDeviceListResponse(const Text& xml) {
    return readText<DeviceListElement>(xml);
}

std::optional<FolderDeviceListElement> Xmlparser::parseFolderDeviceListResponse(const Text& xml) {
    return readText<FolderDeviceListElement>(xml);
}

// Shares the record type of the folder device list, so a change to that reader changes this one
// too.
std::optional<FolderDeviceListElement> Xmlparser::parseFolderFileListElementResponse(const Text& xml) {
    return parseFolderDeviceListResponse(xml);
}

std::optional<CloudInfoElement> Xmlparser::parseCloudInformation(const Text& xml) {
    return readText<CloudInfoElement>(xml);
}

std::optional<PushNotificationListElement> Xmlparser::parsePushNotificationListElementResponse(const Text& xml) {
    return readText<PushNotificationListElement>(xml);
}

std::optional<MiniCloudCompleteElementList> Xmlparser::parseinitiateCrawlXml(const Text& xml) {
    return readText<MiniCloudCompleteElementList>(xml);
}

std::optional<BackupPolicyElement> Xmlparser::parseBackupPolicyElementResponse(const Text& xml) {
    return readText<BackupPolicyElement>(xml);
}

std::optional<FileListElement> Xmlparser::parseFileListElementResponse(const Text& xml) {
    return readText<FileListElement>(xml);
}

std::optional<BackupElement> Xmlparser::parseBackupElementResponse(const Text& xml) {
    return readText<BackupElement>(xml);
}

std::optional<CrawlResponseElement> Xmlparser::parseCrawlXml(const Text& xml) {
    return readText<CrawlResponseElement>(xml);
}

std::optional<SearchResultElement> Xmlparser::parsesearchResultResponse(const Text& xml) {
    return readText<SearchResultElement>(xml);
}

std::optional<BackupListResponseElement> Xmlparser::parseBackupListResponse(GzipBytes gzip) {
    return readGzip<BackupListResponseElement>(gzip, xml::Mode::Strict);
}

std::optional<MediaListResponseElement> Xmlparser::parseMediaListResponse(GzipBytes gzip) {
    return readGzip<MediaListResponseElement>(gzip, xml::Mode::Strict);
}

std::optional<MediaSyncResponseElement> Xmlparser::parseMediaSyncResponse(GzipBytes gzip) {
    return readGzip<MediaSyncResponseElement>(gzip, xml::Mode::Strict);
}

// The overload of parseCrawlXml that takes a stored file ends here as well.
std::optional<CrawlResponseElement> Xmlparser::parseCrawlGzip(GzipBytes gzip) {
    return readGzip<CrawlResponseElement>(gzip, xml::Mode::Lenient);
}

// Batches already delivered are not taken back when a later part fails, so false means
// "incomplete", not "nothing delivered".
bool Xmlparser::readCrawlGzip(GzipBytes gzip, xml::CrawlReplyHandler& handler) {
    try {
        xml::readCrawlReplyGzip(gzip, handler);
        return true;
    } catch (const xml::GzipError& e) {
        xmlparserLog()->error("{}{}", kException, e.what());
    } catch (const xml::XmlError& e) {
        xmlparserLog()->error("{}{}", kException, e.what());
    }
    return false;
}

std::optional<CrawlResponseElement> Xmlparser::parseCrawlXml(const ResponseTO* answerFile) {
    // A null pointer gives no record and no log entry, whereas an answer without a file name is
    // logged below.
    if (answerFile == nullptr) return std::nullopt;
    std::string bytes;
    try {
        // Thrown to reach the handler below, so that a missing name and an unreadable file are
        // logged alike: XmlError and std::system_error both derive from std::runtime_error.
        if (!answerFile->response) throw xml::XmlError("no answer file");
        bytes = platform::readWholeFile(*answerFile->response);
    } catch (const std::runtime_error& e) {  // no answer file, or one that cannot be read
        xmlparserLog()->error("{}{}", kException, e.what());
        return std::nullopt;
    }
    // The span only views the bytes, which stay alive until the parse has returned.
    return parseCrawlGzip(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Xmlparser::printGzipString(GzipBytes gzip) {
    try {
        const std::string text = xml::toValidUtf8(xml::gunzipDocument(gzip));
        // Splits at line feeds: "a\r\n\nb" is logged as "a", an empty line and "b". A final line
        // feed adds no empty line, because start then equals the size and the loop ends.
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            xmlparserLog()->info("GZIP RESPONSE:{}", line);
            start = end + 1;
        }
    } catch (const xml::GzipError& e) {
        xmlparserLog()->error("Exception happened in printGzip string>>>>{}", e.what());
    }
}

}  // namespace quillon
