/*
 * Checks an update archive against a public key and hands out the package inside only when its
 * signature verifies. The key is read from a PEM file once and kept for the object's life. A check
 * then opens the zip, insists on exactly one package and its matching signature, reads both into
 * memory under size caps and verifies the package bytes. Failures to load the key or accept an
 * archive come back as an empty result with the reason in `why`.
 */
#include "service/InstallerVerifier.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <stdexcept>
#include <system_error>

#include "platform/Files.h"

namespace quillon {

// Owns the OpenSSL key. Freeing a null key is a no-op, so a Key that was never filled can be
// destroyed too.
struct InstallerVerifier::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// A file name that stays in the folder it is written to.
bool plainName(const std::string& name) {
    // The ".." test matches anywhere in the name, so "a..b.deb" is refused as well as "../a.deb".
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

// Closes the archive on every early return. Discarding, unlike closing, never writes anything back
// to the file.
struct Archive {
    zip_t* zip = nullptr;
    ~Archive() {
        if (zip != nullptr) zip_discard(zip);
    }
};

// The whole entry, when it is no larger than `cap`.
std::optional<std::string> readEntry(zip_t* zip, zip_uint64_t index, std::size_t cap, std::string& why) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        why = "an entry of the update file cannot be read";
        return std::nullopt;
    }
    // Checked before the buffer is allocated, so the size stated in the archive cannot make it
    // larger than `cap`.
    if (st.size > cap) {
        why = std::string("the entry ") + st.name + " is too large";
        return std::nullopt;
    }
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    if (file == nullptr) {
        why = std::string("the entry ") + st.name + " cannot be opened";
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t got = bytes.empty() ? 0 : zip_fread(file, bytes.data(), bytes.size());
    // One more byte must not come: the stated size is the whole entry.
    char extra = 0;
    // For an entry stated as 10 bytes, `got` must be 10 and `more` 0. An eleventh byte gives 1 and
    // a read error gives -1, and both count as damage. Reading to the end also lets libzip compare
    // the entry's checksum.
    zip_int64_t more = zip_fread(file, &extra, 1);
    zip_fclose(file);
    if (got != static_cast<zip_int64_t>(bytes.size()) || more != 0) {
        why = std::string("the entry ") + st.name + " is damaged";
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::optional<InstallerVerifier> InstallerVerifier::fromKeyFile(const std::filesystem::path& pemFile,
                                                                std::string& why) {
    std::string pem;
    try {
        pem = platform::readWholeFile(pemFile);
    } catch (const std::exception& e) {
        why = "no update key at " + pemFile.string() + ": " + e.what();
        return std::nullopt;
    }
    try {
        return InstallerVerifier(pem);
    } catch (const std::invalid_argument& e) {
        why = pemFile.string() + ": " + e.what();
        return std::nullopt;
    }
}

// Throws std::invalid_argument on failure, which fromKeyFile() turns into `why`. `key_` is already
// built by then, so a throw still frees a key that was parsed.
InstallerVerifier::InstallerVerifier(const std::string& pem) : key_(std::make_unique<Key>()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) throw std::invalid_argument("out of memory");
    key_->pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key_->pkey == nullptr) throw std::invalid_argument("no PEM public key");
    int id = EVP_PKEY_get_base_id(key_->pkey);
    if (id != EVP_PKEY_ED25519 && id != EVP_PKEY_RSA && id != EVP_PKEY_EC)
        throw std::invalid_argument("the key is neither Ed25519, RSA nor EC");
}

// Defaulted here because Key is a complete type only in this file. A moved-from verifier holds no
// key and must not be asked to verify.
InstallerVerifier::~InstallerVerifier() = default;
InstallerVerifier::InstallerVerifier(InstallerVerifier&&) noexcept = default;
InstallerVerifier& InstallerVerifier::operator=(InstallerVerifier&&) noexcept = default;

bool InstallerVerifier::verifyBytes(const std::string& data, const std::string& signature) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return false;
    // Ed25519 hashes internally and OpenSSL requires a null digest for it; RSA and EC signatures
    // are checked over SHA-256.
    const EVP_MD* md = EVP_PKEY_get_base_id(key_->pkey) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    // Only 1 means a match: a mismatch gives 0 and an error may be negative, so a plain truth test
    // would accept errors.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key_->pkey) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::optional<VerifiedPackage> InstallerVerifier::verify(const std::filesystem::path& updateFile,
                                                         std::string& why) const {
    int error = 0;
    Archive archive;
    archive.zip = zip_open(updateFile.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive.zip == nullptr) {
        why = "the update file is no zip archive";
        return std::nullopt;
    }
    if (zip_get_num_entries(archive.zip, 0) != 2) {
        why = "the update file must hold exactly a package and its signature";
        return std::nullopt;
    }
    std::optional<zip_uint64_t> packageIndex, signatureIndex;
    std::string packageName, signatureName;
    for (zip_uint64_t i = 0; i < 2; ++i) {
        const char* raw = zip_get_name(archive.zip, i, ZIP_FL_ENC_RAW);
        std::string name = raw != nullptr ? raw : "";
        if (!plainName(name)) {
            why = "the update file holds an entry outside its folder: " + name;
            return std::nullopt;
        }
        if (name.ends_with(".deb.sig")) {
            signatureIndex = i;
            signatureName = name;
        } else if (name.ends_with(".deb")) {
            packageIndex = i;
            packageName = name;
        }
    }
    // Two packages leave `signatureIndex` empty and fail here, as do "a.deb" with "b.deb.sig", and
    // ".deb" with ".deb.sig", which has no name before the suffix.
    if (!packageIndex || !signatureIndex || signatureName != packageName + ".sig" || packageName == ".deb") {
        why = "the update file must hold <name>.deb and <name>.deb.sig";
        return std::nullopt;
    }
    auto signature = readEntry(archive.zip, *signatureIndex, MAX_SIGNATURE_BYTES, why);
    if (!signature) return std::nullopt;
    auto package = readEntry(archive.zip, *packageIndex, MAX_PACKAGE_BYTES, why);
    if (!package) return std::nullopt;
    if (!verifyBytes(*package, *signature)) {
        why = "the signature of " + packageName + " does not verify against the update key";
        return std::nullopt;
    }
    // The returned bytes are the very ones verified, moved out of memory, so a later change to the
    // file on disk cannot alter them.
    return VerifiedPackage{packageName, std::move(*package)};
}

}  // namespace quillon
