#include "model/fs/FileNameRules.h"

#include <cstdint>

namespace quillon::fs {

std::string_view extensionOf(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos && slash > dot) return {};
    return name.substr(dot + 1);
}

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isXmlSafeName(std::string_view name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
            ++p;
            continue;
        }
        int extra = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1FU;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0FU;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07U;
            min = 0x10000;
        } else {
            return false;  // stray continuation byte or 5/6-byte form
        }
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            unsigned char cc = p[i];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min) return false;                       // overlong
        if (cp > 0x10FFFF) return false;                  // beyond Unicode
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;   // surrogate
        if (cp == 0xFFFE || cp == 0xFFFF) return false;   // not an XML character
        p += extra + 1;
    }
    return true;
}

bool isPlainFileName(std::string_view name, bool backslashSeparates) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
    if (backslashSeparates && name.find('\\') != std::string_view::npos) return false;
    return true;
}

}  // namespace quillon::fs
