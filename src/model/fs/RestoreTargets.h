#pragma once
// Where a restore chosen by the user may write: the rules shared by every
// restore started from this machine (the restore window, the command
// listener). Data is written only below the chosen destination:
// - the destination is an absolute folder that exists, taken as it was
//   picked: its links are not resolved here, the restore writer walks them
//   (fs::RestoreTree) and refuses another user's link or folder on the way;
// - an entry's name that is joined under it (a Windows device's drive "C:"
//   becomes "C_DRIVE") must be one plain name: not empty, not "." or "..",
//   without "/", NUL or a control character no backed-up name holds (a TAB
//   is allowed: fs::holdsRefusedNameControl); a "\" separates only in a
//   name from a Windows device, on Linux it is a character of the name.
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

    // The destination text as an absolute, existing folder, lexically
    // normalised but with its links left in place; absent when it is empty,
    // relative, holds a ".." component, is missing or is not a folder.
    static std::optional<std::filesystem::path> pickedDestination(const std::string& text);
    // The text with a drive at its start (one letter and ":", alone or
    // before "\" or "/", as a path backed up from Windows begins) turned
    // into the letter and `drive`: "C:\data" is "C_DRIVE\data". Every other
    // ":" is part of a name and stays ("a:b.txt", "Meeting 10:30.txt").
    static std::string driveSafeName(std::string_view name, std::string_view drive = WINDOW_DRIVE);
    // True when a stored path is one backed up from Windows: it begins with
    // a drive ("C:", "C:\data", "/C:" as the restore window lists it).
    static bool isWindowsPath(std::string_view path);
    // True when the text names one entry inside a folder (see above); a
    // "\" separates in a name from a Windows device.
    static bool isPlainName(std::string_view name, bool fromWindows = false);
    // The folder an entry named `name`, listed in the device's folder
    // `folder`, is restored into below `destination`: destination / name,
    // a Windows device's drive turned by driveSafeName; absent when that is
    // not a plain name.
    static std::optional<std::filesystem::path> folderBelow(const std::filesystem::path& destination,
                                                            std::string_view folder, std::string_view name);
    // True when the folder holds at least one entry (false when it cannot be read).
    static bool hasEntries(const std::filesystem::path& folder);

    // A folder of a backed-up device in the form the backup stores it, the
    // one form a restore asks the server for and compares the stream's
    // folders with. The backup stores a folder of this machine as a mark and
    // its absolute path ("ROOT/home/alice/Docs" on Linux, "Macintosh/Users/b"
    // on a Mac), a folder from Windows as it is ("C:\Users\b").
    // - A local absolute path gets this machine's mark: "/home/alice/Docs"
    //   is "ROOT/home/alice/Docs" on Linux.
    // - A stored path keeps its mark ("ROOT" or "Macintosh" as the first
    //   component) and loses a "/" in front of it: the restore window's
    //   "/ROOT/home/alice/Docs" is "ROOT/home/alice/Docs".
    // - Trailing "/" are dropped, but the root keeps its own: "ROOT/", as the
    //   backup stores the folder of "/a.txt".
    // - Anything else (a path from Windows, a relative path) is unchanged.
    static std::string storedFolder(std::string_view path);
};

}  // namespace quillon
