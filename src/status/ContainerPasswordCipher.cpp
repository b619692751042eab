/*
 * Converts container passwords between clear text and a prefixed Base64 form encrypted with the
 * settings cipher. Both directions register the clear password with the log as a secret, and the
 * prefix decides whether a stored value is decrypted at all.
 */
#include "status/ContainerPasswordCipher.h"

#include <string_view>

#include "model/Base64.h"
#include "platform/Log.h"
#include "settings/CipherHelper.h"

namespace quillon {

namespace {

constexpr std::string_view PREFIX = "{pbe}";

constinit const logging::FileLogger containerPasswordCipherLog{"ContainerPasswordCipher"};

}  // namespace

Text sealContainerPasswordWithSettingsCipher(const Text& password) {
    if (!password) return std::nullopt;
    logging::registerSecret(*password);
    return std::string(PREFIX) + base64Encode(CipherHelper::encryptionCipher().doFinal(*password));
}

// Absent and unprefixed values pass through unchanged. Bad Base64 and a std::runtime_error from
// the cipher both end as an absent password plus a log entry, so callers must handle absence even
// when something was stored.
Text unsealContainerPasswordWithSettingsCipher(const Text& stored) {
    if (!stored || !stored->starts_with(PREFIX)) return stored;
    auto bytes = base64Decode(std::string_view(*stored).substr(PREFIX.size()));
    if (!bytes) {
        containerPasswordCipherLog()->error("A stored container password is not valid Base64");
        return std::nullopt;
    }
    try {
        std::string password = CipherHelper::decryptionCipher().doFinal(*bytes);
        logging::registerSecret(password);
        return password;
    } catch (const std::runtime_error& e) {
        containerPasswordCipherLog()->error("A stored container password could not be unsealed: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace quillon
