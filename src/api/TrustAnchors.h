#pragma once
// The certificates of the agent's key store. A server chain is trusted when it
// leads to one of the system's certificate authorities or to one of these;
// host names are always checked. Nothing here ever accepts a chain that fails
// verification.
//
// On Linux the key store is a PEM bundle of certificates; a PKCS#12 store,
// unlocked with the installation's key-store password, is read too.

#include <cstddef>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct x509_store_st;

namespace quillon {

class TrustAnchors {
  public:
    ~TrustAnchors();
    TrustAnchors(const TrustAnchors&) = delete;
    TrustAnchors& operator=(const TrustAnchors&) = delete;

    // Reads the key store (PEM bundle or PKCS#12). Throws std::runtime_error
    // with a readable text when the file is missing, unreadable or holds no
    // certificate.
    static std::shared_ptr<const TrustAnchors> fromFile(const std::filesystem::path& file);
    // The same from a stream; type "PEM" or "PKCS12" (any case) reads only that
    // format, any other type tries both.
    static std::shared_ptr<const TrustAnchors> fromStream(std::istream& in, std::string_view type);
    static std::shared_ptr<const TrustAnchors> fromBytes(const std::string& bytes, std::string_view type);

    std::size_t size() const;
    // Adds the certificates to the verification store of a TLS context.
    void addTo(ssl_ctx_st* context) const;
    // Adds the certificates to a verification store.
    void addTo(x509_store_st* store) const;

  private:
    struct Impl;
    explicit TrustAnchors(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillon
