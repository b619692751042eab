#pragma once
// The password-based cipher of the user settings file and the token file:
// "PBEWithMD5AndDES", that is PBES1 with MD5 and DES-CBC, 20 iterations, an
// 8-byte salt and PKCS #5 padding; a file is one cipher stream with no header.
// It writes byte for byte what the JCE cipher of that name writes, so files of
// existing installations stay readable.
//
// Single DES lives in OpenSSL 3's legacy provider. It is loaded into a library
// context of our own, so the rest of the process keeps the default providers.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillon {

// A cipher could not be made or a stream could not be encrypted or decrypted
// (a bad final block, a length that is not a multiple of 8).
class CipherException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using PbeSalt = std::array<std::uint8_t, 8>;

// One cipher for one direction. Every doFinal starts from the initial vector
// of the key derivation, as a freshly initialised JCE cipher does.
class PbeCipher {
  public:
    enum class Mode { Encrypt, Decrypt };

    PbeCipher(Mode mode, std::string_view password, const PbeSalt& salt, int iterations);

    Mode mode() const { return mode_; }
    // Encrypts (with padding) or decrypts (checking the padding) the whole
    // stream. Throws CipherException.
    std::string doFinal(std::string_view input) const;

  private:
    Mode mode_;
    std::array<std::uint8_t, 8> key_{};
    std::array<std::uint8_t, 8> iv_{};
};

class CipherHelper {
  public:
    static constexpr const char* ALGORITHM = "PBEWithMD5AndDES";
    static constexpr int ITERATION_COUNT = 20;

    // New ciphers with the installation's password and salt. Throw
    // CipherException: "Could not generate secret key" when the password or
    // salt cannot be used, "PBEWithMD5AndDES SecretKeyFactory not available"
    // when DES-CBC or MD5 is missing.
    static PbeCipher encryptionCipher();
    static PbeCipher decryptionCipher();

    // The salt of the installation settings (16 hexadecimal digits).
    static PbeSalt salt();

    // Start-up check: encrypts and decrypts a known block. Throws
    // CipherException naming the cause when single DES is not available, so
    // the agent stops instead of treating every encrypted file as unreadable.
    static void selfTest();
};

}  // namespace quillon
