#pragma once
// Digests: the lower-case hexadecimal MD5 of a file's content (every change
// check, part name and download verification) and of a text, and the SHA-512
// of a text (the password digest sent at registration).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "model/Text.h"

namespace quillon {

// An MD5 computed piece by piece (while a file is written or sent).
class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(Md5&&) noexcept;
    Md5& operator=(Md5&&) noexcept;
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest as 32 lower-case hexadecimal digits; ends the computation.
    std::string hexDigest();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class MD5Generator {
  public:
    // The MD5 of the file's content; the text "null" when the file does not
    // exist; absent when it cannot be read (a folder, no permission, I/O error)
    // or when `stop` was requested while it was read.
    static Text generateMD5OfFile(const std::filesystem::path& file, std::stop_token stop = {});
    // The MD5 of what is left to read of an open file (read to its end; the
    // descriptor stays open); absent when reading fails (logged with the
    // file's name, as generateMD5OfFile logs it) or cut short by `stop`.
    static Text generateMD5OfOpenFile(int fd, const std::filesystem::path& file, std::stop_token stop = {});
    // The same with the file's path as a text (no path object per file).
    // `afterRead`, when set, is called after each read with the bytes read so
    // far (tests: a file written while it is read).
    static Text generateMD5OfOpenFile(int fd, const std::string& file, std::stop_token stop = {},
                                      const std::function<void(std::uint64_t read)>& afterRead = {});
    // The MD5 of the text's UTF-8 bytes.
    static std::string generateMD5OfString(std::string_view text);
    // The SHA-512 of the text's bytes, 128 lower-case hexadecimal digits.
    static std::string getSHA512hash(std::string_view text);
};

// Lower-case hexadecimal of bytes.
std::string toHex(const unsigned char* bytes, std::size_t size);

}  // namespace quillon
