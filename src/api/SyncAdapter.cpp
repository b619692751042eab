/*
 * Carries the sync traffic between this device and the cloud or its gateway: crawl and delta
 * requests, the sync policy, downloads, uploads and chunks. The single-file downloads share one
 * receive, verify and commit path, and the two plain uploads share one mapping of the reply
 * status. Failure handling differs by group: the crawl requests turn a network failure into a
 * not-found result, while the policy, transfer and chunk requests throw CrawlAdapterException. A
 * multi-part download throws just when it fails before its body starts, and otherwise leaves the
 * outcome to the caller's reader.
 */
#include "api/SyncAdapter.h"

#include "api/DataTransfer.h"
#include "model/AdapterResponseCodes.h"
#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "model/fs/SyncPath.h"
#include "model/xml/Xmlparser.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

constinit const logging::FileLogger syncAdapterLog{"SyncAdapter"};

using Codes = AdapterResponseCodes;

// A failed upload or download: "Exception " and the failure's text (a
// download's other I/O errors keep their own text).
[[noreturn]] void requestFailed(const HttpFailure& e, bool download) {
    // Must be called from a catch block, since the current exception becomes the cause. For an I/O
    // failure with the text "reset", a download throws "reset" and an upload throws "Exception
    // reset". A protocol failure throws with the prefix in both cases.
    if (e.kind() == HttpFailure::Kind::Protocol) {
        syncAdapterLog()->error("ClientProtocol Exception {}", e.what());
    } else {
        syncAdapterLog()->error("IOException :{}", e.what());
        if (download) throw CrawlAdapterException(e.what(), std::current_exception());
    }
    throw CrawlAdapterException(std::string("Exception ") + e.what(), std::current_exception());
}

// How the crawl requests log a network failure: the texts for an unknown
// host, a refused connection and no route (the rest are common).
struct FailureTexts {
    const char* unknownHost;
    const char* refused;
    const char* noRoute;
};

// Just logs and returns, so the calling handler can go on to build its not-found result. Timeouts,
// aborted requests and other I/O errors share the default line.
void logNetworkFailure(const HttpFailure& e, const FailureTexts& texts) {
    switch (e.kind()) {
        case HttpFailure::Kind::UnknownHost:
            syncAdapterLog()->error("{}{}", texts.unknownHost, e.what());
            break;
        case HttpFailure::Kind::ConnectRefused:
            syncAdapterLog()->error("{}{}", texts.refused, e.what());
            break;
        case HttpFailure::Kind::NoRoute:
            syncAdapterLog()->error("{}{}", texts.noRoute, e.what());
            break;
        case HttpFailure::Kind::Protocol:
            syncAdapterLog()->error("ClientProtocol Exception {}", e.what());
            break;
        default:
            syncAdapterLog()->error("IOException :{}", e.what());
    }
}

// Takes std::exception because it serves two sources: the std::system_error of a download target
// that cannot be opened and the HttpFailure of an upload file whose length cannot be read. It
// needs a running handler for the cause.
[[noreturn]] void fileMissing(const std::exception& e) {
    syncAdapterLog()->error("FileNotFoundException :{}", e.what());
    throw CrawlAdapterException(std::string("Exception ") + e.what(), std::current_exception());
}

}  // namespace

// Does not throw on a network failure but reports it as HTTP_NOT_FOUND with no response text. By
// the response code alone, a caller cannot tell an unreachable host from a server that answered
// with that status.
ResponseTO SyncAdapter::initiateCrawlRequest(const std::string& ip, std::optional<int> port, const Text& token) {
    return exchange(
        [&] {
            auto r = request("POST", cloudUri(ip, port, "/crawl/initiate"));
            r.headers.set(CONTENT_TYPE, TEXT_XML);
            r.headers.set("token", token);
            return r;
        },
        [](const HttpReply& reply) {
            ResponseTO result;
            result.responseCode = reply.status;
            // The sync run reads a 401 answer's body as the mini-cloud list
            // too.
            if (reply.status == HttpStatusCodes::HTTP_OK || reply.status == 401) {
                result.response = reply.text();
            } else if (reply.status == HttpStatusCodes::HTTP_INTERNAL_ERROR ||
                       reply.status == HttpStatusCodes::HTTP_BAD_REQUEST) {
                syncAdapterLog()->error("{}", reply.statusLine);
                if (Text message = reply.firstHeader("errorMessage")) syncAdapterLog()->error("{}", *message);
            }
            return result;
        },
        [](const HttpFailure& e) {
            logNetworkFailure(e, {"Ip Incorrect; UnknownHostException: ", "Ip Incorrect; HttpHostConnectException: ",
                                  "NoRouteToHostException "});
            ResponseTO result;
            result.responseCode = HttpStatusCodes::HTTP_NOT_FOUND;
            return result;
        });
}

