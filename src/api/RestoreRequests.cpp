// The restore side of backup: device and stored-entry browsing, the restore
// lists, single-file downloads and the restore streams of a gateway.
#include <chrono>

#include "api/BackupAdapter.h"
#include "api/DataTransfer.h"
#include "model/AdapterResponseCodes.h"
#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "model/elements/ObjectUtils.h"
#include "model/fs/RestoreHelper.h"
#include "model/stream/DownloadStreamReaders.h"
#include "model/xml/Xmlparser.h"
#include "platform/Faults.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger restoreRequestsLog{"BackupAdapter"};

using Codes = AdapterResponseCodes;
using std::chrono::milliseconds;

// 86400000 ms is 24 hours. The single-file downloads and the whole-file stream use it as both
// connect and read timeout.
constexpr milliseconds kWholeDownloadTimeout{86400000};
// 1200000 ms is 20 minutes, used as both connect and read timeout for the restore stream that
// comes in chunks.
constexpr milliseconds kChunkDownloadTimeout{1200000};

// The stored entries of a browsing reply, converted one by one so that a bad
// entry keeps the ones before it.
std::vector<DisplayTo> convertEntries(const FolderDeviceListElement& list) {
    // Declared outside the try so that the entries converted so far survive the exception. If the
    // third of five entries throws std::invalid_argument, the result holds the first two, and the
    // last two are not tried.
    std::vector<DisplayTo> out;
    try {
        for (const auto& entry : list.deviceFolderElementList) out.push_back(ObjectUtils::convertToFolderDevice(entry));
    } catch (const std::invalid_argument& e) {
        // Other exception types are not caught here. They reach the handler of the calling
        // request, which then gives an absent result instead of a partial list.
        restoreRequestsLog()->error("Exception :{}", e.what());
    }
    return out;
}

// The download result of a status other than 200.
int downloadStatusResult(int status, bool gateway) {
    restoreRequestsLog()->info("Download response code : {}", status);
    // The gateway flag matters for one status. On HTTP_NO_RESPONSE a gateway download returns that
    // HTTP status itself, while a direct cloud download returns FILE_DOWNLOAD_RESPONSE_FAILED.
    // Callers of the gateway downloads must therefore expect a raw status among the result codes.
    // A status outside the table ends as FILE_DOWNLOAD_RESPONSE_FAILED.
    return mapStatus(status,
                     {{HttpStatusCodes::HTTP_FILE_NOT_FOUND, Codes::FILE_DOWNLOAD_FILE_NOT_FOUND},
                      {HttpStatusCodes::HTTP_USERDEVICE_BLOCKED, Codes::DEVICE_BLOCKED},
                      {HttpStatusCodes::HTTP_DEVICE_SESSION_EXPIRED, Codes::AUTH_TOKEN_ERROR},
                      {HttpStatusCodes::HTTP_NO_RESPONSE,
                       gateway ? HttpStatusCodes::HTTP_NO_RESPONSE : Codes::FILE_DOWNLOAD_RESPONSE_FAILED}},
                     Codes::FILE_DOWNLOAD_RESPONSE_FAILED);
}

// A download that failed before its body was being read.
[[noreturn]] void downloadFailed(const HttpFailure& e) {
    // Must run inside a catch block, because std::current_exception() attaches the failure being
    // handled as the cause and would be null elsewhere. A protocol failure gets a prefix in its
    // message, and the other kinds pass their own text on unchanged.
    if (e.kind() == HttpFailure::Kind::Protocol) {
        restoreRequestsLog()->error("ClientProtocol Exception {}", e.what());
        throw CrawlAdapterException(std::string("ClientProtocol Exception ") + e.what(), std::current_exception());
    }
    restoreRequestsLog()->error("IOException {}", e.what());
    throw CrawlAdapterException(e.what(), std::current_exception());
}

// The name a broken restore stream is logged under.
const char* streamFailureName(HttpFailure::Kind kind) {
    // Timeout and Aborted have names of their own, and the remaining kinds share
    // "SocketException". The result is a string literal, so the caller has nothing to free.
    switch (kind) {
        case HttpFailure::Kind::Timeout:
            return "InterruptedByTimeoutException";
        case HttpFailure::Kind::Aborted:
            return "InterruptedIOException";
        default:
            return "SocketException";
    }
}

}  // namespace

