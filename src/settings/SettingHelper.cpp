#include "settings/SettingHelper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "model/Ascii.h"
#include "model/GeneralHelperConstant.h"
#include "model/StringLiterals.h"
#include "model/SyncConstants.h"
#include "model/fs/SyncFolderIdentity.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace settings {

SettingFields& fields() {
    static SettingFields instance;
    return instance;
}

}  // namespace settings

namespace {

namespace stdfs = std::filesystem;

constinit const logging::FileLogger settingHelperLog{"SettingHelper"};

std::string join(const std::string& parent, const std::string& name) {
    return parent + platform::current().fileSeparator() + name;
}

// True when the folder holds an entry whose name differs from the name only
// in letter case ("Videos" for "videos").
bool existsInAnyCase(const stdfs::path& path) {
    std::error_code ec;
    stdfs::path parent = path.parent_path();
    std::string name = path.filename().string();
    for (stdfs::directory_iterator it(parent.empty() ? stdfs::path(".") : parent, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (ascii::equalsIgnoreCase(it->path().filename().string(), name)) return true;
    }
    return false;
}

}  // namespace

std::recursive_mutex& SettingHelper::classLock() {
    static std::recursive_mutex lock;
    return lock;
}

void SettingHelper::restoreInitialValues() {
    std::lock_guard lock(classLock());
    f() = settings::SettingFields{};
}

void SettingHelper::setMediaPassword(Text v) {
    if (v) logging::registerSecret(*v);
    f().mediaPassword.set(std::move(v));
}

void SettingHelper::setWebdevDrive(Text drive) {
    settingHelperLog()->info("Selected webdevDriveLetter: {}", orNull(drive));
    f().webdevDrive.set(std::move(drive));
}

std::string SettingHelper::settingsFolder() {
    return join(orNull(getCorvanaQuillonAppDataFolderUrl()), StringLiterals::CONSTANTS_FOLDER_SETTINGS);
}

bool SettingHelper::createFolder(const std::string& path) {
    std::error_code ec;
    stdfs::path p(path);
    if (stdfs::exists(stdfs::symlink_status(p, ec)) || existsInAnyCase(p)) return true;
    stdfs::create_directories(p, ec);
    return !ec && stdfs::is_directory(p, ec);
}

bool SettingHelper::createFolders() {
    settingHelperLog()->debug("Creating  default folders");
    // Only the agent's own folders: the user's come once the device is
    // registered (createUserFolders).
    bool all = true;
    const std::string folders[] = {
        orNull(getBaseDBUrl()),
        settingsFolder(),
        orNull(getUpdateDownloadURL()),
    };
    for (const auto& folder : folders) all = createFolder(folder) && all;
    // A write cut short by a killed process leaves its temporary file behind.
    if (std::size_t removed = platform::removeStaleTemporaries(settingsFolder()))
        settingHelperLog()->info("Removed {} unfinished settings file(s)", removed);
    return all;
}

bool SettingHelper::createUserFolders() {
    bool all = true;
    if (const Text syncFolder = getCorvanaSyncFolder()) {
        // A sync folder that was synced and is gone now (moved away, its disk
        // not mounted) is not made again empty: the sync run tells the user.
        std::error_code ec;
        if (!stdfs::exists(stdfs::symlink_status(*syncFolder, ec)) &&
            stdfs::exists(stdfs::path(orNull(getBaseDBUrl())) / SYNC_FOLDER_RECORD, ec))
            settingHelperLog()->warn("The sync folder {} is missing; not made again (it was synced before)",
                                     *syncFolder);
        else
            all = createFolder(*syncFolder);
    }
    const std::string home = orNull(getUserHome());
    for (const char* media : {GeneralHelperConstant::FOLDER_MUSIC, GeneralHelperConstant::FOLDER_PICTURES,
                              GeneralHelperConstant::FOLDER_VIDEOS})
        all = createFolder(join(home, media)) && all;
    return all;
}

std::string SettingHelper::getSystemIP() {
    // The host name resolves to 127.0.1.1 on Debian, so the interfaces are
    // asked: the first one that is up and not the loopback, with an IPv4
    // address.
    try {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
        std::string found;
        for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
            if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
        }
        ::freeifaddrs(list);
        if (found.empty()) throw std::runtime_error("no network interface with an IPv4 address is up");
        settingHelperLog()->debug("Current IP address : {}", found);
        return found;
    } catch (const std::runtime_error& e) {
        settingHelperLog()->error("error in geting the system IP{}", e.what());
        return "localhost";
    }
}

}  // namespace quillon
