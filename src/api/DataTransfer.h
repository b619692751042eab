#pragma once
// Pieces the data-plane requests share: the standard multipart/form-data
// body of the chunk and gateway uploads (streamed, files never held in
// memory), the reading of a compressed delta reply, the status tables of the
// uploads, and the writing of a downloaded file through a temporary file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/HttpClient.h"
#include "api/HttpTypes.h"
#include "model/MD5Generator.h"
#include "model/Text.h"
#include "model/TransferObjects.h"
#include "model/elements/FileElements.h"
#include "model/stream/TemporaryFile.h"
#include "platform/Log.h"

namespace quillon {

// A multipart/form-data body (RFC 7578). Text parts carry UTF-8 and say so
// ("text/plain; charset=UTF-8"); a file part streams the file when the
// request is sent.
class FormData {
  public:
    FormData();

    // An absent value is sent as the empty text.
    void addText(const std::string& name, const Text& value);
    void addText(const std::string& name, const char* value) { addText(name, Text(value)); }
    void addText(const std::string& name, const std::string& value) { addText(name, Text(value)); }
    // Throws HttpFailure (Io) when the file cannot be read.
    void addFile(const std::string& name, const std::filesystem::path& file);

    const std::string& boundary() const { return boundary_; }
    // Sets the body and its Content-Type on the request.
    void attachTo(HttpRequest& request) const;

  private:
    struct Piece {
        std::string text;
        std::optional<std::filesystem::path> file;
        std::uint64_t fileSize = 0;
    };
    std::string boundary_;
    std::vector<Piece> pieces_;
};

// The length of a local file that is about to be sent; throws HttpFailure
// (Io) with "<path> (No such file or directory)" when it cannot be read.
std::uint64_t fileLengthToSend(const std::filesystem::path& file);

// A status and the result it maps to.
struct StatusResult {
    int status;
    int result;
};
// The result of the first row for the status, else `otherwise`.
int mapStatus(int status, std::initializer_list<StatusResult> table, int otherwise);

// Upload result codes the sync and media tables add.
inline constexpr int CLOUD_STORAGE_FULL = 1006;  // status 419

// The reply to a delta request: on 200 the body bytes as they came; on 400
// and 500 the status line and the "errorMessage" header are logged and no
// bytes are kept.
GzipTO readDeltaReply(const HttpReply& reply, const logging::Logger& log);

// Writes a reply body into a temporary file beside the target while
// computing its MD5; commit() puts it in place. The temporary file is made
// at once (std::system_error when the folder cannot hold it) and removed
// unless committed.
class DownloadedFile {
  public:
    explicit DownloadedFile(std::filesystem::path target)
        : file_(std::make_unique<stream::TemporaryFile>(std::move(target))) {}
    void write(std::string_view bytes) {
        md5_.update(bytes);
        file_->write(bytes);
    }
    // The MD5 of what was written; once only.
    std::string digest() { return md5_.hexDigest(); }
    void commit() { file_->commit(); }

  private:
    std::unique_ptr<stream::TemporaryFile> file_;
    Md5 md5_;
};

// Sends the request and writes the body of a 200 reply into the file. The
// reply, or absent when the body could not be received or written whole
// (logged "Exception while reading inputstream while download"). Throws the
// HttpFailure of an exchange that failed before any byte was written.
std::optional<HttpReply> receiveInto(HttpTransport& client, const HttpRequest& request, DownloadedFile& file,
                                     const logging::Logger& log);

}  // namespace quillon

namespace quillon {

// The value of the reply header "nextChunk" (name compared exactly) of a
// chunk upload, or the empty text. Throws UploadChunkFileException for 507
// (status 507), 449 (status 1011) and, when `refuse502`, 502 (status 502).
std::string nextChunkFrom(const HttpReply& reply, bool refuse502, const logging::Logger& log);

// Runs a consumer of reply bytes on a thread of its own, so that reading the
// network and handling the bytes (parsing, digests, disk writes) overlap. The
// bytes wait in a bounded queue; push() blocks while it is full.
class BackgroundConsumer {
  public:
    using Consumer = std::function<void(std::string_view bytes)>;
    explicit BackgroundConsumer(Consumer consumer, std::size_t capacity = 8 << 20);
    ~BackgroundConsumer();
    BackgroundConsumer(const BackgroundConsumer&) = delete;
    BackgroundConsumer& operator=(const BackgroundConsumer&) = delete;

    // Queues the bytes. Throws what the consumer threw, once it has failed.
    void push(std::string_view bytes);
    // Waits until every queued byte is consumed; throws what the consumer
    // threw.
    void drain();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// "true" or "false".
inline const char* flagText(bool value) {
    return value ? "true" : "false";
}

// The parts every chunk upload starts with: the chunk file ("file", from the
// element's complete path), its names, the token, the element's values (with
// `completePath` in "fileCompletePath"), the OS type, user, cloud, backup id
// and versions to keep. Throws HttpFailure (Io) when the chunk file cannot be
// read.
void addChunkParts(FormData& form, const ChunkFileElement& chunk, const Text& completePath, const Text& token,
                   const Text& osType, const Text& userName, const std::string& cloud, const Text& backupId,
                   int maxVersions);

// The chunk names joined with ",".
std::string joinChunkNames(const std::vector<std::string>& names);

}  // namespace quillon
