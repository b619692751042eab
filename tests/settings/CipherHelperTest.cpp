/*
 * Compares the settings cipher with stored known answers in both directions, confirms that the
 * installation's own password and salt give the expected result, and checks that damaged or
 * foreign input raises CipherException. The helpers saltOf and hexOf convert between the
 * hexadecimal text of the answers and raw bytes.
 */
#include <gtest/gtest.h>

#include "PbeKnownAnswers.h"
#include "model/InstallSettings.h"
#include "model/MD5Generator.h"
#include "settings/CipherHelper.h"

namespace quillon {
namespace {

// Each pair of digits becomes one byte, so "0001020304050607" gives the bytes 0 to 7. Digits after
// the sixteenth are ignored.
PbeSalt saltOf(const std::string& hex) {
    PbeSalt salt{};
    for (std::size_t i = 0; i < 8; ++i)
        salt[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return salt;
}

std::string hexOf(const std::string& bytes) {
    return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(CipherHelper, MatchesTheJavaCipherByteForByte) {
    for (const auto& answer : testing::pbeKnownAnswers()) {
        PbeSalt salt = saltOf(answer.saltHex);
        PbeCipher enc(PbeCipher::Mode::Encrypt, answer.password, salt, CipherHelper::ITERATION_COUNT);
        PbeCipher dec(PbeCipher::Mode::Decrypt, answer.password, salt, CipherHelper::ITERATION_COUNT);
        std::string encrypted = enc.doFinal(answer.plain);
        EXPECT_EQ(hexOf(encrypted), answer.cipherHex) << answer.plain;
        EXPECT_EQ(dec.doFinal(encrypted), answer.plain);
        // Each call starts again from the derived initial vector.
        EXPECT_EQ(enc.doFinal(answer.plain), encrypted);
    }
}

TEST(CipherHelper, TheInstallationsCipherIsTheShippedPasswordAndSalt) {
    EXPECT_EQ(InstallSettings::get(InstallSettings::SETTINGS_CIPHER_PASSWORD).size(), 29u);
    // The index depends on the order of the answers; the assertion on the salt stops the test if
    // an entry with another salt stands at this place.
    const auto& shipped = testing::pbeKnownAnswers()[2];  // "12345678" under the shipped salt
    ASSERT_EQ(std::string(shipped.saltHex), InstallSettings::get(InstallSettings::SETTINGS_CIPHER_SALT));
    EXPECT_EQ(hexOf(CipherHelper::encryptionCipher().doFinal(shipped.plain)), shipped.cipherHex);
    EXPECT_NO_THROW(CipherHelper::selfTest());
}

TEST(CipherHelper, ABadFinalBlockIsRefused) {
    PbeCipher enc = CipherHelper::encryptionCipher();
    // These 17 bytes need three 8-byte blocks, so keeping 16 encrypted bytes leaves two whole
    // blocks without the final one.
    std::string encrypted = enc.doFinal("cloud_name=acme\r\n");
    PbeCipher otherSalt(PbeCipher::Mode::Decrypt, InstallSettings::get(InstallSettings::SETTINGS_CIPHER_PASSWORD),
                        saltOf("0001020304050607"), CipherHelper::ITERATION_COUNT);
    struct Case {
        const char* name;
        // A reference, so the ciphers have to outlive the cases.
        const PbeCipher& cipher;
        std::string bytes;
    };
    PbeCipher dec = CipherHelper::decryptionCipher();
    const std::vector<Case> cases = {
        {"another salt", otherSalt, encrypted},
        {"truncated to whole blocks", dec, encrypted.substr(0, 16)},
        {"not a multiple of 8", dec, encrypted.substr(0, 13)},
        {"plain text", dec, "#\r\ncloud_name=x\r\n"},
    };
    for (const auto& c : cases) EXPECT_THROW(c.cipher.doFinal(c.bytes), CipherException) << c.name;
}

}  // namespace
}  // namespace quillon
