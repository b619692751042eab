/*
 * Turns the bytes of a PEM bundle or PKCS#12 store into a list of X509 certificates and adds them
 * to OpenSSL verification stores. Loading runs one way: a file is opened as a stream, the stream
 * is read whole into memory, and the format chosen there decides which reader fills the list. Any
 * failure on the way surfaces as std::runtime_error. OpenSSL's error queue is shared by everything
 * on the thread, so it is cleared around the parsing.
 */
#include "api/TrustAnchors.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "model/Ascii.h"
#include "model/InstallSettings.h"
#include "platform/Log.h"

namespace quillon {

// Owns one reference to each certificate. Readers append straight into this list, so certificates
// gathered before a failed parse are released as well.
struct TrustAnchors::Impl {
    std::vector<X509*> certificates;
    ~Impl() {
        for (X509* c : certificates) X509_free(c);
    }
};

namespace {

// Takes the newest queue entry and empties the queue. With no entry the result is empty, so the
// caller's message simply ends there.
std::string lastOpenSslError() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return {};
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return std::string(": ") + buffer;
}

bool readPem(const std::string& bytes, std::vector<X509*>& out) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (bio == nullptr) return false;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return false;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
            // The info stack frees its own reference below; without this extra one the list would
            // hold dangling pointers.
            X509_up_ref(info->x509);
            out.push_back(info->x509);
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return !out.empty();
}

bool readPkcs12(const std::string& bytes, std::vector<X509*>& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
    if (p12 == nullptr) return false;
    std::string password = InstallSettings::get(InstallSettings::KEYSTORE_PASSWORD);
    logging::registerSecret(password);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    // Only the certificates matter here, so the private key is freed at once. References to the
    // certificate and the chain pass to the list.
    bool ok = PKCS12_parse(p12, password.c_str(), &key, &cert, &chain) == 1;
    PKCS12_free(p12);
    EVP_PKEY_free(key);
    if (cert != nullptr) out.push_back(cert);
    if (chain != nullptr) {
        while (sk_X509_num(chain) > 0) out.push_back(sk_X509_shift(chain));
        // Shifting has emptied the stack, so this frees just the container.
        sk_X509_free(chain);
    }
    return ok && !out.empty();
}

}  // namespace

TrustAnchors::TrustAnchors(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
TrustAnchors::~TrustAnchors() = default;

std::shared_ptr<const TrustAnchors> TrustAnchors::fromFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(file.string() + " (No such file or cannot be opened)");
    return fromStream(in, "");
}

std::shared_ptr<const TrustAnchors> TrustAnchors::fromStream(std::istream& in, std::string_view type) {
    std::string bytes;
    char buffer[4096];
    // The last short read fails yet still delivers bytes: 5000 bytes arrive as 4096, then 904
    // through gcount.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw std::runtime_error("the key store cannot be read");
    return fromBytes(bytes, type);
}

std::shared_ptr<const TrustAnchors> TrustAnchors::fromBytes(const std::string& bytes, std::string_view type) {
    auto impl = std::make_unique<Impl>();
    const std::string kind = ascii::upper(type);
    ERR_clear_error();
    bool ok = false;
    if (kind == "PEM") {
        ok = readPem(bytes, impl->certificates);
    } else if (kind == "PKCS12") {
        ok = readPkcs12(bytes, impl->certificates);
    } else if (bytes.find("-----BEGIN") != std::string::npos) {
        // For other types the content decides: a PEM marker anywhere selects PEM, otherwise
        // PKCS#12.
        ok = readPem(bytes, impl->certificates);
    } else {
        ok = readPkcs12(bytes, impl->certificates);
    }
    if (!ok) {
        throw std::runtime_error(
            "the key store holds no readable certificate (not a PEM bundle, or a PKCS#12 store "
            "that the key-store password does not open)" +
            lastOpenSslError());
    }
    ERR_clear_error();
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<const TrustAnchors>(new TrustAnchors(std::move(impl)));
}

std::size_t TrustAnchors::size() const {
    return impl_->certificates.size();
}

void TrustAnchors::addTo(ssl_ctx_st* context) const {
    addTo(SSL_CTX_get_cert_store(context));
}

void TrustAnchors::addTo(x509_store_st* store) const {
    // The store takes its own reference, so it may outlive this object.
    for (X509* c : impl_->certificates) X509_STORE_add_cert(store, c);
    ERR_clear_error();  // a certificate already in the store is not a failure
}

}  // namespace quillon
