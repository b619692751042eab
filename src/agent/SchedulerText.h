#pragma once
// Splitting the scheduler's list texts (day lists, container lists), and
// joining the orders of slots that run as one.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Ascii.h"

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

// Joins a slot's order (containers with "|" between them, backup type) into
// another that runs in its place, once for both: every container of either,
// each once, in their order; a full backup ("F") of either stays full.
inline void joinSlotOrder(std::string& containers, std::string& backupType, std::string_view moreContainers,
                          std::string_view moreType) {
    std::vector<std::string> names = splitKeepingInnerEmpty(containers, '|');
    std::erase(names, std::string());
    for (std::string& name : splitKeepingInnerEmpty(moreContainers, '|')) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    containers.clear();
    for (const std::string& name : names) containers += (containers.empty() ? "" : "|") + name;
    if (ascii::equalsIgnoreCase(moreType, "F") || backupType.empty()) backupType = moreType;
}

}  // namespace quillon
