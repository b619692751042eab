#pragma once
// A loopback TCP port that only the processes of one user may use. The gate
// listens on 127.0.0.1, asks the kernel who owns the other end of each
// connection it accepts (tcpPeerOwner) and relays the connections of that
// user, byte for byte, to a local socket behind it (a Unix-domain socket in a
// folder only that user can enter); a connection of anyone else is closed at
// once, before a byte of it is read. The decision is taken on the accepted
// socket itself, so it cannot be mistaken for another connection's.
//
// The socket behind speaks ZeroMQ: a connection of the user is relayed only
// once its first bytes are a ZeroMQ 3 (or later) greeting's signature (byte
// 0 is 0xFF, byte 9 is 0x7F); one that opens with anything else (an HTTP
// request a web page had the browser send, bare JSON, the old unversioned
// framing) is closed before anything reaches the socket behind. What follows
// the signature passes only as the socket behind takes it soundly
// (platform/ZmtpFrames.h): a connection that sends anything else, a PING
// without its TTL among them, is closed.
//
// Refusals (connections past MAX_CONNECTIONS among them) are logged at most
// once per REFUSAL_LOG_INTERVAL: the first at
// once, the ones that follow counted into the next line (or the line stop()
// writes), so a flood of them cannot fill the logs.
//
// Bounds: at most MAX_CONNECTIONS are relayed at once (one more is closed at
// once); a relayed connection on which no byte has moved either way for the
// gate's idle time (a greeting not come whole included), or whose reader
// takes no byte for as long, is closed, so a silent or stuck client cannot
// hold a place for ever; each waits on its own thread, holding up no other.
// A failing accept (no descriptors left) is logged once and retried after a
// pause.
//
// Threads: one accepting thread, one relay thread per admitted connection.
// stop() ends them all: each hands on what it holds without waiting and ends.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"

namespace quillon::platform {

class OwnerGate {
  public:
    static constexpr std::size_t MAX_CONNECTIONS = 32;
    static constexpr std::chrono::milliseconds DEFAULT_IDLE = std::chrono::minutes(5);
    static constexpr std::chrono::milliseconds REFUSAL_LOG_INTERVAL = std::chrono::minutes(1);
    // The bytes of a ZeroMQ 3 greeting's signature, read before relaying.
    static constexpr std::size_t SIGNATURE_BYTES = 10;

    // `name` heads the gate's log lines; `owner` is the one user admitted;
    // `inner` the Unix-domain socket admitted connections are relayed to;
    // `idle` how long a relayed connection may stay without traffic.
    OwnerGate(std::string name, uid_t owner, std::filesystem::path inner,
              std::chrono::milliseconds idle = DEFAULT_IDLE);
    ~OwnerGate();
    OwnerGate(const OwnerGate&) = delete;
    OwnerGate& operator=(const OwnerGate&) = delete;

    // Listens on 127.0.0.1:port (0: a free port) and starts accepting;
    // throws std::system_error when the port cannot be bound.
    void start(int port);
    // The port listened on; 0 before start.
    int port() const { return port_; }
    // Connections refused so far.
    std::size_t refused() const { return refused_; }
    // Connections being relayed now.
    std::size_t relaying() const;
    // Closes the port and every relayed connection, each after handing on
    // what the socket behind has already sent; waits for the threads.
    void stop();

  private:
    struct Relay;
    void acceptLoop();
    void admit(UniqueFd client);
    void serve(int client, int stopFd);
    UniqueFd connectInner() const;
    void relay(int a, int b, int stopFd);
    void reap(bool all);
    // Counts a refusal; logs `line` (and how many were held back since the
    // last line) unless a line was written less than the interval ago.
    void refuse(const std::string& line);

    std::string name_;
    uid_t owner_;
    std::filesystem::path inner_;
    std::chrono::milliseconds idle_;
    UniqueFd listen_;
    UniqueFd stop_;  // an eventfd, readable once stop() was called
    int port_ = 0;
    std::atomic<std::size_t> refused_{0};
    std::mutex refusalMutex_;
    std::chrono::steady_clock::time_point refusalLogged_{};
    bool refusalEverLogged_ = false;
    std::size_t refusalsHeld_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::list<std::unique_ptr<Relay>> relays_;
};

}  // namespace quillon::platform
