/*
 * Turns nested open() and close() calls and single-value elements into XML text, gathered in a
 * buffer that is handed to the sink in blocks. A start tag stays unfinished until a later call
 * shows whether the element has content. Escaped values pass through appendEscaped, which throws
 * XmlError on text XML cannot hold. The caller ends with flush(), as toXml does. The UTF-8 helpers
 * at the end work apart from the writer.
 */
#include "model/xml/XmlWriter.h"

#include <charconv>
#include <cstring>

#include "model/Utf8.h"

namespace quillon::xml {

namespace {

[[noreturn]] void refuse(std::string_view why, std::size_t offset) {
    throw XmlError(std::string(why) + " at byte " + std::to_string(offset) + " of a text value");
}

}  // namespace

XmlWriter::XmlWriter(XmlSink& sink) : sink_(sink) {
    buffer_.reserve(kFlushAt + 4096);
}

void XmlWriter::open(std::string_view name) {
    endPendingOpen();
    buffer_ += '<';
    buffer_.append(name);
    // The closing bracket is held back so that close() can end an element without content as a
    // self-closing tag.
    pendingOpen_ = true;
}

// The name is not compared with the one given to open(), so callers must pair the calls
// themselves.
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
    if (escape)
        appendEscaped(buffer_, value);
    else
        buffer_.append(value);
    buffer_ += "</";
    buffer_.append(name);
    buffer_ += '>';
    maybeFlush();
}

void XmlWriter::number(std::string_view name, std::int64_t value) {
    char digits[24];
    // The longest value, -9223372036854775808, takes 20 characters, so 24 are enough and the error
    // code can be ignored.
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
    // Bytes from runStart up to i are accepted but not yet copied. For "a<b" the run "a" is copied
    // at i = 1, the escape follows, runStart becomes 2 and the final append adds "b".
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
            // runStart stays put, so a multi-byte character is copied along with the run around
            // it.
            i += len;
            continue;
        }
        out.append(text.data() + runStart, i - runStart);
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                // An XML parser turns a literal carriage return into a line feed; a character
                // reference survives reading.
                out += "&#13;";
                break;
            case '\t':
            case '\n':
                out += static_cast<char>(c);
                break;
            default:
                refuse("a control character XML does not allow", i);
        }
        ++i;
        runStart = i;
    }
    out.append(text.data() + runStart, n - runStart);
}

// Checks the encoding only: a control character such as 0x01 passes here, though appendEscaped
// refuses it.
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
            // Each undecodable byte gives one replacement character and decoding resumes at the
            // next byte, so a stray 0xFF between two letters leaves both letters intact.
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
