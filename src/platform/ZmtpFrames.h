#pragma once
// What a ZeroMQ 3 client sends, followed frame by frame by a gate that relays
// it to a ZeroMQ socket behind: only traffic the library behind takes soundly
// passes.
//
// The stream: the 64-byte greeting (signature, a major version of 3 or
// later, ...), the handshake's READY command, then frames. A frame's header
// is judged before its body passes. A command frame (at most
// MAX_COMMAND_BYTES, never flagged "more follows") is taken whole and passes
// only when it is well formed: after the handshake that is a PING with its
// two-byte TTL and a context of at most 16 bytes, or a PONG with a context of
// at most 16 bytes. Anything else closes the connection: the library reads a
// short PING's TTL and context from past the end of the command and sends
// those bytes, stale memory of its process, back in its PONG.
//
// A message (the frames up to one without "more follows") may be bounded in
// frames and bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::platform::zmtp {

inline constexpr std::size_t GREETING_BYTES = 64;
inline constexpr std::size_t MAX_COMMAND_BYTES = 4096;
// The context a PING carries and its PONG returns (ZMTP 3.1).
inline constexpr std::size_t MAX_PING_CONTEXT = 16;

// The big-endian number of `width` bytes at `at` (a frame's size, a
// property's length).
std::uint64_t readBigEndian(std::string_view bytes, std::size_t at, std::size_t width);

// Whether the body of a command frame sent after the handshake (name length,
// name, data) is a well-formed PING or PONG.
bool heartbeatIsSound(std::string_view body);

// Bounds on one message; 0 is none.
struct MessageBounds {
    std::size_t frames = 0;
    std::size_t bytes = 0;
};

class ClientFrames {
  public:
    // Follows a client from `greetingRead` bytes into its greeting (at
    // GREETING_BYTES: from the first frame after the handshake); with
    // `readyFirst` the first command must be the handshake's READY, which
    // passes whole as it is.
    ClientFrames(MessageBounds bounds, std::size_t greetingRead, bool readyFirst);

    // Takes the next bytes the client sent and appends to `out` what may go
    // on (a command only once it is whole and sound); nothing, or why the
    // connection is to be closed.
    const char* take(const char* data, std::size_t size, std::string& out);

  private:
    MessageBounds bounds_;
    std::size_t greetingRead_;
    bool readyFirst_;
    std::string head_;                    // the header of the frame under way while it is not whole
    std::string command_;                 // a command frame not whole yet (header included)
    std::uint64_t left_ = 0;              // the body bytes of the frame under way still to come
    std::size_t frames_ = 0, bytes_ = 0;  // of the message under way
};

}  // namespace quillon::platform::zmtp
