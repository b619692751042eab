/*
 * Lets OpenSSL's block functions do the conversion, sizing each buffer beforehand and trimming it
 * afterwards.
 */
#include "model/Base64.h"

#include <openssl/evp.h>

namespace quillon {

std::string base64Encode(std::string_view bytes) {
    // Five bytes need 4 * (7 / 3) = 8 characters; the NUL that EVP_EncodeBlock adds falls on the
    // string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::string();
    std::size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    std::string out(3 * text.size() / 4, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // The decoder counts padding as zero bytes: "TQ==" gives 3, less 2 pads leaves 1.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace quillon
