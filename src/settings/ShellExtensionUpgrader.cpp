/*
 * Moves folders below a base folder so that a newly delivered set becomes the current one. The
 * upgrade stores the installed version in a process-wide field, and the later steps read it from
 * there to build the new set's folder name. The old set goes to the backup first, because
 * moveFolder refuses a destination that exists; the new set then takes the freed place.
 */
#include "settings/ShellExtensionUpgrader.h"

#include "model/Guarded.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "settings/VersionHelper.h"

namespace quillon {

namespace {

namespace stdfs = std::filesystem;

constinit const logging::FileLogger shellExtensionUpgraderLog{"ShellExtensionUpgrader"};

// The upgrader's own copy of the version, absent until upgradeShellExtensions has run;
// shellUpgradeCheck answers false until then.
settings::SettingField<Text>& kept() {
    static settings::SettingField<Text> version;
    return version;
}

}  // namespace

stdfs::path ShellExtensionUpgrader::newSetFolder(const stdfs::path& base, const std::string& version) {
    // Version "2.1" gives <base>/2.1bin/shell.
    return base / (version + "bin") / "shell";
}
stdfs::path ShellExtensionUpgrader::currentSetFolder(const stdfs::path& base) {
    return base / "lib" / "shell";
}
stdfs::path ShellExtensionUpgrader::backupFolder(const stdfs::path& base) {
    return base / "bin" / "backup";
}

Text ShellExtensionUpgrader::getVersion() {
    return kept().get();
}

void ShellExtensionUpgrader::upgradeShellExtensions(const stdfs::path& base) {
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
        shellExtensionUpgraderLog()->debug("Exception{}", e.what());
    }
}

bool ShellExtensionUpgrader::shellUpgradeCheck(const stdfs::path& base) {
    Text version = getVersion();
    if (!version) return false;
    std::error_code ec;
    stdfs::path folder = newSetFolder(base, *version);
    // On an error is_empty returns false, which would pass as "has entries"; the last test of ec
    // turns that into false.
    return stdfs::is_directory(folder, ec) && !stdfs::is_empty(folder, ec) && !ec;
}

void ShellExtensionUpgrader::unregisterAndMoveOldExtensionsIfPresent(const stdfs::path& base) {
    stdfs::path current = currentSetFolder(base);
    // Without a current set the step ends before the backup is touched, so an older backup
    // survives.
    if (!stdfs::exists(stdfs::symlink_status(current))) return;
    stdfs::path backup = backupFolder(base);
    if (stdfs::exists(stdfs::symlink_status(backup))) stdfs::remove_all(backup);
    moveFolder(current, backup);
}

void ShellExtensionUpgrader::moveNewExtensionsToDestinationFolderAndRegister(const stdfs::path& base) {
    moveFolder(newSetFolder(base, getVersion().value_or("null")), currentSetFolder(base));
}

void ShellExtensionUpgrader::moveFolder(const stdfs::path& from, const stdfs::path& to) {
    if (!stdfs::is_directory(stdfs::symlink_status(from))) {
        throw stdfs::filesystem_error("source is not a folder", from, std::make_error_code(std::errc::not_a_directory));
    }
    if (stdfs::exists(stdfs::symlink_status(to))) {
        throw stdfs::filesystem_error("destination exists", to, std::make_error_code(std::errc::file_exists));
    }
    stdfs::create_directories(to.parent_path());
    std::error_code ec;
    stdfs::rename(from, to, ec);
    if (!ec) return;
    // Only a move across file systems goes on to the copy; any other rename error is raised.
    if (ec != std::errc::cross_device_link) throw stdfs::filesystem_error("cannot move", from, to, ec);
    // copy throws on failure, so the source is deleted only after the whole tree has arrived.
    stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    stdfs::remove_all(from);
}

}  // namespace quillon
