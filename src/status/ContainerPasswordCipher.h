#pragma once
// Container passwords at rest: sealed with the settings cipher (the
// installation's password-based cipher) and stored as "{pbe}" followed by the
// Base64 of the cipher text. A stored value without that prefix was written
// by an older version in clear and unseals to itself.

#include "model/Text.h"

namespace quillon {

// The stored form of a password; absent stays absent. Throws CipherException
// when the cipher cannot be made.
Text sealContainerPasswordWithSettingsCipher(const Text& password);
// The password of a stored form; absent when it cannot be unsealed (logged
// without the value).
Text unsealContainerPasswordWithSettingsCipher(const Text& stored);

}  // namespace quillon
