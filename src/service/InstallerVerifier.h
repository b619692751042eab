#pragma once
// Checks a downloaded update file before anything of it is used. The file is
// a zip archive holding exactly two entries: one package "<name>.deb" and
// "<name>.deb.sig", the detached signature over the package's bytes, made
// with the publisher's key: Ed25519, or RSA / EC over SHA-256. Any other
// layout, an entry name with "/" or "..", or a signature that does not
// verify against the installed public key (PEM) is refused.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillon {

struct VerifiedPackage {
    std::string name;   // "<name>.deb"
    std::string bytes;  // the package's bytes, as verified
};

class InstallerVerifier {
  public:
    // Largest package taken in, and largest signature.
    static constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t{1} << 30;
    static constexpr std::size_t MAX_SIGNATURE_BYTES = 16384;

    // The key of the PEM file; absent (and `why` says why) when the file is
    // missing or holds no public key.
    static std::optional<InstallerVerifier> fromKeyFile(const std::filesystem::path& pemFile, std::string& why);
    // From PEM text; throws std::invalid_argument when it holds no public key.
    explicit InstallerVerifier(const std::string& pem);
    ~InstallerVerifier();
    InstallerVerifier(InstallerVerifier&&) noexcept;
    InstallerVerifier& operator=(InstallerVerifier&&) noexcept;

    // The package of the update file when its layout is right and its
    // signature verifies; otherwise absent and `why` says what is wrong.
    std::optional<VerifiedPackage> verify(const std::filesystem::path& updateFile, std::string& why) const;

    // Whether the signature over the bytes verifies against the key.
    bool verifyBytes(const std::string& data, const std::string& signature) const;

  private:
    struct Key;
    std::unique_ptr<Key> key_;
};

}  // namespace quillon
