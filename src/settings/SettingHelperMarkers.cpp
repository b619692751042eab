// Marker files read by the file-manager extension, and the cloud-address
// refresh at start.
#include <mutex>

#include "model/Exceptions.h"
#include "model/GeneralHelperConstant.h"
#include "model/PropertyHelper.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

namespace stdfs = std::filesystem;

constinit const logging::FileLogger settingHelperMarkersLog{"SettingHelper"};

constexpr const char* CORVANA_FOLDER_PATH_FILE = "CorvanaFolderPath.txt";
constexpr const char* USER_VALIDITY_FILE = "UserValidityFile.txt";
constexpr const char* USER_NOT_VALID_FILE = "UserNotValidFile.txt";
constexpr const char* SYNCED_FILES_PATHS_FILE = "SyncedFilesPaths.txt";
constexpr const char* FILE_CLICKED_IN_FILE = "fileClickedIn.txt";
constexpr const char* BACKGROUND_CLICKED_IN_FILE = "backGrndClickedIn.txt";

std::string inSettingsFolder(const char* name) {
    return SettingHelper::settingsFolder() + platform::current().fileSeparator() + name;
}

void removeQuietly(const std::string& path) {
    std::error_code ec;
    stdfs::remove(path, ec);
}

struct CloudAddressServices {
    std::mutex mutex;
    CloudAddressLookupFactory lookup;
    std::shared_ptr<VaultChooser> vaults;
};

CloudAddressServices& services() {
    static CloudAddressServices s;
    return s;
}

std::string markerContentFor(const std::string& syncFolder, const std::string& sep) {
    // The menu reads the folder that holds the sync folder and looks for
    // "Corvana" in it; a sync folder of another name cannot be told that
    // way, so the marker then names nothing and the menu finds nothing
    // inside (rather than some other folder).
    std::string folder = syncFolder;
    while (folder.size() > sep.size() && folder.ends_with(sep)) folder.resize(folder.size() - sep.size());
    const std::string tail = sep + GeneralHelperConstant::FOLDER_CORVANA;
    if (folder.size() <= tail.size() || !folder.ends_with(tail)) return {};
    folder.resize(folder.size() - tail.size());
    return folder;
}

}  // namespace

void SettingHelper::createCorvanaPathFile() {
    const std::string path = inSettingsFolder(CORVANA_FOLDER_PATH_FILE);
    Text root = getCorvanaSyncFolder();
    if (!root) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no sync folder to write");
    // One trailing separator goes, also from the field; a root that is only
    // the separator stays as it is.
    const std::string sep = platform::current().fileSeparator();
    if (root->size() > sep.size() && root->ends_with(sep)) {
        root->resize(root->size() - sep.size());
        setCorvanaSyncFolder(root);
    }
    // Deleted when the agent ends and written at every start: nothing to
    // keep through a power cut, so no waits on the disk.
    platform::writeFileAtomically(path, markerContentFor(*root, sep), 0644, platform::Durability::Rebuilt);
}

void SettingHelper::deleteCorvanaFolderPathTempFile() {
    removeQuietly(inSettingsFolder(CORVANA_FOLDER_PATH_FILE));
    // The paths the menu's last clicks left for its command program go with
    // the marker the menu reads.
    removeQuietly(inSettingsFolder(FILE_CLICKED_IN_FILE));
    removeQuietly(inSettingsFolder(BACKGROUND_CLICKED_IN_FILE));
}
std::string SettingHelper::createUserValidityFilePath() {
    return inSettingsFolder(USER_VALIDITY_FILE);
}
std::string SettingHelper::createUserNotValidFilePath() {
    return inSettingsFolder(USER_NOT_VALID_FILE);
}
std::string SettingHelper::getSyncedFilesPath() {
    return inSettingsFolder(SYNCED_FILES_PATHS_FILE);
}
void SettingHelper::deleteUserValidityFilePath() {
    removeQuietly(createUserValidityFilePath());
}
void SettingHelper::deleteNotSyncedFile() {
    removeQuietly(getSyncedFilesPath());
}

void SettingHelper::setCloudAddressServices(CloudAddressLookupFactory lookup, std::shared_ptr<VaultChooser> vaults) {
    CloudAddressServices& s = services();
    std::lock_guard lock(s.mutex);
    s.lookup = std::move(lookup);
    s.vaults = std::move(vaults);
}

void SettingHelper::checkAndUpdateIpAddress() {
    CloudAddressLookupFactory makeLookup;
    std::shared_ptr<VaultChooser> vaults;
    {
        CloudAddressServices& s = services();
        std::lock_guard lock(s.mutex);
        makeLookup = s.lookup;
        vaults = s.vaults;
    }
    if (!makeLookup) throw CrawlAdapterException(Text("no cloud-address lookup is set up"));
    auto lookup = makeLookup(getCloudName(), getKeystorePath());
    if (lookup->searchForPublicIpOfCloud()) {
        setGaeLocalIpAddress(lookup->getGaeCloudLocalIP());
        setPublicIpAddress(lookup->getCloudPublicIP());
        setHttpPort(lookup->getHttpPort());
        setHttpsPort(lookup->getHttpsPort());
        applyChangesToSharedPreferences(false);
        return;
    }
    if (!PropertyHelper::values().MAIN_KDMX_DOMAIN.empty()) {
        Text vault = vaults ? vaults->getNearestDunmereByResponseTime() : std::nullopt;
        if (vault && !vault->empty()) {
            setGaeLocalIpAddress(vault);
            setPublicIpAddress(vault);
            setCurrentCloudIpAddress(vault);
            applyChangesToSharedPreferences(false);
        }
        return;
    }
    settingHelperMarkersLog()->debug("Cloud Error; Searching For Public IP Of Cloud");
    throw CrawlAdapterException(Text("Http Exception occurred,probrably no internet connection"));
}

}  // namespace quillon
