/*
 * Computes MD5 and SHA-512 digests with OpenSSL's EVP functions and writes them as hexadecimal
 * text. Texts are hashed in one call, file content piece by piece through Md5. For a path, the
 * file is opened and checked first, then its descriptor goes to the overload that holds the read
 * loop. Failed opens and reads are logged and returned as values, a requested stop ends the loop
 * without a log line, and a digest that cannot be set up throws.
 */
#include "model/MD5Generator.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model/Ascii.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"

namespace quillon {

namespace {

constinit const logging::FileLogger mD5GeneratorLog{"MD5Generator"};

// 1 << 20 is 1,048,576 bytes, the most one read takes: a file of 2.5 MiB needs at least three
// reads, plus the one that returns 0.
constexpr std::size_t kBufferSize = 1 << 20;

std::string digestOf(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    // OpenSSL sets the real length: 16 bytes for MD5 give 32 digits, 64 bytes for SHA-512 give
    // 128.
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) throw std::runtime_error("digest failed");
    return toHex(out, len);
}

}  // namespace

std::string toHex(const unsigned char* bytes, std::size_t size) {
    constexpr const char* digits = ascii::LOWER_HEX;
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // The high four bits come first: byte 0xAF has 0xA and then 0xF, giving "af".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

struct Md5::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_MD_CTX_free accepts null, so this also holds when the context could not be allocated.
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
    // Fetched once: a digest named by EVP_md5() is looked up in the providers
    // (under their lock) at every start, which costs more than hashing a
    // small file.
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    // The context is tested before it is used, and EVP_md5() stands in when the fetch returned
    // null. On a throw impl_ already exists, so its destructor frees the context.
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, fetched ? fetched : EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 unavailable");
}
// Defaulted here because destroying or moving the unique_ptr needs the complete Impl.
Md5::~Md5() = default;
// The moved-from object has a null impl_; assign to it before calling update or hexDigest on it
// again.
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(impl_->ctx, data, size);
}

std::string Md5::hexDigest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, out, &len);
    return toHex(out, len);
}

Text MD5Generator::generateMD5OfFile(const std::filesystem::path& file, std::stop_token stop) {
    // A FIFO or device put in a file's place is neither waited on nor read.
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        // ENOTDIR means that a parent in the path is not a folder, so the file counts as missing
        // too. The text "null" keeps this case apart from the absent value of a read failure.
        if (errno == ENOENT || errno == ENOTDIR) {
            mD5GeneratorLog()->error("file doesnt exist: {}", std::filesystem::absolute(file).string());
            return std::string("null");
        }
        mD5GeneratorLog()->error("generateMD5OfFile {} (File Name:{})", std::strerror(errno), file.filename().string());
        return std::nullopt;
    }
    struct stat st {};
    // Checks the open descriptor, not the path, so the file tested is the very one that is read. A
    // folder opens read-only without error and is turned away here.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        mD5GeneratorLog()->error("generateMD5OfFile not a regular file (File Name:{})", file.filename().string());
        return std::nullopt;
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return generateMD5OfOpenFile(fd.get(), file, std::move(stop));
}

Text MD5Generator::generateMD5OfOpenFile(int fd, const std::filesystem::path& file, std::stop_token stop) {
    return generateMD5OfOpenFile(fd, file.string(), std::move(stop));
}

// Reads from the descriptor's current offset and leaves it at the end; rewind before hashing the
// same descriptor again.
Text MD5Generator::generateMD5OfOpenFile(int fd, const std::string& file, std::stop_token stop,
                                         const std::function<void(std::uint64_t read)>& afterRead) {
    // One buffer per thread: a crawl hashes a million small files.
    thread_local std::vector<unsigned char> buffer(kBufferSize);
    Md5 md5;
    std::uint64_t read = 0;
    for (;;) {
        // Tested before each read, so a stop that arrives after the last data but before end of
        // file still discards the digest.
        if (stop.stop_requested()) return std::nullopt;
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            mD5GeneratorLog()->error("generateMD5OfFile {} (File Name:{})", std::strerror(errno),
                                     std::filesystem::path(file).filename().string());
            return std::nullopt;
        }
        // An empty file comes here at once and yields the MD5 of no bytes, not an absent value.
        if (n == 0) break;
        md5.update(buffer.data(), static_cast<std::size_t>(n));
        read += static_cast<std::uint64_t>(n);
        // Called after the bytes were hashed, so changing them in the file now no longer affects
        // the digest.
        if (afterRead) afterRead(read);
    }
    return md5.hexDigest();
}

std::string MD5Generator::generateMD5OfString(std::string_view text) {
    return digestOf(EVP_md5(), text);
}

// Failure gives an empty text here, whereas generateMD5OfString lets the exception out.
std::string MD5Generator::getSHA512hash(std::string_view text) {
    try {
        return digestOf(EVP_sha512(), text);
    } catch (const std::runtime_error& e) {
        mD5GeneratorLog()->error("getSHA512hash : {}", e.what());
        return "";
    }
}

}  // namespace quillon
