// Flag words read from settings, replies and rows compare ignoring the case
// of ASCII letters; an absent text equals nothing.

#include <gtest/gtest.h>

#include "model/Ascii.h"

namespace quillon {
namespace {

TEST(TextEqualsIgnoreCase, PresentTextsCompareIgnoringAsciiCase) {
    struct Case {
        Text text;
        const char* word;
        bool equal;
    };
    const Case cases[] = {
        {Text("true"), "true", true},  {Text("TRUE"), "true", true},
        {Text("True"), "TRUE", true},  {Text("true "), "true", false},
        {Text("tru"), "true", false},  {Text(""), "", true},
        {Text(""), "true", false},     {std::nullopt, "", false},
        {std::nullopt, "true", false}, {Text("\xC3\x84"), "\xC3\xA4", false},  // letters beyond ASCII keep their case
    };
    for (const auto& c : cases)
        EXPECT_EQ(ascii::textEqualsIgnoreCase(c.text, c.word), c.equal) << c.text.value_or("<absent>") << "/" << c.word;
}

}  // namespace
}  // namespace quillon
