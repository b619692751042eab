#pragma once
// Shortcuts to the sync folder on the user's desktop and in the Links folder,
// made by the folder-shortcut library linkforge (loaded on first use). The
// shortcut file is <home>/Desktop/<name><ending> (or Links), where the name is
// the white-label "Shortcut-Folder-Name" and the ending "(" suffix ").lnk" or
// ".lnk" (".desktop" instead of ".lnk" on Linux).

#include <memory>
#include <string>

#include "model/Text.h"

namespace quillon {

// The binding to linkforge's one entry.
class ShortCutService {
  public:
    // The entry's signature in the library.
    using Entry = bool (*)(const char* targetPath, const char* linkPath, const char* description, const char* iconPath);
    static constexpr const char* LIBRARY = "liblinkforge.so";
    static constexpr const char* ENTRY = "createFolderShortcut";

    ShortCutService();
    // Creates the shortcut; its outcome is not reported. Throws
    // std::runtime_error when the library or its entry cannot be loaded.
    void createFolderShortcut(const std::string& targetPath, const std::string& linkPath,
                              const std::string& description, const std::string& iconPath);

    // The entry of the library, loaded once per process; null (and logged
    // once) when it cannot be loaded. Tests replace it.
    static Entry entry();
    static void setEntryForTesting(Entry entry);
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