GzipTO SyncAdapter::getDeltaGzip(std::string_view gzipBytes, const std::string& ip, std::optional<int> port,
                                 const Text& miniCloudId, const Text& filePath, const Text& token) {
    return exchange(
        [&] {
            // Just the exact text "0" selects "/crawl/delta". An absent id, or one such as "00",
            // goes to "/crawl/mc/delta".
            const bool plain = miniCloudId && *miniCloudId == "0";
            auto r = request("POST", cloudUri(ip, port, plain ? "/crawl/delta" : "/crawl/mc/delta"));
            r.headers.set(CONTENT_TYPE, TEXT_XML);
            r.headers.set(CONTENT_ENCODING, GZIP_ENCODING);
            r.headers.set("multi-cloud-id", orNull(miniCloudId));
            r.headers.set("file-path", filePath);
            r.headers.set("token", token);
            // Copies the bytes into the request, so the caller's buffer has to stay valid during
            // this call and no longer.
            r.body = std::string(gzipBytes);
            return r;
        },
        [](const HttpReply& reply) { return readDeltaReply(reply, syncAdapterLog()); },
        [](const HttpFailure& e) {
            // As with the crawl request, a network failure is logged and comes back as
            // HTTP_NOT_FOUND, not as an exception.
            logNetworkFailure(e, {"UnknownHostException ", "Ip Incorrect ", "NoRouteToHostException "});
            GzipTO result;
            result.responseCode = HttpStatusCodes::HTTP_NOT_FOUND;
            return result;
        });
}

// Gives an absent result for a status other than 200 as well as for a 200 reply the parser cannot
// read. Network failures throw.
std::optional<SyncPolicyElement> SyncAdapter::getSyncPolicyElement(const std::string& ip, std::optional<int> port,
                                                                   const Text& deviceName, const Text& token,
                                                                   const Text& deviceUUID, const Text& userName) {
    return exchange(
        [&] {
            Text uri = cloudUri(ip, port, "/groupSyncPolicy");
            syncAdapterLog()->info("URI {}", orNull(uri));
            auto r = request("GET", uri);
            r.headers.set(CONTENT_TYPE, TEXT_XML);
            r.headers.set("deviceName", deviceName);
            r.headers.set("token", token);
            r.headers.set("deviceUUID", deviceUUID);
            r.headers.set("userName", userName);
            return r;
        },
        [](const HttpReply& reply) {
            std::optional<SyncPolicyElement> result;
            if (reply.status == HttpStatusCodes::HTTP_OK) {
                std::string text = reply.text();
                syncAdapterLog()->info("REsponse: {}", text);
                result = Xmlparser::parseSyncPolicyElementResponse(text);
            }
            syncAdapterLog()->info("Response Code {}", reply.status);
            return result;
        },
        [](const HttpFailure& e) -> std::optional<SyncPolicyElement> {
            // Io, Timeout and Aborted throw with the prefix "Exception ". The kinds left over,
            // such as an unknown host or a refused connection, throw with "ClientProtocol
            // Exception ", and the log line names the actual kind.
            if (e.kind() == HttpFailure::Kind::Io || e.kind() == HttpFailure::Kind::Timeout ||
                e.kind() == HttpFailure::Kind::Aborted) {
                syncAdapterLog()->error("IOException :{}", e.what());
                throw CrawlAdapterException(std::string("Exception ") + e.what(), std::current_exception());
            }
            syncAdapterLog()->error("{}{}", failureKindText(e.kind()), e.what());
            throw CrawlAdapterException(std::string("ClientProtocol Exception ") + e.what(), std::current_exception());
        });
}

Text SyncAdapter::gatewayCloudUri(const std::string& ip, std::optional<int> port, const std::string& operationPath) {
    // The return value is not used, and the URI below takes cloudName as it stands. The empty test
    // is needed because substr(1) on an empty string throws std::out_of_range.
    pathSegment(cloudName.empty() ? cloudName : cloudName.substr(1));
    return httpsUri(ip, port, std::string(PRIVACY_GATEWAY_URL) + CLOUD_SEGMENT + cloudName + operationPath);
}

