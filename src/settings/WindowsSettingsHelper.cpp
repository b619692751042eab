/*
 * Brings the process settings into a usable state at start, and mounts the media hub share through
 * external commands. The start has a fixed order: cipher check, paths and folders, user and
 * address settings, version, databases and last the backup policy, because later steps use what
 * earlier ones set up. The values themselves live in SettingHelper; this code holds only the
 * process runner and the database hooks, guarded by one mutex. The media hub methods fill command
 * templates from the installation settings, run them, and judge the outcome by exit code, listing
 * or error text.
 */
#include "settings/WindowsSettingsHelper.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "db/BackupPolicyDAO.h"
#include "db/DatabaseBootstrap.h"
#include "model/Ascii.h"
#include "model/GeneralHelperConstant.h"
#include "model/InstallSettings.h"
#include "model/PropertyHelper.h"
#include "model/StringLiterals.h"
#include "model/SyncConstants.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/CipherHelper.h"
#include "settings/SettingHelper.h"
#include "settings/SharedPreferences.h"
#include "settings/VersionHelper.h"

namespace quillon {

namespace {

using SL = StringLiterals;
using H = SettingHelper;
using platform::ProcessResult;

constinit const logging::FileLogger windowsSettingsHelperLog{"WindowsSettingsHelper"};

// The mutex guards both the hooks and the runner. Code that needs them goes through runner() and
// database(), which hand out copies, so the lock is never held while a command or a database step
// runs.
struct Services {
    std::mutex mutex;
    WindowsSettingsHelper::SettingsDatabase database;
    std::shared_ptr<platform::ProcessRunner> runner = std::make_shared<platform::PosixProcessRunner>();
};

Services& services() {
    static Services s;
    return s;
}

// The returned shared pointer keeps the runner alive until its command has ended, even when
// setProcessRunner puts another one in its place meanwhile.
std::shared_ptr<platform::ProcessRunner> runner() {
    std::lock_guard lock(services().mutex);
    return services().runner;
}

// The hooks set by a test, the real steps in place of unset ones.
WindowsSettingsHelper::SettingsDatabase database() {
    WindowsSettingsHelper::SettingsDatabase db;
    {
        // The gaps are filled in the local copy and not in the stored hooks, so a hook left unset
        // stays unset there and gets the real step again at the next call.
        std::lock_guard lock(services().mutex);
        db = services().database;
    }
    if (!db.createDatabases) {
        db.createDatabases = [](const std::string& folder) {
            initiateAndCreateDatabases(DatabaseFiles::inFolder(folder));
        };
    }
    if (!db.readVssEnabled) {
        db.readVssEnabled = [](const std::string& backUpDbUrl) {
            return BackupPolicyDAOImpl(backUpDbUrl).getVssEnabled();
        };
    }
    return db;
}

// The folders of the layout, built from the platform's folders.
struct Layout {
    // Members are initialised in the order of this declaration, and maker, product and databases
    // are each built from the ones before. Moving a name here would make a folder use text that is
    // not yet constructed.
    std::string sep, home, appData, maker, product, databases;
    explicit Layout(const platform::Platform& p)
        : sep(p.fileSeparator()),
          home(p.homeFolder()),
          appData(p.appDataFolder()),
          maker(appData + sep + GeneralHelperConstant::FOLDER_CORVANA),
          product(maker + sep + SL::CONSTANTS_PRODUCT_NAME),
          databases(product + sep + SL::CONSTANTS_FOLDER_DATABASE) {}
    // Puts the separator before each name, so in(product, {"Upload", "Chunk"}) gives
    // <product>/Upload/Chunk where the separator is "/". The parent must come without a separator
    // at its end, or it is doubled.
    std::string in(const std::string& parent, std::initializer_list<const char*> names) const {
        std::string path = parent;
        for (const char* name : names) path += sep + name;
        return path;
    }
    std::string keystore() const { return in(maker, {SL::RESOURCE, "keystore.jks"}); }
    std::string settings(const char* name) const { return in(product, {SL::CONSTANTS_FOLDER_SETTINGS, name}); }
};

// The paths come from the platform's folders and from fixed or configured names, not from the
// user's settings, so they can be set before any settings file has been read.
void setPaths(const Layout& l) {
    H::setUserHome(l.home);
    H::setUserAppdataDir(l.appData);
    H::setCorvanaBaseAppDataFolderUrl(l.maker);
    H::setCorvanaQuillonAppDataFolderUrl(l.product);
    H::setBaseDBUrl(l.databases);
    H::setCorvanaTempUploadFolder(l.in(l.product, {SyncConstants::TEMPRORY_UPLOAD_FOLDER_NAME}));
    H::setCorvanaTempDownloadFolder(l.in(l.product, {SyncConstants::TEMPRORY_DOWNLOAD_FOLDER_NAME}));
    H::setCrawlGzipFolder(l.in(l.product, {SyncConstants::CRAWL_GZIP_FOLDERNAME}));
    H::setCorvanaScriptsFolder(l.in(l.maker, {SL::CONSTANT_FOLDER_SCRIPTS}));
    H::setCorvanaVshadowPath(l.in(l.maker, {"vshadow"}));
    H::setSnapFolderPath(l.in(l.maker, {"Snapshots"}));
    H::setActivityDBUrl(l.in(l.databases, {SL::CONSTANTS_DATABASE_ACTIVITYTABLE}));
    H::setFolderDBUrl(l.in(l.databases, {SL::CONSTANTS_DATABASE_FOLDERSYNC}));
    H::setSyncedFilesDBUrl(l.in(l.databases, {SL::CONSTANTS_DATABASE_SYNCEDFILES}));
    H::setImageTableHistoryDBUrl(l.in(l.databases, {SL::CONSTANTS_DATABASE_IMAGETABLEHISTORY}));
    H::setDownloadTableDBUrl(l.in(l.databases, {SL::CONSTANTS_DATABASE_DOWNLOADTABLE}));
    H::setBackUpDbUrl(l.in(l.databases, {SL::CONSTANTS_DATABASE_CONSOLIDATED_BACKUPDB}));
    H::setMediaDbUrl(l.in(l.databases, {SL::CONSTANTS_DATABASE_CONSOLIDATED_MEDIADB}));
    H::setUploadTableDBUrl(l.in(l.databases, {SL::CONSTANTS_DATABASE_UPLOADTABLE}));
    H::setDodTableDBUrl(l.in(l.databases, {SL::CONSTANTS_DATABASE_DODTABLE}));
    H::setBackUpCrawlDbUrl(l.in(l.databases, {SL::CONSTANTS_DATABASE_CONSOLIDATED_CRAWL_BACKUPDB}));
    H::setSyncDbUrl(l.in(l.databases, {SL::CONSTANTS_DATABASE_CONSOLIDATED_SYNCDB}));
    H::setSharedPreferencesUrl(l.settings(SL::CONSTANTS_SETTINGS_SHAREDPREFERENCES));
    H::setIpSettingsUrl(l.settings(SL::CONSTANTS_SETTINGS_IPPREFERENCES));
    H::setTokenFileUrl(l.settings(SyncConstants::TOKEN_FILE_NAME));
    H::setUpdateDownloadURL(l.in(l.product, {SyncConstants::UPDATE_DOWNLOAD_FOLDER}));
    H::setUiLockUrl(l.in(l.product, {"CorvanaUI.lock"}));
    H::setMainLockUrl(l.in(l.product, {"CorvanaMain.lock"}));
    H::setIconPath(l.maker + l.sep + PropertyHelper::values().SHORTCUT_FOLDER_IMAGE);
    H::setKeystorePath(l.keystore());
    H::setBaseChunkFolderUrl(l.in(l.product, {"Upload", "Chunk"}));
}

// ---- The mount tool ------------------------------------------------------------

std::vector<std::string> words(const std::string& text) {
    // Splits at white space only. Quotes have no special meaning, so a single argument of a
    // command template cannot contain a blank.
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The search goes on behind the inserted text, so a value that contains its own placeholder is not
// replaced again and the loop ends. The text to replace must not be empty, since an empty text is
// found everywhere.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

// The template is split before the values are filled in, so a value with blanks stays one
// argument: the word "{drive}" with the value "My Drive" becomes the single argument "My Drive".
// Splitting afterwards would make two of it.
std::vector<std::string> command(const char* key, const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<std::string> argv = words(InstallSettings::get(key));
    for (auto& word : argv) {
        for (const auto& [name, value] : values) replaceAll(word, name, value);
    }
    return argv;
}

// Meant for log lines: blanks inside an argument are not marked, so the result cannot be split
// back into the same arguments.
std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& w : argv) out += (out.empty() ? "" : " ") + w;
    return out;
}

std::string davAddress(const std::string& share) {
    std::string http = WindowsSettingsHelper::HTTP_PROTOCOL;
    // Only a prefix at the very start is exchanged; an address that begins in another way comes
    // back unchanged.
    return share.starts_with(http) ? WindowsSettingsHelper::DAV_PROTOCOL + share.substr(http.size()) : share;
}

// Takes "\n", "\r" and "\r\n" as line ends. The loop runs one step past the text to add a last
// line that has no ending, so "a\r\nb" gives "a" and "b", while "a\n" gives just "a". Empty lines
// in between are kept, and callers have to skip them.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            if (i < text.size() || !line.empty()) out.push_back(line);
            // Steps over the "\n" of a "\r\n" pair, which would otherwise add an empty line.
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
            line.clear();
        } else {
            line += text[i];
        }
    }
    return out;
}

