#pragma once
// What the file-manager menu offers, decided from the state the agent leaves
// on disk, independent of any windowing system. The Windows and the Linux
// forms both build their menus from this plan; the folder separator is a
// parameter wherever a path is handled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::shellext {

// The result codes shared by both forms (the values of the Windows ones).
inline constexpr std::int32_t S_OK_CODE = 0;
inline constexpr std::int32_t S_FALSE_CODE = 1;
inline constexpr std::int32_t E_INVALIDARG_CODE = static_cast<std::int32_t>(0x80070057u);
inline constexpr std::int32_t E_ACCESSDENIED_CODE = static_cast<std::int32_t>(0x80070005u);
inline constexpr std::int32_t E_FAIL_CODE = static_cast<std::int32_t>(0x80004005u);

// The only attribute value that keeps a selected item from "Share Link" and
// "Show Versions": a folder with no other attribute.
inline constexpr std::uint32_t PLAIN_DIRECTORY_ATTRIBUTES = 16;

// Menu flags the planner reads.
inline constexpr std::uint32_t CMF_DEFAULTONLY_FLAG = 0x1;

enum class MenuItem { LaunchPortal, OpenWebsite, SearchInFolder, ShowInWebsite, ShareLink, ShowVersions };

struct MenuItemInfo {
    const char* text;
    const char* bitmap;
    unsigned offset;  // the command offset InvokeCommand receives
};
const MenuItemInfo& infoOf(MenuItem item);

// The parent item of the submenu.
inline constexpr const char* PARENT_TEXT = "Corvana";
inline constexpr const char* PARENT_BITMAP = "corvana.bmp";

struct MenuState {
    bool agentRunning = false;
    bool validityFileReadable = false;
    bool background = false;  // a click on a folder's background
    std::size_t selectionCount = 0;
    bool inside = false;  // isInsideSyncFolder at this build
    // The first selected item's attributes; unset when they cannot be read.
    std::optional<std::uint32_t> firstAttributes;
};

struct MenuPlan {
    // Added to the menu in this order; item i has the id idCmdFirst + i and
    // the parent item the id after the last one.
    std::vector<MenuItem> items;
    bool addParent = false;
    bool openWebsiteOnly = false;  // offset 0 then means "Open Website"
    // What QueryContextMenu returns: the number of ids used (0 when nothing
    // is added), or E_INVALIDARG_CODE when the agent is not running.
    std::int32_t result = 0;

    std::uint32_t parentId(std::uint32_t idCmdFirst) const {
        return idCmdFirst + static_cast<std::uint32_t>(items.size());
    }
};

// The menu for the state. Nothing is added (result 0) for a default-only
// request and when the ids would pass idCmdLast.
MenuPlan planMenu(const MenuState& state, std::uint32_t idCmdFirst, std::uint32_t idCmdLast, std::uint32_t flags);

// ---- Sync folder ---------------------------------------------------------------

// The last line of the sync-folder file: the text after its last line feed
// (empty when the content ends with one, or is empty).
std::string lastLineOf(std::string_view content);

// Whether the clicked path lies in the sync folder "<parent><sep>Corvana"
// (the folder itself counts), where `parent` is the file's last line. An
// empty parent means nothing is inside. `ignoreCase` compares ASCII letters
// without regard to case (the Windows form); Linux compares exactly.
bool isInsideSyncFolder(std::string_view clickedPath, std::string_view parent, char separator, bool ignoreCase);

// ---- Commands -------------------------------------------------------------------

enum class Marker { None, FileClicked, BackgroundClicked };

inline constexpr const char* FILE_CLICKED_MARKER = "fileClickedIn.txt";
inline constexpr const char* BACKGROUND_CLICKED_MARKER = "backGrndClickedIn.txt";

// What the object remembers of its last Initialize and QueryContextMenu.
struct SelectionState {
    bool openWebsiteOnly = false;
    std::optional<std::string> firstSelected;
    std::optional<std::string> background;
};

struct CommandPlan {
    std::int32_t result = E_INVALIDARG_CODE;  // S_OK_CODE when something is to start
    Marker marker = Marker::None;
    std::string markerBytes;         // written without a line end
    std::string commandText;         // appended to the Windows command line
    std::vector<std::string> words;  // the program's arguments (Linux argv)
    bool wait = false;               // "Show In Website" waits for the program
};

// The longest the "Show In Website" command is waited for.
inline constexpr unsigned SHOW_WEBSITE_WAIT_SECONDS = 30;

// The command for a verb: a verb given as text (verbIsText) or an unknown
// offset is refused; offsets 2-4 need a selected item.
CommandPlan planCommand(bool verbIsText, unsigned offset, const SelectionState& state);

// ---- Help text ------------------------------------------------------------------

// Bit 1 of the string kind asks for help text, bit 4 for wide characters.
inline constexpr std::uint32_t GCS_HELPTEXT_FLAG = 0x1;
inline constexpr std::uint32_t GCS_UNICODE_FLAG = 0x4;

// The characters copied into a buffer of `size` characters (the terminator
// takes one): "   " cut to size - 1; nothing at all for size 0.
std::string helpTextFor(std::size_t size);

// ---- Command program -----------------------------------------------------------

// The command program below the maker folder, relative, with the separator.
std::string commandProgramRelative(char separator, bool windows);

// The Windows command line: the quoted program path, then the command text.
// Empty when the profile folder is unset or not absolute.
std::string buildHelperCommandLine(std::string_view profile, std::string_view commandText);

// Whether a path is absolute for the form: "/..." on Linux, "X:\..." or
// "\\..." on Windows.
bool isAbsoluteFor(std::string_view path, char separator);

}  // namespace quillon::shellext
