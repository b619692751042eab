/*
 * Loads and stores a settings file as a map, either encrypted or as plain text. The four public
 * calls differ only in the flag they hand to read or write. A write turns the map into a table,
 * formats it as settings text, encrypts it if asked and replaces the file; a read takes the same
 * steps backwards. Nothing is cached between calls, and runtime errors are logged and turned into
 * an empty map or false.
 */
#include "settings/SharedPreferences.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

constinit const logging::FileLogger sharedPreferencesLog{"SharedPreferences"};

void copyInto(const PropertiesTable& properties, SettingsMap& map) {
    // Stored values go in as they are, including the text "null"; turning that into an absent
    // value is left to the user of the map.
    for (const auto& [key, value] : properties) map[key] = value;
}

}  // namespace

SettingsMap SharedPreferences::readAllData() const {
    return read(true);
}
SettingsMap SharedPreferences::readAllDataUnencrypted() const {
    return read(false);
}
bool SharedPreferences::setData(const SettingsMap& map) const {
    return write(map, true);
}
bool SharedPreferences::setDataUnencrypted(const SettingsMap& map) const {
    return write(map, false);
}

// An empty result may mean no path, no cipher, no file, a failed read or a file without entries,
// and the caller cannot tell which.
SettingsMap SharedPreferences::read(bool encrypted) const {
    SettingsMap map;
    if (settingsFile_.empty()) {
        sharedPreferencesLog()->debug("No settings file is set");
        return map;
    }
    // Stays empty for plain files, and its presence later selects the way of reading. It is made
    // before the file is looked for, so a cipher failure ends the read early.
    std::optional<PbeCipher> cipher;
    if (encrypted) {
        try {
            cipher.emplace(CipherHelper::decryptionCipher());
        } catch (const std::runtime_error& e) {
            sharedPreferencesLog()->trace("{}", e.what());
            sharedPreferencesLog()->error("exception while cipher decryption {}", e.what());
            return map;
        }
    }
    std::error_code ec;
    if (!std::filesystem::exists(settingsFile_, ec)) return map;
    PropertiesTable properties;
    try {
        if (cipher)
            readFromFileAndPutIntoMap(properties, map, *cipher);
        else
            readAllUnencryptedData(properties, map);
    } catch (const std::runtime_error& e) {
        sharedPreferencesLog()->trace("{}", e.what());
        sharedPreferencesLog()->error("file not found exception{}", e.what());
        // Clearing the map ensures that a failed read hands out no entries.
        map.clear();
    }
    return map;
}

void SharedPreferences::readFromFileAndPutIntoMap(PropertiesTable& properties, SettingsMap& map,
                                                  const PbeCipher& cipher) const {
    // The file is decrypted as one piece before any parsing. Errors from reading, decrypting or
    // parsing rise to the handler in read.
    properties = readSettingsText(cipher.doFinal(platform::readWholeFile(settingsFile_)));
    copyInto(properties, map);
}

void SharedPreferences::readAllUnencryptedData(PropertiesTable& properties, SettingsMap& map) const {
    properties = readSettingsText(platform::readWholeFile(settingsFile_));
    copyInto(properties, map);
}

bool SharedPreferences::write(const SettingsMap& map, bool encrypted) const {
    // An empty map is refused, so an existing file is not replaced by one without entries.
    if (map.empty()) return false;
    if (settingsFile_.empty()) {
        sharedPreferencesLog()->error("No settings file is set; the settings are not written");
        return false;
    }
    std::error_code ec;
    // A new file needs an existing folder, since none is created here; a bare file name is checked
    // against the current folder.
    if (!std::filesystem::exists(settingsFile_, ec) &&
        !std::filesystem::is_directory(settingsFile_.has_parent_path() ? settingsFile_.parent_path() : ".", ec)) {
        sharedPreferencesLog()->debug("Couldnt Create Settings File");
        return false;
    }
    PropertiesTable properties;
    // The file has no notion of an absent value, so it is stored as the text "null" and comes back
    // as that text.
    for (const auto& [key, value] : map) properties[key] = value.value_or(NULL_STRING_REPRESENTATION);
    if (!encrypted) return readFromSettingsFile(properties, false);
    try {
        // writeText handles its own runtime errors, so this handler is there for a cipher that
        // cannot be made.
        return readFromCipherStream(properties, false, CipherHelper::encryptionCipher());
    } catch (const std::runtime_error& e) {
        sharedPreferencesLog()->error("Exception while setting data to SharedPreferences{}", e.what());
        return false;
    }
}

bool SharedPreferences::readFromCipherStream(const PropertiesTable& properties, bool initialResult,
                                             const PbeCipher& cipher) const {
    // The cipher goes on as a pointer because writeText takes null to mean plain text.
    return writeText(properties, initialResult, &cipher);
}

bool SharedPreferences::readFromSettingsFile(const PropertiesTable& properties, bool initialResult) const {
    return writeText(properties, initialResult, nullptr);
}

bool SharedPreferences::writeText(const PropertiesTable& properties, bool initialResult,
                                  const PbeCipher* cipher) const {
    try {
        std::string text = writeSettingsText(properties, platform::current().clock().nowMillis());
        // The text is complete, and encrypted if needed, before the file is replaced, so a failure
        // in either step leaves the old file alone.
        platform::writeFileAtomically(settingsFile_, cipher ? cipher->doFinal(text) : text, 0600);
        return true;
    } catch (const std::runtime_error& e) {
        sharedPreferencesLog()->error("Exception while setting data to SharedPreferences{}", e.what());
        // The caller chooses what a failure returns; both paths from write pass false.
        return initialResult;
    }
}

}  // namespace quillon
