#pragma once
// Hexadecimal digits and ASCII-only letter case: protocol names, header names, SQL column names and
// flag words compare this way whatever the process locale is.

#include <algorithm>
#include <string>
#include <string_view>

namespace quillon::ascii {

// The hexadecimal digits, indexed by value.
inline constexpr char LOWER_HEX[] = "0123456789abcdef";
inline constexpr char UPPER_HEX[] = "0123456789ABCDEF";

constexpr char toLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char toUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text with its ASCII letters in lower (upper) case; other bytes stay.
inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = toLower(c);
    return out;
}

inline std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = toUpper(c);
    return out;
}

// True when the text holds a CR, an LF or a NUL: as a header name or value
// it would end its line early. A byte loop (find_first_of with a set calls
// memchr once per character).
constexpr bool hasLineBreakOrNul(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Equal when they differ at most in the case of ASCII letters.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return toLower(x) == toLower(y); });
}

}  // namespace quillon::ascii
