/*
 * Checks hashing, password encryption and Base64 against known answers and against outside tools:
 * published digests, the md5sum program and OpenSSL's own decryption. Encryption takes its key
 * from InstallSettings, which the tests steer through an environment variable, a properties file
 * and a reload. A test that changes those settings has to put them back, because they are shared
 * by the whole process. Failures are expected as an empty optional, except that a missing file
 * hashes to the text "null".
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <random>

#include "model/Base64.h"
#include "model/InstallSettings.h"
#include "model/MD5Generator.h"
#include "model/SymmetricEncryptionUtility.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

using quillon::testing::TempDir;
using quillon::testing::writeFile;

TEST(MD5Generator, KnownVectors) {
    struct Case {
        std::string input;
        std::string md5;
    };
    const std::vector<Case> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"h\xC3\xA9llo", "be50e8478cf24ff3595bc7307fb91b50"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(MD5Generator::generateMD5OfString(c.input), c.md5) << c.input;
        // The same file is rewritten in every round. The last input is shorter than the one before
        // it, so bytes left over from an earlier round would change the digest.
        auto file = writeFile(dir / "f.bin", c.input);
        EXPECT_EQ(MD5Generator::generateMD5OfFile(file), c.md5) << c.input;
    }
}

TEST(MD5Generator, Sha512OfAbcIsTheFipsVector) {
    EXPECT_EQ(MD5Generator::getSHA512hash("abc"),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(MD5Generator, LargeFileEqualsMd5sum) {
    TempDir dir;
    // 3 * 1048576 + 17 is 3145745 bytes, an odd length, so reading in blocks of any even size ends
    // with a partly filled one. The fixed seed gives the same bytes in every run.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 rng(42);
    for (auto& ch : data) ch = static_cast<char>(rng());
    auto file = writeFile(dir / "big.bin", data);

    std::string cmd = "md5sum '" + file.string() + "'";
    // pclose as the deleter closes the pipe even when an ASSERT returns early.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    char buf[64] = {};
    // fgets reads at most one character fewer than its limit, so 33 takes just the 32 hex digits
    // and leaves the file name that md5sum prints after them.
    ASSERT_NE(fgets(buf, 33, pipe.get()), nullptr);
    EXPECT_EQ(MD5Generator::generateMD5OfFile(file), std::string(buf, 32));
}

TEST(MD5Generator, MissingFileIsNullTextAndUnreadableIsAbsent) {
    TempDir dir;
    // A missing file gives the four-letter text "null", which is a present value. A caller that
    // only tests the optional would take it for a digest.
    EXPECT_EQ(MD5Generator::generateMD5OfFile(dir / "nope.txt"), "null");
    EXPECT_EQ(MD5Generator::generateMD5OfFile(dir / "nope" / "deeper.txt"), "null");
    EXPECT_EQ(MD5Generator::generateMD5OfFile(dir.path()), std::nullopt);  // a folder
}

TEST(Md5, PieceByPieceEqualsWhole) {
    Md5 md5;
    md5.update("ab");
    md5.update("c");
    EXPECT_EQ(md5.hexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

// Reverses the encryption with OpenSSL directly, so the tests don't rely on the code under test.
// The key must have 16 bytes, since OpenSSL reads that many from the pointer without knowing its
// length. Problems come back as marker texts that equal none of the expected plain texts.
std::string aesDecrypt(const std::string& b64, const std::string& key) {
    auto bytes = base64Decode(b64);
    if (!bytes) return "<bad base64>";
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       nullptr);
    // The extra 16 bytes are room for one more block, which OpenSSL may need while decrypting.
    std::string out(bytes->size() + 16, '\0');
    int a = 0, b = 0;
    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &a,
                      reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()));
    // The last block is held back until here, where its padding is checked and removed. For 32
    // encrypted bytes made from 16 characters, a is 16 and b is 0, so the result is cut to 16.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + a, &b) != 1) return "<bad pad>";
    out.resize(static_cast<std::size_t>(a + b));
    return out;
}

TEST(SymmetricEncryptionUtility, EncryptsWithTheInstallationKey) {
    EXPECT_EQ(InstallSettings::get(InstallSettings::REGISTRATION_AES_KEY), "e1b3c3b23f698bb5");
    // ECB mode uses no random start value, so the same text and key give the same result each time
    // and can be compared with a fixed one.
    EXPECT_EQ(SymmetricEncryptionUtility::encrypt("abc"), "Vh+ZMX0vCXiUEyvZ1FYSyQ==");

    // A 16-character input gains a whole padding block: 32 bytes, 44 characters.
    auto sixteen = SymmetricEncryptionUtility::encrypt("0123456789abcdef");
    ASSERT_TRUE(sixteen);
    EXPECT_EQ(sixteen->size(), 44u);

    for (std::string text : {"", "p", "0123456789abcdef", "pässwörd with blanks and 32 bytes"}) {
        auto enc = SymmetricEncryptionUtility::encrypt(text);
        ASSERT_TRUE(enc) << text;
        EXPECT_EQ(aesDecrypt(*enc, "e1b3c3b23f698bb5"), text);
    }
}

TEST(SymmetricEncryptionUtility, KeyComesFromTheInstallationFileAndABadKeyGivesNothing) {
    TempDir dir;
    auto config = writeFile(dir / "quillon.properties", "registration.aes.key = 0011223344556677\n");
    // Declared before env and so destroyed after it: the final reload runs when the changed
    // environment variable is no longer in force.
    testing::AtScopeEnd reload([] { InstallSettings::reload(); });
    testing::ScopedEnv env(InstallSettings::PATH_ENV, config.string());
    InstallSettings::reload();
    auto enc = SymmetricEncryptionUtility::encrypt("abc");
    ASSERT_TRUE(enc);
    EXPECT_EQ(aesDecrypt(*enc, "0011223344556677"), "abc");

    writeFile(config, "registration.aes.key=short\n");
    InstallSettings::reload();
    // A key of five characters isn't stretched to 16; there is no result at all.
    EXPECT_EQ(SymmetricEncryptionUtility::encrypt("abc"), std::nullopt);

    writeFile(config, "# nothing set\n");
    InstallSettings::reload();
    // Without an entry in the file the built-in key applies again, which gives the same result as
    // in the test above.
    EXPECT_EQ(SymmetricEncryptionUtility::encrypt("abc"), "Vh+ZMX0vCXiUEyvZ1FYSyQ==");
}

TEST(Base64, RoundTripAndRejects) {
    // Lengths 0 to 6 cover each remainder by three: one byte left over gives "==", two give "=",
    // none gives no padding. The last row states its length because a plain C string would end at
    // the zero byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff", 2), "AP8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), plain);
    }
    // Three characters don't fill a group of four, and "$" isn't in the alphabet.
    EXPECT_EQ(base64Decode("Zm9"), std::nullopt);
    EXPECT_EQ(base64Decode("Zm9$"), std::nullopt);
}

}  // namespace
}  // namespace quillon
