/*
 * Checks how properties text is parsed, edited in place and reached through the running platform.
 * The text tests work on strings alone, and edits are parsed again so that the editor and the
 * parser must agree. The file tests point a fake platform's environment at a temporary directory
 * and install it with a scope before a lookup or change is made. The location tests give a
 * platform to the path functions directly. White-label values are also kept in shared state filled
 * by reloadValues(), so the test that loads them from a missing file reloads them at its end.
 */
#include <gtest/gtest.h>

#include "model/PropertyHelper.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

using quillon::testing::readFile;
using quillon::testing::TempDir;
using quillon::testing::writeFile;

TEST(ParseProperties, FileTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, std::string> expected;
    };
    // A doubled backslash in these literals is one backslash in the file, so \\n is an escape for
    // the parser while \n really ends a line. In the UTF-8 row the raw bytes C3 A9 and the escape
    // for 00e9 give the same two bytes. The pair D83D, DE00 must be joined into one character:
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8; converting the
    // halves separately would give six bytes.
    const std::vector<Case> cases = {
        {"blanks around the separator, trailing blanks kept",
         "Connect-to-Vault =   Login Credentials \n",
         {{"Connect-to-Vault", "Login Credentials "}}},
        {"escaped line break",
         "Cloud-Name-Label=Corvana Installation\\n Name\n",
         {{"Cloud-Name-Label", "Corvana Installation\n Name"}}},
        {"later duplicate wins",
         "Agent-Listner-Port=5555\nAgent-Listner-Port=6666\n",
         {{"Agent-Listner-Port", "6666"}}},
        {"comments and blank lines", "# a comment\n! another\n\n   \nA=1\n  # indented comment\n", {{"A", "1"}}},
        {"UTF-8 and \\u escapes",
         "App-Name=Corvana \xC3\xA9\\u00e9\\uD83D\\uDE00\n",
         {{"App-Name", "Corvana \xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"}}},
        {"backslash escapes", "P=C:\\\\Users\\\\x\\ty\n", {{"P", "C:\\Users\\x\ty"}}},
        {"line continuation drops the next line's indent", "Long=first \\\n     second\n", {{"Long", "first second"}}},
        {"CR LF line ends and a BOM", "\xEF\xBB\xBFK1=v1\r\nK2=v2\r\n", {{"K1", "v1"}, {"K2", "v2"}}},
        {"value with = and :",
         "Mail-Link=mailto:help@example.invalid?a=b\n",
         {{"Mail-Link", "mailto:help@example.invalid?a=b"}}},
        {"empty value and key without separator",
         "Reg-ViewSearch-Gif=\nLonely\n",
         {{"Reg-ViewSearch-Gif", ""}, {"Lonely", ""}}},
        {"no final line end", "Last=value", {{"Last", "value"}}},
    };
    for (const auto& c : cases) {
        // The whole map is compared, so a comment or blank line that turned into an entry would
        // fail as well as a wrong value.
        EXPECT_EQ(parseProperties(c.text), c.expected) << c.name;
    }
}

TEST(SetPropertyInText, EditsOneLineAndKeepsEveryOtherByte) {
    // Holds what a rewrite from the parsed map would lose: a comment, blanks around a separator,
    // trailing blanks, a repeated key, a continued value, CR LF line ends and a last line without
    // one.
    const std::string text =
        "# White label\r\n"
        "App-Name = Corvana\r\n"
        "Xmx=-Xmx512m\r\n"
        "Trailing=keep   \r\n"
        "Long=first \\\r\n"
        "   second\r\n"
        "Xmx=-Xmx768m\r\n"
        "End=1";
    struct Case {
        const char* name;
        std::string key;
        std::string value;
        std::string expected;
    };
    // Xmx stands twice and the parser lets the later one win, so the edit must hit the last line;
    // changing the first would still read back as -Xmx768m. A continued value is replaced together
    // with its second line, or "second" would be left behind as a key of its own. The text ends
    // without a line end, so the appended entry needs one before it, and it takes CR LF like the
    // rest.
    const std::vector<Case> cases = {
        {"present key: its last line is replaced", "Xmx", "-Xmx1024m",
         "# White label\r\nApp-Name = Corvana\r\nXmx=-Xmx512m\r\nTrailing=keep   \r\nLong=first \\\r\n"
         "   second\r\nXmx=-Xmx1024m\r\nEnd=1"},
        {"continued value: both lines replaced", "Long", "one",
         "# White label\r\nApp-Name = Corvana\r\nXmx=-Xmx512m\r\nTrailing=keep   \r\nLong=one\r\n"
         "Xmx=-Xmx768m\r\nEnd=1"},
        {"absent key: appended with the file's line end", "New-Key", "v", text + "\r\nNew-Key=v\r\n"},
    };
    for (const auto& c : cases) {
        std::string edited = setPropertyInText(text, c.key, c.value);
        EXPECT_EQ(edited, c.expected) << c.name;
        // Reading the result back proves that the new entry is the one in effect, which the byte
        // comparison alone does not show.
        EXPECT_EQ(parseProperties(edited).at(c.key), c.value) << c.name;
    }
}

