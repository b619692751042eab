#pragma once
// Shortcuts to the sync folder on the user's desktop and in the Links folder,
// made by the folder-shortcut library linkforge (loaded on first use). The
// shortcut file is <home>/Desktop/<name><ending> (or Links), where the name is
// the white-label "Shortcut-Folder-Name" and the ending "(" suffix ").lnk" or
// ".lnk" (".desktop" instead of ".lnk" on Linux).

#include <filesystem>
#include <memory>
#include <string>

#include "model/Text.h"

namespace quillon {

// The binding to linkforge's one entry. The library is loaded by absolute
// path from the maker folder, <maker folder>/lib/shell32/liblinkforge.so, at
// the first use in the process and never again (a failed load stays failed).
class ShortCutService {
  public:
    // The entry's signature in the library.
    using Entry = bool (*)(const char* targetPath, const char* linkPath, const char* description, const char* iconPath);
    static constexpr const char* LIBRARY_FILE = "liblinkforge.so";
    static constexpr const char* ENTRY = "CreateShortcutForFolder";
    // Where the package installs the shell libraries the agent loads.
    static constexpr const char* INSTALLED_LIBRARIES = "/opt/Corvana/lib/shell32";

    ShortCutService();
    // Creates the shortcut; its outcome is not reported. Throws
    // std::runtime_error when the library or its entry cannot be loaded.
    void createFolderShortcut(const std::string& targetPath, const std::string& linkPath,
                              const std::string& description, const std::string& iconPath);

    // The library's path; empty (nothing is loaded) while the maker folder
    // is unset or not absolute.
    static std::string libraryPath();
    // The entry of the library, loaded once per process; null (and logged
    // once) when it cannot be loaded. Tests replace it.
    static Entry entry();
    static void setEntryForTesting(Entry entry);

    // The agent's start: links each shell library the agent loads
    // (liblinkforge.so, libdirnudge.so) from the installation folder into
    // <maker folder>/lib/shell32 when it is missing there (a link left
    // dangling by a moved installation is replaced; a file of the user's is
    // kept). Failures are logged; returns how many links were made.
    static int linkInstalledLibraries(const std::filesystem::path& installed = INSTALLED_LIBRARIES);
};

class ShortcutHelper {
  public:
    ShortcutHelper() = delete;

    static constexpr const char* DESKTOP = "Desktop";
    static constexpr const char* LINKS = "Links";

    // Create (replacing a file of that name) or delete the shortcut. A
    // missing shortcut library is logged; nothing is raised.
    static void createDesktopShortCut(const std::string& targetFolder, const Text& suffix);
    static void createFavouritesShortcut(const std::string& targetFolder, const Text& suffix);
    static void deleteDesktopShortCut(const std::string& suffix);
    static void deleteFavouritesShortcut(const std::string& suffix);

    // The shortcut file in "Desktop" or "Links".
    static std::string shortcutPath(const char* folder, const Text& suffix);
    // "Shortcut to your " + folder name + "Folder".
    static std::string description();
};

}  // namespace quillon
