#pragma once
// The readers of the gateway's multipart download streams. Each takes the
// reply body as it arrives (consume, then finish), writes every file into a
// temporary file beside its destination while computing its MD5, and puts it
// in place only when the digest matches; a file whose digest differs never
// replaces what was there.
//
// - ChunkStreamReader: a backup restore by chunks. A file arrives as chunk
//   parts ("isAChunkFile" true), each with the MD5 of its bytes as sent and
//   perhaps gzip-compressed ("isCompressed" true), then one end part with
//   the file's modification time and the restore's progress ("count").
// - WholeFileStreamReader: a backup restore of whole files, one part each,
//   with the MD5 of the whole content.
// - SyncStreamReader: the sync download. A data part ("isAChunkFile" absent,
//   empty or true) carries one whole file; a status part (any other value)
//   closes that entry for the sync engine.
//
// Destinations come from the server's "fileName" and "filePath" headers and
// are checked first: a name that is not a plain file name, a folder with a
// ".." step, NUL or control characters, or a result outside the destination
// folder is refused, and that file is skipped like a failed one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/Text.h"
#include "model/elements/DeviceElements.h"
#include "model/stream/MultipartStream.h"
#include "model/stream/TemporaryFile.h"

namespace quillon::stream {

// Result codes of the readers (the download family).
inline constexpr int RESULT_FAILED = 2;   // FILE_DOWNLOAD_RESPONSE_FAILED
inline constexpr int RESULT_SUCCESS = 4;  // FILE_DOWNLOAD_SUCESS

// A file could not be handled (bad headers, a refused destination, an I/O
// error); the reader skips it.
class PartFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DownloadStreamReader : public MultipartListener {
  public:
    DownloadStreamReader();
    ~DownloadStreamReader() override;
    DownloadStreamReader(const DownloadStreamReader&) = delete;
    DownloadStreamReader& operator=(const DownloadStreamReader&) = delete;

    // The next bytes of the reply body. Throws MalformedStreamException.
    void consume(std::string_view bytes) { parser_.feed(bytes); }
    // The reply body has ended. Throws MalformedStreamException when the
    // stream was cut short.
    void finish();
    // The stream was abandoned (a network failure, a malformed stream):
    // nothing half-written stays and the result is 2.
    virtual void abandon() = 0;

    int result() const { return result_; }

  protected:
    MultipartStreamParser parser_;
    int result_ = RESULT_SUCCESS;
};

// The file's modification time from its "clientModifiedTime" text: decimal
// milliseconds; absent or not a number gives the default (and is logged).
std::int64_t getModifiedTimeStamp(const std::string* text, std::int64_t defaultValue);

// Where a backup restore puts one file. `destinationPath` is the folder the
// user chose (absent: back where the file came from, or the default restore
// folder); `throughDriveCheck` passes it through RestoreHelper::checkForDrive
// first. Throws PartFailure when the destination is refused.
std::filesystem::path restoreDestination(const std::string& partFolder, const std::string& partFileName,
                                         RestoreElement& element, const Text& destinationPath, bool throughDriveCheck);

class ChunkStreamReader final : public DownloadStreamReader {
  public:
    ChunkStreamReader(Text destinationPath, RestoreElement& element);
    ~ChunkStreamReader() override;

    void partBegin(const PartHeaders& headers) override;
    void partData(std::string_view bytes) override;
    void partEnd() override;
    void streamEnd() override;
    void abandon() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class WholeFileStreamReader final : public DownloadStreamReader {
  public:
    WholeFileStreamReader(Text destinationPath, RestoreElement& element);
    ~WholeFileStreamReader() override;

    void partBegin(const PartHeaders& headers) override;
    void partData(std::string_view bytes) override;
    void partEnd() override;
    void streamEnd() override {}
    void abandon() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class SyncStreamReader final : public DownloadStreamReader {
  public:
    // Puts a verified file at its final path; the default renames the
    // temporary file over it. The sync engine's own rule (keeping a local
    // file changed since the crawl under a conflict name) goes here.
    using Placement = std::function<void(TemporaryFile& received, const std::filesystem::path& finalPath)>;
    // A status part: whether the last data part succeeded, the entry's name
    // and folder as the server sent them, and "downloadStatus" (0 when absent).
    using StatusHandler =
        std::function<void(bool success, const std::string& fileName, const std::string& filePath, int downloadStatus)>;

    SyncStreamReader(std::filesystem::path devPath, StatusHandler onStatus, Placement place = {});
    ~SyncStreamReader() override;

    void partBegin(const PartHeaders& headers) override;
    void partData(std::string_view bytes) override;
    void partEnd() override;
    void streamEnd() override {}
    void abandon() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::stream
