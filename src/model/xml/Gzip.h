#pragma once
// gzip framing of the large request and answer bodies: one gzip member with the
// fixed 10-byte header 1F 8B 08 00 00 00 00 00 00 00 (no name, no time,
// operating-system byte 0), deflate at the default level, then CRC-32 and
// length.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/xml/XmlWriter.h"

namespace quillon::xml {

using Bytes = std::vector<std::uint8_t>;

// A failure to compress or decompress.
class GzipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Compresses what is written to it, handing the compressed bytes to the
// output as they come. finish() writes the trailer; without it the member is
// incomplete.
class GzipWriter final : public XmlSink {
  public:
    using Output = std::function<void(const std::uint8_t* data, std::size_t size)>;
    explicit GzipWriter(Output output);
    ~GzipWriter() override;
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    void write(std::string_view bytes) override;
    void finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One gzip member of the bytes.
Bytes gzip(std::string_view bytes);

// The uncompressed content of gzip bytes (members one after another are
// joined). Throws GzipError when the bytes are not gzip, the data is corrupt
// or cut short, something other than a gzip member follows, or the content
// would exceed maxBytes.
std::string gunzip(std::span<const std::uint8_t> bytes, std::size_t maxBytes);
// The same content handed to `output` a piece at a time (at most 64 KiB each)
// as it is inflated; the failures are those of gunzip, and come after the
// pieces before them were handed out.
// With `maxRatio` (0: none), the content is also refused as soon as, past
// its first DOCUMENT_RATIO_FREE_BYTES, it is more than maxRatio times the
// compressed bytes read so far (a "bomb" of repeated text).
void gunzipTo(std::span<const std::uint8_t> bytes, std::size_t maxBytes,
              const std::function<void(std::string_view)>& output, std::size_t maxRatio = 0);

// The largest uncompressed answer the agent accepts; anything larger is an
// unreadable answer. Default 1 GiB.
std::size_t maxInflatedBytes();
void setMaxInflatedBytes(std::size_t bytes);

// Answers read whole into memory (a document parsed as one tree, not as a
// stream) have bounds of their own, far below what a small answer could
// inflate to. Real answers compress 5 to 8 times (100 000 entries: a
// "backup-response" of 52 MB, a "media-response" of 101 MB), a list of
// sequential names in one folder without digests about 40 times; deflate
// reaches 1030 times on repeated text. So a document may be at most
// maxDocumentBytes() (default 512 MiB; the installation setting
// "xml.max.document.bytes" changes it) and, past its first MiB, at most
// MAX_DOCUMENT_RATIO times the compressed bytes read so far: a bomb is
// refused after about one MiB.
inline constexpr std::size_t DOCUMENT_RATIO_FREE_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_DOCUMENT_RATIO = 200;
std::size_t maxDocumentBytes();
void setMaxDocumentBytes(std::size_t bytes);
// The content of a gzip answer that is read whole, within those bounds;
// throws GzipError as gunzip does.
std::string gunzipDocument(std::span<const std::uint8_t> bytes);

}  // namespace quillon::xml
