// The backup requests that move data: validation of a run's change list,
// de-duplication check, whole-file and chunk uploads, restart point, and the
// uploads of the superseded backup path.
#include "api/BackupAdapter.h"
#include "api/DataTransfer.h"
#include "model/AdapterResponseCodes.h"
#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "platform/Log.h"

namespace quillon {

namespace {

// Constant-initialised, so it is ready before any dynamic initialiser runs. Calling it yields the
// logger, hence the `()->` at each use.
constinit const logging::FileLogger backupUploadRequestsLog{"BackupAdapter"};

using Codes = AdapterResponseCodes;

// The local file's length, 0 when the text names no readable file.
std::uint64_t lengthOrZero(const Text& path) {
    // An absent or empty path counts as length 0, the same answer as for a file that cannot be
    // read.
    if (!path || path->empty()) return 0;
    std::error_code ec;
    auto size = std::filesystem::file_size(*path, ec);
    // The error_code overload reports failure without throwing, but its return value is then the
    // largest uintmax_t (18446744073709551615 with 64 bits). Without this check that number would
    // reach the server as a file size.
    return ec ? 0 : size;
}

// The failure of an upload as the callers see it.
[[noreturn]] void uploadFailed(const HttpFailure& e, bool insideCatch) {
    // Changes the log only, not the exception thrown. The uploads that send a form pass true,
    // putFile passes false.
    if (insideCatch) backupUploadRequestsLog()->error("Inside Catch");
    // Must run inside a catch handler, because std::current_exception() picks up the failure being
    // handled and attaches it as the cause; outside a handler the cause would be null. The message
    // prefix tells callers the two cases apart: "ClientProtocol Exception " for a protocol error,
    // "Exception :" for every other kind.
    if (e.kind() == HttpFailure::Kind::Protocol) {
        backupUploadRequestsLog()->error("ClientProtocol Exception {}", e.what());
        throw CrawlAdapterException(std::string("ClientProtocol Exception ") + e.what(), std::current_exception());
    }
    backupUploadRequestsLog()->error("IOException {}", e.what());
    throw CrawlAdapterException(std::string("Exception :") + e.what(), std::current_exception());
}

// Used when the local file fails its length check before a request is built. The prefix
// "IOException " sets this apart from the two prefixes of uploadFailed, and the kind of the
// failure is not looked at. Like uploadFailed, it must be called from a catch handler so that the
// cause is kept.
[[noreturn]] void fileMissing(const HttpFailure& e) {
    backupUploadRequestsLog()->error("IOException {}", e.what());
    throw CrawlAdapterException(std::string("IOException ") + e.what(), std::current_exception());
}

}  // namespace

// Expects bytes that are already compressed: nothing here compresses them, while the headers
// announce gzip-encoded XML. The reply is handed to readDeltaReply whatever its status, so an
// absent result stands for a failed exchange, which is logged and not thrown.
std::optional<GzipTO> BackupAdapter::validateDeltaForBackUp(std::string_view gzipBytes, const std::string& host,
                                                            std::optional<int> port, bool completeBackup,
                                                            const Text& token) {
    // Declared outside the exchange because the first lambda fills it and the second one logs it;
    // both capture it by reference.
    Text uri;
    return exchange(
        [&] {
            uri = cloudUri(host, port, "/crawl/backup/validate");
            auto r = request("POST", uri);
            r.headers.set(CONTENT_TYPE, TEXT_XML);
            r.headers.set(CONTENT_ENCODING, GZIP_ENCODING);
            r.headers.set("complete-backup", flagText(completeBackup));
            r.headers.set("token", token);
            // Copies the view into the request, which then owns its body and no longer depends on
            // the caller's buffer.
            r.body = std::string(gzipBytes);
            return r;
        },
        [&](const HttpReply& reply) -> std::optional<GzipTO> {
            backupUploadRequestsLog()->info("URL:{} Response {}", orNull(uri), reply.status);
            return readDeltaReply(reply, backupUploadRequestsLog());
        },
        [](const HttpFailure& e) -> std::optional<GzipTO> {
            backupUploadRequestsLog()->error("{}{}", failureKindText(e.kind()), e.what());
            return std::nullopt;
        });
}

std::string BackupAdapter::checkFileDedup(const std::string& host, const Text& md5, const Text& token) {
    // 900000 ms is 15 minutes, for connecting and for reading alike. The limits are set on the
    // adapter's client and not on this one request, and the method does not put earlier values
    // back.
    httpclient.setConnectTimeout(std::chrono::milliseconds(900000));
    httpclient.setReadTimeout(std::chrono::milliseconds(900000));
    return exchange(
        [&] {
            auto r = request("GET", cloudUri(host, std::nullopt, "/file/check/dedup/"));
            r.headers.set("token", token);
            r.headers.set("md5checksum", md5);
            return r;
        },
        [](const HttpReply& reply) {
            // Any status but 200 gives the empty text, and so does a 200 reply without the header.
            // Callers therefore read empty as "no known duplicate" and cannot tell the two apart.
            if (reply.status != HttpStatusCodes::HTTP_OK) return std::string();
            return orEmpty(reply.firstHeader("dedupifiedBackupId"));
        },
        FailurePolicy::returning(backupUploadRequestsLog(), "IOException ", "client protocol exception "));
}

// Shared by the two whole-file PUT uploads, which differ in path and in how they read the reply.
// The reply goes out through the last parameter because callers need its headers as well as the
// status. A failure always leaves as an exception, so a normal return means the reply has been
// filled.
int BackupAdapter::putFile(const char* path, const BackupTO& file, const std::string& host, std::optional<int> port,
                           const std::filesystem::path& localFile, const Text& token, HttpReply& reply) {
    // Stays 0 for a folder, which has no content to measure; its file-size header is then "0".
    std::uint64_t size = 0;
    if (!file.isFolder) {
        // Measured in its own try block, before the request exists, so that an unusable local file
        // raises "IOException " from fileMissing and not the "Exception :" of a transfer failure.
        try {
            size = fileLengthToSend(localFile);
        } catch (const HttpFailure& e) {
            fileMissing(e);
        }
    }
    try {
        auto r = request("PUT", cloudUri(host, port, path));
        // Tells the server that the name, path and metadata headers below are base64. They can
        // hold characters outside ASCII, which cannot be relied on to survive in a plain header
        // value.
        r.headers.set("header-encoding", "base64");
        r.headers.set("file-name", encodeUTFBase64(orEmpty(file.fileName)));
        r.headers.set("file-path", encodeUTFBase64(orEmpty(file.abstractFilePath)));
        r.headers.set("meta-data", encodeUTFBase64(orEmpty(file.metaData)));
        r.headers.set("modified", std::to_string(file.lastModifiedTimestamp));
        r.headers.set("is-folder", flagText(file.isFolder));
        r.headers.set("is-exists", "true");
        r.headers.set("fileMD5", file.md5checksum);
        r.headers.set("token", token);
        r.headers.set("is-base-folder", flagText(file.baseFolder));
        r.headers.set("file-size", std::to_string(size));
        // A folder is sent as headers alone, with neither a body nor a body content type.
        if (!file.isFolder) {
            r.body = FileBody{localFile};
            r.bodyContentType = "binary/octet-stream";
        }
        reply = httpclient.execute(r);
        backupUploadRequestsLog()->info("uploaded; Response: {}", reply.statusLine);
        return reply.status;
    } catch (const HttpFailure& e) {
        uploadFailed(e, false);
    }
}

// Turns the HTTP status into an upload result code for both the direct and the gateway upload.
// Only 200 counts as success; 500 and 502 pass through as they are, and a status outside the table
// becomes FILE_UPLOAD_RESPONSE_FAILED. For example 449 gives USER_STORAGE_EXCEEDED, while 404, and
// even 201, give the failure code.
int BackupAdapter::parseUploadResponse(const HttpReply& reply) {
    const int result = mapStatus(reply.status,
                                 {{200, Codes::FILE_UPLOAD_SUCCESS},
                                  {507, Codes::FILE_TOO_LARGE_FOR_CLOUD_DISK_FULL},
                                  {420, Codes::DEVICE_BLOCKED},
                                  {421, Codes::AUTH_TOKEN_ERROR},
                                  {449, Codes::USER_STORAGE_EXCEEDED},
                                  {500, 500},
                                  {502, 502}},
                                 Codes::FILE_UPLOAD_RESPONSE_FAILED);
    // Logs the raw status here because the result code no longer shows it: 404 and 403 look the
    // same to the caller. The server's errorMessage header is added when the reply has one.
    if (result == Codes::FILE_UPLOAD_RESPONSE_FAILED) {
        backupUploadRequestsLog()->error("response status code{}", reply.status);
        if (Text message = reply.firstHeader("errorMessage"))
            backupUploadRequestsLog()->error("ErrorMessage:{}", *message);
    }
    return result;
}

int BackupAdapter::uploadBackUpFile(const BackupTO& file, const std::string& host, std::optional<int> port,
                                    const std::filesystem::path& localFile, const Text& token) {
    HttpReply reply;
    // The returned status is not needed, since the reply carries it along with the errorMessage
    // header that parseUploadResponse may log.
    putFile("/backup/upload", file, host, port, localFile, token, reply);
    return parseUploadResponse(reply);
}

Text BackupAdapter::uploadExternalBackUpFile(const BackupTO& file, const std::string& host, std::optional<int> port,
                                             const std::filesystem::path& localFile, const Text& token) {
    HttpReply reply;
    putFile("/externalbackup/upload", file, host, port, localFile, token, reply);
    // A refused upload does not throw: any status but 200 gives an absent id, as does a 200 reply
    // without the header. Exceptions are left for an unusable local file and for a failed
    // transfer.
    Text backupId = reply.status == HttpStatusCodes::HTTP_OK ? reply.firstHeader("backupId") : Text();
    backupUploadRequestsLog()->info("The response for put entry in portal is{}", orNull(backupId));
    return backupId;
}

std::string BackupAdapter::getNextChunkValue(const BackupTO& file, const std::string& host, std::optional<int> port,
                                             const std::string& cloud, const Text& token, const ChunkFileElement& chunk,
                                             const Text& osType, const Text& deviceUUID, const Text& userName,
                                             const Text& backupId, bool throughGateway, const Text& prevGatewayName,
                                             int maxVersions, const Text& backupBatchId, const Text& legalHold) {
    // Declared outside the try block because it is read after it. Since uploadFailed never
    // returns, the code below the catch runs only with a reply in hand.
    HttpReply reply;
    try {
        // The flag chooses both the address form and the path: the privacy gateway is reached
        // through httpsUri, the cloud server through cloudUri. The same `host` argument names
        // whichever of the two is meant.
        Text uri = throughGateway ? httpsUri(host, port, std::string(PRIVACY_GATEWAY_URL) + "/upload/file/chunks/")
                                  : cloudUri(host, port, "/files/chunk");
        backupUploadRequestsLog()->info("URI:{}", orNull(uri));
        auto r = request("POST", uri);
        const std::filesystem::path chunkFile = orEmpty(chunk.fileCompletePath);
        FormData form;
        addChunkParts(form, chunk, chunk.fileCompletePath, token, osType, userName, cloud, backupId, maxVersions);
        if (throughGateway) form.addText("prevGatewayName", prevGatewayName);
        // Sent on both routes, so on the direct route it holds the cloud server's host. Only
        // prevGatewayName depends on the route.
        form.addText("gatewayName", host);
        form.addText("deviceUUID", deviceUUID);
        form.addText("originalFileName", file.fileName);
        form.addText("file-name", file.fileName);
        form.addText("file-path", file.abstractFilePath);
        form.addText("is-base-folder", flagText(file.baseFolder));
        form.addText("is-folder", flagText(file.isFolder));
        form.addText("is-exists", "true");
        form.addText("modified", std::to_string(file.lastModifiedTimestamp));
        form.addText("fileMD5", file.md5checksum);
        form.addText("batchIdForBackup", backupBatchId);
        form.addText("userUnderLegalHold", legalHold);
        form.addText("file-size", std::to_string(file.fileSize));
        // Two sizes travel under similar names. "file-size" is the size held in the file's record,
        // "fileSize" the measured length of this chunk on disk: a 4096-byte chunk of a 10000-byte
        // file sends 10000 and 4096. A chunk file that cannot be measured raises HttpFailure here,
        // so it is reported by uploadFailed and not by fileMissing.
        form.addText("fileSize", std::to_string(fileLengthToSend(chunkFile)));
        form.attachTo(r);
        reply = httpclient.execute(r);
        backupUploadRequestsLog()->info("Response code:{}", reply.status);
    } catch (const HttpFailure& e) {
        uploadFailed(e, true);
    }
    // Runs outside the try block, on whatever status came back; turning refusals into the
    // exceptions declared for this method is left to nextChunkFrom.
    return nextChunkFrom(reply, true, backupUploadRequestsLog());
}

// Everything travels in headers and the request has no body. Whatever status the server answers is
// returned unchanged, so the caller must compare it with 200 itself; the last argument, 0, is the
// value given after a logged failure and cannot be mistaken for an HTTP status.
int BackupAdapter::sendRestartID(const BackupTO& file, const std::string& host, const Text& batchId,
                                 const Text& deviceUUID) {
    return exchange(
        [&] {
            Text uri = httpsUri(host, std::nullopt, std::string(OSSORY_ROOT) + "/update/restartid");
            backupUploadRequestsLog()->info("uri: {}", orNull(uri));
            auto r = request("POST", uri);
            r.headers.set("restartId", std::to_string(file.restartId));
            r.headers.set("backupBatchId", batchId);
            r.headers.set("cloudName", cloudName);
            r.headers.set("deviceUUID", deviceUUID);
            return r;
        },
        [](const HttpReply& reply) { return reply.status; },
        FailurePolicy::returning(backupUploadRequestsLog(), "Exception sening restart ID :"), 0);
}

// Sends no file content, only the names of the chunks to merge and the file's details. Unlike the
// whole-file uploads it returns the raw HTTP status, not an upload result code, so a refusal such
// as 507 reaches the caller as 507. Only a failed exchange throws.
int BackupAdapter::storeFileInExternalStorage(const BackupTO& file, const std::string& host, std::optional<int> port,
                                              const std::string& cloud, const Text& token,
                                              const ChunkFileElement& chunk, const Text& osType, const Text& deviceUUID,
                                              const Text& backupId, const Text& userName, bool throughGateway,
                                              const Text& prevBackupId, const Text& prevGatewayName, int maxVersions) {
    try {
        Text uri = throughGateway
                       ? httpsUri(host, port, std::string(PRIVACY_GATEWAY_URL) + "/upload/file/externalStorage/")
                       : cloudUri(host, port, "/files/chunk/all");
        auto r = request("POST", uri);
        // One joined string names all the chunks, so the server gets the list as a single form
        // value.
        const std::string names = joinChunkNames(chunk.fileChunks);
        FormData form;
        form.addText("modified", std::to_string(file.lastModifiedTimestamp));
        form.addText("fileChunkNames", names);
        // The chunk element's values.
        form.addText("checkSum", chunk.checksum);
        form.addText("fileChunkNames", names);
        form.addText("fileName", chunk.fileName);
        form.addText("fileCompletePath", chunk.fileCompletePath);
        form.addText("deviceUUID", chunk.deviceUUID);
        form.addText("Content-Type", "text/xml");
        form.addText("osType", osType);
        form.addText("userName", userName);
        form.addText("deviceUUID", deviceUUID);
        form.addText("file-path", file.abstractFilePath);
        form.addText("file-name", file.fileName);
        form.addText("is-base-folder", flagText(file.baseFolder));
        form.addText("is-folder", flagText(file.isFolder));
        form.addText("is-exists", "true");
        form.addText("cloudName", cloud);
        form.addText("backupId", backupId);
        form.addText("prevBackupId", prevBackupId);
        if (throughGateway) form.addText("prevGatewayName", prevGatewayName);
        form.addText("gatewayName", host);
        form.addText("maxVersions", std::to_string(maxVersions));
        form.addText("token", token);
        // The length is read from the local path in clientData and falls back to 0. A source file
        // that has since gone therefore does not stop the merge, whereas in the whole-file uploads
        // it raises an exception.
        form.addText("file-size", std::to_string(lengthOrZero(file.clientData)));
        form.addText("fileMD5", file.md5checksum);
        form.attachTo(r);
        HttpReply reply = httpclient.execute(r);
        backupUploadRequestsLog()->info("merge file esponse: {}", reply.status);
        return reply.status;
    } catch (const HttpFailure& e) {
        uploadFailed(e, true);
    }
}

int BackupAdapter::uploadFileUsingGateway(const BackupTO& file, const std::string& gatewayHost, std::optional<int> port,
                                          const std::filesystem::path& localFile, const std::string& cloud,
                                          const Text& token, const Text& userName, const Text& deviceUUID,
                                          const Text& osType, const Text& prevGatewayName, const Text& dedupBackupId,
                                          int maxVersions, const Text& backupBatchId, const Text& legalHold) {
    FormData form;
    if (!file.isFolder) {
        try {
            // Called only for its exception; the length itself is dropped. An unreadable file thus
            // ends the upload with "IOException " before any address or request is built. Folders
            // skip the check because they have no content.
            fileLengthToSend(localFile);
        } catch (const HttpFailure& e) {
            fileMissing(e);
        }
    }
    HttpReply reply;
    try {
        Text uri = httpsUri(gatewayHost, port, std::string(PRIVACY_GATEWAY_URL) + "/upload/file/");
        backupUploadRequestsLog()->info("Upload Url for this file:{} File:{}", orNull(uri), orNull(file.clientData));
        auto r = request("POST", uri);
        // Only a file gets the content part and its size. For a folder the form starts with the
        // parts below, which are sent in both cases.
        if (!file.isFolder) {
            form.addText("gatewayName", gatewayHost);
            form.addText("cloudName", cloud);
            form.addText("userName", userName);
            form.addText("deviceUUID", deviceUUID);
            form.addText("osType", osType);
            form.addText("file-path", file.abstractFilePath);
            form.addText("file-name", file.fileName);
            form.addText("prevGatewayName", prevGatewayName);
            form.addFile("file", localFile);
            // Measured again while the form is built. A file that vanished after the first check
            // fails here inside the try block, and so surfaces through uploadFailed with its
            // prefix.
            form.addText("file-size", std::to_string(fileLengthToSend(localFile)));
        }
        form.addText("osType", osType);
        form.addText("userName", userName);
        form.addText("deviceUUID", deviceUUID);
        form.addText("file-path", file.abstractFilePath);
        form.addText("file-name", file.fileName);
        form.addText("cloudName", cloud);
        form.addText("token", token);
        form.addText("prevGatewayName", prevGatewayName);
        form.addText("gatewayName", gatewayHost);
        form.addText("fileMD5", file.md5checksum);
        form.addText("dedupifiedBackupId", dedupBackupId);
        backupUploadRequestsLog()->info("MAX versions to keep: {} Batch id for backup:{}", maxVersions,
                                        orNull(backupBatchId));
        form.addText("maxVersions", std::to_string(maxVersions));
        form.addText("is-base-folder", flagText(file.baseFolder));
        form.addText("is-folder", flagText(file.isFolder));
        form.addText("is-exists", "true");
        form.addText("fileMD5", file.md5checksum);
        form.addText("token", token);
        form.addText("modified", std::to_string(file.lastModifiedTimestamp));
        form.addText("batchIdForBackup", backupBatchId);
        form.addText("userUnderLegalHold", legalHold);
        // Comes after the last part has been added and before the request is sent, so a new part
        // belongs above this line.
        form.attachTo(r);
        reply = httpclient.execute(r);
        backupUploadRequestsLog()->info("uploaded; response: {}", reply.status);
    } catch (const HttpFailure& e) {
        uploadFailed(e, true);
    }
    // Uses the same status table as uploadBackUpFile, so callers can treat the results of direct
    // and gateway uploads alike.
    return parseUploadResponse(reply);
}

}  // namespace quillon
