/*
 * Derives a DES key and initial vector from a password and an 8-byte salt by repeated MD5, then
 * encrypts or decrypts whole strings with DES-CBC. For the installation's ciphers, the password
 * and salt come from InstallSettings and go through makeCipher into the PbeCipher constructor,
 * which does the derivation once; doFinal then reuses the stored key and vector. Both steps take
 * their algorithms from one shared LegacyCrypto object. The self-test follows the same path with
 * fixed values before it tries the installation's own, and failures surface as CipherException.
 */
#include "settings/CipherHelper.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <optional>

#include "model/InstallSettings.h"
#include "platform/Log.h"

namespace quillon {

namespace {

const std::string NOT_AVAILABLE = std::string(CipherHelper::ALGORITHM) + " SecretKeyFactory not available";
constexpr const char* NO_SECRET_KEY = "Could not generate secret key";

// Our own OpenSSL library context with the legacy provider (single DES) and
// the default provider (MD5 and the rest), loaded once.
class LegacyCrypto {
  public:
    // Built on the first call, which C++ makes thread-safe. A failed load is kept as well: later
    // calls get the same object with the same problem text.
    static const LegacyCrypto& instance() {
        static const LegacyCrypto crypto;
        return crypto;
    }
    // Releases in reverse order of dependence: fetched algorithms, then providers, then the
    // context that holds them. The OpenSSL free functions ignore null, so a constructor that
    // returned early needs no special case.
    ~LegacyCrypto() {
        EVP_CIPHER_free(des_);
        EVP_MD_free(md5_);
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
        if (default_) OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(ctx_);
    }
    LegacyCrypto(const LegacyCrypto&) = delete;
    LegacyCrypto& operator=(const LegacyCrypto&) = delete;

    const EVP_CIPHER* des() const { return des_; }
    const EVP_MD* md5() const { return md5_; }
    const std::string& problem() const { return problem_; }

  private:
    // Does not throw on an OpenSSL failure; it leaves null pointers and a problem text for the
    // callers to check.
    LegacyCrypto() {
        ctx_ = OSSL_LIB_CTX_new();
        if (!ctx_) {
            problem_ = "no OpenSSL library context";
            return;
        }
        legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
        // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one,
        // so without this line MD5 could not be fetched.
        default_ = OSSL_PROVIDER_load(ctx_, "default");
        if (!legacy_) problem_ = "the OpenSSL legacy provider (single DES) cannot be loaded";
        des_ = EVP_CIPHER_fetch(ctx_, "DES-CBC", nullptr);
        md5_ = EVP_MD_fetch(ctx_, "MD5", nullptr);
        // The first cause wins: when the legacy provider failed to load, its message stays and is
        // not replaced by this consequence of it.
        if (!des_ && problem_.empty()) problem_ = "DES-CBC is not available";
        if (!md5_ && problem_.empty()) problem_ = "MD5 is not available";
        ERR_clear_error();
    }

    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    EVP_CIPHER* des_ = nullptr;
    EVP_MD* md5_ = nullptr;
    std::string problem_;
};

// Deleters for unique_ptr, so that the OpenSSL contexts are released also when a method below
// throws.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Accepts exactly 16 hexadecimal digits in either case, without prefix or separators; anything
// else gives no salt.
std::optional<PbeSalt> parseSalt(std::string_view hex) {
    if (hex.size() != 16) return std::nullopt;
    PbeSalt salt{};
    for (std::size_t i = 0; i < 16; ++i) {
        char c = hex[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return std::nullopt;
        // Two digits share one byte, the high half first: for "1f", i = 0 stores 0x01 and i = 1
        // shifts that to 0x10 and adds 15, giving 0x1f.
        salt[i / 2] = static_cast<std::uint8_t>((salt[i / 2] << 4) | v);
    }
    return salt;
}

PbeCipher makeCipher(PbeCipher::Mode mode) {
    std::string password = InstallSettings::get(InstallSettings::SETTINGS_CIPHER_PASSWORD);
    auto salt = parseSalt(InstallSettings::get(InstallSettings::SETTINGS_CIPHER_SALT));
    if (password.empty() || !salt) throw CipherException(NO_SECRET_KEY);
    return PbeCipher(mode, password, *salt, CipherHelper::ITERATION_COUNT);
}

}  // namespace

PbeCipher::PbeCipher(Mode mode, std::string_view password, const PbeSalt& salt, int iterations) : mode_(mode) {
    const LegacyCrypto& crypto = LegacyCrypto::instance();
    if (!crypto.des() || !crypto.md5()) throw CipherException(NOT_AVAILABLE);
    // The first digest is computed outside the loop, so a count below 1 has no meaning here.
    if (iterations < 1) throw CipherException(NO_SECRET_KEY);
    // PBKDF1: T1 = MD5(password || salt), Ti = MD5(Ti-1); key and IV are the
    // two halves of the last one. The password is one byte per character.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    unsigned char t[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = md && EVP_DigestInit_ex2(md.get(), crypto.md5(), nullptr) == 1 &&
              EVP_DigestUpdate(md.get(), password.data(), password.size()) == 1 &&
              EVP_DigestUpdate(md.get(), salt.data(), salt.size()) == 1 && EVP_DigestFinal_ex(md.get(), t, &len) == 1;
    // Starts at 1 because T1 is already done: 20 iterations mean 19 more rounds. Reusing t for
    // input and output works because the update has consumed it before the final call overwrites
    // it.
    for (int i = 1; ok && i < iterations; ++i) {
        ok = EVP_DigestInit_ex2(md.get(), crypto.md5(), nullptr) == 1 && EVP_DigestUpdate(md.get(), t, len) == 1 &&
             EVP_DigestFinal_ex(md.get(), t, &len) == 1;
    }
    // The split below reads 16 bytes, so any other digest length is refused along with a failed
    // step.
    if (!ok || len != 16) {
        ERR_clear_error();
        throw CipherException(NO_SECRET_KEY);
    }
    std::copy(t, t + 8, key_.begin());
    std::copy(t + 8, t + 16, iv_.begin());
}

// Uses a new context per call and changes no member, so calls do not chain into each other and
// equal inputs give equal outputs.
std::string PbeCipher::doFinal(std::string_view input) const {
    const LegacyCrypto& crypto = LegacyCrypto::instance();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    const int enc = mode_ == Mode::Encrypt ? 1 : 0;
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), crypto.des(), key_.data(), iv_.data(), enc, nullptr) != 1) {
        ERR_clear_error();
        throw CipherException(NOT_AVAILABLE);
    }
    // Padding adds 1 to 8 bytes, so 16 spare bytes leave room for it: an 8-byte input reserves 24
    // and its encryption fills 16.
    std::string out(input.size() + 16, '\0');
    int n1 = 0;
    int n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The final call must write behind what the update wrote. Encrypting 8 bytes gives n1 = 8 and
    // n2 = 8, the second block being padding only; decrypting those 16 gives n1 = 8 and n2 = 0,
    // since the update holds the last block back until its padding is checked.
    if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
        ERR_clear_error();
        // When decrypting, a length that is not a multiple of 8 ends here too, and so does a wrong
        // key in nearly every case.
        throw CipherException(enc ? "Encryption failed" : "Given final block not properly padded");
    }
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