TEST(SetPropertyInText, ValuesThatNeedEscapesReadBackTheSame) {
    // Written raw, the leading blank would be skipped as part of the separator, the backslash
    // would be taken as an escape and the line feed would end the entry. The value x=y checks that
    // a later separator stays in the value, and the empty text that a key without a value is still
    // present.
    for (std::string value : {std::string(" leading"), std::string("a\\b"), std::string("two\nlines"),
                              std::string("x=y"), std::string("")}) {
        std::string edited = setPropertyInText("A=1\n", "K", value);
        EXPECT_EQ(parseProperties(edited).at("K"), value);
        EXPECT_EQ(parseProperties(edited).at("A"), "1");
    }
}

TEST(SetPropertyInText, AnEntryAppendedAfterAnUnfinishedContinuationKeepsItsKey) {
    struct Case {
        const char* name;
        std::string text;
        std::string lastValue;  // what "A" reads as before and after the edit
    };
    const std::vector<Case> cases = {
        {"backslash at the very end", "A=1\\", "1"},
        {"backslash, then a line feed", "A=1\\\n", "1"},
        {"backslash, then CR LF", "X=0\r\nA=1\\\r\n", "1"},
        {"backslash, then a lone CR (old Mac line ends)", "X=0\rA=1\\\r", "1"},
        {"continued twice", "A=1\\\n  2\\", "12"},
        {"an escaped backslash is no continuation", "A=1\\\\", "1\\"},
        {"a comment ending in a backslash", "A=1\n# note \\", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settles the value before the edit, so a failure further down is due to the edit and not
        // to the parser.
        ASSERT_EQ(parseProperties(c.text).at("A"), c.lastValue);
        const std::string edited = setPropertyInText(c.text, "K", "v");
        const auto read = parseProperties(edited);
        // Uses find because at() would throw on a missing key and end the test before the edited
        // text is printed.
        const auto k = read.find("K");
        EXPECT_EQ(k == read.end() ? std::string("(absent)") : k->second, "v") << edited;
        EXPECT_EQ(read.at("A"), c.lastValue) << edited;
        // The continuation has to be closed by added bytes alone; removing the trailing backslash
        // would also make K readable but would fail here.
        EXPECT_EQ(edited.substr(0, c.text.size()), c.text);  // the existing bytes stay as they were
    }
}

// Gives each test an empty directory and a fake platform whose environment names the two
// properties files in it. SetUp neither creates the files nor installs the fake: a test writes the
// files it needs and opens a ScopedPlatform before it calls a lookup, and leaving a file out is
// how the missing-file case is made.
class PropertyFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.env[PropertyHelper::WL_PATH_ENV] = (dir / "WL.properties").string();
        fake.env[PropertyHelper::SC_PATH_ENV] = (dir / "SC.properties").string();
    }
    TempDir dir;
    platform::FakePlatform fake;
};

TEST_F(PropertyFilesTest, LookupsReadTheirFileAndMissingGivesEmpty) {
    platform::ScopedPlatform scope(fake);
    writeFile(dir / "WL.properties", "Comand-Listner-Enabled=false\nApp-Name=Corvana\n");
    writeFile(dir / "SC.properties", "container.script=backup.ps1\n");
    // Must exist before the lookups, since the checks below search the log lines written while it
    // is alive.
    logging::Capture capture;
    EXPECT_EQ(PropertyHelper::getMessageResourceString("App-Name"), "Corvana");
    EXPECT_EQ(PropertyHelper::getMessageResourceString("Missing-Key"), "");
    EXPECT_EQ(PropertyHelper::getScriptResourceString("container.script"), "backup.ps1");
    EXPECT_TRUE(capture.contains("Script key :container.script"));
    // A missing key is not an error for the caller: the lookup returns an empty text and leaves
    // its trace in the log.
    EXPECT_EQ(PropertyHelper::getScriptResourceString("other"), "");
    EXPECT_TRUE(capture.contains("Missing Resource"));
    EXPECT_TRUE(capture.containsFragment("Exception getting Script Resource String :"));
}

TEST_F(PropertyFilesTest, WhiteLabelFieldsAndTheListenerSwitch) {
    struct Case {
        const char* text;
        bool listener;
    };
    // The switch is on for the exact lower-case word alone; TRUE leaves it off, and so does a file
    // without the key.
    const std::vector<Case> cases = {
        {"Comand-Listner-Enabled=true\n", true},
        {"Comand-Listner-Enabled=false\n", false},
        {"Comand-Listner-Enabled=TRUE\n", false},
        {"Agent-Listner-Port=5555\n", false},
    };
    for (const auto& c : cases) {
        auto w = WhiteLabel::fromProperties(parseProperties(c.text));
        EXPECT_EQ(w.commandListenerEnabled(), c.listener) << c.text;
    }
    // Duplicates are settled by the parser before the fields are filled, so 6666 arrives; a field
    // whose key is absent stays an empty text.
    auto w = WhiteLabel::fromProperties(
        parseProperties("Agent-Listner-Port=5555\nAgent-Listner-Port=6666\nSys-Tray-Icon=Tray.png\n"));
    EXPECT_EQ(w.AGENT_LISTNER_PORT, "6666");
    EXPECT_EQ(w.SYS_TRAY_ICON, "Tray.png");
    EXPECT_EQ(w.CLOUD_NAME, "");
}

