#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/Ascii.h"

namespace quillon::ascii {
namespace {

// Only the 26 ASCII letters change case; bytes of UTF-8 text and every other
// byte stay as they are, whatever the process locale says.
TEST(Ascii, CaseChangesOnlyAsciiLetters) {
    const char* previous = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    std::setlocale(LC_CTYPE, "C.UTF-8");
    struct Case {
        std::string text, lower, upper;
    };
    const Case cases[] = {
        {"Policy.XML", "policy.xml", "POLICY.XML"},
        {"\xC3\x84rger-Z@[`{", "\xC3\x84rger-z@[`{", "\xC3\x84RGER-Z@[`{"},
        {std::string("a\0B\xFF", 4), std::string("a\0b\xFF", 4), std::string("A\0B\xFF", 4)},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lower(c.text), c.lower) << c.text;
        EXPECT_EQ(upper(c.text), c.upper) << c.text;
        EXPECT_TRUE(equalsIgnoreCase(c.lower, c.upper)) << c.text;
    }
    EXPECT_FALSE(equalsIgnoreCase("\xC3\xA4", "\xC3\x84"));
    EXPECT_FALSE(equalsIgnoreCase("@", "`"));
    EXPECT_FALSE(equalsIgnoreCase("ab", "abc"));
    std::setlocale(LC_CTYPE, saved.c_str());
}

// What would end a header line early: CR, LF or NUL anywhere; other control
// and high bytes do not.
TEST(Ascii, LineBreaksAndNulAreFoundAnywhere) {
    struct Case {
        std::string text;
        bool found;
    };
    const Case cases[] = {
        {"plain value", false}, {"", false},       {"tab\there \x7f\xff", false},      {"a\rb", true},
        {"\nstart", true},      {"end\r\n", true}, {std::string("nul\0mid", 7), true},
    };
    for (const auto& c : cases) EXPECT_EQ(hasLineBreakOrNul(c.text), c.found) << c.text;
}

}  // namespace
}  // namespace quillon::ascii