// Joins folder and name with the platform's separator. With "/" as separator, "docs" and "a.txt"
// give "docs/a.txt". The separator is added even without a folder, so an absent path gives
// "/a.txt".
std::string SyncAdapter::relativePath(const FileTO& file) const {
    return orEmpty(file.abstractFilePath) + platform::current().fileSeparator() + orEmpty(file.fileName);
}

// Shared end of downloadFile and downloadFile1. It opens the target, receives the body, checks the
// status, compares the digest and then commits. Each return before the commit leaves the download
// uncommitted and file.md5checksum unchanged.
int SyncAdapter::download(HttpRequest r, FileTO& file, const std::filesystem::path& target, bool isDod) {
    // The optional lets the open have its own handler while the file object outlives it. Opening
    // comes before the request, so an unusable target throws without network traffic.
    std::optional<DownloadedFile> out;
    try {
        out.emplace(target);
    } catch (const std::system_error& e) {
        fileMissing(e);
    }
    std::optional<HttpReply> received;
    try {
        received = receiveInto(httpclient, r, *out, syncAdapterLog());
    } catch (const HttpFailure& e) {
        requestFailed(e, true);
    }
    // No reply and no HttpFailure means there is no status to map, so the result is an internal
    // error.
    if (!received) return Codes::FILE_DOWNLOAD_INTERNAL_ERROR;
    const HttpReply& reply = *received;
    if (reply.status != HttpStatusCodes::HTTP_OK) {
        syncAdapterLog()->info("The response code for download is :{}", reply.status);
        return mapStatus(reply.status,
                         {{507, Codes::FILE_DOWNLOAD_FILE_NOT_FOUND},
                          {401, Codes::OPERATION_UNAUTHORIZED_FOR_FILE},
                          {420, Codes::DEVICE_BLOCKED},
                          {421, Codes::AUTH_TOKEN_ERROR}},
                         Codes::FILE_DOWNLOAD_RESPONSE_FAILED);
    }
    syncAdapterLog()->info("The response code for download is :{}", reply.status);
    Text expected = reply.firstHeader("fileMD5");
    // Taken before the commit so that a file with the wrong content can still be turned down.
    const std::string computed = out->digest();
    if (!isDod) {
        // Without the server's digest the file cannot be verified.
        if (!expected) {
            syncAdapterLog()->error("Md5 mis match {} (the reply carries no fileMD5)", computed);
            return Codes::FILE_DOWNLOAD_INTERNAL_ERROR;
        }
        // An exact text comparison, so letter case counts: "AB12" and "ab12" would be a mismatch.
        if (computed != *expected) {
            syncAdapterLog()->error("Md5 mis match {}", computed);
            return Codes::FILE_DOWNLOAD_INTERNAL_ERROR;
        }
    }
    try {
        out->commit();
    } catch (const std::exception& e) {
        passFaults(e);
        syncAdapterLog()->error("Exception while reading inputstream while download {}", e.what());
        return Codes::FILE_DOWNLOAD_INTERNAL_ERROR;
    }
    // Recorded after a successful commit, so the element does not claim a checksum for content
    // that was not kept. At this point it equals the computed digest. With isDod set nothing was
    // compared, and the old value stays.
    if (!isDod) file.md5checksum = expected;
    syncAdapterLog()->info("Generating MD5 and checking done");
    return Codes::FILE_DOWNLOAD_SUCESS;
}

// With isDod the file comes from the cloud's thumbnail path, otherwise from the gateway's sync
// path under the cloud name. The same flag goes on to download, where it switches off the digest
// check.
int SyncAdapter::downloadFile(const std::string& ip, FileTO& file, std::optional<int> port,
                              const std::filesystem::path& target, bool isDod, const Text& token,
                              const Text& userName) {
    HttpRequest r;
    try {
        r = request("GET", isDod ? cloudUri(ip, port, "/download/thumbnail/")
                                 : gatewayCloudUri(ip, port, "/sync/download/file/"));
        r.headers.set("relative-path", relativePath(file));
        r.headers.set("multi-cloud-id", orNull(file.miniCloudId));
        r.headers.set("token", token);
        r.headers.set("file-name", file.fileName);
        r.headers.set("syncRevisionId", file.fileRevisionId);
        r.headers.set("userName", userName);
    } catch (const HttpFailure& e) {
        requestFailed(e, true);
    }
    return download(std::move(r), file, target, isDod);
}

