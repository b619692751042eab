#pragma once
// Settings of the installation that the original built into the program
// (keys and passwords the server and existing files expect). They live in one
// properties file so an installation can change them; every key has a default
// equal to the value the original used.
//
// The file is "/etc/corvana/quillon.properties", or the file named by the
// environment variable QUILLON_INSTALL_CONFIG. Values are read once.

#include <map>
#include <optional>
#include <string>

namespace quillon {

class InstallSettings {
public:
    static constexpr const char* PATH_ENV = "QUILLON_INSTALL_CONFIG";
    static constexpr const char* DEFAULT_PATH = "/etc/corvana/quillon.properties";

    // Key of the AES-128 key that encrypts the password sent at registration.
    static constexpr const char* REGISTRATION_AES_KEY = "registration.aes.key";
    // Key of the password that unlocks a PKCS#12 key store.
    static constexpr const char* KEYSTORE_PASSWORD = "keystore.password";
    // Keys of the host names (optionally with ":port") of the maker's
    // address-lookup service and support service.
    static constexpr const char* API_HOST_ADDRESS = "api.host.address";
    static constexpr const char* SUPPORT_HOST_ADDRESS = "support.host.address";

    // The value of the key, or the built-in default when the file lacks it
    // (the empty text for a key without a default).
    static std::string get(const std::string& key);

    // Reads the file again (tests that point QUILLON_INSTALL_CONFIG elsewhere).
    static void reload();

    // The built-in default of a key, absent when it has none.
    static std::optional<std::string> defaultValue(const std::string& key);
};

}  // namespace quillon
