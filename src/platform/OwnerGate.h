#pragma once
// A loopback TCP port that only the processes of one user may use. The gate
// listens on 127.0.0.1, asks the kernel who owns the other end of each
// connection it accepts (tcpPeerOwner) and relays the connections of that
// user, byte for byte, to a local socket behind it (a Unix-domain socket in a
// folder only that user can enter); a connection of anyone else is closed at
// once, before a byte of it is read, with one log line. The decision is taken
// on the accepted socket itself, so it cannot be mistaken for another
// connection's.
//
// Threads: one accepting thread, one relay thread per admitted connection (at
// most MAX_CONNECTIONS at once; more are closed). stop() ends them all.

#include <sys/types.h>

#include <atomic>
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

    // `name` heads the gate's log lines; `owner` is the one user admitted;
    // `inner` the Unix-domain socket admitted connections are relayed to.
    OwnerGate(std::string name, uid_t owner, std::filesystem::path inner);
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
    // Closes the port and every relayed connection, each after handing on
    // what the socket behind has already sent; waits for the threads.
    void stop();

  private:
    struct Relay;
    void acceptLoop();
    void admit(UniqueFd client);
    void reap(bool all);

    std::string name_;
    uid_t owner_;
    std::filesystem::path inner_;
    UniqueFd listen_;
    UniqueFd stop_;  // an eventfd, readable once stop() was called
    int port_ = 0;
    std::atomic<std::size_t> refused_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Relay>> relays_;
};

}  // namespace quillon::platform
