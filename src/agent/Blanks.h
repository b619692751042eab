#pragma once
// Blanks around entered and read texts.

#include <string>
#include <string_view>

namespace quillon {

// `text` without the blanks, tabs and line ends around it.
inline std::string withoutSurroundingBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace quillon