// Unlike downloadFile, it asks the cloud host in both cases and sends no file name, revision id or
// user name. The file is identified by "relative-path", which already ends in the name.
int SyncAdapter::downloadFile1(const std::string& ip, FileTO& file, std::optional<int> port,
                               const std::filesystem::path& target, bool isDod, const Text& token) {
    HttpRequest r;
    try {
        r = request("GET", cloudUri(ip, port, isDod ? "/download/thumbnail/" : "/download/"));
        r.headers.set("relative-path", relativePath(file));
        r.headers.set("multi-cloud-id", orNull(file.miniCloudId));
        r.headers.set("token", token);
    } catch (const HttpFailure& e) {
        requestFailed(e, true);
    }
    return download(std::move(r), file, target, isDod);
}

// Takes the request as finished text. Both overloads lead to the same private method, because the
// request body type can hold either form.
int SyncAdapter::downloadFileUsingMultiPart(const std::string& requestText, const std::string& ip,
                                            std::optional<int> port, bool isDod, const Text& deviceUUID,
                                            const Text& batchId, stream::DownloadStreamReader& reader) {
    return multiPartDownload(requestText, ip, port, isDod, deviceUUID, batchId, reader);
}

// Takes the request body as a stream and moves it on, so the caller gives it up with this call.
int SyncAdapter::downloadFileUsingMultiPart(StreamBody requestBody, const std::string& ip, std::optional<int> port,
                                            bool isDod, const Text& deviceUUID, const Text& batchId,
                                            stream::DownloadStreamReader& reader) {
    return multiPartDownload(std::move(requestBody), ip, port, isDod, deviceUUID, batchId, reader);
}

// Posts a restore request and feeds the reply to the caller's reader as it arrives. The return
// value is the HTTP status, not an adapter code, and does not show whether the stream was
// complete: a 200 reply that breaks off halfway is abandoned and still returns 200. The caller has
// to take the outcome of the files from the reader.
int SyncAdapter::multiPartDownload(decltype(HttpRequest::body) requestBody, const std::string& ip,
                                   std::optional<int> port, bool isDod, const Text& deviceUUID, const Text& batchId,
                                   stream::DownloadStreamReader& reader) {
    bool streaming = false;
    int status = 0;
    try {
        auto r = request(
            "POST", isDod ? cloudUri(ip, port, "/download/thumbnail/") : gatewayCloudUri(ip, port, "/sync/restore/"));
        r.headers.set(CONTENT_TYPE, TEXT_XML);
        r.headers.set("deviceUUID", deviceUUID);
        r.headers.set("batchId", batchId);
        r.body = std::move(requestBody);
        // Hands the bytes to the reader away from the network loop. It is declared inside the try,
        // so it is gone before a handler calls abandon on the same reader.
        BackgroundConsumer background([&](std::string_view bytes) { reader.consume(bytes); });
        HttpReply reply = httpclient.execute(r, [&](const HttpReply& head, std::string_view bytes) {
            streaming = true;
            // Kept from the first bytes on, because no reply object comes back from execute if the
            // connection breaks later.
            status = head.status;
            background.push(bytes);
        });
        // The reader has to be given the last pushed bytes before finish closes the stream.
        background.drain();
        status = reply.status;
        // Covers a reply with an empty body, for which the callback may not have run. An
        // HttpFailure from finish is then logged, not thrown as a failed request.
        streaming = true;
        reader.finish();
    } catch (const stream::MalformedStreamException& e) {
        reader.abandon();
        syncAdapterLog()->error("malformed stream exception {}", e.what());
    } catch (const HttpFailure& e) {
        reader.abandon();
        // Throws just when no body had arrived. Later breaks are logged, and the status already
        // received is returned.
        if (!streaming) requestFailed(e, true);
        syncAdapterLog()->error("IOexception {}", e.what());
    }
    return status;
}

