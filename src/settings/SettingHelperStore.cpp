// The user settings file, the address settings file and the token file.
#include <cerrno>
#include <charconv>
#include <functional>
#include <system_error>

#include "model/StringLiterals.h"
#include "model/SyncConstants.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "settings/SharedPreferences.h"

namespace quillon {

namespace {

namespace stdfs = std::filesystem;
using SL = StringLiterals;

constinit const logging::FileLogger settingHelperStoreLog{"SettingHelper"};

// Keys of the user settings file that StringLiterals does not name.
constexpr const char* KEY_LDAP_ENABLED = "ldapEnabled";
// These keys have a load rule and are written by both a save and a reset, while ldapEnabled above
// has no rule and is written by a reset only.
constexpr const char* KEY_DEVICE_UUID = "deviceUUId";
constexpr const char* KEY_RESTORE_ENABLED = "restoreEnabled";
constexpr const char* KEY_EXTERNAL_STORAGE = "isExternalStorageSelected";
constexpr const char* KEY_BACKUP_POLICY_ENABLED = "isBackupPolicyEnabled";
constexpr const char* KEY_CURRENT_PORT = "currentPort";

// How a key's value is loaded into its fields.
struct LoadRule {
    // The kinds differ mainly in how they take a missing or "null" value. TextRule clears the
    // field for both, FlagTextRule turns a missing value into the false text, BooleanRule and
    // IntegerRule fail for both, and VersionRule takes 1 for a missing value but fails on "null".
    enum Kind { TextRule, BooleanRule, IntegerRule, FlagTextRule, VersionRule } kind;
    std::function<void(Text)> text;            // TextRule, FlagTextRule
    std::function<void(bool)> boolean;         // BooleanRule
    std::function<void(std::int32_t)> number;  // IntegerRule, VersionRule
};

using H = SettingHelper;

// The table is built on the first call and shared by later ones. It has no rule for the address
// keys, so the copies of them that a save puts in the user settings file are ignored when that
// file is loaded.
const std::map<std::string, LoadRule>& userRules() {
    auto textRule = [](std::function<void(Text)> set) { return LoadRule{LoadRule::TextRule, std::move(set), {}, {}}; };
    auto flagRule = [](std::function<void(Text)> set) {
        return LoadRule{LoadRule::FlagTextRule, std::move(set), {}, {}};
    };
    auto boolRule = [](std::function<void(bool)> set) {
        return LoadRule{LoadRule::BooleanRule, {}, std::move(set), {}};
    };
    auto intRule = [](std::function<void(std::int32_t)> set) {
        return LoadRule{LoadRule::IntegerRule, {}, {}, std::move(set)};
    };
    // A preference: the committed value and its pending copy take the value.
    auto both = [](auto setCommitted, auto setPending) {
        // The setters are captured by value because the returned function lives on in the static
        // table after this call ends. The generic parameter lets the same helper serve both
        // boolean and integer rules.
        return [setCommitted, setPending](auto v) {
            setCommitted(v);
            setPending(v);
        };
    };
    static const std::map<std::string, LoadRule> rules = {
        {SL::CONSTANTS_SETTINGS_ENBLEQUILLON_NAME, boolRule(both(H::setEnableQuillon, H::setTempEnableQuillon))},
        {SL::CONSTANTS_SETTINGS_OSSORYUPDATETIMER_NAME,
         intRule(both(H::setCheckOssoryForUpdateTimerInMins, H::setTempCheckOssoryForUpdateTimerInMins))},
        {SL::CONSTANTS_SETTINGS_USERNAME_NAME, textRule(H::setUserName)},
        {SL::CONSTANTS_SETTINGS_MEDIAHUB_USER, textRule(H::setMediaUserName)},
        {SL::CONSTANTS_SETTINGS_MEDIAHUB_PASSWROD, textRule(H::setMediaPassword)},
        {SL::CONSTANTS_SETTINGS_CLOUDNAME_NAME, textRule(H::setCloudName)},
        {SL::CONSTANTS_SETTINGS_REGID_NAME, textRule(H::setRegristrationID)},
        {SyncConstants::KEY_CORVANA_SYNC_FOLDER, textRule(H::setCorvanaSyncFolder)},
        {SL::CONSTANTS_SETTINGS_AUTOMATIC_BACKUP_ON,
         boolRule(both(H::setEnableAutomaticBackUp, H::setTempEnableAutomaticBackUp))},
        {SL::CONSTANTS_SETTINGS_BACK_UP_INTERVAL,
         intRule(both(H::setBackUpIntervalInMins, H::setTempBackUpIntervalInMins))},
        {SL::CONSTANTS_SETTINGS_DEVICE_NAME, textRule(H::setDeviceName)},
        {KEY_DEVICE_UUID, textRule(H::setDeviceUUId)},
        {KEY_RESTORE_ENABLED, flagRule(H::setRestoreEnabled)},
        {KEY_EXTERNAL_STORAGE, flagRule(H::setIsExternalStorageSelected)},
        {KEY_BACKUP_POLICY_ENABLED, flagRule(H::setIsEnableBackupPolicy)},
        {SL::CONSTANTS_SETTINGS_UI_VERSION, LoadRule{LoadRule::VersionRule, {}, {}, H::setUiVersion}},
        {SL::CONSTANTS_MUSIC_MEDIA, boolRule(both(H::setEnableMusicMediaSync, H::setTempEnableMusicMediaSync))},
        {SL::CONSTANTS_PICTURES_MEDIA,
         boolRule(both(H::setEnablePicturesMediaSync, H::setTempEnablePicturesMediaSync))},
        {SL::CONSTANTS_VIDEOS_MEDIA, boolRule(both(H::setEnableVideosMediaSync, H::setTempEnableVideosMediaSync))},
        {SL::MEDIAHUB, boolRule(H::setMediaHubEnabled)},
        {SL::MEDIAHUB_DRIVE, textRule(H::setWebdevDrive)},
    };
    return rules;
}

// The address keys with their fields.
struct AddressKey {
    // One row is enough to have an address field saved, loaded and reset, since addressMap,
    // readIpSettings and resetIpSettings all loop over this table.
    const char* key;
    Text (*get)();
    void (*set)(Text);
};
const AddressKey ADDRESS_KEYS[] = {
    {SL::CONSTANTS_SETTINGS_LOCALIP_NAME, H::getLocalIpAddress, H::setLocalIpAddress},
    {SL::CONSTANTS_SETTINGS_PUBLICIP_NAME, H::getPublicIpAddress, H::setPublicIpAddress},
    {SL::CONSTANTS_SETTINGS_GAE_LOCALIP_NAME, H::getGaeLocalIpAddress, H::setGaeLocalIpAddress},
    {SL::CONSTANTS_SETTINGS_CURRENT_WORKINGIP_NAME, H::getCurrentCloudIpAddress, H::setCurrentCloudIpAddress},
    {SL::CONSTANTS_SETTINGS_HTTP_PORT_NAME, H::getHttpPort, H::setHttpPort},
    {SL::CONSTANTS_SETTINGS_HTTPS_PORT_NAME, H::getHttpsPort, H::setHttpsPort},
    {KEY_CURRENT_PORT, H::getCurrentHttpsPort, H::setCurrentHttpsPort},
};

// A value read from a file, or absent for "null".
Text withoutNull(const Text& value) {
    // A field whose real content is the text "null" cannot be told from an absent one, so it comes
    // back as absent.
    if (!value || *value == SharedPreferences::NULL_STRING_REPRESENTATION) return std::nullopt;
    return value;
}

// A decimal 32-bit integer with an optional sign, nothing else.
std::optional<std::int32_t> parseInteger(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars accepts a minus but no plus, so a plus is skipped by hand. "+5" gives 5. In "+-5"
    // and in a lone "+" the plus stays, and from_chars then rejects the text.
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    std::int32_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // All of the text must be used: "12 " stops before the blank and is refused, and 2147483648 is
    // refused as out of range.
    if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
    return value;
}

void logNotAnInteger(const std::string& text) {
    settingHelperStoreLog()->error(
        "NumberFormatException while reading from settings file,the timer time is not an integer"
        "For input string: \"{}\"",
        text);
}

// Applies one entry; false when the load fails.
bool apply(const LoadRule& rule, const Text& value) {
    // A false result makes loadCommonDetails give up the whole load, so a kind returns false only
    // where no usable value can be derived.
    switch (rule.kind) {
        case LoadRule::TextRule:
            rule.text(withoutNull(value));
            return true;
        case LoadRule::FlagTextRule:
            // withoutNull is not used here, so the text "null" reaches the field as it stands.
            // That happens when an absent flag is saved, because the store writes absent values as
            // "null".
            rule.text(value ? value : Text(SettingHelper::FALSE_STRING));
            return true;
        case LoadRule::BooleanRule:
            // An absent value equals neither constant and so falls through to the failure below.
            // The match is exact, with no trimming and no change of case.
            if (value == SettingHelper::TRUE_STRING || value == SettingHelper::FALSE_STRING) {
                rule.boolean(*value == SettingHelper::TRUE_STRING);
                return true;
            }
            return false;
        case LoadRule::IntegerRule:
        case LoadRule::VersionRule: {
            // Both number kinds share the parsing; they part only over a missing value and over
            // the logging of "null".
            const bool version = rule.kind == LoadRule::VersionRule;
            if (!value) {
                if (!version) return false;
                rule.number(1);  // a version that was never written
                return true;
            }
            // An interval of "null" fails quietly; a version of "null" is logged.
            if (!version && *value == SharedPreferences::NULL_STRING_REPRESENTATION) return false;
            auto n = parseInteger(*value);
            if (!n) {
                logNotAnInteger(*value);
                return false;
            }
            rule.number(*n);
            return true;
        }
    }
    return false;
}

Text boolSetting(bool v) {
    return Text(v ? SettingHelper::TRUE_STRING : SettingHelper::FALSE_STRING);
}
Text intText(std::int64_t v) {
    return Text(std::to_string(v));
}

// No file set: an empty path, which the store neither reads nor writes.
SharedPreferences userFile() {
    // The store is made anew on each call, so a changed path takes effect with the next read or
    // write.
    return SharedPreferences(SettingHelper::getSharedPreferencesUrl().value_or(""));
}
SharedPreferences addressFile() {
    return SharedPreferences(SettingHelper::getIpSettingsUrl().value_or(""));
}

SettingsMap addressMap() {
    SettingsMap map;
    // Absent fields stay in the map as absent entries, so the map has a key for each table row and
    // is not empty even when no address is known. That matters because the store refuses to write
    // an empty map.
    for (const auto& a : ADDRESS_KEYS) map[a.key] = a.get();
    return map;
}

}  // namespace

// ---- User and address settings ---------------------------------------------

bool SettingHelper::readCommonDetails() {
    // A missing file, a failed decryption and an unset path all arrive as an empty map, which
    // loadCommonDetails turns into false.
    return loadCommonDetails(userFile().readAllData());
}

// The cloud name key serves as the mark of a complete settings map. Only its presence counts: a
// value of "null", as a reset writes it, passes.
bool SettingHelper::loadCommonDetails(const SettingsMap& map) {
    if (map.empty() || !map.count(SL::CONSTANTS_SETTINGS_CLOUDNAME_NAME)) {
        settingHelperStoreLog()->debug(
            "Shared Preferences URL map is null OR empty OR CONSTANTS_SETTINGS_CLOUDNAME_NAME is "
            "null");
        return false;
    }
    const auto& rules = userRules();
    for (const auto& [key, value] : map) {
        auto rule = rules.find(key);
        // Keys without a rule are skipped. A value that fails ends the load at once with no
        // rollback: fields set by earlier entries keep their new values, and refresh is not run.
        if (rule != rules.end() && !apply(rule->second, value)) return false;
    }
    refresh();
    return true;
}

// Overwrites the pending copies with the committed values, so pending changes that were not saved
// are lost.
void SettingHelper::refresh() {
    settingHelperStoreLog()->debug("Refreshing initial values");
    setTempEnableQuillon(isEnableQuillon());
    setTempCheckOssoryForUpdateTimerInMins(getCheckOssoryForUpdateTimerInMins());
    setTempEnableAutomaticBackUp(isEnableAutomaticBackUp());
    setTempBackUpIntervalInMins(getBackUpIntervalInMins());
    setTempEnableMusicMediaSync(isEnableMusicMediaSync());
    setTempEnablePicturesMediaSync(isEnablePicturesMediaSync());
    setTempEnableVideosMediaSync(isEnableVideosMediaSync());
    // The policy outranks the stored preference: a file with automatic backup off and the policy
    // flag on ends with both the committed and the pending value on. Only memory changes here; the
    // next save writes the pending value to the file.
    if (getIsEnableBackupPolicy() == TRUE_STRING) {
        // A device under a backup policy always backs up automatically.
        setEnableAutomaticBackUp(true);
        setTempEnableAutomaticBackUp(true);
    }
}

bool SettingHelper::readIpSettings() {
    SettingsMap map = addressFile().readAllDataUnencrypted();
    if (map.empty()) {
        settingHelperStoreLog()->debug("IP Settings URL map is null OR empty");
        return false;
    }
    for (const auto& a : ADDRESS_KEYS) {
        auto it = map.find(a.key);
        // A key missing from the file leaves its field as it was, whereas a stored "null" clears
        // the field.
        if (it != map.end()) a.set(withoutNull(it->second));
    }
    return true;
}

bool SettingHelper::readFromSharedPreferences() {
    if (!readCommonDetails()) return false;
    // The result of the reset is not passed on, so once the user settings have loaded the method
    // returns true even if the address file can be neither read nor rewritten.
    if (!readIpSettings()) resetIpSettings();
    return true;
}

// Saves by writing the pending values and reading the file back, which makes them the committed
// ones. With a committed interval of 60 and a pending one of 30, the file gets 30 and the load
// then sets both to 30. If the write fails, the committed value stays 60 and the pending one 30.
bool SettingHelper::applychangesForCommonDetails() {
    SettingsMap map = addressMap();
    map[SL::CONSTANTS_MUSIC_MEDIA] = boolSetting(isTempEnableMusicMediaSync());
    map[SL::CONSTANTS_PICTURES_MEDIA] = boolSetting(isTempEnablePicturesMediaSync());
    map[SL::CONSTANTS_SETTINGS_ENBLEQUILLON_NAME] = boolSetting(isTempEnableQuillon());
    map[SL::CONSTANTS_VIDEOS_MEDIA] = boolSetting(isTempEnableVideosMediaSync());
    map[SL::CONSTANTS_SETTINGS_AUTOMATIC_BACKUP_ON] = boolSetting(isTempEnableAutomaticBackUp());
    map[SL::CONSTANTS_SETTINGS_OSSORYUPDATETIMER_NAME] = intText(getTempCheckOssoryForUpdateTimerInMins());
    map[SL::CONSTANTS_SETTINGS_BACK_UP_INTERVAL] = intText(getTempBackUpIntervalInMins());
    // From here on the fields have no pending copy in this save, so their current values are
    // written directly.
    map[SL::MEDIAHUB] = boolSetting(isMediaHubEnabled());
    map[SL::MEDIAHUB_DRIVE] = getWebdevDrive();
    map[SL::CONSTANTS_SETTINGS_USERNAME_NAME] = getUserName();
    map[SL::CONSTANTS_SETTINGS_MEDIAHUB_USER] = getMediaUserName();
    map[SL::CONSTANTS_SETTINGS_MEDIAHUB_PASSWROD] = getMediaPassword();
    map[SL::CONSTANTS_SETTINGS_DEVICE_NAME] = getDeviceName();
    map[SL::CONSTANTS_SETTINGS_CLOUDNAME_NAME] = getCloudName();
    map[SL::CONSTANTS_SETTINGS_REGID_NAME] = getRegristrationID();
    map[SyncConstants::KEY_CORVANA_SYNC_FOLDER] = getCorvanaSyncFolder();
    map[KEY_DEVICE_UUID] = getDeviceUUId();
    map[KEY_RESTORE_ENABLED] = getRestoreEnabled();
    map[KEY_EXTERNAL_STORAGE] = getIsExternalStorageSelected();
    map[KEY_BACKUP_POLICY_ENABLED] = getIsEnableBackupPolicy();
    map[SL::CONSTANTS_SETTINGS_UI_VERSION] = intText(getUiVersion());
    // The file is replaced as a whole, so a key that is not in the map, such as the ldapEnabled
    // entry written by a reset, is gone after the save. The read back runs only if the write
    // succeeded.
    return userFile().setData(map) && readCommonDetails();
}

bool SettingHelper::applyChangesForIpSettings() {
    // Address fields have no pending copies: the current values are written and then loaded again,
    // with absent ones passing through the file as "null".
    return addressFile().setDataUnencrypted(addressMap()) && readIpSettings();
}

bool SettingHelper::applyChangesToSharedPreferences(bool alsoCommonDetails) {
    // The lock is held across both writes and both reads back, so two callers of this method
    // cannot mix their steps.
    std::lock_guard lock(classLock());
    // The address file goes first. If it fails, the user settings file is not touched; if the user
    // settings fail afterwards, the new address file stays in place.
    if (!applyChangesForIpSettings()) return false;
    return !alsoCommonDetails || applychangesForCommonDetails();
}

namespace {

// The twenty keys a reset writes.
SettingsMap commonResetValues() {
    // The texts are "null" rather than absent entries, so the same map works for the file and for
    // a direct load. The cloud name must be among the keys, or loadCommonDetails would refuse the
    // map. The media switches and the MEDIAHUB and MEDIAHUB_DRIVE keys are not listed, so those
    // fields keep their values in memory through a reset.
    const Text nullText(SharedPreferences::NULL_STRING_REPRESENTATION);
    return {
        {SL::CONSTANTS_SETTINGS_ENABLEDOD_NAME, boolSetting(SL::CONSTANTS_SETTINGS_ENABLEDOD)},
        {SL::CONSTANTS_SETTINGS_ENBLEQUILLON_NAME, boolSetting(SL::CONSTANTS_SETTINGS_ENBLEQUILLON)},
        {SL::CONSTANTS_SETTINGS_SELECTIVESYNC_NAME, boolSetting(SL::CONSTANTS_SETTINGS_SELECTIVESYNC)},
        {SL::CONSTANTS_SETTINGS_OSSORYUPDATETIMER_NAME, intText(SL::CONSTANTS_SETTINGS_OSSORYUPDATETIMER)},
        {SL::CONSTANTS_SETTINGS_SYNCSYSTEMFOLDERS_NAME, boolSetting(SL::CONSTANTS_SETTINGS_SYNCSYSTEMFOLDERS)},
        {SL::CONSTANTS_SETTINGS_USERNAME_NAME, nullText},
        {SL::CONSTANTS_SETTINGS_MEDIAHUB_USER, nullText},
        {SL::CONSTANTS_SETTINGS_MEDIAHUB_PASSWROD, nullText},
        {SL::CONSTANTS_SETTINGS_CLOUDNAME_NAME, nullText},
        {SL::CONSTANTS_SETTINGS_REGID_NAME, nullText},
        {SyncConstants::KEY_CORVANA_SYNC_FOLDER, nullText},
        {SL::CONSTANTS_SETTINGS_AUTOMATIC_BACKUP_ON, boolSetting(SL::CONSTANTS_SETTINGS_VALUE_AUTOMATIC_BACKUP_ON)},
        {SL::CONSTANTS_SETTINGS_BACK_UP_INTERVAL, intText(SL::CONSTANTS_SETTINGS_VALUE_BACK_UP_INTERVAL)},
        {SL::CONSTANTS_SETTINGS_DEVICE_NAME, nullText},
        {KEY_LDAP_ENABLED, boolSetting(false)},
        {KEY_DEVICE_UUID, nullText},
        {KEY_RESTORE_ENABLED, boolSetting(false)},
        {KEY_EXTERNAL_STORAGE, boolSetting(false)},
        {KEY_BACKUP_POLICY_ENABLED, boolSetting(false)},
        {SL::CONSTANTS_SETTINGS_UI_VERSION, intText(1)},
    };
}

}  // namespace

bool SettingHelper::resetCommonSettings() {
    // Memory changes only after the file has been written, through the normal load, which also
    // brings the pending copies into line.
    return userFile().setData(commonResetValues()) && readCommonDetails();
}

bool SettingHelper::loadCommonResetValues() {
    // Puts the reset values into the fields without touching the file, so a later read of the file
    // brings the stored settings back.
    return loadCommonDetails(commonResetValues());
}

bool SettingHelper::resetIpSettings() {
    SettingsMap map;
    // Each row gets a "null", so the read back clears every address field instead of leaving some
    // as they were.
    for (const auto& a : ADDRESS_KEYS) map[a.key] = Text(SharedPreferences::NULL_STRING_REPRESENTATION);
    return addressFile().setDataUnencrypted(map) && readIpSettings();
}

bool SettingHelper::resetSharedPreferences() {
    // A failed reset of the user settings leaves the address file and the address fields alone.
    return resetCommonSettings() && resetIpSettings();
}

// ---- Token file ---------------------------------------------------------------

void SettingHelper::createTokenFile(const std::string& token) {
    // Failures caught here are logged and not reported, so a caller cannot tell from the call
    // whether the token was stored.
    const Text url = getTokenFileUrl();
    if (!url || url->empty()) {
        settingHelperStoreLog()->error("No token file is set; the token is not stored");
        return;
    }
    const stdfs::path file = *url;
    try {
        // Encryption comes before any work on the disk, so a cipher failure leaves an existing
        // token file as it was.
        std::string bytes = CipherHelper::encryptionCipher().doFinal(token);
        logging::registerSecret(token);
        std::error_code ec;
        // A folder that already exists is no error. A bare file name has no parent and skips this
        // step.
        if (file.has_parent_path()) stdfs::create_directories(file.parent_path(), ec);
        if (ec) throw std::system_error(ec, "cannot create the folder of " + file.string());
        // Written beside and renamed over the old file: a reader on another
        // thread sees the old or the new token, and a failed write keeps the old.
        platform::writeFileAtomically(file, bytes, 0600);
    } catch (const std::system_error& e) {
        // system_error derives from runtime_error, so this handler has to stand before the general
        // one to see the error code. The code only selects the message; a path that is a folder,
        // for example, is logged as file not found.
        bool notFound = e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::permission_denied ||
                        e.code() == std::errc::not_a_directory || e.code() == std::errc::is_a_directory;
        settingHelperStoreLog()->error(notFound ? "FileNotFoundException while CipherOutputStream"
                                                : "IOException CipherOutputStream");
        settingHelperStoreLog()->trace("{}", e.what());
    } catch (const std::runtime_error& e) {
        settingHelperStoreLog()->error("IOException CipherOutputStream");
        settingHelperStoreLog()->trace("{}", e.what());
    }
}

Text SettingHelper::readTokenFromFile() {
    const Text url = getTokenFileUrl();
    if (!url) return std::nullopt;
    try {
        // The cipher is made before the file is looked for, so a cipher failure is logged even
        // when no token file exists.
        PbeCipher cipher = CipherHelper::decryptionCipher();
        std::error_code ec;
        // A missing file is a normal state and is not logged. An empty path also ends here,
        // because it names no existing file.
        if (!stdfs::exists(*url, ec)) return std::nullopt;
        std::string bytes;
        // The inner handler gives a failed read its own message; a failed decryption goes to the
        // outer one. Both yield an absent token.
        try {
            bytes = platform::readWholeFile(*url);
        } catch (const std::runtime_error& e) {
            settingHelperStoreLog()->error("FileNotFoundException token file url: {}", e.what());
            return std::nullopt;
        }
        std::string token = cipher.doFinal(bytes);
        logging::registerSecret(token);
        return token;
    } catch (const std::runtime_error& e) {
        settingHelperStoreLog()->error("IOException token file url: {}", e.what());
        return std::nullopt;
    }
}

void SettingHelper::deleteTokenFile() {
    const Text url = getTokenFileUrl();
    std::error_code ec;
    // The error code overload keeps remove from throwing on a file system error, and a file that
    // is already gone is no error at all. The outcome is not reported.
    if (url) stdfs::remove(*url, ec);
}

}  // namespace quillon