// Gives three different answers. The result is absent when the request fails or a 200 reply cannot
// be parsed, an empty list on another status, and the converted devices otherwise. A caller that
// gets an empty list has to look at the RestoreHelper flags to learn whether the device is
// blocked, the session has expired or the server is down.
std::optional<std::vector<DisplayTo>> BackupAdapter::getAllRegisteredDevicesByUser(const std::string& host,
                                                                                   std::optional<int> port,
                                                                                   const Text& token) {
    try {
        auto r = request("GET", cloudUri(host, port, "/backup/device/all"));
        r.headers.set("token", token);
        HttpReply reply = httpclient.execute(r);
        // Starts as a present but empty list, so a status other than 200 does not look like a
        // failed request.
        std::optional<std::vector<DisplayTo>> result = std::vector<DisplayTo>{};
        if (reply.status == HttpStatusCodes::HTTP_OK) {
            auto devices = Xmlparser::parseDeviceListResponse(reply.text());
            if (devices) {
                result = ObjectUtils::convertToDeviceList(*devices);
            } else {
                // A 200 reply that does not parse is turned into the absent result here, the same
                // answer as a network failure.
                result.reset();
            }
        }
        // The three flags are shared through RestoreHelper. This method raises them but does not
        // lower them, so a flag from an earlier call is still up after a later success unless
        // other code resets it.
        if (reply.status == HttpStatusCodes::HTTP_USERDEVICE_BLOCKED) RestoreHelper::deviceBlocked = true;
        if (reply.status == HttpStatusCodes::HTTP_DEVICE_SESSION_EXPIRED) RestoreHelper::sessionExpired = true;
        if (reply.status == HttpStatusCodes::HTTP_SERVER_DOWN) RestoreHelper::serviceUnavailable = true;
        return result;
    } catch (const std::exception& e) {
        passFaults(e);
        restoreRequestsLog()->error("Exception getting device list by user :{}", e.what());
        return std::nullopt;
    }
}

// Lists what is stored under one folder of a device. Of the RestoreHelper flags it raises just
// serviceUnavailable, so a blocked device or an expired session shows here as a plain empty list.
std::optional<std::vector<DisplayTo>> BackupAdapter::getAllBasePathForRegisteredDevicesByUser(
    const std::string& host, std::optional<int> port, const Text& deviceId, const Text& token, const Text& folderPath) {
    try {
        auto r = request("GET", cloudUri(host, port, "/backup/files/child/agent"));
        r.headers.set("token", token);
        r.headers.set("deviceId", deviceId);
        r.headers.set("filePath", folderPath);
        HttpReply reply = httpclient.execute(r);
        if (reply.status == HttpStatusCodes::HTTP_SERVER_DOWN) RestoreHelper::serviceUnavailable = true;
        if (reply.status != HttpStatusCodes::HTTP_OK) return std::vector<DisplayTo>{};
        auto entries = Xmlparser::parseFolderDeviceListResponse(reply.text());
        // An unparsable 200 reply counts as empty here, unlike in the device list above, where it
        // gives an absent result. Absent from this method means that an exception was caught.
        return entries ? convertEntries(*entries) : std::vector<DisplayTo>{};
    } catch (const std::exception& e) {
        passFaults(e);
        restoreRequestsLog()->error("{}", e.what());
        return std::nullopt;
    }
}

// Works like the folder browsing, with the file name as one more header, but raises no
// RestoreHelper flag. A status other than 200 and an unparsable reply both give an empty list, and
// a caught exception gives an absent one.
std::optional<std::vector<DisplayTo>> BackupAdapter::getAllRevisionsForAFile(const std::string& host,
                                                                             std::optional<int> port,
                                                                             const Text& deviceId, const Text& token,
                                                                             const Text& folderPath,
                                                                             const Text& fileName) {
    try {
        auto r = request("GET", cloudUri(host, port, "/backup/agent/files/version"));
        r.headers.set("token", token);
        r.headers.set("deviceId", deviceId);
        r.headers.set("filePath", folderPath);
        r.headers.set("fileName", fileName);
        HttpReply reply = httpclient.execute(r);
        if (reply.status != HttpStatusCodes::HTTP_OK) return std::vector<DisplayTo>{};
        auto entries = Xmlparser::parseFolderFileListElementResponse(reply.text());
        return entries ? convertEntries(*entries) : std::vector<DisplayTo>{};
    } catch (const std::exception& e) {
        passFaults(e);
        restoreRequestsLog()->error("{}", e.what());
        return std::nullopt;
    }
}

