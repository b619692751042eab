/*
 * Checks the UTF-8 helpers at their edges: decoding gives the length and code point of one
 * well-formed sequence, or length 0 for malformed bytes, and encoding must give bytes that decode
 * back to the same code point. The closing checks pin which control and noncharacter code points
 * are allowed in XML.
 */
#include <gtest/gtest.h>

#include "model/Utf8.h"

namespace quillon {
namespace {

TEST(Utf8, DecodesOneSequenceOrRefusesIt) {
    struct Case {
        std::string bytes;
        std::size_t length;
        char32_t cp;
    };
    const std::vector<Case> cases = {
        {"a", 1, U'a'},
        {"\xC3\xA9", 2, U'\u00E9'},
        {"\xE4\xB8\xAD", 3, U'\u4E2D'},
        {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
        {"\xC0\xAF", 0, 0},          // overlong "/"
        {"\xE0\x80\xAF", 0, 0},      // overlong
        {"\xED\xA0\x80", 0, 0},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
        {"\x80", 0, 0},              // stray continuation byte
        {"\xE4\xB8", 0, 0},          // cut short
        {"\xC3\x28", 0, 0},          // missing continuation byte
    };
    for (const auto& c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(decodeUtf8(c.bytes, 0, cp), c.length) << c.bytes;
        // A refused sequence reports length 0, and cp is then left unchecked: nothing here fixes
        // its value after a failed decode.
        if (c.length != 0) {
            EXPECT_EQ(cp, c.cp) << c.bytes;
        }
    }
}

TEST(Utf8, EncodesWhatItDecodes) {
    for (char32_t cp : {U'a', U'\u00E9', U'\u4E2D', U'\U0001F600'}) {
        std::string bytes;
        appendUtf8(bytes, cp);
        char32_t back = 0;
        EXPECT_EQ(decodeUtf8(bytes, 0, back), bytes.size());
        EXPECT_EQ(back, cp);
    }
    EXPECT_TRUE(allowedInXml(U'\t'));
    EXPECT_FALSE(allowedInXml(U'\u0001'));
    EXPECT_FALSE(allowedInXml(U'\uFFFE'));
}

}  // namespace
}  // namespace quillon