int SyncAdapter::parseUploadResponse(const HttpReply& reply, std::string* conflict) {
    if (reply.status != HttpStatusCodes::HTTP_OK && reply.status != HttpStatusCodes::HTTP_CONFLICT)
        syncAdapterLog()->error("{} response status code{}", reply.statusLine, reply.status);
    // Handled ahead of the table because a conflict also hands back a name. The name is appended
    // to the caller's string, so text already in it is kept. A null pointer is allowed and skips
    // this step.
    if (reply.status == HttpStatusCodes::HTTP_CONFLICT) {
        Text name = reply.firstHeader("upload-conflict");
        if (conflict != nullptr && name) *conflict += *name;
        return Codes::FILE_UPLOAD_CONFLICT;
    }
    // Turns the status into an upload result: 200 gives FILE_UPLOAD_SUCCESS and 507 gives
    // FILE_TOO_LARGE_FOR_CLOUD_DISK_FULL. A status outside the table, such as 500, gives
    // FILE_UPLOAD_RESPONSE_FAILED and has its "errorMessage" header logged below.
    const int result = mapStatus(reply.status,
                                 {{200, Codes::FILE_UPLOAD_SUCCESS},
                                  {507, Codes::FILE_TOO_LARGE_FOR_CLOUD_DISK_FULL},
                                  {420, Codes::DEVICE_BLOCKED},
                                  {401, Codes::OPERATION_UNAUTHORIZED_FOR_FILE},
                                  {421, Codes::AUTH_TOKEN_ERROR},
                                  {419, CLOUD_STORAGE_FULL},
                                  {449, Codes::USER_STORAGE_EXCEEDED}},
                                 Codes::FILE_UPLOAD_RESPONSE_FAILED);
    if (result == Codes::FILE_UPLOAD_RESPONSE_FAILED)
        if (Text message = reply.firstHeader("errorMessage")) syncAdapterLog()->error("ErrorMessage:{}", *message);
    return result;
}

// Sends a file or a folder entry. A folder goes out with headers alone, a "file-size" of 0 and no
// body.
int SyncAdapter::uploadFile(const FileTO& file, const std::string& ip, std::optional<int> port,
                            const std::filesystem::path& localFile, std::string* conflict, const Text& token) {
    std::uint64_t size = 0;
    if (!file.isFolder) {
        try {
            // Read before the request is built, so a local file that cannot be measured throws
            // through fileMissing and nothing is sent.
            size = fileLengthToSend(localFile);
        } catch (const HttpFailure& e) {
            fileMissing(e);
        }
    }
    HttpReply reply;
    try {
        auto r = request("PUT", cloudUri(ip, port, "/upload"));
        // Announces the Base64 form of "file-name", "file-path" and "meta-data". The remaining
        // headers travel as plain text, so a new header with free text needs encoding here to
        // match.
        r.headers.set("header-encoding", "base64");
        r.headers.set("multi-cloud-id", orNull(file.miniCloudId));
        r.headers.set("file-name", encodeUTFBase64(orEmpty(file.fileName)));
        r.headers.set("modified", std::to_string(file.lastModifiedTimestamp));
        // The path is first brought into its wire form and then encoded. The other order would
        // apply the path conversion to Base64 text.
        r.headers.set("file-path", encodeUTFBase64(fs::wireFormOf(orEmpty(file.abstractFilePath))));
        r.headers.set("meta-data", encodeUTFBase64(orEmpty(file.metaData)));
        r.headers.set("is-folder", flagText(file.isFolder));
        r.headers.set("is-exists", flagText(file.isExists));
        r.headers.set("fileMD5", file.md5checksum);
        r.headers.set("token", token);
        r.headers.set("file-size", std::to_string(size));
        if (!file.isFolder) {
            r.body = FileBody{localFile};
            r.bodyContentType = "binary/octet-stream";
        }
        reply = httpclient.execute(r);
    } catch (const HttpFailure& e) {
        requestFailed(e, false);
    }
    return parseUploadResponse(reply, conflict);
}

// Posts the description of a file to the gateway as form fields. No file content is added to the
// form, and the reply is read by the same rules as a plain upload, including the conflict name.
int SyncAdapter::uploadFileToZantrex(const FileTO& file, const std::string& ip, std::optional<int> port,
                                     std::string* conflict, const Text& token) {
    HttpReply reply;
    try {
        auto r = request("POST", httpsUri(ip, port, std::string(PRIVACY_GATEWAY_URL) + "/sync/upload/file/"));
        syncAdapterLog()->info("File: {}", orNull(file.fileName));
        FormData form;
        form.addText("gatewayName", ip);
        form.addText("fileMD5", file.md5checksum);
        form.addText("dedupifiedBackupId", "d2323ee");
        syncAdapterLog()->info("MAX Versions to keep:3");
        form.addText("maxVersions", "3");
        form.addText("is-base-folder", "false");
        form.addText("is-folder", flagText(file.isFolder));
        form.addText("is-exists", flagText(file.isExists));
        form.addText("fileMD5", file.md5checksum);
        form.addText("token", token);
        form.addText("modified", std::to_string(file.lastModifiedTimestamp));
        form.addText("modified", std::to_string(file.lastModifiedTimestamp));
        form.attachTo(r);
        reply = httpclient.execute(r);
        syncAdapterLog()->info("uploaded");
    } catch (const HttpFailure& e) {
        requestFailed(e, false);
    }
    return parseUploadResponse(reply, conflict);
}

