// The agent's update check and its own download when no service answers.

#include "service/UpdateTask.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <system_error>

#include "agent/Blanks.h"
#include "agent/FileDigest.h"
#include "agent/QuillonLauncher.h"
#include "api/ListnerAdapter.h"
#include "api/UpdateAdapter.h"
#include "model/InstallSettings.h"
#include "model/NotificationHelper.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "service/InstallerVerifier.h"
#include "settings/SettingHelper.h"
#include "settings/VersionHelper.h"
#include "status/UIHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger log{"UpdateTask"};

namespace fs = std::filesystem;

// A private folder (0700) that is a folder, not a link; false when it cannot be.
bool privateFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
    fs::permissions(folder, fs::perms::owner_all, ec);
    return !ec;
}

std::optional<int> decimalPort(const Text& text) {
    if (!text || text->empty() || text->size() > 5) return std::nullopt;
    int port = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port <= 0 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

bool QuillonLauncher::UpdateTask::agentBusy() {
    return NotificationHelper::getMainStatus() == NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE ||
           NotificationHelper::isBackUpStarted() || NotificationHelper::isRestoreStarted();
}

void QuillonLauncher::UpdateTask::run(std::stop_token stop) {
    const Text cloudName = SettingHelper::getCloudName();
    if (!cloudName) {
        log()->info("No cloud name");
        return;
    }
    const Text version = VersionHelper::getProductVersion();
    if (!version) {
        log()->info("No Product version");
        return;
    }
    const auto& options = launcher_.options_;
    auto waits = ListnerAdapter::Waits::fromSettings();
    waits.ping = options.servicePingWait;
    const std::string endpoint = options.serviceEndpoint.empty()
                                     ? InstallSettings::get(InstallSettings::SERVICE_COMMAND_ENDPOINT)
                                     : options.serviceEndpoint;
    auto service = std::make_unique<ListnerAdapter>(endpoint, waits);
    // The agent's stop ends the wait for the service's answer (up to the
    // installation's update wait) at once.
    service->setStopToken(stop);
    if (service->checkForService()) {
        const bool accepted = service->initiateUpdateCheckFromService(
            SettingHelper::getCurrentCloudIpAddress(), cloudName, version, SettingHelper::getDeviceUUId());
        service->terminateConnetion();
        if (accepted) waitAndExit(stop);
        return;
    }
    service->terminateConnetion();
    const fs::path updates(orEmpty(SettingHelper::getUpdateDownloadURL()));
    checkAndDownloadLatestUpdate((updates / INSTALLER_NAME).string(), stop);
}

void QuillonLauncher::UpdateTask::checkAndDownloadLatestUpdate(const std::string& destination, std::stop_token stop) {
    const Text cloudName = SettingHelper::getCloudName();
    const Text version = VersionHelper::getProductVersion();
    const fs::path updates(orEmpty(SettingHelper::getUpdateDownloadURL()));
    if (!cloudName) {
        log()->info("Cloud Name is null");
        return;
    }
    if (!version || !UpdateValues::version(*version) || updates.empty()) {
        log()->info("No Product version");
        return;
    }
    const fs::path temporary = updates / *version / INSTALLER_NAME;

    UpdateAdapter adapter(*cloudName, orEmpty(SettingHelper::getKeystorePath()));
    const std::string ip = orEmpty(SettingHelper::getCurrentCloudIpAddress());
    Text cloudVersion = adapter.checkCloudForVersion(ip, std::nullopt, Text(PRODUCT_TYPE), version);
    log()->info("Version from system  {}", *version);
    std::optional<int> port;
    if (!cloudVersion && Text(ip) == SettingHelper::getPublicIpAddress()) {
        port = decimalPort(SettingHelper::getHttpsPort());
        if (port) {
            cloudVersion = adapter.checkCloudForVersion(ip, port, Text(PRODUCT_TYPE), version);
            log()->info(" CloudVersion {}", orNull(cloudVersion));
        }
    }
    if (!cloudVersion || *cloudVersion == *version) {
        log()->info("cloud {}", orNull(cloudVersion));
        return;
    }
    if (!UpdateValues::version(*cloudVersion)) {
        log()->error("The server's version text is not a version: nothing is downloaded");
        return;
    }

    if (!privateFolder(temporary.parent_path())) {
        log()->info("Couldnt dcreate new file (tempDownloadUrl)");
        return;
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(temporary, ec))) {
        fs::remove(temporary, ec);
        if (ec) {
            log()->info("Couldnt delete old file (tempDownloadUrl)");
            return;
        }
    }
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log()->info("Couldnt dcreate new file (tempDownloadUrl)");
        return;
    }
    ::close(fd);
    if (!adapter.downloadLatestVersion(ip, port, cloudName, cloudVersion, Text(PRODUCT_TYPE), temporary,
                                       SettingHelper::getDeviceUUId(), false)) {
        log()->info("No file to download (else of Download Latest Version)");
        return;
    }
    log()->info("Downloading Latest Version");
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, ec);

    const fs::path key(InstallSettings::get(InstallSettings::UPDATE_PUBLISHER_KEY));
    if (!key.empty() && fs::exists(key, ec)) {
        std::string why;
        auto verifier = InstallerVerifier::fromKeyFile(key, why);
        if (!verifier || !verifier->verify(temporary, why)) {
            log()->error("The downloaded update is refused: {}", why);
            fs::remove(temporary, ec);
            return;
        }
    } else {
        log()->warn("No update key is installed: the update is checked when it is installed");
    }

    const fs::path target(destination);
    try {
        if (!privateFolder(target.parent_path())) throw std::runtime_error("the updates folder cannot be made");
        if (fs::exists(fs::symlink_status(target))) fs::remove(target);
        fs::rename(temporary, target);
    } catch (const std::exception& e) {
        log()->error("IOException in moveFile {}", e.what());
    }
    waitAndExit(stop);
}

void QuillonLauncher::UpdateTask::waitAndExit(std::stop_token stop) {
    auto& exit = *launcher_.options_.exit;
    // The starter installs only what the publisher's key verifies: without
    // that key, ending the agent would only restart it with the same version.
    {
        const fs::path key(InstallSettings::get(InstallSettings::UPDATE_PUBLISHER_KEY));
        std::error_code ec;
        if (key.empty() || !fs::is_regular_file(key, ec)) {
            log()->warn("No update key is installed: the update cannot be installed and the agent goes on");
            return;
        }
    }
    for (;;) {
        if (stop.stop_requested() || exit.isExiting()) {
            log()->error("InterruptedException (while System.exit) ");
            return;
        }
        if (!agentBusy()) break;
        if (!launcher_.options_.sleep(launcher_.options_.updateWaitStep, stop)) {
            log()->error("InterruptedException (while System.exit) ");
            return;
        }
    }
    // An installer the starter refused before does not end the agent again.
    const fs::path updates(orEmpty(SettingHelper::getUpdateDownloadURL()));
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(updates / REFUSED_NAME, ec))) {
        std::string refused;
        try {
            refused = withoutSurroundingBlanks(platform::readWholeFile(updates / REFUSED_NAME));
        } catch (const std::exception&) {
            refused.clear();
        }
        const std::string hash = sha256OfFile(updates / INSTALLER_NAME);
        if (!hash.empty() && hash == refused) {
            log()->warn("The waiting update was refused when it was installed before: the agent goes on");
            return;
        }
    }
    UIHelper::disposeSystray();
    exit.exit(UPGARDE_EXIT_CODE);
}

}  // namespace quillon
