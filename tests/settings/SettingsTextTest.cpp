#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "settings/SettingsText.h"

namespace quillon {
namespace {

// 2026-12-12 18:46:36 UTC, a Saturday.
constexpr std::int64_t SATURDAY = 1797101196000;

class SettingsTextInZone : public ::testing::Test {
  protected:
    void SetUp() override { setZone("UTC"); }
    void TearDown() override { setZone(nullptr); }
    // The zone is a setting of the whole process. tzset makes the C library take up the changed
    // variable, which not every time function does by itself.
    static void setZone(const char* zone) {
        if (zone)
            ::setenv("TZ", zone, 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_F(SettingsTextInZone, DateLineIsTheEnglishLocalTime) {
    EXPECT_EQ(settingsDateText(SATURDAY), "Sat Dec 12 18:46:36 UTC 2026");
    setZone("Europe/Berlin");
    EXPECT_EQ(settingsDateText(SATURDAY), "Sat Dec 12 19:46:36 CET 2026");
    // 190 days earlier is 5 June, in summer time: 18:46:36 UTC becomes 20:46:36, and the day is
    // padded to two digits. The LL matters, as 16416000000 ms does not fit a 32-bit int.
    EXPECT_EQ(settingsDateText(SATURDAY - 190LL * 86400 * 1000), "Fri Jun 05 20:46:36 CEST 2026");
}

TEST_F(SettingsTextInZone, WritesExactBytes) {
    struct Case {
        const char* name;
        PropertiesTable table;
        std::string lines;  // after the two comment lines
    };
    const std::vector<Case> cases = {
        {"plain entries in key order", {{"b", "2"}, {"a", "null"}}, "a=null\r\nb=2\r\n"},
        {"backslash and control characters", {{"k", "C:\\x\ty\nz\rw\f"}}, "k=C\\:\\\\x\\ty\\nz\\rw\\f\r\n"},
        {"separators and comment characters everywhere", {{"a=b:c#d!e", "=:#!"}}, "a\\=b\\:c\\#d\\!e=\\=\\:\\#\\!\r\n"},
        {"blank in a key always, in a value only first", {{" key x", " v w "}}, "\\ key\\ x=\\ v w \r\n"},
        {"other characters as upper-case \\u",
         {{"k", "caf\xC3\xA9 \xE4\xB8\xAD \x01~\x7F"}},
         "k=caf\\u00E9 \\u4E2D \\u0001~\\u007F\r\n"},
        {"a character beyond U+FFFF as two units", {{"k", "\xF0\x9F\x98\x80"}}, "k=\\uD83D\\uDE00\r\n"},
        {"empty value", {{"k", ""}}, "k=\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writeSettingsText(c.table, SATURDAY), "#\r\n#Sat Dec 12 18:46:36 UTC 2026\r\n" + c.lines) << c.name;
    }
}

TEST(SettingsText, ReadsPropertiesText) {
    struct Case {
        const char* name;
        std::string text;
        PropertiesTable expected;
    };
    // In the continuation row "one " keeps its trailing blank, while the blanks that open the next
    // lines go, hence "one twothree". Two backslashes are one escaped backslash, so that line ends
    // there.
    const std::vector<Case> cases = {
        {"what the writer wrote",
         "#\r\n#Sat Dec 12 18:46:36 UTC 2026\r\na\\=b=\\ v\\:w\r\nk=caf\\u00E9\r\n",
         {{"a=b", " v:w"}, {"k", "caf\xC3\xA9"}}},
        {"colon and blank separators",
         "a:1\nb 2\nc   =  3\nd\t:\t4\n",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"comments with # and ! after blanks", "  # x=1\n\t! y=2\nz=3\n", {{"z", "3"}}},
        {"continuation drops the next line's leading blanks",
         "k=one \\\n    two\\\r\n\tthree\n",
         {{"k", "one twothree"}}},
        {"two backslashes do not continue", "k=a\\\\\nnext=1\n", {{"k", "a\\"}, {"next", "1"}}},
        {"a continued line may start with #", "k=a\\\n#b\n", {{"k", "a#b"}}},
        {"last duplicate wins", "k=1\nk=2\n", {{"k", "2"}}},
        {"CR-only line ends", "a=1\rb=2\r", {{"a", "1"}, {"b", "2"}}},
        {"key without value", "alone\n", {{"alone", ""}}},
        {"unknown escape is the character", "k=\\q\\ \n", {{"k", "q "}}},
        {"bytes are ISO 8859-1", "k=\xE9\n", {{"k", "\xC3\xA9"}}},
        {"surrogate pair", "k=\\uD83D\\uDE00\n", {{"k", "\xF0\x9F\x98\x80"}}},
        {"backslash at the very end", "k=v\\", {{"k", "v"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(readSettingsText(c.text), c.expected) << c.name;
}

// A bad escape in a key or a value throws, so even the valid a=1 before it is not returned.
TEST(SettingsText, AShortUnicodeEscapeFailsTheWholeRead) {
    for (const char* text : {"a=1\nk=\\u12\n", "k=\\u12", "k=\\uZZZZ\n", "\\u00=1\n"}) {
        EXPECT_THROW(readSettingsText(text), SettingsTextException) << text;
    }
}

TEST(SettingsText, RoundTripOfAwkwardValues) {
    PropertiesTable table = {{" lead", " lead"},      {"x:y=z", "a=b:c"}, {"uni", "\xE4\xB8\xAD\xC3\xA9"},
                             {"ctl", "\t\n\r\f\x01"}, {"bs", "\\\\"},     {"bang", "!#"}};
    std::string text = writeSettingsText(table, 0);
    // Unsigned on purpose: where char is signed, a byte of 0x80 or more would be negative and pass
    // the check.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    EXPECT_EQ(readSettingsText(text), table);
}

}  // namespace
}  // namespace quillon
