/*
 * Encrypts a text with AES-128 in ECB mode and returns the result as Base64. The one-argument form
 * fetches the key from the install settings, registers it with the log as a secret and calls the
 * two-argument form. Failures there are logged and come back as nullopt, so callers must test the
 * result.
 */
#include "model/SymmetricEncryptionUtility.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "model/Base64.h"
#include "model/InstallSettings.h"
#include "platform/Log.h"

namespace quillon {

namespace {
constinit const logging::FileLogger symmetricEncryptionUtilityLog{"SymmetricEncryptionUtility"};
}  // namespace

Text SymmetricEncryptionUtility::encrypt(std::string_view text) {
    std::string key = InstallSettings::get(InstallSettings::REGISTRATION_AES_KEY);
    logging::registerSecret(key);
    return encrypt(text, key);
}

Text SymmetricEncryptionUtility::encrypt(std::string_view text, std::string_view key) {
    try {
        // OpenSSL gets only a pointer and reads 16 bytes from it, so the length is checked first.
        // The throw is caught below: an empty key gives nullopt.
        if (key.size() != 16) throw std::runtime_error("the key must be 16 bytes, not " + std::to_string(key.size()));
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                                       reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1)
            throw std::runtime_error("AES-128-ECB unavailable");
        // The default padding adds 1 to 16 bytes: 20 bytes of text get a 36-byte buffer and fill
        // 32 of it, and the resize below drops the rest.
        std::string out(text.size() + 16, '\0');
        int len1 = 0, len2 = 0;
        if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len1,
                              reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len1, &len2) != 1)
            throw std::runtime_error("encryption failed");
        out.resize(static_cast<std::size_t>(len1 + len2));
        return base64Encode(out);
    } catch (const std::runtime_error& e) {
        // Other exceptions, such as std::bad_alloc, pass through to the caller.
        symmetricEncryptionUtilityLog()->error("error in get encryption key for password...{}", e.what());
        return std::nullopt;
    }
}

}  // namespace quillon