std::string trimmed(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    return s.substr(b, e - b);
}

// The drive of a listing line that names this cloud's media hub; absent for
// other lines.
std::optional<std::string> listedDrive(const std::string& line) {
    // shareAddress puts the same "/<cloud>/<hub>" part into the address it mounts, and davAddress
    // changes only the prefix, so this text is found in either form. A change to the address
    // layout must be made in both places.
    std::string marker = "/" + orNull(H::getCloudName()) + "/" + WindowsSettingsHelper::MEDIA_HUB_URL_PARAM;
    if (line.find(marker) == std::string::npos) return std::nullopt;
    std::size_t arrow = line.rfind(" -> ");
    // The drive is what follows the last arrow, whose text is four characters long: a matching
    // line that ends in " -> /mnt/hub " gives "/mnt/hub". Without an arrow the whole line counts
    // as the drive. The result can be empty, which callers test for.
    return trimmed(arrow == std::string::npos ? line : line.substr(arrow + 4));
}

ProcessResult listMounts() {
    return runner()->run(command(InstallSettings::MEDIAHUB_LIST_COMMAND, {}), "");
}

// Nothing about the command's outcome is returned, so a caller that gets back normally knows that
// the command was started, not that the drive is gone.
void startUnmount(const std::string& drive) {
    windowsSettingsHelperLog()->debug("Trying to disconnect from network drive");
    auto argv = command(InstallSettings::MEDIAHUB_UNMOUNT_COMMAND, {{"{drive}", drive}});
    runner()->start(argv);
    windowsSettingsHelperLog()->debug("MediaHub disconnect exec statement: {}", joined(argv));
}

