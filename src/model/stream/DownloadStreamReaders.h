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
//   the file's modification time and the restore's progress ("count"). A
//   chunk may add at most the largest part a backup writes under any policy
//   (MAX_CHUNK_BYTES) to its file, unpacked: more is refused before it is
//   written, and the file fails. The part size the restoring device's policy
//   names today plays no part (the file may come from another device, or
//   from a time the policy named larger parts).
// - WholeFileStreamReader: a backup restore of whole files, one part each,
//   with the MD5 of the whole content.
// - SyncStreamReader: the sync download. A data part ("isAChunkFile" absent,
//   empty or true) carries one whole file; a status part (any other value)
//   closes that entry for the sync engine.
//
// Destinations come from the server's "fileName" and "filePath" headers and
// are checked first: a name that is not a plain file name, a folder with a
// ".." step, NUL or a control character no backed-up name holds
// (fs::holdsRefusedNameControl: a TAB is allowed), or a result outside the destination
// folder is refused, and that file is skipped like a failed one. The restore
// readers then reach the file's folder through fs::RestoreTree, from the
// destination (RestoreElement::checkedDestination when set) down: a link, or
// a folder of another user, on the way refuses the file too.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/Text.h"
#include "model/elements/DeviceElements.h"
#include "model/fs/SyncPath.h"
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
    void consume(std::string_view bytes) {
        parser_.feed(bytes);
        consumed();
    }
    // The reply body has ended. Throws MalformedStreamException when the
    // stream was cut short.
    void finish();
    // The stream was abandoned (a network failure, a malformed stream):
    // nothing half-written stays and the result is 2.
    virtual void abandon() = 0;

    int result() const { return result_; }

  protected:
    // The bytes handed to consume() are parsed (what the reader gathered
    // from them may go on now).
    virtual void consumed() {}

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

// The most one chunk may add to its file (bytes, unpacked): the largest part
// a backup writes under any policy, whose part size is a whole number of MiB
// that fits a 32-bit signed byte count (CorvanaFileSystemUtils::MAX_PART_SIZE_MB).
inline constexpr std::size_t MAX_CHUNK_BYTES = std::size_t{2047} << 20;

class ChunkStreamReader final : public DownloadStreamReader {
  public:
    // `maxChunk`: a smaller bound than the protocol's (tests).
    ChunkStreamReader(Text destinationPath, RestoreElement& element, std::size_t maxChunk = MAX_CHUNK_BYTES);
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

// The sync download. The server's "filePath" is a wire path below the sync
// folder (fs::SyncPath) and every file goes through directory handles opened
// below the sync folder. A data part is written only when the sync engine
// admits its exact (fileName, filePath), a requested entry not closed yet;
// any other part's body is drained and dropped and no folder is made for it.
// The file is received in its final folder: without a name where the file
// system can (O_TMPFILE), else into ".cvsdn.tmp" plus a unique suffix
// (registered as in flight while it exists), and checked against
// "md5Checksum" (absent or empty is a mismatch).
// A matching file waits for the status part that follows it: only a status
// part with the same exact key and "downloadStatus" absent or 0 hands it to
// the placement, and the entry succeeds when it was placed. So a file is on
// disk only for an entry that is closed as a success; a stream that ends or
// is cancelled between the two parts leaves nothing behind.
// With placement threads, the reading thread only parses and hashes small
// files: a small file (up to 1 MiB) is kept in memory and written by one of
// the threads; a larger one is hashed and written on a thread of its own
// while the stream goes on (the digests of successive files are computed at
// the same time) and checked before it is placed; one more thread places
// the files and reports the status parts
// strictly in stream order, so conflicts, replacements and the close-out see
// exactly what they would on one thread. The status parts go to the threads
// in groups (what one consume() call held, at most 64 parts or 4 MiB), so
// small files do not cost a thread hand-over each. finish() and abandon()
// wait until every status part read so far was handled.
class SyncStreamReader final : public DownloadStreamReader {
  public:
    class ReceivedFile;
    // A received file whose digest matched, not yet under its final name.
    struct Received {
        const fs::SyncFolder& folder;  // the final file's folder
        const std::string& fileName;   // the final name, as the server sent it
        const std::string& filePath;   // the folder, as the server sent it
        const std::string& md5;        // the digest of the received bytes
        ReceivedFile& file;

        // Puts the file under its final name when no entry has that name;
        // false (nothing changed) when one has.
        bool placeNew() const;
        // Puts the file under its final name, replacing the file there (the
        // new content reaches the disk first).
        void placeOver() const;
    };
    // Puts a verified file in place (or leaves it, when what is there is
    // the same); the default places it, replacing a file there. Throws when
    // the entry cannot be placed (the received file is then removed and the
    // entry fails).
    using Placement = std::function<void(const Received& received)>;
    // Whether a data part for this exact entry may be written.
    using Admission = std::function<bool(const std::string& fileName, const std::string& filePath)>;
    // A data part that was refused (not admitted, or a path that is not below
    // the sync folder): the entry's texts and the reason.
    using Refusal =
        std::function<void(const std::string& fileName, const std::string& filePath, const std::string& why)>;
    // A status part: whether the entry succeeded (see above), the entry's
    // name and folder as the server sent them, and "downloadStatus" (0 when
    // absent or not a number).
    using StatusHandler =
        std::function<void(bool success, const std::string& fileName, const std::string& filePath, int downloadStatus)>;

    struct Hooks {
        Admission admit;  // none: every entry is admitted
        Placement place;
        StatusHandler onStatus;
        Refusal onRefused;
        // Receive into files without a name where the file system can (off:
        // always a named temporary file).
        bool nameless = true;
        // Threads that write received files (0: the reading thread does
        // everything, placement and status handler included).
        std::size_t placementThreads = 0;
        // Folders directly in the sync folder that no part makes: a part
        // below one that is not there is refused (none: every missing
        // folder on the way is made).
        std::function<bool(const std::string& name)> notToMake;
    };

    SyncStreamReader(fs::SyncRoot root, Hooks hooks);
    ~SyncStreamReader() override;

    void partBegin(const PartHeaders& headers) override;
    void partData(std::string_view bytes) override;
    void partEnd() override;
    void streamEnd() override;
    void abandon() override;

  protected:
    void consumed() override;

  private:
    struct Impl;
    struct Task;
    class Pipeline;
    class Blocks;
    class BackgroundFile;
    std::unique_ptr<Impl> impl_;
};

// The name every temporary download file of the sync folder starts with.
inline constexpr std::string_view SYNC_TEMP_PREFIX = ".cvsdn.tmp";

}  // namespace quillon::stream
