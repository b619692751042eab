#pragma once
// Where a restore chosen by the user may write: the rules shared by every
// restore started from this machine (the restore window, the command
// listener). Data is written only below the chosen destination:
// - the destination is an absolute folder that exists, resolved once (links
//   followed then, never again) when the restore is asked for;
// - an entry's name that is joined under it (a drive "C:" becomes
//   "C_DRIVE") must be one plain name: not empty, not "." or "..", without
//   "/", "\", NUL or another control character.
// The stream readers check every server path below the destination again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

class RestoreTargets {
  public:
    RestoreTargets() = delete;

    // What a drive's ":" becomes in the restore window's folders ("C:" lands
    // in "C_DRIVE"); the command listener's folders use "_drive".
    static constexpr std::string_view WINDOW_DRIVE = "_DRIVE";

    // The destination text as an absolute, existing folder with its links
    // resolved; absent when it is empty, relative, missing or not a folder.
    static std::optional<std::filesystem::path> resolveDestination(const std::string& text);
    // The name with every ":" replaced by `drive`.
    static std::string driveSafeName(std::string_view name, std::string_view drive = WINDOW_DRIVE);
    // True when the text names one entry inside a folder (see above).
    static bool isPlainName(std::string_view name);
    // The folder an entry named `name` is restored into below `destination`:
    // destination / driveSafeName(name); absent when that is not a plain name.
    static std::optional<std::filesystem::path> folderBelow(const std::filesystem::path& destination,
                                                            std::string_view name);
    // True when the folder holds at least one entry (false when it cannot be read).
    static bool hasEntries(const std::filesystem::path& folder);
};

}  // namespace quillon
