#pragma once
// Streams a batch of files to a privacy gateway in one HTTPS POST with
// chunked transfer coding. The body is a text layout of the gateway's own:
//
//   Content-Type: multipart/form-data;boundary=--CORVANAEOF CR LF
//   per file: CR LF "----CORVANAEOF" CR LF "Content-Disposition: form-data;" CR LF
//             its header lines "name: value" CR LF
//             CR LF, then the file's content as MIME Base64 (76-character
//             lines separated by CR LF)
//   CR LF "----CORVANAEOF--" CR LF and 4096 blanks
//
// The request carries no header of the adapter's own (no Content-Type, no
// token). The add operations send the body as they go, on the caller's
// thread (a transport that cannot take a pushed body gets it through a
// bounded buffer read on a transfer thread), so no file is ever held in memory;
// the file content passes through the caller's rate limiter, one permit per
// block of up to 4096 Base64 characters. cancelUpload may come from another
// thread at any time; the writer's next operation then fails.
//
// Chunks on the wire hold about SEND_PIECE bytes (a pushed write of a little
// more stays one chunk): libcurl sends every chunk as its own write (one TLS
// record each), and 4096-byte records cost the receiving side about four
// times as much per byte as 16 KiB ones.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/BaseAdapter.h"
#include "api/RateLimiter.h"
#include "platform/UniqueFd.h"

namespace quillon {

// A file already opened for reading: the body of a section comes from it.
class OpenedFile {
  public:
    virtual ~OpenedFile() = default;
    // Up to `room` bytes; 0 at the end; -1 with errno set on a failure.
    virtual long read(unsigned char* out, std::size_t room) = 0;
    // The file's path, for log lines.
    virtual std::string name() const = 0;
};

// A regular file opened for one section's body. The body ends at the size
// the file had when it was opened (what the section's "file-size" says);
// when the last byte has been read the open descriptor must still have that
// size, modification time and change time (a writer that puts the old
// modification time back still moves the change time). A file that shrank,
// grew or was written while it was being read fails that read (-1, errno
// EIO, `changed()` true), so the section is abandoned and the digest in its
// headers never travels with other bytes.
class SteadyFile : public OpenedFile {
  public:
    // Takes the descriptor; `opened` is its fstat when it was opened.
    SteadyFile(platform::UniqueFd fd, std::string path, const struct stat& opened);
    ~SteadyFile() override;
    SteadyFile(const SteadyFile&) = delete;
    SteadyFile& operator=(const SteadyFile&) = delete;

    long read(unsigned char* out, std::size_t room) override;
    std::string name() const override { return path_; }
    int fd() const { return fd_.get(); }
    std::int64_t size() const { return size_; }
    std::int64_t offset() const { return offset_; }
    bool changed() const { return changed_; }

  private:
    // False (and `changed_` set) when the descriptor's size or times moved.
    bool stillAsOpened();

    platform::UniqueFd fd_;
    std::string path_;
    std::int64_t size_;
    struct stat opened_ {};
    std::int64_t offset_ = 0;
    bool checked_ = false;
    bool changed_ = false;
};

class MultiPartBackupAdapter : public BaseAdapter {
  public:
    static constexpr const char* boundary = "--CORVANAEOF";
    // Base64 characters per rate-limiter permit.
    static constexpr std::size_t CHUNK_SIZE = 4096;
    // The most bytes one chunk of the transfer coding carries.
    static constexpr std::size_t SEND_PIECE = 65536;

    // Opens the POST to "https://" + ip [+ ":" + port] + "/ZantrexBuilder" +
    // path and writes the body's first line. A connection that cannot be made
    // makes the first add operation (or finish) fail.
    MultiPartBackupAdapter(const std::string& ip, std::optional<int> port, const std::string& path,
                           const std::string& cloud, const std::string& keystorePath);
    // The same through the given transport (null: one of its own); a
    // transport whose connection is kept sends the next batch without a new
    // connection. The transport serves this adapter alone until finish().
    MultiPartBackupAdapter(const std::string& ip, std::optional<int> port, const std::string& path,
                           const std::string& cloud, const std::string& keystorePath,
                           std::shared_ptr<HttpTransport> transport);
    ~MultiPartBackupAdapter() override;

    // Opens a new form section. Throws CrawlAdapterException "IO Exception".
    void addFormField();
    void addFormField(const std::string& value);
    // One header line of the current section. A name or value with CR, LF or
    // NUL would break the layout and is refused. Throws CrawlAdapterException
    // "IO Exception".
    void addHeaderField(const std::string& name, const std::string& value);
    // The file's content as Base64 text. Throws CrawlAdapterException "IO EXCeption".
    void addFilePart(const std::filesystem::path& file, RateLimiter& limiter);
    // The same from a file the caller opened (and keeps open). A failed read
    // throws CrawlAdapterException "IO EXCeption" in the middle of the body.
    void addFilePart(OpenedFile& file, RateLimiter& limiter);
    // The same from content encoded beforehand (encodeBody): the same bytes
    // and the same permits as addFilePart of that content. Throws
    // CrawlAdapterException "IO EXCeption".
    void addEncodedPart(std::string_view text, RateLimiter& limiter);

    // The length of the text of `size` content bytes as the add operations
    // write it (MIME Base64, 76-character lines separated by CR LF).
    static std::size_t encodedSize(std::size_t size);
    // That text of the bytes, into `out` (encodedSize(size) characters).
    static void encodeBody(const unsigned char* bytes, std::size_t size, char* out);
    // Closes the body and returns the gateway's status. Throws
    // CrawlAdapterException "IO Exception" when the request failed.
    int finish();
    // Abandons the POST; any thread.
    void cancelUpload();
    // Does nothing.
    void resumeConnection(const std::string& ip, std::optional<int> port, const std::string& path);

    // The text left-aligned and padded with blanks to the width.
    static std::string padRight(const std::string& text, int width);

  private:
    class Pipe;
    void write(std::string_view bytes);
    void write(std::initializer_list<std::string_view> pieces);  // one write of the pieces in turn
    void flush();
    // Before a wait for the rate limiter: what was written leaves unless it
    // is only a moment old (a full piece is then near).
    void flushBeforeWaiting();
    void startTransfer(Text uri);

    std::unique_ptr<PushedUpload> pushed_;  // the body goes out on the caller's thread
    std::string pushFailure_;               // why the pushed exchange ended without a reply
    std::chrono::steady_clock::time_point pendingSince_;
    std::unique_ptr<Pipe> pipe_;              // otherwise: to the transfer thread
    std::unique_ptr<unsigned char[]> input_;  // file bytes read for encoding
    std::string text_;                        // their Base64 lines
    std::string pending_;                     // written, not yet handed to the transfer
    std::thread transfer_;
    std::atomic<bool> open_{false};
    bool finished_ = false;
    int status_ = 0;
    std::exception_ptr failure_;
    static std::atomic<int> count;
};

}  // namespace quillon