// Why the user settings file that did not load cannot be read; absent when
// there is no such file (a fresh profile).
std::optional<std::string> userSettingsProblem(const std::filesystem::path& file) {
    std::error_code ec;
    // The link itself is examined first. A dangling link therefore counts as an existing file and
    // is reported as not regular, instead of being taken for a fresh profile, which would lead to
    // a reset.
    const auto status = std::filesystem::symlink_status(file, ec);
    if (!std::filesystem::exists(status)) return std::nullopt;
    if (!std::filesystem::is_regular_file(std::filesystem::status(file, ec))) return "it is not a regular file";
    if (std::filesystem::file_size(file, ec) == 0) return "the file is empty";
    try {
        PropertiesTable properties;
        SettingsMap map;
        // Reads the file a second time, into local tables, just to find the reason; no setting is
        // changed by it.
        SharedPreferences(file).readFromFileAndPutIntoMap(properties, map, CipherHelper::decryptionCipher());
        if (!map.count(SL::CONSTANTS_SETTINGS_CLOUDNAME_NAME)) return "it holds no cloud name";
        // Reached when the file decrypts, parses and holds a cloud name, although
        // readCommonDetails did not accept it.
        return "a value in it is not valid";
    } catch (const std::exception& e) {
        passFaults(e);
        return std::string("it cannot be decrypted or parsed: ") + e.what();
    }
}

// An unreadable user settings file is not a fresh profile: the file stays as
// it is (a new registration replaces it), the fields take the values of a
// reset in memory only, and the start goes on as for a device that is not
// registered. The address file is read as usual.
void keepUnreadableUserSettings(const std::string& file, const std::string& problem) {
    // The recorded path is compared before it is set below, so another start in the same process
    // with the same unreadable file does not log the error again.
    if (H::getUnreadableUserSettings() != file) {
        windowsSettingsHelperLog()->error(
            "The settings file {} cannot be read ({}); the device must be registered again", file, problem);
    }
    H::setUnreadableUserSettings(Text(file));
    H::loadCommonResetValues();
    if (!H::readIpSettings()) H::resetIpSettings();
}

}  // namespace