PbeCipher CipherHelper::encryptionCipher() {
    return makeCipher(PbeCipher::Mode::Encrypt);
}
PbeCipher CipherHelper::decryptionCipher() {
    return makeCipher(PbeCipher::Mode::Decrypt);
}

PbeSalt CipherHelper::salt() {
    auto salt = parseSalt(InstallSettings::get(InstallSettings::SETTINGS_CIPHER_SALT));
    if (!salt) throw CipherException(NO_SECRET_KEY);
    return *salt;
}

void CipherHelper::selfTest() {
    const LegacyCrypto& crypto = LegacyCrypto::instance();
    // Checked first because the PbeCipher constructor would report only that the algorithm is not
    // available, without the cause.
    if (!crypto.problem().empty()) {
        throw CipherException(std::string(ALGORITHM) + " cannot be used: " + crypto.problem());
    }
    // What the JCE cipher writes for "12345678" with the password "self-test"
    // and the salt 00 01 .. 07.
    static const std::string expected = "\x54\x33\x80\xcb\xd1\xd9\xdd\xef\xa2\x2c\x82\x7b\xb9\xbe\x99\x4d";
    const PbeSalt salt{0, 1, 2, 3, 4, 5, 6, 7};
    const char* password = "self-test";
    std::string encrypted = PbeCipher(PbeCipher::Mode::Encrypt, password, salt, ITERATION_COUNT).doFinal("12345678");
    std::string decrypted = PbeCipher(PbeCipher::Mode::Decrypt, password, salt, ITERATION_COUNT).doFinal(encrypted);
    // A round trip alone would also pass if both directions shared the same mistake, so the
    // encrypted bytes are compared with a known result. It has 16 bytes: 8 of text and a full
    // block of padding.
    if (encrypted != expected || decrypted != "12345678") {
        throw CipherException(std::string(ALGORITHM) + " cannot be used: DES-CBC gives a wrong result");
    }
    // The installation's own secrets must make a cipher too.
    encryptionCipher();
}

}  // namespace quillon
