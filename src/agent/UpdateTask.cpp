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

// Looks for a newer product version and ends the agent once an installer is to be installed. run()
// first offers the check to the service; if none answers, checkAndDownloadLatestUpdate() asks the
// cloud itself, downloads into a private folder, checks the file against the publisher's key when
// one is installed, and moves it to its destination. Both ways lead to waitAndExit(), which holds
// back while the agent is busy and then exits with UPGARDE_EXIT_CODE. The stop token given to
// run() is passed along, so a stop also ends the waiting.
constinit const logging::FileLogger updateTaskLog{"UpdateTask"};

namespace stdfs = std::filesystem;

// A private folder (0700) that is a folder, not a link; false when it cannot be.
bool privateFolder(const stdfs::path& folder) {
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    // symlink_status() does not follow a link, so a link that points to a folder is refused too. A
    // failed create_directories() also ends here, because no folder is found.
    if (!stdfs::is_directory(stdfs::symlink_status(folder, ec))) return false;
    stdfs::permissions(folder, stdfs::perms::owner_all, ec);
    // Each call resets ec, so this reports the permissions step alone.
    return !ec;
}

std::optional<int> decimalPort(const Text& text) {
    // At most five digits keep the sum at 99999 or less, so it cannot overflow before the range
    // check: "70000" is parsed and then refused, "00443" gives 443.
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
    // Without a cloud name or a product version there is nothing to compare, so the run ends
    // before any connection is made.
    const Text cloudName = SettingHelper::getCloudName();
    if (!cloudName) {
        updateTaskLog()->info("No cloud name");
        return;
    }
    const Text version = VersionHelper::getProductVersion();
    if (!version) {
        updateTaskLog()->info("No Product version");
        return;
    }
    const auto& options = launcher_.options_;
    auto waits = ListnerAdapter::Waits::fromSettings();
    waits.ping = options.servicePingWait;
    // An endpoint in the launcher's options takes precedence over the installed setting.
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
        // When the service answers but does not accept, the run ends here; the agent's own
        // download is only for when no service answers.
        if (accepted) waitAndExit(stop);
        return;
    }
    service->terminateConnetion();
    const stdfs::path updates(orEmpty(SettingHelper::getUpdateDownloadURL()));
    checkAndDownloadLatestUpdate((updates / INSTALLER_NAME).string(), stop);
}

