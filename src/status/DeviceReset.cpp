/*
 * Returns the device to an unconfigured state: run() stops the running work, deletes the database
 * folder, resets the settings, removes the token and marker files and ends the process. The work
 * stops first so that it does not use the database while it is being deleted. Failures of the
 * folder deletion and the settings reset that are reported by return value are logged, and the
 * later steps still run.
 */
#include "status/DeviceReset.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/RemoveTree.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger deviceResetLog{"DeviceReset"};

}  // namespace

DeviceReset::DeviceReset(std::shared_ptr<ResetHooks> hooks, std::shared_ptr<platform::ProcessExit> exit)
    : DeviceReset(std::move(hooks), std::move(exit),
                  [](const std::filesystem::path& p) { return platform::removeTree(p); }) {}

// Null hooks or a null exit are replaced by defaults, so the steps can dereference both unchecked.
// The remover has no such default and must be callable.
DeviceReset::DeviceReset(std::shared_ptr<ResetHooks> hooks, std::shared_ptr<platform::ProcessExit> exit,
                         TreeRemover remover)
    : hooks_(hooks ? std::move(hooks) : std::make_shared<NoResetHooks>()),
      exit_(exit ? std::move(exit) : std::make_shared<platform::ImmediateProcessExit>()),
      remover_(std::move(remover)) {}

void DeviceReset::run() {
    stopWork();
    deleteDatabaseFolder();
    resetSettings();
    deleteTokenFile();
    deleteMarkerFiles();
    exitProcess();
}

void DeviceReset::stopWork() {
    hooks_->stopSync();
    hooks_->stopBackup();
    hooks_->stopLauncherTimers();
    hooks_->disposeTrayShells();
}

void DeviceReset::deleteDatabaseFolder() {
    const Text url = SettingHelper::getBaseDBUrl();
    // The path comes from the settings and is about to be deleted recursively, so an absent, empty
    // or relative one is refused; a relative path would depend on the working directory.
    if (!url || url->empty() || !std::filesystem::path(*url).is_absolute()) {
        deviceResetLog()->error("Database folder not deleted: not an absolute path: {}", orNull(url));
        return;
    }
    const std::filesystem::path folder(*url);
    // lstat() looks at the entry itself, so a symbolic link to a folder is refused below instead
    // of being followed.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            deviceResetLog()->debug("No database folder to delete: {}", folder.string());
        } else {
            deviceResetLog()->error("Database folder not deleted: {}: {}", folder.string(), std::strerror(errno));
        }
        return;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        deviceResetLog()->error("Database folder not deleted: not a real folder: {}", folder.string());
        return;
    }
    // A failed removal gets one more try after DELETE_RETRY_WAIT; a second failure is logged and
    // the reset goes on.
    std::error_code ec = remover_(folder);
    if (!ec) return;
    deviceResetLog()->error("Retrying Delete Database {}", ec.message());
    platform::current().sleeper().sleepFor(DELETE_RETRY_WAIT);
    ec = remover_(folder);
    if (ec) deviceResetLog()->error("Could not delete the database folder {}: {}", folder.string(), ec.message());
}

bool DeviceReset::resetSettings() {
    // The class lock is held across both resets, so other holders of it do not see one done
    // without the other. The address settings are touched only after the common ones succeeded.
    std::lock_guard lock(SettingHelper::classLock());
    if (!SettingHelper::resetCommonSettings()) {
        deviceResetLog()->error("Could not reset the user settings; the address settings stay as they are");
        return false;
    }
    SettingHelper::resetIpSettings();
    return true;
}

void DeviceReset::deleteTokenFile() {
    SettingHelper::deleteTokenFile();
}

void DeviceReset::deleteMarkerFiles() {
    SettingHelper::deleteNotSyncedFile();
    SettingHelper::deleteCorvanaFolderPathTempFile();
    SettingHelper::deleteUserValidityFilePath();
}

void DeviceReset::exitProcess() {
    deviceResetLog()->info("Change Acount");
    exit_->exit(EXIT_CODE);
}

// Performs the deleting and resetting steps alone: it neither stops work nor removes marker files,
// and the process keeps running.
void DeviceReset::deleteAllTablesAndUpdateSettingFile() {
    deleteDatabaseFolder();
    resetSettings();
    deleteTokenFile();
}

}  // namespace quillon
