#include "settings/ShellExtensionUpgrader.h"

#include "model/Guarded.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "settings/VersionHelper.h"

namespace quillon {

namespace {

namespace fs = std::filesystem;

constinit const logging::FileLogger log{"ShellExtensionUpgrader"};

settings::SettingField<Text>& kept() {
    static settings::SettingField<Text> version;
    return version;
}

}  // namespace

fs::path ShellExtensionUpgrader::newSetFolder(const fs::path& base, const std::string& version) {
    return base / (version + "bin") / "shell";
}
fs::path ShellExtensionUpgrader::currentSetFolder(const fs::path& base) {
    return base / "lib" / "shell";
}
fs::path ShellExtensionUpgrader::backupFolder(const fs::path& base) {
    return base / "bin" / "backup";
}

Text ShellExtensionUpgrader::getVersion() {
    return kept().get();
}

void ShellExtensionUpgrader::upgradeShellExtensions(const fs::path& base) {
    Text version = VersionHelper::getProductVersion();
    kept().set(version);
    if (!version) return;
    try {
        if (shellUpgradeCheck(base)) {
            unregisterAndMoveOldExtensionsIfPresent(base);
            moveNewExtensionsToDestinationFolderAndRegister(base);
        }
    } catch (const std::exception& e) {
        passFaults(e);
        log()->debug("Exception{}", e.what());
    }
}

bool ShellExtensionUpgrader::shellUpgradeCheck(const fs::path& base) {
    Text version = getVersion();
    if (!version) return false;
    std::error_code ec;
    fs::path folder = newSetFolder(base, *version);
    return fs::is_directory(folder, ec) && !fs::is_empty(folder, ec) && !ec;
}

void ShellExtensionUpgrader::unregisterAndMoveOldExtensionsIfPresent(const fs::path& base) {
    fs::path current = currentSetFolder(base);
    if (!fs::exists(fs::symlink_status(current))) return;
    fs::path backup = backupFolder(base);
    if (fs::exists(fs::symlink_status(backup))) fs::remove_all(backup);
    moveFolder(current, backup);
}

void ShellExtensionUpgrader::moveNewExtensionsToDestinationFolderAndRegister(const fs::path& base) {
    moveFolder(newSetFolder(base, getVersion().value_or("null")), currentSetFolder(base));
}

void ShellExtensionUpgrader::moveFolder(const fs::path& from, const fs::path& to) {
    if (!fs::is_directory(fs::symlink_status(from))) {
        throw fs::filesystem_error("source is not a folder", from, std::make_error_code(std::errc::not_a_directory));
    }
    if (fs::exists(fs::symlink_status(to))) {
        throw fs::filesystem_error("destination exists", to, std::make_error_code(std::errc::file_exists));
    }
    fs::create_directories(to.parent_path());
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(from);
}

}  // namespace quillon
