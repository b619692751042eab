/*
 * Packs bytes into gzip and unpacks them again by driving zlib in pieces of at most 64 KiB,
 * handing each piece to a callback. A writer takes any number of writes and then one finish, which
 * flushes what zlib still holds and adds the trailer. Inflating runs in one loop that refills
 * input, joins consecutive members and checks size and ratio before a piece is handed out. The
 * functions returning whole strings wrap that loop; process-wide size limits come from an atomic
 * override or, while that is 0, from the settings.
 */
#include "model/xml/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>

#include "model/InstallSettings.h"

namespace quillon::xml {

namespace {

// Used for both directions: with the added 16, zlib writes and checks the gzip header, CRC-32 and
// length itself.
constexpr int kGzipWindowBits = 15 + 16;  // zlib: deflate window 2^15, gzip framing
constexpr std::size_t kChunk = 64 * 1024;

std::atomic<std::size_t> gMaxInflated{0};  // 0: the installation setting holds
std::atomic<std::size_t> gMaxDocument{0};  // likewise

// Accepts a value only if the whole text parses to a number above zero: "4096" gives 4096, while
// "", "0" and "4096k" give the fallback.
std::size_t sizeSetting(const char* key, std::size_t fallback) {
    const std::string text = InstallSettings::get(key);
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    return (v > 0 && end && *end == '\0') ? static_cast<std::size_t>(v) : fallback;
}

std::string zlibText(const z_stream& zs, int rc) {
    return zs.msg != nullptr ? std::string(zs.msg) : "zlib error " + std::to_string(rc);
}

}  // namespace

struct GzipWriter::Impl {
    Output output;
    z_stream zs{};
    // zlib keeps a pointer to this until the header is written, so it must stay at a fixed address
    // beside the stream.
    gz_header header{};
    bool open = false;
    bool finished = false;
    unsigned char out[kChunk];

    // Runs deflate until it leaves output room, which means the input is used up; finishing also
    // waits for Z_STREAM_END. If the last call filled the buffer exactly, one more call may return
    // Z_BUF_ERROR with nothing produced. That is harmless, so only Z_STREAM_ERROR throws.
    void pump(int flush) {
        int rc = Z_OK;
        do {
            zs.next_out = out;
            zs.avail_out = sizeof out;
            rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) throw GzipError("deflate failed: " + zlibText(zs, rc));
            const std::size_t produced = sizeof out - zs.avail_out;
            if (produced > 0) output(out, produced);
        } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
};

GzipWriter::GzipWriter(Output output) : impl_(std::make_unique<Impl>()) {
    impl_->output = std::move(output);
    if (deflateInit2(&impl_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw GzipError("deflate could not start");
    }
    impl_->open = true;
    // zlib would write the operating-system byte of this machine (3, Unix);
    // the header carries 0, no name, no time.
    impl_->header.os = 0;
    impl_->header.time = 0;
    impl_->header.text = 0;
    if (deflateSetHeader(&impl_->zs, &impl_->header) != Z_OK) throw GzipError("gzip header not accepted");
}

GzipWriter::~GzipWriter() {
    if (impl_->open) deflateEnd(&impl_->zs);
}

void GzipWriter::write(std::string_view bytes) {
    if (impl_->finished) throw GzipError("write after finish");
    while (!bytes.empty()) {
        // zlib counts input in 32 bits, so a 5 GiB view goes in as 4294967295 and then 1073741825
        // bytes.
        const std::size_t step = std::min<std::size_t>(bytes.size(), UINT_MAX);
        impl_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        impl_->zs.avail_in = static_cast<uInt>(step);
        impl_->pump(Z_NO_FLUSH);
        bytes.remove_prefix(step);
    }
}

// A second call does nothing. Without any earlier write, this still produces a complete member
// with empty content.
void GzipWriter::finish() {
    if (impl_->finished) return;
    impl_->zs.next_in = nullptr;
    impl_->zs.avail_in = 0;
    impl_->pump(Z_FINISH);
    impl_->finished = true;
}

Bytes gzip(std::string_view bytes) {
    Bytes out;
    out.reserve(1024);
    GzipWriter writer([&out](const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); });
    writer.write(bytes);
    writer.finish();
    return out;
}

void gunzipTo(std::span<const std::uint8_t> bytes, std::size_t maxBytes,
              const std::function<void(std::string_view)>& output, std::size_t maxRatio) {
    if (bytes.empty()) throw GzipError("no gzip bytes");
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) throw GzipError("inflate could not start");
    // Releases the inflate state on every exit, including an exception thrown by the output
    // callback.
    struct End {
        z_stream& zs;
        ~End() { inflateEnd(&zs); }
    } end{zs};

