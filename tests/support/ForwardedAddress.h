#pragma once
// Where a browser handed an opened URL goes: for a forwarding page (a
// "file://" URL) the address of its link, read as a browser reads an HTML
// attribute; any other URL as it is. Empty when the page cannot be read or
// has no link.

#include <cstdlib>
#include <string>

#include "support/TempDir.h"

namespace quillon::testing {

inline std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// An attribute's text with its character references resolved (the named
// ones a page of ours may hold, and numeric ones).
inline std::string attributeValue(const std::string& text) {
    static const std::pair<const char*, char> NAMED[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [name, c] : NAMED) {
            if (text.compare(i, std::char_traits<char>::length(name), name) == 0) {
                out += c;
                i += std::char_traits<char>::length(name);
                replaced = true;
                break;
            }
        }
        if (const auto end = text.find(';', i);
            !replaced && text.compare(i, 2, "&#") == 0 && end != std::string::npos) {
            const bool hex = i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X');
            const std::size_t start = i + (hex ? 3 : 2);
            out += static_cast<char>(std::strtol(text.substr(start, end - start).c_str(), nullptr, hex ? 16 : 10));
            i = end + 1;
            replaced = true;
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

inline std::string forwardedAddress(const std::string& opened) {
    static const std::string FILE_SCHEME = "file://";
    if (opened.compare(0, FILE_SCHEME.size(), FILE_SCHEME) != 0) return opened;
    std::string page;
    try {
        page = readFile(percentDecoded(opened.substr(FILE_SCHEME.size())));
    } catch (const std::exception&) {
        return {};
    }
    static const std::string LINK = "<a id=\"portal\" href=\"";
    const auto from = page.find(LINK);
    if (from == std::string::npos) return {};
    const auto to = page.find('"', from + LINK.size());
    if (to == std::string::npos) return {};
    return attributeValue(page.substr(from + LINK.size(), to - from - LINK.size()));
}

}  // namespace quillon::testing
