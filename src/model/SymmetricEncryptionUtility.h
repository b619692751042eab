#pragma once
#include <string>
#include <string_view>

#include "model/Text.h"

namespace quillon {

// Encrypts the user's password for the registration request: AES-128 in ECB
// mode with PKCS#7 padding under the installation's registration key (a
// setting; the server decrypts with the same key), as standard Base64.
class SymmetricEncryptionUtility {
  public:
    // Absent when encryption fails (a key that is not 16 bytes, say).
    static Text encrypt(std::string_view text);
    // The same with an explicit key.
    static Text encrypt(std::string_view text, std::string_view key);
};

}  // namespace quillon
