#include "model/xml/XmlWriter.h"

#include <charconv>
#include <cstring>

namespace quillon::xml {

namespace {

// Decodes one UTF-8 sequence at the start of the bytes. Returns its length
// (1-4) and the code point, or 0 when the sequence is invalid.
std::size_t decodeUtf8(const unsigned char* p, std::size_t left, char32_t& cp) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (left < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool allowedInXml(char32_t cp) {
    if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    return cp != 0xFFFE && cp != 0xFFFF;
}

[[noreturn]] void refuse(std::string_view why, std::size_t offset) {
    throw XmlError(std::string(why) + " at byte " + std::to_string(offset) + " of a text value");
}

}  // namespace

XmlWriter::XmlWriter(XmlSink& sink) : sink_(sink) { buffer_.reserve(kFlushAt + 4096); }

void XmlWriter::open(std::string_view name) {
    endPendingOpen();
    buffer_ += '<';
    buffer_.append(name);
    pendingOpen_ = true;
}

void XmlWriter::close(std::string_view name) {
    if (pendingOpen_) {
        buffer_ += "/>";
        pendingOpen_ = false;
    } else {
        buffer_ += "</";
        buffer_.append(name);
        buffer_ += '>';
    }
    maybeFlush();
}

void XmlWriter::element(std::string_view name, std::string_view value, bool escape) {
    endPendingOpen();
    buffer_ += '<';
    buffer_.append(name);
    buffer_ += '>';
    if (escape) appendEscaped(buffer_, value);
    else buffer_.append(value);
    buffer_ += "</";
    buffer_.append(name);
    buffer_ += '>';
    maybeFlush();
}

void XmlWriter::number(std::string_view name, std::int64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    raw(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void XmlWriter::number(std::string_view name, float value) {
    char digits[48];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    if (ec != std::errc()) throw XmlError("a number could not be written");
    raw(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void XmlWriter::flush() {
    endPendingOpen();
    if (!buffer_.empty()) {
        sink_.write(buffer_);
        buffer_.clear();
    }
}

void appendEscaped(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        // Plain printable ASCII is the common case: extend the run.
        if (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            char32_t cp = 0;
            const std::size_t len = decodeUtf8(p + i, n - i, cp);
            if (len == 0) refuse("invalid UTF-8", i);
            if (!allowedInXml(cp)) refuse("a character XML does not allow", i);
            i += len;
            continue;
        }
        out.append(text.data() + runStart, i - runStart);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            case '\t':
            case '\n': out += static_cast<char>(c); break;
            default: refuse("a control character XML does not allow", i);
        }
        ++i;
        runStart = i;
    }
    out.append(text.data() + runStart, n - runStart);
}

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(p + i, bytes.size() - i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string toValidUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size() + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(p + i, bytes.size() - i, cp);
        if (len == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(bytes.data() + i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace quillon::xml
