#pragma once
// Splitting the scheduler's list texts (day lists, container lists).

#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// The pieces of `text` between the separators, in order; empty pieces inside
// the list are kept, empty pieces at its end dropped. The empty text gives
// one empty piece; a text of separators alone gives none.
inline std::vector<std::string> splitKeepingInnerEmpty(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    if (text.empty()) {
        pieces.emplace_back();
        return pieces;
    }
    for (std::size_t from = 0;;) {
        const std::size_t at = text.find(separator, from);
        pieces.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + 1;
    }
    while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    return pieces;
}

}  // namespace quillon