void WindowsSettingsHelper::setSettingsDatabase(SettingsDatabase database) {
    std::lock_guard lock(services().mutex);
    services().database = std::move(database);
}

void WindowsSettingsHelper::setProcessRunner(std::shared_ptr<platform::ProcessRunner> r) {
    std::lock_guard lock(services().mutex);
    // A null argument brings back the real runner, so runner() never returns null and its callers
    // need no check.
    services().runner = r ? std::move(r) : std::make_shared<platform::PosixProcessRunner>();
}

std::string WindowsSettingsHelper::getOSType() {
    std::string name = platform::current().osName();
    // The search ignores case and position: "Windows 10" stays as it is, while "Linux" becomes
    // "Linux(win)".
    return ascii::lower(name).find("win") != std::string::npos ? name : name + "(win)";
}

// Reads the file anew at each call and leaves the version kept by VersionHelper alone, so asking
// for the service's version does not replace the agent's. A missing file and a failed read both
// give an absent version; only the second is logged.
Text WindowsSettingsHelper::getProductVersion(bool forService) {
    try {
        return VersionHelper::readVersionFile(VersionHelper::versionFile(forService));
    } catch (const std::runtime_error& e) {
        windowsSettingsHelperLog()->error("Exception while Reading Version Details: {}", e.what());
        return std::nullopt;
    }
}

bool WindowsSettingsHelper::initiateSettings() {
    windowsSettingsHelperLog()->debug("Initiating initial settings");
    try {
        // Without a working cipher every encrypted file would look unreadable
        // and be reset, which unregisters the device: stop here instead.
        try {
            CipherHelper::selfTest();
        } catch (const std::runtime_error& e) {
            windowsSettingsHelperLog()->critical("The settings cipher does not work, settings are left untouched: {}",
                                                 e.what());
            return false;
        }
        Layout layout(platform::current());
        H::setOsName(getOSType());
        setPaths(layout);
        bool folders = H::createFolders();
        windowsSettingsHelperLog()->debug("System info and paths initialisation : {}", boolText(folders));
        // Without the folders the start ends here, before a settings file is read or reset.
        if (!folders) return false;

        bool result = true;
        const std::string userSettings = layout.settings(SL::CONSTANTS_SETTINGS_SHAREDPREFERENCES);
        // There are three cases. A file that loads is used; one that exists but does not load is
        // kept and only memory is reset; with no file at all, both settings are reset. The first
        // two leave the result true, so the start counts as done even when the device has to be
        // registered again. Address settings that cannot be read are reset on their own, without
        // touching the user settings.
        if (H::readCommonDetails()) {
            H::setUnreadableUserSettings(std::nullopt);
            if (!H::readIpSettings()) H::resetIpSettings();
        } else if (auto problem = userSettingsProblem(userSettings)) {
            keepUnreadableUserSettings(userSettings, *problem);
        } else {
            H::setUnreadableUserSettings(std::nullopt);
            // When the first reset fails, the second is not tried. The start still goes on to the
            // version and the databases, and the failure shows in the returned value.
            result = H::resetCommonSettings() && H::resetIpSettings();
            windowsSettingsHelperLog()->debug("Settings reset: {}", boolText(result));
        }
        VersionHelper::readVersionDetails(false);
        // If the version file could not be read, this passes on the version that VersionHelper
        // kept from before.
        H::setProductVersion(VersionHelper::getProductVersion());

        // The tables exist before the policy is read: on a fresh profile the
        // read then finds an empty table instead of failing.
        SettingsDatabase db = database();
        db.createDatabases(layout.databases);
        H::setIsVssEnabled(db.readVssEnabled(orNull(H::getBackUpDbUrl())));

        windowsSettingsHelperLog()->debug("Settings initialisation : {}", boolText(result));
        return result;
    } catch (const std::exception& e) {
        passFaults(e);
        windowsSettingsHelperLog()->error("Exception while geting user name,appdata name{}", e.what());
        windowsSettingsHelperLog()->error("{}", e.what());
        return false;
    }
}