TEST_F(PropertyFilesTest, ChangeConfigPropertyEditsTheFileTheLookupReads) {
    platform::ScopedPlatform scope(fake);
    // The blanks in the Tail line show whether the edit leaves its neighbours alone.
    const std::string original = "# shipped\nApp-Name=Corvana\nvm.heap=-Xmx512m\nTail = x \n";
    auto file = writeFile(dir / "WL.properties", original);
    PropertyHelper::changeConfigProperty("vm.heap", "-Xmx1024m");
    EXPECT_EQ(readFile(file), "# shipped\nApp-Name=Corvana\nvm.heap=-Xmx1024m\nTail = x \n");
    // The lookup sees the new value without a reloadValues() call in between.
    EXPECT_EQ(PropertyHelper::getMessageResourceString("vm.heap"), "-Xmx1024m");
    PropertyHelper::changeConfigProperty("Added", "yes");
    // The file already ends with a line feed, so the new entry follows directly, with no blank
    // line before it.
    EXPECT_EQ(readFile(file), "# shipped\nApp-Name=Corvana\nvm.heap=-Xmx1024m\nTail = x \nAdded=yes\n");
}

TEST_F(PropertyFilesTest, ChangeConfigPropertyOnAMissingFileThrows) {
    platform::ScopedPlatform scope(fake);
    EXPECT_THROW(PropertyHelper::changeConfigProperty("k", "v"), std::exception);
    // The failed change must not leave a new file behind, because later lookups would then find
    // one.
    EXPECT_FALSE(std::filesystem::exists(dir / "WL.properties"));
}

TEST(PropertyHelperLocation, ChosenByOperatingSystemName) {
    struct Case {
        const char* os;
        const char* separator;
        const char* home;
        std::optional<std::string> wl;
        std::optional<std::string> sc;
    };
    // On Windows both paths are built from the home directory, on Linux they are fixed whatever
    // the home is, and the other two systems have no location, given as nullopt. Scripts lie
    // beside the Quillon directory, not in it.
    const std::vector<Case> cases = {
        {"Windows 10", "\\", "C:\\Users\\alice", "C:\\Users\\alice\\AppData\\Roaming\\Corvana\\Quillon\\WL.properties",
         "C:\\Users\\alice\\AppData\\Roaming\\Corvana\\Scripts\\SC.properties"},
        {"Linux", "/", "/home/alice", "/opt/Corvana/Quillon/WL.properties", "/opt/Corvana/Scripts/SC.properties"},
        {"Mac OS X", "/", "/Users/alice", std::nullopt, std::nullopt},
        {"SunOS", "/", "/export/home/alice", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // No path variable is entered in this fake, so the result comes from the system name and
        // the home directory.
        platform::FakePlatform p;
        p.os = c.os;
        p.separator = c.separator;
        p.home = c.home;
        auto wl = PropertyHelper::whiteLabelPath(p);
        auto sc = PropertyHelper::scriptPath(p);
        // Compared as text, so that the kind of separator counts too.
        EXPECT_EQ(wl ? std::optional<std::string>(wl->string()) : std::nullopt, c.wl) << c.os;
        EXPECT_EQ(sc ? std::optional<std::string>(sc->string()) : std::nullopt, c.sc) << c.os;
    }
}

TEST(PropertyHelperLocation, WindowsWithoutTheUserFileGivesEmptyNotPackaged) {
    // No path variable is set here, so the lookup goes to the place under the fake user's home,
    // where the test has put no file.
    platform::FakePlatform win = platform::FakePlatform::forWindows();
    platform::ScopedPlatform scope(win);
    EXPECT_EQ(PropertyHelper::getMessageResourceString("App-Name"), "");
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(PropertyHelperValues, MissingFileLeavesEveryFieldEmptyAndTheListenerOff) {
    // Declared first and so run last, after the fake platform is uninstalled; otherwise the empty
    // values loaded here would stay in the shared state for later tests.
    testing::AtScopeEnd reload([] { PropertyHelper::reloadValues(); });
    platform::FakePlatform fake;
    fake.env[PropertyHelper::WL_PATH_ENV] = "/nonexistent/WL.properties";
    platform::ScopedPlatform scope(fake);
    logging::Capture capture;
    // Unlike changeConfigProperty, loading from a missing file does not throw: it logs and leaves
    // the fields empty, which also switches the listener off.
    PropertyHelper::reloadValues();
    const WhiteLabel& w = PropertyHelper::values();
    EXPECT_EQ(w.CLOUD_NAME, "");
    EXPECT_EQ(w.REGVIEW_APPNAME, "");
    EXPECT_EQ(w.AGENT_LISTNER_PORT, "");
    EXPECT_FALSE(w.commandListenerEnabled());
    EXPECT_TRUE(capture.containsFragment("Exception getting Script Resource String :"));
}

}  // namespace
}  // namespace quillon
