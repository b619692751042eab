/*
 * Implements the lookups on request and reply headers and the decoding of a reply body to UTF-8.
 * Header searches are linear scans that give the first match. text() relies on charset(), which in
 * turn reads Content-Type through firstHeader().
 */
#include "api/HttpTypes.h"

#include <algorithm>
#include <cctype>

#include "model/Ascii.h"
#include "model/Utf8.h"

namespace quillon {

void HttpHeaders::set(std::string_view name, std::string_view value) {
    for (auto& entry : entries_) {
        if (equalsIgnoreCase(entry.first, name)) {
            // The name is replaced together with the value, so the latest spelling is kept while
            // the position stays that of the first set.
            entry = {std::string(name), std::string(value)};
            return;
        }
    }
    entries_.emplace_back(std::string(name), std::string(value));
}

Text HttpHeaders::get(std::string_view name) const {
    for (const auto& [n, v] : entries_)
        if (equalsIgnoreCase(n, name)) return v;
    return std::nullopt;
}

Text HttpReply::firstHeader(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equalsIgnoreCase(n, name)) return v;
    return std::nullopt;
}

Text HttpReply::firstHeaderExact(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

Text HttpReply::charset() const {
    Text type = firstHeader("Content-Type");
    if (!type) return std::nullopt;
    const std::string lower = ascii::lower(*type);
    auto pos = lower.find("charset=");
    if (pos == std::string::npos) return std::nullopt;
    // 8 is the length of "charset=". For `text/html; Charset="UTF-8"; x=1` the rest is `"utf-8";
    // x=1`, cut at the semicolon and stripped of quotes to `utf-8`. The result is in lower case,
    // which text() needs for its exact comparisons.
    std::string value = lower.substr(pos + 8);
    value = value.substr(0, value.find(';'));
    value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '"' || c == ' '; }), value.end());
    if (value.empty()) return std::nullopt;
    return value;
}

std::string HttpReply::text() const {
    Text cs = charset();
    if (cs && (*cs == "utf-8" || *cs == "utf8" || *cs == "us-ascii")) return body;
    // ISO-8859-1 (also what a reply without a charset is read as): every byte
    // is the code point of the same number.
    std::string out;
    out.reserve(body.size());
    // The unsigned type keeps bytes from 0x80 up from turning negative: 0xE9 becomes U+00E9, two
    // bytes in UTF-8, so the output can outgrow the reserve.
    for (unsigned char c : body) appendUtf8(out, c);
    return out;
}

}  // namespace quillon