// A reduced start: it creates no folders, resets nothing and opens no database. Besides the paths
// it needs, it takes four values from the user settings file, and it reports a missing or
// unreadable file as false.
bool WindowsSettingsHelper::initiateSettingsForShellExtension() {
    Layout layout(platform::current());
    H::setUserHome(layout.home);
    H::setKeystorePath(layout.keystore());
    try {
        PbeCipher cipher = CipherHelper::decryptionCipher();
        PropertiesTable properties;
        SettingsMap map;
        SharedPreferences(layout.settings(SL::CONSTANTS_SETTINGS_SHAREDPREFERENCES))
            .readFromFileAndPutIntoMap(properties, map, cipher);
        // A key that is not in the file and a key stored without a value both come back as absent,
        // so the setters below need no separate case.
        auto value = [&](const char* key) -> Text {
            auto it = map.find(key);
            return it == map.end() ? std::nullopt : it->second;
        };
        // The setters run only after the whole file has been decrypted and parsed, so a failure
        // there leaves these fields as they were.
        H::setCloudName(value(SL::CONSTANTS_SETTINGS_CLOUDNAME_NAME));
        H::setCurrentCloudIpAddress(value(SL::CONSTANTS_SETTINGS_CURRENT_WORKINGIP_NAME));
        H::setUserName(value(SL::CONSTANTS_SETTINGS_USERNAME_NAME));
        H::setCorvanaSyncFolder(value(SyncConstants::KEY_CORVANA_SYNC_FOLDER));
        H::setTokenFileUrl(layout.settings(SyncConstants::TOKEN_FILE_NAME));
        return true;
    } catch (const std::exception& e) {
        passFaults(e);
        windowsSettingsHelperLog()->trace("{}", e.what());
        windowsSettingsHelperLog()->error("exception while cipher decryption {}", e.what());
        return false;
    }
}

// ---- Media hub ---------------------------------------------------------------------

std::string WindowsSettingsHelper::shareAddress(std::optional<int> port) {
    std::string address = HTTP_PROTOCOL + orNull(H::getCurrentCloudIpAddress());
    // Port 8080 puts ":8080" directly behind the address, before the cloud name; without a port
    // nothing is added.
    if (port) address += ":" + std::to_string(*port);
    return address + "/" + orNull(H::getCloudName()) + "/" + MEDIA_HUB_URL_PARAM + "/";
}

NetworkDriveTo WindowsSettingsHelper::mapWebDAVasNetworkDrive(const Text& userName, const Text& password, Text drive) {
    if (!drive) drive = "*";
    windowsSettingsHelperLog()->debug("Trying to map network drive to media hub");
    std::optional<int> port;
    Text httpPort = H::getHttpPort();
    // A port is considered only while the current address equals the public one, which also holds
    // when both are absent. In other cases the port stays empty and the mount is tried just once.
    if (H::getCurrentCloudIpAddress() == H::getPublicIpAddress() && httpPort) {
        int value = 0;
        // from_chars stops at the first character that does not fit: "80x" yields 80 with no
        // error, and only the comparison of end with the end of the text rejects it.
        auto [end, ec] = std::from_chars(httpPort->data(), httpPort->data() + httpPort->size(), value);
        // A port that is not a decimal number cannot be tried: map without one.
        if (ec == std::errc() && end == httpPort->data() + httpPort->size()) port = value;
    }
    // Existing mounts of this hub are asked to go before the new one is made. Ordinary failures
    // there are logged and do not stop the mapping.
    detectAndRemoveExistingNetworkDrives(port);
    return mapNetworkDrive(userName, password, drive, port);
}

NetworkDriveTo WindowsSettingsHelper::mapNetworkDrive(const Text& userName, const Text& password, const Text& drive,
                                                      std::optional<int> port) {
    std::string errorText;
    try {
        // One value per line, user name first. They are handed to run apart from the arguments, so
        // the command line built from the template holds no password.
        const std::string credentials = orNull(userName) + "\n" + orNull(password) + "\n";
        auto mount = [&](const std::string& share) {
            return runner()->run(
                command(InstallSettings::MEDIAHUB_MOUNT_COMMAND,
                        {{"{share}", share}, {"{dav}", davAddress(share)}, {"{drive}", orNull(drive)}}),
                credentials);
        };
        std::string share = shareAddress(std::nullopt);
        ProcessResult finished = mount(share);
        // The second attempt, with the port, is made only after the first has failed. Both share
        // and finished are replaced, so the steps below see the address and the result of the same
        // attempt.
        if (finished.exitCode != 0 && port) {
            share = shareAddress(port);
            finished = mount(share);
        }
        readInputStreamAndDetermineDriveName(userName, password, finished, davAddress(share));
        errorText = readErrorStream(finished);
    } catch (const std::exception& e) {
        passFaults(e);
        windowsSettingsHelperLog()->error("{}{}", WEBDEV_ERROR, e.what());
        windowsSettingsHelperLog()->trace("{}", e.what());
        // The error text is still empty at this point, because it is assigned in the last step of
        // the try block. Returning here also skips the write of the settings below.
        return NetworkDriveTo(errorText, H::isMediaHubEnabled());
    }
    // Also runs after a mount that failed without an exception; the media hub fields then still
    // hold their earlier values.
    H::applyChangesToSharedPreferences(true);
    return NetworkDriveTo(errorText, H::isMediaHubEnabled());
}

