#pragma once
// One settings file read and written as a map from key to value: the user
// settings file (encrypted as one cipher stream) or the address settings file
// (plain). A store holds no data between calls; every call makes its own
// cipher. Files are replaced as a whole (temporary file, flush, rename) with
// mode 0600, so a reader never sees half a file and a failed write keeps the
// previous one.

#include <filesystem>
#include <map>
#include <string>

#include "model/Text.h"
#include "settings/CipherHelper.h"
#include "settings/SettingsText.h"

namespace quillon {

// Key to value; in memory a value may be absent (written as "null").
using SettingsMap = std::map<std::string, Text>;

class SharedPreferences {
  public:
    static constexpr const char* NULL_STRING_REPRESENTATION = "null";

    explicit SharedPreferences(std::filesystem::path settingsFile) : settingsFile_(std::move(settingsFile)) {}

    const std::filesystem::path& settingsFile() const { return settingsFile_; }

    // Decrypts and parses the file; an empty map when it does not exist or
    // cannot be read, decrypted or parsed (logged).
    SettingsMap readAllData() const;
    // The same for the plain file.
    SettingsMap readAllDataUnencrypted() const;
    // Writes the map as encrypted (plain) settings text, replacing the file.
    // False for an empty map (nothing written) and on failure (logged).
    bool setData(const SettingsMap& map) const;
    bool setDataUnencrypted(const SettingsMap& map) const;

    // Decrypts the file with the cipher, parses it into the table and copies
    // every entry into the map. Throws on failure (std::system_error,
    // CipherException, SettingsTextException); the map is then unchanged.
    void readFromFileAndPutIntoMap(PropertiesTable& properties, SettingsMap& map, const PbeCipher& cipher) const;
    // The plain twin of readFromFileAndPutIntoMap.
    void readAllUnencryptedData(PropertiesTable& properties, SettingsMap& map) const;
    // Writes the table as settings text through the cipher (plain), replacing
    // the file; true after a complete write, the initial result otherwise.
    bool readFromCipherStream(const PropertiesTable& properties, bool initialResult, const PbeCipher& cipher) const;
    bool readFromSettingsFile(const PropertiesTable& properties, bool initialResult) const;

  private:
    SettingsMap read(bool encrypted) const;
    bool write(const SettingsMap& map, bool encrypted) const;
    bool writeText(const PropertiesTable& properties, bool initialResult, const PbeCipher* cipher) const;

    std::filesystem::path settingsFile_;
};

}  // namespace quillon
