// The menu, sync-folder, command and help-text decisions shared by both forms.
#include <gtest/gtest.h>

#include "shellext/core/Menu.h"

namespace quillon::shellext {
namespace {

// Keeps the order of the plan, so that comparing the result checks the order of the items as well
// as their wording.
std::vector<std::string> textsOf(const MenuPlan& plan) {
    std::vector<std::string> out;
    for (MenuItem item : plan.items) out.push_back(infoOf(item).text);
    return out;
}

// For a menu that is shown, result is the number of ids used: the items and one for the parent, so
// five texts go with 6. It is 0 where nothing is added without an error.
struct MenuCase {
    const char* name;
    MenuState state;
    std::uint32_t flags;
    std::vector<std::string> texts;
    std::int32_t result;
};

// The rows below name the attribute values they use: 16 is a plain folder, 17 a read-only and 18 a
// hidden one. 32 serves for everything else, and nullopt means that the attributes could not be
// read.
MenuState state(bool running, bool valid, bool background, std::size_t count, bool inside,
                std::optional<std::uint32_t> attributes = 32) {
    MenuState s;
    s.agentRunning = running;
    s.validityFileReadable = valid;
    s.background = background;
    s.selectionCount = count;
    s.inside = inside;
    s.firstAttributes = attributes;
    return s;
}

TEST(MenuCore, PlansTheSubmenuForEveryState) {
    const std::vector<std::string> five = {"Launch Portal Now", "Search In Folder", "Show In Website", "Share Link",
                                           "Show Versions"};
    // Several rows pin which condition wins. The default-only flag is looked at before the stopped
    // agent, giving 0 and not the error, and a missing validity file leaves one item even for a
    // file inside the folder. Only attributes of exactly 16 take away the last two items; with a
    // further bit, as in 17 or 18, all five stay.
    const MenuCase cases[] = {
        {"agent not running", state(false, true, false, 1, true), 0, {}, E_INVALIDARG_CODE},
        {"default item only", state(true, true, false, 1, true), CMF_DEFAULTONLY_FLAG, {}, 0},
        {"default only wins over a stopped agent", state(false, true, false, 1, true), CMF_DEFAULTONLY_FLAG, {}, 0},
        {"no validity file", state(true, false, false, 1, true), 0, {"Open Website"}, 2},
        {"no validity file, background", state(true, false, true, 0, true), 0, {"Open Website"}, 2},
        {"one file inside", state(true, true, false, 1, true), 0, five, 6},
        {"plain folder inside",
         state(true, true, false, 1, true, 16),
         0,
         {"Launch Portal Now", "Search In Folder", "Show In Website"},
         4},
        {"read-only folder inside", state(true, true, false, 1, true, 17), 0, five, 6},
        {"hidden folder inside", state(true, true, false, 1, true, 18), 0, five, 6},
        {"unreadable attributes inside", state(true, true, false, 1, true, std::nullopt), 0, five, 6},
        {"two files inside", state(true, true, false, 2, true), 0, {"Launch Portal Now"}, 2},
        {"background inside", state(true, true, true, 0, true), 0, {"Launch Portal Now", "Search In Folder"}, 3},
        {"one file outside", state(true, true, false, 1, false), 0, {"Launch Portal Now"}, 2},
        {"background outside", state(true, true, true, 0, false), 0, {"Launch Portal Now"}, 2},
        {"other flags are ignored", state(true, true, false, 1, false), 0x10 | 0x20, {"Launch Portal Now"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The range from 100 to 0x7fff has room for every row, so the id limit plays no part here.
        const MenuPlan plan = planMenu(c.state, 100, 0x7fff, c.flags);
        EXPECT_EQ(textsOf(plan), c.texts);
        EXPECT_EQ(plan.result, c.result);
        // An error and an empty menu both come without a parent entry, so only a positive result
        // may set this.
        EXPECT_EQ(plan.addParent, c.result > 0);
        if (plan.addParent) {
            // The parent takes the id after its items: five items starting at 100 use 100 to 104,
            // and the parent gets 105.
            EXPECT_EQ(plan.parentId(100), 100 + c.texts.size());
        }
        // Launch Portal Now and Open Website share offset 0, so the offset of a chosen item can't
        // tell them apart. This flag does, and it has to be set for the lone website item and
        // nothing else.
        EXPECT_EQ(plan.openWebsiteOnly, c.texts == std::vector<std::string>{"Open Website"});
    }
}

TEST(MenuCore, OffsetsAndBitmapsFollowTheItems) {
    EXPECT_EQ(infoOf(MenuItem::LaunchPortal).offset, 0u);
    EXPECT_EQ(infoOf(MenuItem::OpenWebsite).offset, 0u);
    EXPECT_EQ(infoOf(MenuItem::SearchInFolder).offset, 1u);
    EXPECT_EQ(infoOf(MenuItem::ShowInWebsite).offset, 2u);
    EXPECT_EQ(infoOf(MenuItem::ShareLink).offset, 3u);
    EXPECT_EQ(infoOf(MenuItem::ShowVersions).offset, 4u);
    EXPECT_STREQ(infoOf(MenuItem::OpenWebsite).bitmap, "goto_corvanasys.bmp");
    EXPECT_STREQ(infoOf(MenuItem::ShowInWebsite).bitmap, "show_file_in_web.bmp");
}

TEST(MenuCore, IdsBeyondTheLastAllowedAddNothing) {
    const MenuState s = state(true, true, false, 1, true);
    // Five items and the parent need ids 10..15.
    EXPECT_EQ(planMenu(s, 10, 15, 0).result, 6);
    // One id short: 10 to 14 are five ids where six are needed. The menu is dropped whole, not cut
    // to the items that would fit.
    const MenuPlan tight = planMenu(s, 10, 14, 0);
    EXPECT_EQ(tight.result, 0);
    EXPECT_TRUE(tight.items.empty());
    EXPECT_FALSE(tight.addParent);
    // The last representable id does not wrap around.
    EXPECT_EQ(planMenu(s, 0xfffffffeu, 0xffffffffu, 0).result, 0);
}

TEST(MenuCore, LastLineOfTheSyncFolderFile) {
    EXPECT_EQ(lastLineOf("/home/a"), "/home/a");
    EXPECT_EQ(lastLineOf("/old\n/home/a"), "/home/a");
    // Only what follows the last line break counts, so a file that ends in one yields an empty
    // folder. The test below shows that nothing is inside an empty parent.
    EXPECT_EQ(lastLineOf("/home/a\n"), "");
    EXPECT_EQ(lastLineOf(""), "");
}

TEST(MenuCore, InsideTheSyncFolder) {
    // The parent is the folder that holds "Corvana", not the sync folder itself, which is why
    // "/home/a" is not inside for the parent "/home/a".
    struct Case {
        const char* path;
        const char* parent;
        char sep;
        bool ignoreCase;
        bool inside;
    };
    // A matching prefix is not enough: after "Corvana" the path has to end or go on with the
    // separator, or "CorvanaX" would pass. Ignoring case applies to the parent's part and to the
    // folder name alike.
    const Case cases[] = {
        {"/home/a/Corvana", "/home/a", '/', false, true},
        {"/home/a/Corvana/doc.txt", "/home/a", '/', false, true},
        {"/home/a/CorvanaX", "/home/a", '/', false, false},
        {"/home/a/corvana/doc.txt", "/home/a", '/', false, false},  // Linux compares exactly
        {"/home/a", "/home/a", '/', false, false},
        {"/Corvana/x", "", '/', false, false},  // a file ending in a line break
        {"/home/a b/Corvana/x y", "/home/a b", '/', false, true},
        {"C:\\Users\\a\\Corvana", "C:\\Users\\a", '\\', true, true},
        {"c:\\users\\A\\corvana\\x.txt", "C:\\Users\\a", '\\', true, true},
        {"C:\\Users\\a\\CorvanaX", "C:\\Users\\a", '\\', true, false},
        {"N:\\data\\x.txt", "C:\\Users\\a", '\\', true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isInsideSyncFolder(c.path, c.parent, c.sep, c.ignoreCase), c.inside);
    }
    // Long paths and bytes that are not UTF-8 are compared whole.
    const std::string parent = "/home/" + std::string(5000, 'p') + "\xff\xfe";
    EXPECT_TRUE(isInsideSyncFolder(parent + "/Corvana/f", parent, '/', false));
    // Only the parent's last byte differs, 0xfd for 0xfe. A comparison that first turned invalid
    // bytes into one replacement character would take the two paths for the same.
    EXPECT_FALSE(isInsideSyncFolder(parent.substr(0, parent.size() - 1) + "\xfd/Corvana/f", parent, '/', false));
}

// The command is expected in two forms: text is the raw tail of a command line with its leading
// blank, and words are the separate arguments. A trailing blank in the text adds no empty word, so
// " share_link " is one word.
struct CommandCase {
    const char* name;
    bool verbIsText;
    unsigned offset;
    SelectionState state;
    std::int32_t result;
    Marker marker;
    std::string bytes;
    std::string text;
    std::vector<std::string> words;
    bool wait;
};

TEST(MenuCore, CommandsForEveryOffset) {
    // The members are the website-only flag, the selected path and the folder whose background was
    // clicked. The website state holds a path too, to show that opening the website leaves no
    // marker.
    const SelectionState file{false, "/home/a/Corvana/f.txt", std::nullopt};
    const SelectionState back{false, std::nullopt, "/home/a/Corvana/sub"};
    const SelectionState website{true, "/x", std::nullopt};
    const SelectionState none{};
    // Searching accepts a selection, a background or neither, and its number, 1 or 2, tells the
    // first two apart. Offsets 2 to 4 need a selected path, and a background does not replace it.
    // Show In Website is the one command expected to wait.
    const CommandCase cases[] = {
        {"portal", false, 0, file, S_OK_CODE, Marker::None, "", " launch_portal", {"launch_portal"}, false},
        {"website only",
         false,
         0,
         website,
         S_OK_CODE,
         Marker::None,
         "",
         " goto_corvanasys",
         {"goto_corvanasys"},
         false},
        {"search file",
         false,
         1,
         file,
         S_OK_CODE,
         Marker::FileClicked,
         "/home/a/Corvana/f.txt",
         " search_folder 1",
         {"search_folder", "1"},
         false},
        {"search background",
         false,
         1,
         back,
         S_OK_CODE,
         Marker::BackgroundClicked,
         "/home/a/Corvana/sub",
         " search_folder 2",
         {"search_folder", "2"},
         false},
        {"search nothing", false, 1, none, S_OK_CODE, Marker::None, "", " search_folder ", {"search_folder"}, false},
        {"show website",
         false,
         2,
         file,
         S_OK_CODE,
         Marker::FileClicked,
         "/home/a/Corvana/f.txt",
         " show_website ",
         {"show_website"},
         true},
        {"share",
         false,
         3,
         file,
         S_OK_CODE,
         Marker::FileClicked,
         "/home/a/Corvana/f.txt",
         " share_link ",
         {"share_link"},
         false},
        {"versions",
         false,
         4,
         file,
         S_OK_CODE,
         Marker::FileClicked,
         "/home/a/Corvana/f.txt",
         " show_versions ",
         {"show_versions"},
         false},
        {"versions without a selection", false, 4, back, E_INVALIDARG_CODE, Marker::None, "", "", {}, false},
        {"show website without a selection", false, 2, none, E_INVALIDARG_CODE, Marker::None, "", "", {}, false},
        {"offset 5", false, 5, file, E_INVALIDARG_CODE, Marker::None, "", "", {}, false},
        {"string verb", true, 0, file, E_INVALIDARG_CODE, Marker::None, "", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandPlan plan = planCommand(c.verbIsText, c.offset, c.state);
        // The rejected rows also expect no marker, text or words, so a refused command leaves
        // nothing behind that could be run by mistake.
        EXPECT_EQ(plan.result, c.result);
        EXPECT_EQ(plan.marker, c.marker);
        EXPECT_EQ(plan.markerBytes, c.bytes);
        EXPECT_EQ(plan.commandText, c.text);
        EXPECT_EQ(plan.words, c.words);
        EXPECT_EQ(plan.wait, c.wait);
    }
}

TEST(MenuCore, HelpTextIsCutToTheBuffer) {
    // One place of the buffer is for the terminator: size 1 leaves no text and size 2 one blank.
    // Size 0 must not wrap around when that place is taken off. At size 10 the whole text of three
    // blanks fits.
    EXPECT_EQ(helpTextFor(0), "");
    EXPECT_EQ(helpTextFor(1), "");
    EXPECT_EQ(helpTextFor(2), " ");
    EXPECT_EQ(helpTextFor(10), "   ");
}

TEST(MenuCore, HelperCommandLineQuotesTheProgram) {
    // The quotes close before the arguments; otherwise the blank in "a b" would split the
    // program's path, or the arguments would become part of its name.
    EXPECT_EQ(buildHelperCommandLine("C:\\Users\\a b", " search_folder 1"),
              "\"C:\\Users\\a b\\AppData\\Roaming\\Corvana\\bin\\corvana-shell-command.exe\" search_folder 1");
    // Without an absolute profile folder there is no command line at all, instead of one that
    // depends on the working folder.
    EXPECT_EQ(buildHelperCommandLine("", " launch_portal"), "");
    EXPECT_EQ(buildHelperCommandLine("Users\\a", " launch_portal"), "");
    // A profile of 5003 characters: the exact length of the result shows that no fixed-size buffer
    // cuts it.
    const std::string longProfile = "C:\\" + std::string(5000, 'x');
    EXPECT_EQ(
        buildHelperCommandLine(longProfile, " x").size(),
        longProfile.size() + std::string("\"\\AppData\\Roaming\\Corvana\\bin\\corvana-shell-command.exe\" x").size());
    EXPECT_EQ(commandProgramRelative('/', false), "bin/corvana-shell-command");
}

}  // namespace
}  // namespace quillon::shellext
