#pragma once
// The front of the service's command channel: the loopback TCP port the
// agents connect to. The gate accepts each connection itself, asks the kernel
// who owns the other end of the accepted socket (platform::tcpPeerOwner)
// before a byte of it is read, and relays it, byte for byte, to the ZeroMQ
// socket behind (a Unix-domain socket in a folder only root can enter).
//
// Who asks is thus fixed while the connection is known to be the accepted
// one, and stays tied to that connection alone: the gate names each relayed
// connection to the socket behind by a routing id of its own (the "Identity"
// property of the client's READY command is replaced; whatever the client
// set is dropped), and callerOf() answers for that id only while its
// connection is open. A message whose connection has closed, and whose id is
// therefore unknown, belongs to nobody. Nothing is ever looked up by a
// descriptor number after the fact.
//
// Only ZeroMQ 3 (or later) peers with the NULL mechanism pass: a connection
// that opens with anything else (an HTTP or TLS client, the old framing) or
// whose first command is not a READY of at most MAX_READY_BYTES is closed
// before anything of it reaches the socket behind. A connection whose owner
// the kernel cannot name (gone before it was accepted, or not from this
// machine) is closed unread.
//
// After the READY the gate reads every frame's header before its body
// passes: a message (the frames up to one without "more follows") of more
// than MAX_MESSAGE_FRAMES frames, or whose frames together hold more than
// MAX_MESSAGE_BYTES, and a command of more than MAX_READY_BYTES or flagged
// "more follows", close the connection as soon as the header that passes
// the bound is read. A command is taken whole and passes only when it is a
// well-formed PING or PONG (platform/ZmtpFrames.h); any other closes the
// connection, so no caller gets back bytes of the service's memory. A REQ
// client's request is two frames: the empty delimiter and the request.
//
// Bounds: at most MAX_CONNECTIONS at once of users other than root and the
// served user (the owner of the user folder the service serves), whom other
// users filling that total never lock out; at most MAX_CONNECTIONS_PER_USER
// of one uid (root's and the served user's too), so that one account's idle
// connections leave room for another's (one more is closed at once); at
// most MAX_BUFFERED bytes held per direction (the side that sends more
// waits). Those are the caps of a process with descriptors enough for them:
// start() raises the soft descriptor limit to the hard one and lowers the
// caps to what the descriptors then left allow (DESCRIPTORS_PER_CONNECTION
// each, RESERVED_DESCRIPTORS kept for the rest of the process), in the same
// shares (a quarter each for root and the served user, half for the others,
// each other uid a quarter), and logs them. So the descriptors never run out
// under the connections: past the caps one more is closed at once, and
// root's and the served user's shares stay free whatever the others hold. A
// limit that leaves fewer than MIN_CONNECTIONS_PER_USER a user is logged as
// an error.
// Refusals are logged at most once per REFUSAL_LOG_INTERVAL with a count.
//
// Threads: one relaying thread (epoll) for every connection; callerOf() from
// any thread; stop() ends the thread and closes every connection.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/UniqueFd.h"

namespace quillon {

class ChannelGate {
  public:
    static constexpr std::size_t MAX_CONNECTIONS = 4096;
    static constexpr std::size_t MAX_CONNECTIONS_PER_USER = 2048;
    static constexpr std::size_t MAX_READY_BYTES = 4096;
    static constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024;
    static constexpr std::size_t MAX_MESSAGE_FRAMES = 2;
    static constexpr std::size_t MAX_BUFFERED = 64 * 1024;
    static constexpr std::chrono::milliseconds REFUSAL_LOG_INTERVAL = std::chrono::minutes(1);
    // A relayed connection holds the client's socket, the gate's end behind
    // and the ZeroMQ socket's end.
    static constexpr std::size_t DESCRIPTORS_PER_CONNECTION = 3;
    // Kept beside the connections for the process's own files, the library's
    // and a connection being accepted to be closed.
    static constexpr std::size_t RESERVED_DESCRIPTORS = 64;
    static constexpr std::size_t MIN_CONNECTIONS_PER_USER = 2;

    struct Caps {
        std::size_t others = MAX_CONNECTIONS;            // of users other than root and the served user
        std::size_t perUser = MAX_CONNECTIONS_PER_USER;  // of one uid
    };

    // `inner`: the Unix-domain socket that admitted connections are relayed
    // to; `servedUser`: the uid that, like root, other users never lock out.
    explicit ChannelGate(std::filesystem::path inner, std::optional<uid_t> servedUser = std::nullopt);
    ~ChannelGate();
    ChannelGate(const ChannelGate&) = delete;
    ChannelGate& operator=(const ChannelGate&) = delete;

    // Listens on the loopback address ("127.0.0.1" or "::1") and port (0: a
    // free one) and starts relaying; throws std::system_error when the port
    // cannot be bound.
    void start(const std::string& host, int port);
    int port() const { return port_; }
    // The caps start() set.
    Caps caps() const { return caps_; }
    // Closes the port and every connection; waits for the thread.
    void stop();

    // The uid that owns the other end of the connection the socket behind
    // names `routingId`, while that connection is open; nothing otherwise.
    std::optional<uid_t> callerOf(std::string_view routingId) const;

    // The READY command of a client (one whole command frame: flags, size,
    // body) with its "Identity" property replaced by `routingId`; nothing
    // when the frame is not a well-formed READY. Exposed for tests.
    static std::optional<std::string> renameReady(std::string_view frame, const std::string& routingId);

  private:
    struct Connection;
    void loop();
    void acceptAll();
    void admit(platform::UniqueFd client, uid_t owner);
    void readFrom(Connection& c, bool fromClient);
    // Nothing, or why the connection is closed.
    const char* takeFromClient(Connection& c, const char* data, std::size_t size);
    bool exempt(uid_t owner) const { return owner == 0 || owner == servedUser_; }
    bool flush(Connection& c, bool toClient);
    void watch(Connection& c);
    void close(std::uint64_t id);
    void refuse(const std::string& line);
    // The caps for a process that may still open `free` descriptors.
    static Caps capsFor(std::size_t free);
    void fitCapsToDescriptors();

    std::filesystem::path inner_;
    std::optional<uid_t> servedUser_;
    platform::UniqueFd listen_;
    platform::UniqueFd epoll_;
    platform::UniqueFd stop_;  // an eventfd, readable once stop() was called
    int port_ = 0;
    std::thread thread_;
    std::uint64_t nextId_ = 1;                                  // the relaying thread's
    std::map<std::uint64_t, std::unique_ptr<Connection>> all_;  // the relaying thread's
    std::map<uid_t, std::size_t> perUser_;                      // the relaying thread's
    Caps caps_;                                                 // set by start()
    std::size_t others_ = 0;          // connections of users neither root nor served; the relaying thread's
    std::unique_ptr<char[]> buffer_;  // MAX_BUFFERED bytes; the relaying thread's
    mutable std::mutex mutex_;
    std::map<std::string, uid_t, std::less<>> open_;  // routing id -> owner, while open
    std::chrono::steady_clock::time_point refusalLogged_{};
    bool refusalEverLogged_ = false;
    std::size_t refusalsHeld_ = 0;
};

}  // namespace quillon