std::optional<FileListElement> BackupAdapter::restoreFromSelectedDeviceToFolder(const std::string& host,
                                                                                std::optional<int> port,
                                                                                const Text& token,
                                                                                const std::string& document) {
    // The null device pointer makes restoreList leave out the "deviceUUID" header.
    return restoreList("/backup/files/all", host, port, token, nullptr, document);
}

std::optional<FileListElement> BackupAdapter::restoreFromSelectedFolderDeviceToFileElement(
    const std::string& host, std::optional<int> port, const Text& deviceUUID, const Text& token,
    const std::string& document) {
    return restoreList("/backup/folder/files/all", host, port, token, &deviceUUID, document);
}

// Posts the XML document for both restore lists, which differ in their path and in the optional
// device header. A status other than 200 gives an absent result, but a failed request throws,
// whereas the browsing methods above turn it into an absent result.
std::optional<FileListElement> BackupAdapter::restoreList(const char* path, const std::string& host,
                                                          std::optional<int> port, const Text& token,
                                                          const Text* deviceUUID, const std::string& document) {
    try {
        auto r = request("POST", cloudUri(host, port, path));
        r.headers.set("token", token);
        r.headers.set(CONTENT_TYPE, TEXT_XML);
        if (deviceUUID != nullptr) r.headers.set("deviceUUID", *deviceUUID);
        r.body = document;
        HttpReply reply = httpclient.execute(r);
        if (reply.status != HttpStatusCodes::HTTP_OK) return std::nullopt;
        return Xmlparser::parseFileListElementResponse(reply.text());
    } catch (const std::exception& e) {
        passFaults(e);
        restoreRequestsLog()->error("Exception :{}", e.what());
        // The message is a fixed text. The details are in the log and in the attached exception.
        throw CrawlAdapterException("Exception :", std::current_exception());
    }
}

// Shared end of the two single-file downloads. The order is to open the destination, receive the
// body into it, check the status and then commit. The gateway flag does not change the transfer,
// just the mapping of a bad status.
int BackupAdapter::downloadSingle(HttpRequest r, const std::filesystem::path& destination, bool gateway) {
    // Held in an optional so that opening has its own handler while the file object lives until
    // the method returns. The destination is opened before the request goes out, so a path that
    // cannot be opened costs no network traffic.
    std::optional<DownloadedFile> file;
    try {
        file.emplace(destination);
    } catch (const std::system_error& e) {
        restoreRequestsLog()->error("FileNotFoundException :{}", e.what());
        throw CrawlAdapterException(std::string("FileNotFoundException :") + e.what(), std::current_exception());
    }
    std::optional<HttpReply> received;
    try {
        received = receiveInto(httpclient, r, *file, restoreRequestsLog());
    } catch (const HttpFailure& e) {
        downloadFailed(e);
    }
    // receiveInto came back without a reply and without throwing an HttpFailure. With no status to
    // map, this is reported as an internal error.
    if (!received) return Codes::FILE_DOWNLOAD_INTERNAL_ERROR;
    const HttpReply& reply = *received;
    // Has to come before the commit, otherwise the body of an error reply would be kept as the
    // restored file.
    if (reply.status != HttpStatusCodes::HTTP_OK) return downloadStatusResult(reply.status, gateway);
    // The request knows no digest of the file, so there is nothing to compare.
    try {
        // Success is reported after commit returns. An exception from it becomes an internal error
        // code, not an exception for the caller.
        file->commit();
        return Codes::FILE_DOWNLOAD_SUCESS;
    } catch (const std::exception& e) {
        passFaults(e);
        restoreRequestsLog()->error("FILE DOWNLOAD INTERNAL ERROR:  {}", e.what());
        return Codes::FILE_DOWNLOAD_INTERNAL_ERROR;
    }
}

int BackupAdapter::downloadFile(const std::string& host, std::optional<int> port, const Text& token,
                                const FileElement& file, const std::filesystem::path& destination,
                                const Text& deviceUUID) {
    // The timeouts are set on the adapter's own client and are not put back afterwards, so they
    // also hold for later requests through this client until something sets them again.
    httpclient.setConnectTimeout(kWholeDownloadTimeout);
    httpclient.setReadTimeout(kWholeDownloadTimeout);
    // Declared outside the try because it is handed on below. A failure while the URI or the
    // headers are built is reported in the same way as a failed connection.
    HttpRequest r;
    try {
        r = request("GET", cloudUri(host, port, "/backup/download/file"));
        r.headers.set("file-path", file.fileCompletePath);
        r.headers.set("file-name", file.fileName);
        r.headers.set("token", token);
        r.headers.set("deviceUUID", deviceUUID);
    } catch (const HttpFailure& e) {
        downloadFailed(e);
    }
    return downloadSingle(std::move(r), destination, false);
}

