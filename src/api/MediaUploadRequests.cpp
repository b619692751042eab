// The media delta and the media file upload.
#include "api/DataTransfer.h"
#include "api/MediaAdapter.h"
#include "model/AdapterResponseCodes.h"
#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger mediaUploadRequestsLog{"MediaAdapter"};

using Codes = AdapterResponseCodes;

}  // namespace

// The bytes must already be gzip-compressed: they go out unchanged, and only the Content-Encoding
// header tells the server so.
std::optional<GzipTO> MediaAdapter::validateDeltaForMedia(std::string_view gzipBytes, const std::string& ip,
                                                          bool completeBackup, const Text& token) {
    mediaUploadRequestsLog()->info("Entering : OssoryAdapter.validateDeltaForBackUp");
    return exchange(
        [&] {
            auto r = request("POST", cloudUri(ip, std::nullopt, "/crawl/media"));
            r.headers.set(CONTENT_TYPE, TEXT_XML);
            r.headers.set(CONTENT_ENCODING, GZIP_ENCODING);
            r.headers.set("complete-backup", flagText(completeBackup));
            r.headers.set("token", token);
            // Copies the bytes, so the request does not depend on the caller's buffer.
            r.body = std::string(gzipBytes);
            return r;
        },
        [](const HttpReply& reply) -> std::optional<GzipTO> {
            mediaUploadRequestsLog()->info("Reponse{}", reply.status);
            return readDeltaReply(reply, mediaUploadRequestsLog());
        },
        [](const HttpFailure& e) -> std::optional<GzipTO> {
            // Unlike uploadMediaFile(), a network failure is only logged here and reported as an
            // absent result, so callers must test for it.
            mediaUploadRequestsLog()->error(
                "{}{}", e.kind() == HttpFailure::Kind::Io ? "IOException Exception " : failureKindText(e.kind()),
                e.what());
            return std::nullopt;
        });
}

// Failures come back in two ways: an unreadable file or a missing reply throws
// CrawlAdapterException, while any HTTP status, good or bad, is mapped to a result code.
int MediaAdapter::uploadMediaFile(const MediaTO& media, const std::string& ip, const std::filesystem::path& localFile,
                                  const Text& token) {
    mediaUploadRequestsLog()->info("Entering : OssoryAdapter.uploadFile");
    // Stays 0 for a folder, which is announced with "file-size: 0" and sent without body.
    std::uint64_t size = 0;
    if (!media.isFolder) {
        try {
            // Taken before the request is built, so a file that cannot be read fails without any
            // network traffic.
            size = fileLengthToSend(localFile);
        } catch (const HttpFailure& e) {
            mediaUploadRequestsLog()->error("FileNotFoundException {}", e.what());
            throw CrawlAdapterException(std::string("Exception ") + e.what(), std::current_exception());
        }
    }
    HttpReply reply;
    try {
        auto r = request("PUT", cloudUri(ip, std::nullopt, "/upload/media"));
        r.headers.set("header-encoding", "base64");
        // These four values can hold characters that an HTTP header cannot carry, so they travel
        // as Base64, as "header-encoding" announces.
        r.headers.set("file-name", encodeUTFBase64(orEmpty(media.fileName)));
        r.headers.set("extension", encodeUTFBase64(orEmpty(media.extension)));
        r.headers.set("file-path", encodeUTFBase64(orEmpty(media.abstractFilePath)));
        r.headers.set("meta-data", encodeUTFBase64(orEmpty(media.metaData)));
        r.headers.set("modified", std::to_string(media.lastModifiedTimestamp));
        r.headers.set("is-folder", flagText(media.isFolder));
        r.headers.set("is-exists", flagText(media.isExists));
        r.headers.set("fileMD5", media.md5checksum);
        r.headers.set("token", token);
        r.headers.set("media-type", media.mediaType);
        r.headers.set("file-size", std::to_string(size));
        if (!media.isFolder) {
            // Only the path is handed over here; the content is not loaded into memory by this
            // method.
            r.body = FileBody{localFile};
            r.bodyContentType = "binary/octet-stream";
        }
        reply = httpclient.execute(r);
        mediaUploadRequestsLog()->info("uploaded, response: {}", reply.status);
    } catch (const HttpFailure& e) {
        mediaUploadRequestsLog()->error(
            "{}{}", e.kind() == HttpFailure::Kind::Protocol ? "ClientProtocol Exception " : "IOException Exception ",
            e.what());
        throw CrawlAdapterException(std::string("Exception ") + e.what(), std::current_exception());
    }
    // Logged but not thrown; the mapping below decides what the caller sees.
    if (reply.status != HttpStatusCodes::HTTP_OK)
        mediaUploadRequestsLog()->error("{} response status code{}", reply.statusLine, reply.status);
    // Statuses with a meaning of their own get their own code, for example 420 gives
    // DEVICE_BLOCKED; one that is not listed, such as 500, falls back to
    // FILE_UPLOAD_RESPONSE_FAILED.
    const int result = mapStatus(reply.status,
                                 {{200, Codes::FILE_UPLOAD_SUCCESS},
                                  {507, Codes::FILE_TOO_LARGE_FOR_CLOUD_DISK_FULL},
                                  {420, Codes::DEVICE_BLOCKED},
                                  {421, Codes::AUTH_TOKEN_ERROR},
                                  {419, CLOUD_STORAGE_FULL},
                                  {449, Codes::USER_STORAGE_EXCEEDED}},
                                 Codes::FILE_UPLOAD_RESPONSE_FAILED);
    // Only the fallback result leaves the cause open, so the server's own message is logged then,
    // if it sent one.
    if (result == Codes::FILE_UPLOAD_RESPONSE_FAILED)
        if (Text message = reply.firstHeader("errorMessage"))
            mediaUploadRequestsLog()->error("ErrorMessage:{}", *message);
    return result;
}

}  // namespace quillon