void QuillonLauncher::UpdateTask::checkAndDownloadLatestUpdate(const std::string& destination, std::stop_token stop) {
    const Text cloudName = SettingHelper::getCloudName();
    const Text version = VersionHelper::getProductVersion();
    const stdfs::path updates(orEmpty(SettingHelper::getUpdateDownloadURL()));
    if (!cloudName) {
        updateTaskLog()->info("Cloud Name is null");
        return;
    }
    // The version text becomes a folder name below, so it must pass the version check before it is
    // used in a path.
    if (!version || !UpdateValues::version(*version) || updates.empty()) {
        updateTaskLog()->info("No Product version");
        return;
    }
    // The folder carries the installed version, not the offered one: with 3.1 installed and 3.2
    // offered, the download goes to 3.1 under the updates folder.
    const stdfs::path temporary = updates / *version / INSTALLER_NAME;

    UpdateAdapter adapter(*cloudName, orEmpty(SettingHelper::getKeystorePath()));
    const std::string ip = orEmpty(SettingHelper::getCurrentCloudIpAddress());
    Text cloudVersion = adapter.checkCloudForVersion(ip, std::nullopt, Text(PRODUCT_TYPE), version);
    updateTaskLog()->info("Version from system  {}", *version);
    std::optional<int> port;
    // A second try with the HTTPS port is made only when the current address is the public one.
    // The port stays set for the download; otherwise it is empty there as well.
    if (!cloudVersion && Text(ip) == SettingHelper::getPublicIpAddress()) {
        port = decimalPort(SettingHelper::getHttpsPort());
        if (port) {
            cloudVersion = adapter.checkCloudForVersion(ip, port, Text(PRODUCT_TYPE), version);
            updateTaskLog()->info(" CloudVersion {}", orNull(cloudVersion));
        }
    }
    if (!cloudVersion || *cloudVersion == *version) {
        updateTaskLog()->info("cloud {}", orNull(cloudVersion));
        return;
    }
    if (!UpdateValues::version(*cloudVersion)) {
        updateTaskLog()->error("The server's version text is not a version: nothing is downloaded");
        return;
    }

    if (!privateFolder(temporary.parent_path())) {
        updateTaskLog()->info("Couldnt dcreate new file (tempDownloadUrl)");
        return;
    }
    std::error_code ec;
    // Looking at the link itself also finds one whose target is gone, and remove() then deletes
    // the link, not its target.
    if (stdfs::exists(stdfs::symlink_status(temporary, ec))) {
        stdfs::remove(temporary, ec);
        if (ec) {
            updateTaskLog()->info("Couldnt delete old file (tempDownloadUrl)");
            return;
        }
    }
    // O_EXCL fails if the name exists, which is why an old file is removed first. The file starts
    // out readable by its owner alone, and the adapter is then given its path.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        updateTaskLog()->info("Couldnt dcreate new file (tempDownloadUrl)");
        return;
    }
    ::close(fd);
    if (!adapter.downloadLatestVersion(ip, port, cloudName, cloudVersion, Text(PRODUCT_TYPE), temporary,
                                       SettingHelper::getDeviceUUId(), false)) {
        updateTaskLog()->info("No file to download (else of Download Latest Version)");
        return;
    }
    updateTaskLog()->info("Downloading Latest Version");
    stdfs::permissions(temporary, stdfs::perms::owner_read | stdfs::perms::owner_write, ec);

    const stdfs::path key(InstallSettings::get(InstallSettings::UPDATE_PUBLISHER_KEY));
    if (!key.empty() && stdfs::exists(key, ec)) {
        std::string why;
        auto verifier = InstallerVerifier::fromKeyFile(key, why);
        // Either step may fail: without a usable key verify() is not called.
        if (!verifier || !verifier->verify(temporary, why)) {
            updateTaskLog()->error("The downloaded update is refused: {}", why);
            stdfs::remove(temporary, ec);
            return;
        }
    } else {
        // The installer is still moved into place, but waitAndExit() looks for the same key and
        // returns without ending the agent.
        updateTaskLog()->warn("No update key is installed: the update is checked when it is installed");
    }

    const stdfs::path target(destination);
    try {
        // The exception is caught just below, so a folder failure is logged like a failed remove
        // or rename.
        if (!privateFolder(target.parent_path())) throw std::runtime_error("the updates folder cannot be made");
        if (stdfs::exists(stdfs::symlink_status(target))) stdfs::remove(target);
        stdfs::rename(temporary, target);
    } catch (const std::exception& e) {
        updateTaskLog()->error("IOException in moveFile {}", e.what());
    }
    waitAndExit(stop);
}

void QuillonLauncher::UpdateTask::waitAndExit(std::stop_token stop) {
    auto& exit = *launcher_.options_.exit;
    // The starter installs only what the publisher's key verifies: without
    // that key, ending the agent would only restart it with the same version.
    {
        const stdfs::path key(InstallSettings::get(InstallSettings::UPDATE_PUBLISHER_KEY));
        std::error_code ec;
        if (key.empty() || !stdfs::is_regular_file(key, ec)) {
            updateTaskLog()->warn("No update key is installed: the update cannot be installed and the agent goes on");
            return;
        }
    }
    for (;;) {
        // Tested before the busy check in each round, so a stop or an exit already under way ends
        // the wait even while a backup runs.
        if (stop.stop_requested() || exit.isExiting()) {
            updateTaskLog()->error("InterruptedException (while System.exit) ");
            return;
        }
        if (!agentBusy()) break;
        // A false result counts as an interruption; otherwise the busy check is repeated after
        // each step.
        if (!launcher_.options_.sleep(launcher_.options_.updateWaitStep, stop)) {
            updateTaskLog()->error("InterruptedException (while System.exit) ");
            return;
        }
    }
    // An installer the starter refused before does not end the agent again.
    const stdfs::path updates(orEmpty(SettingHelper::getUpdateDownloadURL()));
    std::error_code ec;
    if (stdfs::is_regular_file(stdfs::symlink_status(updates / REFUSED_NAME, ec))) {
        std::string refused;
        try {
            refused = withoutSurroundingBlanks(platform::readWholeFile(updates / REFUSED_NAME));
        } catch (const std::exception&) {
            // An unreadable record is treated as empty and so blocks nothing.
            refused.clear();
        }
        const std::string hash = sha256OfFile(updates / INSTALLER_NAME);
        // The hash must not be empty, or an empty hash would equal an empty record and count as
        // refused. A new installer has another hash and passes.
        if (!hash.empty() && hash == refused) {
            updateTaskLog()->warn("The waiting update was refused when it was installed before: the agent goes on");
            return;
        }
    }
    UIHelper::disposeSystray();
    exit.exit(UPGARDE_EXIT_CODE);
}

}  // namespace quillon