// Asks the gateway for the file, not the cloud host, and so also names the gateway, the user, the
// cloud and the backup id. The final true lets HTTP_NO_RESPONSE through to the caller as it is.
int BackupAdapter::downloadFileViaGateway(const std::string& gatewayHost, std::optional<int> port, const Text& token,
                                          const FileElement& file, const std::filesystem::path& destination,
                                          const Text& deviceUUID, const Text& userName, const Text& cloud) {
    httpclient.setConnectTimeout(kWholeDownloadTimeout);
    httpclient.setReadTimeout(kWholeDownloadTimeout);
    HttpRequest r;
    try {
        r = request("GET", httpsUri(gatewayHost, port, std::string(PRIVACY_GATEWAY_URL) + "/download/file/"));
        r.headers.set("gatewayName", gatewayHost);
        r.headers.set("file-path", file.fileCompletePath);
        r.headers.set("file-name", file.fileName);
        r.headers.set("token", token);
        r.headers.set("deviceUUID", deviceUUID);
        r.headers.set("userName", userName);
        r.headers.set("cloudName", cloud);
        r.headers.set("backupId", file.backupId);
    } catch (const HttpFailure& e) {
        downloadFailed(e);
    }
    return downloadSingle(std::move(r), destination, true);
}

namespace {

// True when a header value carries the text as it is: HTTP drops blanks and
// TABs at either end of a value.
bool keptInHeader(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // The empty test comes first because front() and back() are undefined on an empty view. Blanks
    // inside the text do no harm: "a b.txt" gives true, while " a.txt" and "a.txt " give false.
    return text.empty() || (!blank(text.front()) && !blank(text.back()));
}

// A single file whose name no header carries as it is is asked for by its
// folder; the stream's reader then restores that file alone.
void askByFolderWhereNeeded(RestoreElement& restore) {
    // Assigned on each call, so a value left in the element by an earlier request does not linger.
    // With restoreAllVersions false, the name "notes " sets the flag and "notes" clears it. With
    // restoreAllVersions true the flag is false whatever the name is.
    restore.fileAskedByFolder = !restore.restoreAllVersions && !keptInHeader(orEmpty(restore.fileName));
    if (restore.fileAskedByFolder)
        restoreRequestsLog()->info("The file \"{}\" is asked for by its folder {}", orEmpty(restore.fileName),
                                   orEmpty(restore.devicePath));
}

}  // namespace

int BackupAdapter::downloadFileViaGateway1(const std::string& gatewayHost, std::optional<int> port, const Text& token,
                                           const Text& cloud, RestoreElement& restore) {
    // Must run before the request and the reader are built: streamRequest reads the flag it sets,
    // and the reader is given the same element.
    askByFolderWhereNeeded(restore);
    httpclient.setConnectTimeout(kChunkDownloadTimeout);
    httpclient.setReadTimeout(kChunkDownloadTimeout);
    return downloadStream(streamRequest(gatewayHost, port, token, cloud, restore, true), restore, true);
}

// Differs from the chunk variant in three ways: the longer timeout, no "restore-by-chunks" header
// and the whole-file reader. Failures in mid-stream also end differently, as downloadStream shows.
int BackupAdapter::downloadFileViaGateway2(const std::string& gatewayHost, std::optional<int> port, const Text& token,
                                           const Text& cloud, RestoreElement& restore) {
    askByFolderWhereNeeded(restore);
    httpclient.setConnectTimeout(kWholeDownloadTimeout);
    httpclient.setReadTimeout(kWholeDownloadTimeout);
    return downloadStream(streamRequest(gatewayHost, port, token, cloud, restore, false), restore, false);
}

