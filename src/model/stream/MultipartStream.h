#pragma once
// The multipart stream the privacy gateway answers a restore or a sync
// download with, read incrementally: bytes go in as they arrive from the
// network and the parts come out as events, so no body is ever held whole.
//
// Layout: the delimiter is CR LF, "--" and the boundary text "--CORVANAEOF"
// (16 bytes, four hyphens before CORVANAEOF). Bytes before the first
// delimiter are ignored, and the first delimiter needs no CR LF before it.
// After a delimiter come CR LF (or a lone LF) and a part, or "--", which ends
// the stream. A part is a header block of "name:value" lines closed by an
// empty line, then its body: every byte up to the next delimiter.

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillon::stream {

inline constexpr std::string_view BOUNDARY = "--CORVANAEOF";
// The largest header block a part may have.
inline constexpr std::size_t HEADER_PART_SIZE_MAX = 10240;

// The stream does not have the layout above (unexpected bytes after a
// delimiter, a header block without its empty line, an early end).
class MalformedStreamException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A part's headers by exact name.
using PartHeaders = std::map<std::string, std::string>;

// Splits a header block into its headers: lines split at LF, each line at
// its first ":" only; a line without ":" is skipped; the name is kept as it
// is and the value keeps everything after the colon (leading blanks too)
// except CR and LF; a later line with the same name wins.
PartHeaders parseHeader(std::string_view block);

// The value of a header with CR and LF removed once more, absent when the
// part has no such header.
const std::string* findHeader(const PartHeaders& headers, const std::string& name);

// What the parser reports, in stream order: partBegin, any number of
// partData pieces (never empty), partEnd when the delimiter after the body is
// found; streamEnd once at the end marker.
class MultipartListener {
  public:
    virtual ~MultipartListener() = default;
    virtual void partBegin(const PartHeaders& headers) = 0;
    virtual void partData(std::string_view bytes) = 0;
    virtual void partEnd() = 0;
    virtual void streamEnd() = 0;
};

class MultipartStreamParser {
  public:
    explicit MultipartStreamParser(MultipartListener& listener) : listener_(listener) {}

    // Takes the next bytes of the stream. Throws MalformedStreamException;
    // whatever the listener throws passes through. After a failure the
    // parser takes nothing more.
    void feed(std::string_view bytes);
    // The stream has ended. Throws MalformedStreamException when it ended
    // inside a part or before the end marker (a stream without any
    // delimiter is an empty stream, not a failure).
    void finish();

    // True once a first delimiter has been seen.
    bool sawFirstPart() const { return state_ != State::Preamble; }
    // True once the end marker has been read.
    bool ended() const { return state_ == State::Done; }

  private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };

    // Processes as much of the bytes as it can; returns how many it used.
    std::size_t process(std::string_view bytes);
    [[noreturn]] void fail(const std::string& message);

    MultipartListener& listener_;
    State state_ = State::Preamble;
    std::string pending_;  // bytes kept until more arrive
};

}  // namespace quillon::stream
