/*
 * Decides which menu entries appear and what each one starts, working on plain values without
 * touching files or windows. planMenu picks the items and counts their ids; planCommand later maps
 * a chosen offset to a result, a marker to write and the program's words. The two must agree on
 * offsets, and openWebsiteOnly has to be carried from the menu plan into the selection state
 * because offset 0 has two meanings. The remaining functions handle sync folder paths, the help
 * text and the Windows command line.
 */
#include "shellext/core/Menu.h"

namespace quillon::shellext {

namespace {

// Indexed by the value of MenuItem, so the rows must keep the order of that enum. The last number
// is the offset planCommand switches on; the first two rows share 0 because planMenu never offers
// both together.
constexpr MenuItemInfo ITEMS[] = {
    {"Launch Portal Now", "launch_portal.bmp", 0},
    {"Open Website", "goto_corvanasys.bmp", 0},
    {"Search In Folder", "search.bmp", 1},
    {"Show In Website", "show_file_in_web.bmp", 2},
    {"Share Link", "link.bmp", 3},
    {"Show Versions", "edition.bmp", 4},
};

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

const MenuItemInfo& infoOf(MenuItem item) {
    return ITEMS[static_cast<int>(item)];
}

// Item ids follow positions in the list, so each list built here must put an item at the position
// equal to its offset in ITEMS. Inserting an item in the middle would make a click start another
// command.
MenuPlan planMenu(const MenuState& state, std::uint32_t idCmdFirst, std::uint32_t idCmdLast, std::uint32_t flags) {
    MenuPlan plan;
    if (flags & CMF_DEFAULTONLY_FLAG) return plan;
    if (!state.agentRunning) {
        plan.result = E_INVALIDARG_CODE;
        return plan;
    }
    std::vector<MenuItem> items;
    bool openWebsiteOnly = false;
    if (!state.validityFileReadable) {
        items = {MenuItem::OpenWebsite};
        openWebsiteOnly = true;
    } else if (!state.inside || state.selectionCount > 1) {
        items = {MenuItem::LaunchPortal};
    } else if (state.background) {
        items = {MenuItem::LaunchPortal, MenuItem::SearchInFolder};
    } else {
        items = {MenuItem::LaunchPortal, MenuItem::SearchInFolder, MenuItem::ShowInWebsite};
        // An equality, not a bit test: a folder carrying any further
        // attribute, and an item whose attributes cannot be read, get all five.
        if (state.firstAttributes != PLAIN_DIRECTORY_ATTRIBUTES) {
            items.push_back(MenuItem::ShareLink);
            items.push_back(MenuItem::ShowVersions);
        }
    }
    // The items and the parent take ids idCmdFirst .. idCmdFirst + size.
    const std::uint64_t lastId = std::uint64_t{idCmdFirst} + items.size();
    // The sum is 64 bits wide so that it cannot wrap. With idCmdFirst 100 and five items, the
    // items take 100 to 104 and the parent 105; an idCmdLast of 104 yields an empty plan, while
    // 105 yields result 6.
    if (lastId > idCmdLast) return plan;
    plan.items = std::move(items);
    plan.addParent = true;
    plan.openWebsiteOnly = openWebsiteOnly;
    plan.result = static_cast<std::int32_t>(plan.items.size() + 1);
    return plan;
}

std::string lastLineOf(std::string_view content) {
    const std::size_t end = content.rfind('\n');
    return std::string(end == std::string_view::npos ? content : content.substr(end + 1));
}

bool isInsideSyncFolder(std::string_view clickedPath, std::string_view parent, char separator, bool ignoreCase) {
    if (parent.empty()) return false;
    std::string path(clickedPath);
    // Both sides end with a separator, so the folder itself matches but a longer name does not:
    // for the parent /u, "/u/Corvana/" is a prefix of neither "/u/Corvana2/" nor "/u/Corv/".
    path += separator;
    std::string folder(parent);
    folder += separator;
    folder += "Corvana";
    folder += separator;
    if (path.size() < folder.size()) return false;
    for (std::size_t i = 0; i < folder.size(); ++i) {
        const char a = ignoreCase ? lowerAscii(path[i]) : path[i];
        const char b = ignoreCase ? lowerAscii(folder[i]) : folder[i];
        if (a != b) return false;
    }
    return true;
}

CommandPlan planCommand(bool verbIsText, unsigned offset, const SelectionState& state) {
    CommandPlan plan;
    if (verbIsText) return plan;
    // Without a selected item the plan keeps its initial E_INVALIDARG_CODE and nothing is started.
    auto withSelection = [&](const char* word) {
        if (!state.firstSelected) return;
        plan.result = S_OK_CODE;
        plan.marker = Marker::FileClicked;
        plan.markerBytes = *state.firstSelected;
        plan.commandText = std::string(" ") + word + " ";
        plan.words = {word};
    };
    switch (offset) {
        case 0: {
            const char* word = state.openWebsiteOnly ? "goto_corvanasys" : "launch_portal";
            plan.result = S_OK_CODE;
            plan.commandText = std::string(" ") + word;
            plan.words = {word};
            break;
        }
        case 1:
            plan.result = S_OK_CODE;
            plan.commandText = " search_folder ";
            plan.words = {"search_folder"};
            // A selected item wins over the background. With neither, the search still starts, but
            // without a digit and without a marker.
            if (state.firstSelected) {
                plan.marker = Marker::FileClicked;
                plan.markerBytes = *state.firstSelected;
                plan.commandText += "1";
                plan.words.push_back("1");
            } else if (state.background) {
                plan.marker = Marker::BackgroundClicked;
                plan.markerBytes = *state.background;
                plan.commandText += "2";
                plan.words.push_back("2");
            }
            break;
        case 2:
            withSelection("show_website");
            // Set from the result, so a refused command is not waited for.
            plan.wait = plan.result == S_OK_CODE;
            break;
        case 3:
            withSelection("share_link");
            break;
        case 4:
            withSelection("show_versions");
            break;
        default:
            break;
    }
    return plan;
}

std::string helpTextFor(std::size_t size) {
    static constexpr std::string_view HELP = "   ";
    // Size 0 must leave early, as size - 1 would wrap to a huge count and return all three blanks.
    // Size 2 gives one blank; from size 4 on, substr stops at the three there are.
    if (size == 0) return {};
    return std::string(HELP.substr(0, size - 1));
}

std::string commandProgramRelative(char separator, bool windows) {
    std::string path = "bin";
    path += separator;
    path += windows ? "corvana-shell-command.exe" : "corvana-shell-command";
    return path;
}

bool isAbsoluteFor(std::string_view path, char separator) {
    if (separator == '/') return !path.empty() && path.front() == '/';
    // A drive letter needs the backslash after the colon: "C:\x" passes, "C:x" is relative to the
    // drive's current folder and does not.
    if (path.size() >= 3 && path[1] == ':' && path[2] == '\\') {
        const char drive = lowerAscii(path[0]);
        return drive >= 'a' && drive <= 'z';
    }
    return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
}

// The quotes keep a profile path with blanks in one argument. commandText must bring its own
// leading blank, as planCommand's texts do: " launch_portal" follows the closing quote directly.
std::string buildHelperCommandLine(std::string_view profile, std::string_view commandText) {
    if (!isAbsoluteFor(profile, '\\')) return {};
    std::string line = "\"";
    line += profile;
    line += "\\AppData\\Roaming\\Corvana\\";
    line += commandProgramRelative('\\', true);
    line += "\"";
    line += commandText;
    return line;
}

}  // namespace quillon::shellext