// Builds the request for both stream variants. The place to restore from travels in "devicePath",
// while "file-path" is sent empty.
HttpRequest BackupAdapter::streamRequest(const std::string& gatewayHost, std::optional<int> port, const Text& token,
                                         const Text& cloud, const RestoreElement& restore, bool byChunks) {
    try {
        auto r = request("GET", httpsUri(gatewayHost, port, std::string(PRIVACY_GATEWAY_URL) + "/download/files/"));
        r.headers.set("gatewayName", gatewayHost);
        r.headers.set("file-path", "");
        r.headers.set("token", token);
        r.headers.set("deviceUUID", restore.deviceUUid);
        r.headers.set("userName", restore.fileUserOwner);
        r.headers.set("cloudName", cloud);
        r.headers.set("restoreBatchId", restore.restoreBatchId);
        r.headers.set("devicePath", restore.devicePath);
        // The name goes out empty when the file is asked for by its folder, because a header would
        // strip its outer blanks and so name a different file.
        r.headers.set("fileName", restore.fileAskedByFolder ? Text("") : restore.fileName);
        r.headers.set("downloadAllVersions", flagText(restore.restoreAllVersions));
        r.headers.set("backupId", restore.fileBackupId);
        // The whole-file variant leaves this header out altogether; it does not send "false".
        if (byChunks) r.headers.set("restore-by-chunks", "true");
        return r;
    } catch (const HttpFailure& e) {
        downloadFailed(e);
    }
}

// Runs one restore stream from request to result. In chunk mode a broken or malformed stream
// throws CrawlAdapterException, while in whole-file mode it returns FILE_DOWNLOAD_RESPONSE_FAILED.
// A failure before the body starts throws in both modes.
int BackupAdapter::downloadStream(HttpRequest r, RestoreElement& restore, bool byChunks) {
    std::unique_ptr<stream::DownloadStreamReader> reader;
    if (byChunks) {
        reader = std::make_unique<stream::ChunkStreamReader>(restore.destinationPath, restore);
    } else {
        reader = std::make_unique<stream::WholeFileStreamReader>(restore.destinationPath, restore);
    }
    // Separates a request that failed before its body from a stream that broke off later. The
    // HttpFailure handler relies on it to choose between downloadFailed and the result for the
    // mode.
    bool streaming = false;
    HttpReply reply;
    try {
        // The stream is parsed, checked and written on a thread of its own
        // while the network is read.
        BackgroundConsumer background([&](std::string_view bytes) { reader->consume(bytes); });
        reply = httpclient.execute(r, [&](const HttpReply& head, std::string_view bytes) {
            // The body of an error reply is dropped here, so the reader does not try to parse an
            // error page, and streaming stays false.
            if (head.status != HttpStatusCodes::HTTP_OK) return;
            streaming = true;
            background.push(bytes);
        });
        // Needed before finish, because the last pushed bytes may still be waiting for the other
        // thread. The consumer lives inside the try, so it is destroyed before a handler below
        // touches the reader.
        background.drain();
        if (reply.status == HttpStatusCodes::HTTP_OK) {
            // A 200 reply with an empty body does not reach the callback's assignment. Setting the
            // flag here makes an HttpFailure from finish count as a stream failure in that case
            // too.
            streaming = true;
            reader->finish();
        }
    } catch (const stream::MalformedStreamException& e) {
        reader->abandon();
        if (!byChunks) {
            restoreRequestsLog()->error("File download failedd {}", e.what());
            return Codes::FILE_DOWNLOAD_RESPONSE_FAILED;
        }
        restoreRequestsLog()->error("Exception to Parse and Download in Temp Folder :IOException:{}", e.what());
        throw CrawlAdapterException("IOException ", std::current_exception());
    } catch (const HttpFailure& e) {
        // Comes first because downloadFailed throws, and the reader has to be abandoned on that
        // path as well.
        reader->abandon();
        if (!streaming) downloadFailed(e);
        if (!byChunks) {
            restoreRequestsLog()->error("File download failed IOException {}", e.what());
            return Codes::FILE_DOWNLOAD_RESPONSE_FAILED;
        }
        const char* name = streamFailureName(e.kind());
        restoreRequestsLog()->error("{} {}", name, e.what());
        restoreRequestsLog()->error("Exception to Parse and Download in Temp Folder :{}{}",
                                    e.kind() == HttpFailure::Kind::Timeout ? " " : "", name);
        throw CrawlAdapterException("IOException ", std::current_exception());
    } catch (const std::exception& e) {
        passFaults(e);
        reader->abandon();
        restoreRequestsLog()->error(
            "{}{}", byChunks ? "Exception to Parse and Download in Temp Folder :" : "Exception : ", e.what());
        // Other exceptions do not throw in either mode. The caller gets the result the reader
        // holds after being abandoned.
        return reader->result();
    }
    if (reply.status != HttpStatusCodes::HTTP_OK) return downloadStatusResult(reply.status, true);
    return reader->result();
}

}  // namespace quillon
