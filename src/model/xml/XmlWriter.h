#pragma once
// Streaming XML output: elements go straight into a sink (a text, or a deflate
// stream) through a small buffer; no tree is built, so a document of any size
// costs the buffer and nothing more.
//
// The output has no XML declaration, no attributes and no indentation. Text is
// checked before it is written: invalid UTF-8, or a character that XML 1.0
// forbids (control characters other than tab, line feed and carriage return,
// U+FFFE, U+FFFF), makes the write fail with XmlError instead of producing a
// document no reader accepts. "&", "<" and ">" are escaped, and so is a
// carriage return ("&#13;"), which a reader would otherwise turn into a line
// feed.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillon::xml {

// Any failure to write or read a document (the operations of CreateXmlObject
// and Xmlparser catch it, log it and return no result).
class XmlError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where written bytes go.
class XmlSink {
  public:
    virtual ~XmlSink() = default;
    virtual void write(std::string_view bytes) = 0;
};

// Appends to a text.
class StringSink final : public XmlSink {
  public:
    explicit StringSink(std::string& target) : target_(target) {}
    void write(std::string_view bytes) override { target_.append(bytes); }

  private:
    std::string& target_;
};

class XmlWriter {
  public:
    explicit XmlWriter(XmlSink& sink);
    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    // Starts an element; its children follow until close(). An element closed
    // without content is written as "<name/>".
    void open(std::string_view name);
    void close(std::string_view name);
    // <name>escaped text</name>
    void text(std::string_view name, std::string_view value) { element(name, value, true); }
    // <name>value</name> for values that need no escaping (numbers, flags).
    void raw(std::string_view name, std::string_view value) { element(name, value, false); }
    void number(std::string_view name, std::int64_t value);
    void number(std::string_view name, float value);
    // Hands everything still buffered to the sink.
    void flush();

  private:
    void element(std::string_view name, std::string_view value, bool escape);
    void endPendingOpen() {
        if (pendingOpen_) {
            buffer_ += '>';
            pendingOpen_ = false;
        }
    }
    void maybeFlush() {
        if (buffer_.size() >= kFlushAt) flush();
    }
    static constexpr std::size_t kFlushAt = 64 * 1024;

    XmlSink& sink_;
    std::string buffer_;
    bool pendingOpen_ = false;
};

// Appends the text with "&", "<", ">" and CR escaped. Throws XmlError when the
// text is not valid UTF-8 or holds a character XML 1.0 forbids.
void appendEscaped(std::string& out, std::string_view text);

// True when the bytes are valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view bytes);

}  // namespace quillon::xml