void WindowsSettingsHelper::readInputStreamAndDetermineDriveName(const Text& userName, const Text& password,
                                                                 const platform::ProcessResult& finished,
                                                                 const std::string& mountedShare) {
    // A failed mount keeps the drive, flag and credentials of an earlier one.
    if (finished.exitCode != 0) return;
    // Stores the DAV form of the address that was really mounted, with the port if that was
    // needed. dsconnectWebDAVasNetworkDrive later hands this text to the unmount command.
    H::setWebdevDrive(mountedShare);
    H::setMediaHubEnabled(true);
    H::setMediaUserName(userName);
    H::setMediaPassword(password);
    windowsSettingsHelperLog()->debug("Media Hub successfully Enabled");
}

std::string WindowsSettingsHelper::readErrorStream(const platform::ProcessResult& finished) {
    std::string text;
    for (const std::string& line : lines(finished.errorOutput)) {
        if (line.empty()) continue;
        // The first line with a known phrase decides, and its fixed message replaces everything
        // gathered so far. Without such a line, all lines that are not empty are returned, each
        // ended by "\n".
        if (line.find(UNAUTHORIZED_TEXT) != std::string::npos) return MEDIA_HUB_UNAUTHORIZED_MESSAGE;
        if (line.find(UNREACHABLE_TEXT) != std::string::npos) return MEDIAHUB_CONNECTION_ERROR_MESSAGE;
        text += line + "\n";
    }
    return text;
}

void WindowsSettingsHelper::detectAndRemoveExistingNetworkDrives(std::optional<int> port) {
    try {
        ProcessResult listing = listMounts();
        if (listing.exitCode != 0) {
            // The port does not change the listing command; having one only allows a second try
            // after a failed listing.
            if (!port) return;
            listing = listMounts();
            if (listing.exitCode != 0) return;
        }
        for (const std::string& line : lines(listing.standardOutput)) {
            auto drive = listedDrive(line);
            // The test for an empty drive keeps the unmount command from being started without a
            // target. A listing may name several mounts, and each one gets its own command.
            if (drive && !drive->empty()) startUnmount(*drive);
        }
    } catch (const std::exception& e) {
        passFaults(e);
        windowsSettingsHelperLog()->error("{}{}", WEBDEV_ERROR, e.what());
        windowsSettingsHelperLog()->trace("{}", e.what());
    }
}

bool WindowsSettingsHelper::checkIfDriveIsMounted() {
    try {
        ProcessResult listing = listMounts();
        // The exit code is not looked at here, only the listing's text. No matching line gives
        // false, and so does an exception that ends in the handler below.
        for (const std::string& line : lines(listing.standardOutput)) {
            auto drive = listedDrive(line);
            if (drive && !drive->empty()) return true;
        }
    } catch (const std::exception& e) {
        passFaults(e);
        windowsSettingsHelperLog()->error("{}{}", WEBDEV_ERROR, e.what());
        windowsSettingsHelperLog()->trace("{}", e.what());
    }
    return false;
}

void WindowsSettingsHelper::dsconnectWebDAVasNetworkDrive() {
    try {
        // The stored drive is cleared only after the unmount command has been started. If that
        // throws, the method returns early and the drive stays recorded, so a later call can try
        // again.
        startUnmount(orNull(H::getWebdevDrive()));
    } catch (const std::exception& e) {
        passFaults(e);
        windowsSettingsHelperLog()->debug("{}{}", WEBDEV_ERROR, e.what());
        return;
    }
    H::setWebdevDrive(std::nullopt);
    H::setMediaHubEnabled(false);
    H::applyChangesToSharedPreferences(true);
}

// Works on the drive given by the caller and leaves the stored drive, the media hub flag and the
// settings file as they are.
void WindowsSettingsHelper::dsconnectManuallyMappedNetworkDrive(const std::string& drive) {
    try {
        startUnmount(drive);
    } catch (const std::exception& e) {
        passFaults(e);
        windowsSettingsHelperLog()->debug("{}{}", WEBDEV_ERROR, e.what());
    }
}

}  // namespace quillon
