#pragma once
// The values one HTTP exchange is made of: the request an adapter builds, the
// reply it reads, and the failure that ends an exchange without a reply.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/Text.h"
#include "platform/Ascii.h"

namespace quillon {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Request headers in the order they are set. Setting a name that is already
// there (ignoring case, as HTTP names are) replaces that entry in place: one
// value per name.
class HttpHeaders {
  public:
    void set(std::string_view name, std::string_view value);
    // An absent value travels as an empty one.
    void set(std::string_view name, const Text& value) { set(name, std::string_view(orEmpty(value))); }
    void set(std::string_view name, const char* value) { set(name, std::string_view(value)); }
    void set(std::string_view name, const std::string& value) { set(name, std::string_view(value)); }
    // The value of the entry with that name (ignoring case), absent when none.
    Text get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    const HeaderList& list() const { return entries_; }

  private:
    HeaderList entries_;
};

// A body taken from a file on disk, streamed while it is sent.
struct FileBody {
    std::filesystem::path file;
};

// A body produced while it is sent: `read` fills up to `room` bytes of the
// buffer and returns how many it wrote, 0 at the end; it may block until it
// has bytes, and what it throws abandons the request and reaches the caller
// of execute. With a size the body goes with a Content-Length (it must yield
// exactly that many bytes), without one in chunked transfer coding.
struct StreamBody {
    std::function<std::size_t(char* buffer, std::size_t room)> read;
    std::optional<std::uint64_t> size;
};

struct HttpRequest {
    std::string method = "GET";  // "GET", "POST", "PUT"
    std::string uri;             // absolute http or https URI
    HttpHeaders headers;
    // No body, the given bytes, a file, or bytes produced while sending.
    std::variant<std::monostate, std::string, FileBody, StreamBody> body;
    // The body's own type: sent after the request's headers, and only when
    // the request does not name a Content-Type itself.
    Text bodyContentType;
};

struct HttpReply {
    int status = 0;
    std::string statusLine;  // "HTTP/1.1 200 OK"
    HeaderList headers;      // as received, in order, names with their case
    std::string body;        // the bytes; empty when the body went to a sink

    // The value of the first header of that name, compared ignoring case as
    // HTTP names are; absent when there is none.
    Text firstHeader(std::string_view name) const;
    // The same with the name compared exactly.
    Text firstHeaderExact(std::string_view name) const;
    // The charset parameter of the reply's Content-Type, absent when it names none.
    Text charset() const;
    // The body as UTF-8 text, decoded from the reply's charset; a reply that
    // names none is ISO-8859-1.
    std::string text() const;
};

// Receives a reply body piece by piece; the reply passed along already holds
// the status line and headers. A sink that throws ends the exchange and the
// exception reaches the caller of execute unchanged.
using BodySink = std::function<void(const HttpReply& head, std::string_view bytes)>;

// An exchange that ended without a complete reply.
class HttpFailure : public std::runtime_error {
  public:
    enum class Kind {
        Protocol,        // the request is not valid or the reply is not HTTP
        UnknownHost,     // the host name does not resolve
        ConnectRefused,  // nothing listens on the port (or the connect timed out)
        NoRoute,         // the host cannot be reached
        Timeout,         // no progress within the read time-out
        Aborted,         // cancelled from another thread
        Io               // any other I/O failure (TLS, reset, closed)
    };

    HttpFailure(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// Case-insensitive comparison of ASCII names.
using ascii::equalsIgnoreCase;

}  // namespace quillon
