/*
 * Feeds a file to OpenSSL's SHA-256 in pieces of up to 64 KiB, so memory use stays the same
 * whatever the file's size, and returns the digest as hexadecimal text.
 */
#include "agent/FileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include "model/MD5Generator.h"

namespace quillon {

std::string sha256OfFile(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            ok = false;
            break;
        }
        ok = EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A failed open, read or digest step gives an empty string, never the digest of the part read
    // so far.
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return {};
    return toHex(digest, size);
}

}  // namespace quillon
