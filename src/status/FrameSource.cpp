/*
 * Walks the records of a GIF with giflib and keeps one delay per image, without decoding any
 * picture. fromFile() checks and loads the file within the size limit, then passes the bytes to
 * fromBytes(), which does the parsing. Failures leave as FrameSourceError, whose missing flag
 * separates an absent file from an unusable one.
 */
#include "status/FrameSource.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/UniqueFd.h"

namespace quillon {

namespace {

// A read position over bytes owned by the caller. giflib holds a pointer to it, so it has to
// outlive the GIF handle; fromBytes() declares it first for that reason.
struct Reader {
    std::string_view bytes;
    std::size_t at = 0;
};

int readBytes(GifFileType* gif, GifByteType* into, int wanted) {
    auto* r = static_cast<Reader*>(gif->UserData);
    // Copies no more than what is left, so the position never passes the end. A count below the
    // wanted one tells giflib that the data ran out.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(wanted), r->bytes.size() - r->at);
    std::memcpy(into, r->bytes.data() + r->at, n);
    r->at += n;
    return static_cast<int>(n);
}

// Closes the handle on every way out of fromBytes(), including the throws. The close error is
// dropped because the delays have been collected by then.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};

[[noreturn]] void corrupt(int gifError) {
    // giflib returns null for a code it has no text for.
    const char* why = GifErrorString(gifError);
    throw FrameSourceError(false, std::string("not a readable GIF: ") + (why != nullptr ? why : "unknown error"));
}

}  // namespace

FrameSource FrameSource::fromBytes(std::string_view bytes) {
    Reader reader{bytes};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, readBytes, &error));
    if (!gif) corrupt(error);

    FrameSource out;
    // A delay stands in an extension ahead of its image, so it is held until the next image takes
    // it and then cleared. A delay of 10 followed by two images gives 10 and 0.
    int pendingDelay = 0;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) corrupt(gif->Error);
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif.get()) == GIF_ERROR) corrupt(gif->Error);
            // Skip the compressed picture data without decoding it.
            int codeSize = 0;
            GifByteType* block = nullptr;
            if (DGifGetCode(gif.get(), &codeSize, &block) == GIF_ERROR) corrupt(gif->Error);
            // The data blocks must be read to the end, or the next record type would be taken from
            // the middle of the picture data.
            while (block != nullptr)
                if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) corrupt(gif->Error);
            out.delays_.push_back(pendingDelay);
            pendingDelay = 0;
            // Checked after the append, so 10000 frames pass and the next one throws.
            if (out.delays_.size() > MAX_FRAMES) throw FrameSourceError(false, "too many frames");
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) corrupt(gif->Error);
            // The first byte is the block's length and the data follows it, hence the + 1 below. A
            // block that giflib does not accept as a graphics control block leaves the pending
            // delay as it was.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
                GraphicsControlBlock gcb{};
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) pendingDelay = gcb.DelayTime;
            }
            while (ext != nullptr)
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) corrupt(gif->Error);
        } else {
            corrupt(D_GIF_ERR_WRONG_RECORD);
        }
    }
    if (out.delays_.empty()) throw FrameSourceError(false, "the GIF holds no frame");
    return out;
}

FrameSource FrameSource::fromFile(const std::string& path) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Copied at once, since building the message may change errno.
        int e = errno;
        throw FrameSourceError(e == ENOENT || e == ENOTDIR, path + " (" + std::strerror(e) + ")");
    }
    struct stat st {};
    // Asks the open descriptor rather than the path, so the answer concerns the very file that is
    // read below.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw FrameSourceError(true, path + " (not a file)");
    if (static_cast<std::size_t>(st.st_size) > MAX_FILE_BYTES) throw FrameSourceError(false, path + " (too large)");
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FrameSourceError(false, path + " (" + std::strerror(errno) + ")");
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        // The size is checked again because the file may grow after fstat. Exactly 16777216 bytes
        // is still accepted.
        if (bytes.size() > MAX_FILE_BYTES) throw FrameSourceError(false, path + " (too large)");
    }
    try {
        return fromBytes(bytes);
    } catch (const FrameSourceError& e) {
        // Thrown anew to put the path in front of the reason; the file was there, so missing is
        // false.
        throw FrameSourceError(false, path + ": " + e.what());
    }
}

}  // namespace quillon