// Sends one chunk of a file and returns what nextChunkFrom reads from the reply. The chunk goes
// either to the gateway, with extra parts that describe the whole file, or straight to the cloud
// host. Network failures throw CrawlAdapterException.
std::string SyncAdapter::getNextChunkValue(const FileTO& file, const std::string& ip, std::optional<int> port,
                                           const std::string& cloud, const Text& token, const ChunkFileElement& chunk,
                                           const Text& osType, const Text& deviceUUID, const Text& userName,
                                           const Text& backupId, bool throughGateway, const Text& prevGatewayName,
                                           int maxVersions) {
    const std::filesystem::path chunkFile = orEmpty(chunk.fileCompletePath);
    HttpReply reply;
    try {
        Text uri = throughGateway ? httpsUri(ip, port, std::string(PRIVACY_GATEWAY_URL) + "/sync/upload/file/chunks/")
                                  : cloudUri(ip, port, "/files/chunk");
        auto r = request("POST", uri);
        FormData form;
        try {
            // The server reads the chunk element's file name in the part
            // "fileCompletePath" of a sync chunk.
            addChunkParts(form, chunk, chunk.fileName, token, osType, userName, cloud, backupId, maxVersions);
        } catch (const HttpFailure& e) {
            // A failure while the chunk parts are added is reported with the prefix "IOException
            // ". One raised later, during the exchange, gets its prefix from the outer handler.
            syncAdapterLog()->error("Inside Catch");
            syncAdapterLog()->error("IOException {}", e.what());
            throw CrawlAdapterException(std::string("IOException ") + e.what(), std::current_exception());
        }
        if (throughGateway) {
            form.addText("prevGatewayName", prevGatewayName);
            form.addText("gatewayName", ip);
            form.addText("deviceUUID", deviceUUID);
            form.addText("originalFileName", file.fileName);
            form.addText("file-name", file.fileName);
            // An absent path is passed on as absent and skips the conversion, because
            // dereferencing it would be undefined.
            form.addText("file-path", file.abstractFilePath ? Text(fs::wireFormOf(*file.abstractFilePath)) : Text());
            form.addText("is-base-folder", "false");
            form.addText("is-folder", flagText(file.isFolder));
            form.addText("is-exists", flagText(file.isExists));
            form.addText("modified", std::to_string(file.lastModifiedTimestamp));
            form.addText("fileMD5", orNull(file.md5checksum));
        }
        // The next two parts have similar names but different values. "file-size" is the size of
        // the whole file, and "fileSize" is the length of the chunk file on disk. For a 25-byte
        // file whose current chunk holds 10 bytes they are 25 and 10.
        form.addText("file-size", std::to_string(file.fileSize));
        form.addText("fileSize", std::to_string(fileLengthToSend(chunkFile)));
        form.attachTo(r);
        reply = httpclient.execute(r);
        syncAdapterLog()->info("URL:{}", orNull(uri));
        syncAdapterLog()->info("Response code:{}", reply.status);
    } catch (const HttpFailure& e) {
        syncAdapterLog()->error("Inside Catch");
        // A protocol failure keeps its own prefix and skips the extra log line. The other kinds
        // are logged and thrown with "Exception ".
        if (e.kind() == HttpFailure::Kind::Protocol)
            throw CrawlAdapterException(std::string("ClientProtocol Exception ") + e.what(), std::current_exception());
        syncAdapterLog()->error("IOException :{}", e.what());
        throw CrawlAdapterException(std::string("Exception ") + e.what(), std::current_exception());
    }
    return nextChunkFrom(reply, false, syncAdapterLog());
}

// Calls the gateway's ping path, with no port argument. The failure policy supplies the log texts,
// and the result is whatever the shared ping gives.
int SyncAdapter::pingGatewayIP(const std::string& gatewayIp) {
    Text uri = formHttpsUri(gatewayIp, std::string(PRIVACY_GATEWAY_URL) + "/ping/");
    syncAdapterLog()->info("The URL is:{}", orNull(uri));
    return ping(uri, syncAdapterLog(), "the ping response for gateway is:",
                FailurePolicy::returning(syncAdapterLog(), "IOException :", "ClientProtocolException "),
                "Inside finally pingGatewayIP.");
}

}  // namespace quillon
