#pragma once
// Swaps in a newer set of file-manager extension files that an update left in
// a version-named folder, keeping the previous set as a backup. All folders
// are relative to a base folder (the agent's working folder):
//   new set      <version>bin/shell   (the version text and "bin" with no separator)
//   current set  lib/shell
//   backup       bin/backup
// The swap only moves folders; registering the extension is the registrar's job.

#include <filesystem>

#include "model/Text.h"

namespace quillon {

class ShellExtensionUpgrader {
  public:
    ShellExtensionUpgrader() = delete;

    // The whole upgrade with the installed agent version; failures are logged
    // ("Exception" and the failure, debug level), never raised. Without a
    // known version there is no new-set folder to look for: nothing happens.
    static void upgradeShellExtensions(const std::filesystem::path& base = std::filesystem::current_path());
    // True when the new-set folder is a folder with at least one entry.
    static bool shellUpgradeCheck(const std::filesystem::path& base);
    // Moves the current set to the backup, replacing an older backup.
    static void unregisterAndMoveOldExtensionsIfPresent(const std::filesystem::path& base);
    // Moves the new set to the current-set folder.
    static void moveNewExtensionsToDestinationFolderAndRegister(const std::filesystem::path& base);

    // The version the last upgrade used.
    static Text getVersion();

    static std::filesystem::path newSetFolder(const std::filesystem::path& base, const std::string& version);
    static std::filesystem::path currentSetFolder(const std::filesystem::path& base);
    static std::filesystem::path backupFolder(const std::filesystem::path& base);

    // Renames the folder, or copies the tree and deletes the source when a
    // rename is not possible (another file system). Throws
    // std::filesystem::filesystem_error when the source is not a folder or
    // the destination exists.
    static void moveFolder(const std::filesystem::path& from, const std::filesystem::path& to);
};

}  // namespace quillon