    std::vector<unsigned char> out(kChunk);
    std::size_t total = 0;   // handed out so far
    std::size_t offset = 0;  // of the current input step
    bool memberEnded = false;
    auto feed = [&] {
        const std::size_t step = std::min<std::size_t>(bytes.size() - offset, UINT_MAX);
        zs.next_in = const_cast<Bytef*>(bytes.data() + offset);
        zs.avail_in = static_cast<uInt>(step);
        offset += step;
    };
    feed();
    for (;;) {
        if (total > maxBytes) throw GzipError("uncompressed answer larger than " + std::to_string(maxBytes) + " bytes");
        // Never much past the limit.
        const std::size_t left = maxBytes - total;
        // The extra byte reveals an overrun: with a limit of 100, content of 100 bytes ends
        // normally, while a 101st byte makes the total 101 and is refused. It also keeps the room
        // above zero when the limit is reached exactly.
        const std::size_t room = left >= kChunk ? kChunk : left + 1;
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = room - zs.avail_out;
        total += produced;
        if (maxRatio > 0 && total > DOCUMENT_RATIO_FREE_BYTES) {
            const std::size_t consumed = offset - zs.avail_in;
            // Dividing avoids an overflowing product. At ratio 200, a total of 1114112 gives 5570,
            // so fewer than 5570 consumed bytes are refused.
            if (total / maxRatio > consumed)
                throw GzipError("uncompressed answer more than " + std::to_string(maxRatio) + " times its " +
                                std::to_string(consumed) + " compressed bytes");
        }
        if (produced > 0 && total <= maxBytes)
            output(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
        if (rc == Z_STREAM_END) {
            if (total > maxBytes) continue;  // reported at the top
            if (zs.avail_in == 0 && offset < bytes.size()) feed();
            if (zs.avail_in == 0) {
                memberEnded = true;
                break;
            }
            // Another member may follow; anything else is not accepted.
            if (zs.avail_in < 2 || zs.next_in[0] != 0x1F || zs.next_in[1] != 0x8B) {
                throw GzipError("unexpected bytes after the gzip data");
            }
            // The reset keeps the unread input, and the total runs on, so the limits cover all
            // members together.
            if (inflateReset(&zs) != Z_OK) throw GzipError("inflate could not restart");
            continue;
        }
        if (rc == Z_OK) {
            if (zs.avail_in == 0 && offset < bytes.size()) feed();
            continue;
        }
        // Not fatal in itself: zlib could not progress for lack of input or of output room, and
        // the checks below tell which.
        if (rc == Z_BUF_ERROR) {
            if (zs.avail_in == 0 && offset < bytes.size()) {
                feed();
                continue;
            }
            if (zs.avail_in == 0) break;  // input ended inside the member
            if (zs.avail_out != 0) throw GzipError("inflate made no progress");
            continue;  // output room was the limit
        }
        throw GzipError("not valid gzip data: " + zlibText(zs, rc));
    }
    if (!memberEnded) throw GzipError("gzip data cut short");
}

std::string gunzip(std::span<const std::uint8_t> bytes, std::size_t maxBytes) {
    std::string out;
    // The trailer's length field (of the last member) sizes the text in one
    // allocation; it is only a hint, bounded by the limit and by the most
    // deflate can expand (about 1032:1).
    if (bytes.size() >= 18) {
        const std::uint8_t* t = bytes.data() + bytes.size() - 4;
        // Little-endian: bytes 00 00 10 00 give 1048576. The cast keeps the top byte from shifting
        // into an int's sign bit.
        const std::size_t hint = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<std::size_t>(t[3]) << 24);
        out.reserve(std::min({hint, maxBytes, bytes.size() * 1032}) + 1);
    }
    gunzipTo(bytes, maxBytes, [&out](std::string_view chunk) { out.append(chunk); });
    return out;
}

std::size_t maxInflatedBytes() {
    if (std::size_t set = gMaxInflated.load()) return set;
    // Read at each answer (a look-up in the loaded settings), so that it
    // follows the settings as they are read.
    return sizeSetting(InstallSettings::XML_MAX_INFLATED_BYTES, std::size_t{1} << 30);
}
// Storing 0 hands the choice back to the installation setting.
void setMaxInflatedBytes(std::size_t bytes) {
    gMaxInflated.store(bytes);
}

std::size_t maxDocumentBytes() {
    if (std::size_t set = gMaxDocument.load()) return set;
    return sizeSetting(InstallSettings::XML_MAX_DOCUMENT_BYTES, std::size_t{512} << 20);
}
void setMaxDocumentBytes(std::size_t bytes) {
    gMaxDocument.store(bytes);
}

// Reserves nothing from the trailer's length, so memory grows only with pieces that have passed
// both bounds.
std::string gunzipDocument(std::span<const std::uint8_t> bytes) {
    std::string out;
    gunzipTo(
        bytes, maxDocumentBytes(), [&out](std::string_view piece) { out.append(piece); }, MAX_DOCUMENT_RATIO);
    return out;
}

}  // namespace quillon::xml
