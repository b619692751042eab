#include "platform/OwnerGate.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/Log.h"
#include "platform/PeerOwner.h"

namespace quillon::platform {

namespace {

constinit const logging::FileLogger log{"OwnerGate"};

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Sends all of the bytes unless the gate stops first; false when it could not.
bool sendAll(int fd, const char* data, std::size_t size, int stopFd) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd wait[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        if (::poll(wait, 2, -1) < 0 && errno != EINTR) return false;
        if (wait[1].revents != 0) return false;
    }
    return true;
}

}  // namespace

struct OwnerGate::Relay {
    std::thread thread;
    std::atomic<bool> done{false};
};

OwnerGate::OwnerGate(std::string name, uid_t owner, std::filesystem::path inner)
    : name_(std::move(name)), owner_(owner), inner_(std::move(inner)) {}

OwnerGate::~OwnerGate() {
    stop();
}

void OwnerGate::start(int port) {
    if (acceptor_.joinable()) return;
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_) fail("eventfd");
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_) fail("socket");
    const int on = 1;
    ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) fail("bind");
    if (::listen(listen_.get(), 64) != 0) fail("listen");
    socklen_t length = sizeof(address);
    if (::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void OwnerGate::stop() {
    if (stop_) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(stop_.get(), &one, sizeof(one));
    }
    if (acceptor_.joinable()) acceptor_.join();
    reap(true);
    listen_.reset();
}

void OwnerGate::reap(bool all) {
    std::list<std::unique_ptr<Relay>> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = relays_.begin(); it != relays_.end();) {
            if (all || (*it)->done) {
                ended.push_back(std::move(*it));
                it = relays_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& r : ended) {
        if (r->thread.joinable()) r->thread.join();
    }
}

void OwnerGate::acceptLoop() {
    for (;;) {
        pollfd wait[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(wait, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log()->error("{}: waiting for connections failed: {}", name_, std::strerror(errno));
            return;
        }
        if (wait[1].revents != 0) return;
        UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        reap(false);
        TcpEnd ours, theirs;
        const bool ends = tcpEnds(client.get(), ours, theirs);
        const auto owner = ends ? tcpSocketOwner(theirs, ours) : std::nullopt;
        if (!owner || *owner != owner_) {
            ++refused_;
            // Bounded: an address and two numbers.
            log()->warn("{}: a connection from {} of uid {} refused: only uid {} may use this port", name_,
                        ends ? theirs.text() : std::string("?"), owner ? std::to_string(*owner) : std::string("?"),
                        owner_);
            continue;
        }
        admit(std::move(client));
    }
}

void OwnerGate::admit(UniqueFd client) {
    {
        std::lock_guard lock(mutex_);
        if (relays_.size() >= MAX_CONNECTIONS) {
            log()->warn("{}: {} connections are open; one more is closed", name_, relays_.size());
            return;
        }
    }
    UniqueFd inner(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = inner_.string();
    if (!inner || path.size() >= sizeof(address.sun_path)) {
        log()->error("{}: no socket to relay to", name_);
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(inner.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        log()->error("{}: the relay cannot reach its socket: {}", name_, std::strerror(errno));
        return;
    }
    const int on = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    auto relay = std::make_unique<Relay>();
    Relay* self = relay.get();
    const int stopFd = stop_.get();
    relay->thread = std::thread([self, stopFd, a = std::move(client), b = std::move(inner)]() mutable {
        char buffer[64 * 1024];
        for (bool open = true; open;) {
            pollfd wait[3] = {{a.get(), POLLIN, 0}, {b.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(wait, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (wait[2].revents != 0) {
                // What the socket behind already answered still goes out.
                for (ssize_t n; (n = ::recv(b.get(), buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) {
                    if (::send(a.get(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT) != n) break;
                }
                break;
            }
            for (int i = 0; i < 2 && open; ++i) {
                if (wait[i].revents == 0) continue;
                const int from = wait[i].fd, to = wait[1 - i].fd;
                const ssize_t n = ::recv(from, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                open = n > 0 && sendAll(to, buffer, static_cast<std::size_t>(n), stopFd);
            }
        }
        self->done = true;
    });
    std::lock_guard lock(mutex_);
    relays_.push_back(std::move(relay));
}

}  // namespace quillon::platform
