#include "settings/SettingsText.h"

#include <ctime>
#include <vector>

#include "model/Ascii.h"
#include "model/Utf8.h"

namespace quillon {

namespace {

constexpr const char* HEX = ascii::UPPER_HEX;
constexpr const char* CRLF = "\r\n";

// The UTF-16 code units of a UTF-8 text; a byte that does not start a valid
// sequence stands for U+FFFD.
std::vector<char16_t> utf16(std::string_view s) {
    std::vector<char16_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t v = 0;
        const std::size_t len = decodeUtf8(s, i, v);
        if (len == 0) {
            out.push_back(u'\uFFFD');
            // Moving on by one byte keeps the loop going and lets decoding resume at the next
            // valid sequence.
            ++i;
            continue;
        }
        // Characters beyond U+FFFF need two units. U+1F600 leaves 0xF600 after the subtraction;
        // its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
        if (v >= 0x10000) {
            v -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(v));
        }
        i += len;
    }
    return out;
}

// UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD.
std::string fromUtf16(const std::vector<char16_t>& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Reverses the split in utf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200, which
            // is U+1F600. The extra step of i skips the second half of the pair.
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

std::string escape(std::string_view text, bool isKey) {
    std::string out;
    auto units = utf16(text);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t c = units[i];
        switch (c) {
            case u'\\':
                out += "\\\\";
                break;
            case u'\t':
                out += "\\t";
                break;
            case u'\n':
                out += "\\n";
                break;
            case u'\r':
                out += "\\r";
                break;
            case u'\f':
                out += "\\f";
                break;
            case u'=':
            case u':':
            case u'#':
            case u'!':
                out += '\\';
                out += static_cast<char>(c);
                break;
            case u' ':
                // The reader ends a key at its first unescaped blank, so each blank in a key needs
                // a backslash. In a value it skips only leading blanks, and escaping the first one
                // is enough to stop that: two blanks before "x" become a backslash, a blank, a
                // blank and "x".
                if (isKey || i == 0) out += '\\';
                out += ' ';
                break;
            default:
                if (c < 0x20 || c > 0x7E) {
                    out += "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(c >> shift) & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

std::string unescape(const std::u16string& s) {
    std::vector<char16_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        // A backslash with nothing after it is kept as an ordinary character.
        if (c != u'\\' || i + 1 >= s.size()) {
            out.push_back(c);
            continue;
        }
        char16_t e = s[++i];
        switch (e) {
            case u't':
                out.push_back(u'\t');
                break;
            case u'n':
                out.push_back(u'\n');
                break;
            case u'r':
                out.push_back(u'\r');
                break;
            case u'f':
                out.push_back(u'\f');
                break;
            case u'u': {
                int value = 0;
                for (int k = 0; k < 4; ++k) {
                    int h = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
                    if (h < 0) throw SettingsTextException("Malformed \\uxxxx encoding.");
                    value = value * 16 + h;
                    ++i;
                }
                out.push_back(static_cast<char16_t>(value));
                break;
            }
            default:
                // A backslash before any other character just disappears, which undoes the escapes
                // for the separators, the comment signs, the blank and the backslash itself.
                out.push_back(e);
        }
    }
    return fromUtf16(out);
}

// The natural lines of the text (ending at CR, LF or CR LF), each byte taken
// as the ISO 8859-1 character of that code.
std::vector<std::u16string> naturalLines(std::string_view bytes) {
    // Starting with one empty line means there is always a last line to append to. A text that
    // ends in a line break leaves an empty line at the end, which logicalLines drops.
    std::vector<std::u16string> lines(1);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char b = bytes[i];
        if (b == '\r' || b == '\n') {
            if (b == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            lines.emplace_back();
        } else {
            // Going through unsigned char keeps byte 0xE9 at 0x00E9; where char is signed, a
            // direct cast would give 0xFFE9.
            lines.back().push_back(static_cast<char16_t>(static_cast<unsigned char>(b)));
        }
    }
    return lines;
}

std::u16string withoutLeadingBlanks(const std::u16string& s) {
    std::size_t p = 0;
    while (p < s.size() && (s[p] == u' ' || s[p] == u'\t' || s[p] == u'\f')) ++p;
    return s.substr(p);
}

bool endsInOddBackslashes(const std::u16string& s) {
    std::size_t n = 0;
    for (auto it = s.rbegin(); it != s.rend() && *it == u'\\'; ++it) ++n;
    // Backslashes pair up as escaped backslashes, so two at the end are data and finish the line,
    // while one or three leave a last one that continues it.
    return n % 2 == 1;
}

// The logical lines: blank and comment lines dropped, a line ending in an odd
// number of backslashes joined with the next one (whose leading blanks go).
std::vector<std::u16string> logicalLines(std::string_view bytes) {
    auto natural = naturalLines(bytes);
    std::vector<std::u16string> lines;
    for (std::size_t i = 0; i < natural.size(); ++i) {
        std::u16string line = withoutLeadingBlanks(natural[i]);
        // The test applies only to the start of a logical line: a continuation beginning with # is
        // data, and a comment ending in a backslash does not swallow the next line.
        if (line.empty() || line[0] == u'#' || line[0] == u'!') continue;
        while (endsInOddBackslashes(line)) {
            line.pop_back();
            // At the end of the text there is nothing to join, so the line is kept without its
            // last backslash.
            if (++i >= natural.size()) break;
            line += withoutLeadingBlanks(natural[i]);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

std::string settingsDateText(std::int64_t millis) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rounds down for times before 1970: -1 ms gives -1000 / 1000 = -1 second, where plain
    // division would give 0.
    std::time_t seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
    // tzset comes before the conversion because localtime_r is not required to take up the current
    // time zone setting itself.
    std::tm tm{};
    ::tzset();
    ::localtime_r(&seconds, &tm);
    char time[32];
    std::snprintf(time, sizeof time, "%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string zone = tm.tm_zone ? tm.tm_zone : "GMT";
    return std::string(DAYS[tm.tm_wday]) + " " + MONTHS[tm.tm_mon] + " " + time + " " + zone + " " +
           std::to_string(tm.tm_year + 1900);
}

std::string writeSettingsText(const PropertiesTable& table, std::int64_t nowMillis) {
    std::string out = "#";
    out += CRLF;
    out += "#" + settingsDateText(nowMillis) + CRLF;
    // The table is sorted by key, so equal tables differ in their text only by the date line.
    for (const auto& [key, value] : table) {
        out += escape(key, true) + "=" + escape(value, false) + CRLF;
    }
    return out;
}

PropertiesTable readSettingsText(std::string_view bytes) {
    PropertiesTable table;
    for (const std::u16string& line : logicalLines(bytes)) {
        std::size_t keyEnd = 0;
        // A line without a separator is all key and has an empty value.
        std::size_t valueStart = line.size();
        bool hasSeparator = false;
        bool escaped = false;
        for (; keyEnd < line.size(); ++keyEnd) {
            char16_t c = line[keyEnd];
            if (!escaped && (c == u'=' || c == u':')) {
                valueStart = keyEnd + 1;
                hasSeparator = true;
                break;
            }
            if (!escaped && (c == u' ' || c == u'\t' || c == u'\f')) {
                valueStart = keyEnd + 1;
                break;
            }
            // A second backslash cancels the first, so a separator after two backslashes still
            // ends the key, while one after a single backslash belongs to it.
            escaped = c == u'\\' ? !escaped : false;
        }
        while (valueStart < line.size()) {
            char16_t c = line[valueStart];
            if (c != u' ' && c != u'\t' && c != u'\f') {
                // One separator may follow the blanks that ended the key: "a = b" gives "a" and
                // "b". With a separator already seen, a further one is data, so "a==b" gives the
                // value "=b".
                if (!hasSeparator && (c == u'=' || c == u':'))
                    hasSeparator = true;
                else
                    break;
            }
            ++valueStart;
        }
        // A key that occurs twice keeps its last value.
        table[unescape(line.substr(0, keyEnd))] = unescape(line.substr(std::min(valueStart, line.size())));
    }
    return table;
}

}  // namespace quillon
