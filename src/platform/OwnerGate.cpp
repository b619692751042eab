/*
 * Puts an owner check and a protocol check between a loopback TCP port and a Unix-domain socket.
 * acceptLoop, on its own thread, identifies the peer of an accepted connection; admit gives a
 * matching one a thread, where serve reads the signature, connects to the inner socket and hands
 * both descriptors to relay. The eventfd stop_ is polled by these threads and never read, so one
 * write in stop wakes them all. mutex_ guards the relay list; refusalMutex_ guards the log
 * throttle that the acceptor and relay threads share.
 */
#include "platform/OwnerGate.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/Log.h"
#include "platform/PeerOwner.h"
#include "platform/ZmtpFrames.h"

namespace quillon::platform {

namespace {

constinit const logging::FileLogger ownerGateLog{"OwnerGate"};

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `until` for poll, rounded up; 0 once it has passed.
int msUntil(SteadyClock::time_point until) {
    // Rounding down would turn the last 0.4 ms into 0 and make the caller's loop spin until the
    // deadline; rounded up it waits 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    // A wait is cut to 60 s, so with an idle time of 5 minutes poll times out several times before
    // the deadline. Callers therefore compare the clock themselves and don't take a timeout as the
    // end.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Sends all of the bytes unless the gate stops first or the reader takes
// nothing for `idle`; false when it could not.
bool sendAll(int fd, const char* data, std::size_t size, int stopFd, std::chrono::milliseconds idle) {
    auto until = SteadyClock::now() + idle;
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed reader into an error return instead of a SIGPIPE that could
        // end the process. MSG_DONTWAIT keeps the waiting in poll below, where stopFd is watched
        // too.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            // Progress renews the deadline, so a slow reader may take longer than `idle` in total
            // as long as it keeps taking bytes.
            until = SteadyClock::now() + idle;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (SteadyClock::now() >= until) return false;
        pollfd wait[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        if (::poll(wait, 2, msUntil(until)) < 0 && errno != EINTR) return false;
        if (wait[1].revents != 0) return false;
    }
    return true;
}

}  // namespace

// One admitted connection's thread. The thread sets `done` as its last step, so reap(false) can
// join it with practically no wait.
struct OwnerGate::Relay {
    std::thread thread;
    std::atomic<bool> done{false};
};

OwnerGate::OwnerGate(std::string name, uid_t owner, std::filesystem::path inner, std::chrono::milliseconds idle)
    : name_(std::move(name)), owner_(owner), inner_(std::move(inner)), idle_(idle) {}

// Destroying a std::thread that is still joinable would terminate the process, so the threads are
// joined here.
OwnerGate::~OwnerGate() {
    stop();
}

void OwnerGate::start(int port) {
    // Does nothing while the gate is accepting; after stop() has joined the acceptor, the gate can
    // be started again with a fresh eventfd.
    if (acceptor_.joinable()) return;
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_) fail("eventfd");
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_) fail("socket");
    // Lets a restarted gate bind its port while old connections on it are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) fail("bind");
    if (::listen(listen_.get(), 64) != 0) fail("listen");
    socklen_t length = sizeof(address);
    // Reads the port back, since for port 0 the kernel picks the number only at bind.
    if (::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    port_ = ntohs(address.sin_port);
    // Started last, because acceptLoop uses both descriptors from its first poll.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void OwnerGate::stop() {
    if (stop_) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(stop_.get(), &one, sizeof(one));
    }
    // The acceptor is joined before reap(true), or it could add a relay after the list was
    // emptied. listen_ is closed only after that, as the loop still polls it.
    if (acceptor_.joinable()) acceptor_.join();
    reap(true);
    listen_.reset();
    std::size_t held = 0;
    {
        std::lock_guard lock(refusalMutex_);
        held = std::exchange(refusalsHeld_, 0);
    }
    if (held > 0) ownerGateLog()->warn("{}: {} more connections refused since the last such line", name_, held);
}

void OwnerGate::refuse(const std::string& line) {
    ++refused_;
    std::size_t held = 0;
    {
        std::lock_guard lock(refusalMutex_);
        const auto now = SteadyClock::now();
        // With refusals at 0, 10, 20 and 70 s, the first is logged, the next two are only counted,
        // and the fourth is logged with "2 more". The count leaves out the refusal that the line
        // itself describes.
        if (refusalEverLogged_ && now - refusalLogged_ < REFUSAL_LOG_INTERVAL) {
            ++refusalsHeld_;
            return;
        }
        refusalEverLogged_ = true;
        refusalLogged_ = now;
        held = std::exchange(refusalsHeld_, 0);
    }
    if (held == 0) {
        ownerGateLog()->warn("{}", line);
    } else {
        ownerGateLog()->warn("{} ({} more refused since the last such line)", line, held);
    }
}

std::size_t OwnerGate::relaying() const {
    std::lock_guard lock(mutex_);
    std::size_t open = 0;
    for (const auto& r : relays_) open += r->done ? 0 : 1;
    return open;
}

void OwnerGate::reap(bool all) {
    // Entries are moved out under the lock and joined after it is released, so a slow join doesn't
    // block relaying().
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
    bool failing = false;
    for (;;) {
        pollfd wait[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(wait, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ownerGateLog()->error("{}: waiting for connections failed: {}", name_, std::strerror(errno));
            return;
        }
        if (wait[1].revents != 0) return;
        // Runs before admit counts the list, so that relays which have ended don't take up places
        // under MAX_CONNECTIONS.
        reap(false);
        UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the connection waits in the
            // queue; say so once and look again after a pause.
            if (!failing) ownerGateLog()->error("{}: accepting a connection failed: {}", name_, std::strerror(errno));
            failing = true;
            // The waiting connection keeps listen_ readable, so polling it again at once would
            // spin. Only stop_ is watched here, which lets stop() cut the 100 ms short.
            pollfd pause{stop_.get(), POLLIN, 0};
            ::poll(&pause, 1, 100);
            continue;
        }
        failing = false;
        TcpEnd ours, theirs;
        const auto owner = tcpPeerOwner(client.get(), ours, theirs);
        // An owner that cannot be determined is refused just like a wrong one.
        if (!owner || *owner != owner_) {
            // Bounded: an address and two numbers.
            refuse(fmt::format("{}: a connection from {} of uid {} refused: only uid {} may use this port", name_,
                               theirs.length > 0 ? theirs.text() : std::string("?"),
                               owner ? std::to_string(*owner) : std::string("?"), owner_));
            continue;
        }
        // Starting a thread can throw; caught here, that costs one connection and not the
        // accepting thread.
        try {
            admit(std::move(client));
        } catch (const std::exception& e) {
            ownerGateLog()->error("{}: a connection could not be relayed: {}", name_, e.what());
        }
    }
}

void OwnerGate::admit(UniqueFd client) {
    std::size_t open = 0;
    {
        std::lock_guard lock(mutex_);
        // Only the acceptor thread adds entries, so the count cannot grow between this check and
        // the push_back below.
        open = relays_.size();
    }
    if (open >= MAX_CONNECTIONS) {
        refuse(fmt::format("{}: {} connections are open; one more is closed", name_, open));
        return;
    }
    const int on = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    auto entry = std::make_unique<Relay>();
    // Stays valid when `entry` is moved into the list, since only the pointer moves; reap joins
    // the thread before the Relay is destroyed.
    Relay* self = entry.get();
    const int stopFd = stop_.get();
    entry->thread = std::thread([this, self, stopFd, a = std::move(client)]() mutable {
        serve(a.get(), stopFd);
        // The descriptor is released before `done` is set, so a relay that counts as ended no
        // longer holds its client socket.
        a.reset();
        self->done = true;
    });
    std::lock_guard lock(mutex_);
    relays_.push_back(std::move(entry));
}

UniqueFd OwnerGate::connectInner() const {
    UniqueFd inner(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = inner_.string();
    // The path needs room for its terminating zero, so a path exactly as long as sun_path is
    // refused too; the copy below takes size() + 1 bytes.
    if (!inner || path.size() >= sizeof(address.sun_path)) {
        ownerGateLog()->error("{}: no socket to relay to", name_);
        return UniqueFd();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A socket behind whose queue is full must not hold the relay for long.
    const timeval bound{5, 0};
    ::setsockopt(inner.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    if (::connect(inner.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ownerGateLog()->error("{}: the relay cannot reach its socket: {}", name_, std::strerror(errno));
        return UniqueFd();
    }
    return inner;
}

void OwnerGate::serve(int client, int stopFd) {
    // The greeting's signature first, on this connection's own thread: a
    // client that sends nothing holds only its own place, for the idle time.
    unsigned char signature[SIGNATURE_BYTES];
    std::size_t got = 0;
    // Set once and not renewed by arriving bytes: the whole signature must come within one idle
    // time, so sending a byte now and then doesn't extend it.
    const auto until = SteadyClock::now() + idle_;
    while (got < SIGNATURE_BYTES) {
        // Asks only for what is missing, so bytes after the signature stay in the kernel's queue
        // for relay to read.
        const ssize_t n = ::recv(client, signature + got, SIGNATURE_BYTES - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // The client sent its end of stream. With nothing received the connection ends silently
        // below; with 1 to 9 bytes it counts as a refusal.
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        if (SteadyClock::now() >= until) {
            ownerGateLog()->warn("{}: a connection idle for {} ms closed", name_, idle_.count());
            return;
        }
        pollfd wait[2] = {{client, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(wait, 2, msUntil(until)) < 0 && errno != EINTR) return;
        if (wait[1].revents != 0) return;
    }
    if (got == 0) return;  // connected and closed: nothing to refuse
    // The length is tested first, so the last byte is looked at only once it has been received.
    if (got < SIGNATURE_BYTES || signature[0] != 0xFF || signature[SIGNATURE_BYTES - 1] != 0x7F) {
        TcpEnd ours, theirs;
        const bool ends = tcpEnds(client, ours, theirs);
        refuse(fmt::format("{}: a connection from {} refused: it does not open with a ZeroMQ 3 greeting", name_,
                           ends ? theirs.text() : std::string("?")));
        return;
    }
    UniqueFd inner = connectInner();
    // The signature was taken off the client's stream above, so it has to reach the inner socket
    // before relay passes anything on.
    if (!inner || !sendAll(inner.get(), reinterpret_cast<const char*>(signature), got, stopFd, idle_)) return;
    relay(client, inner.get(), stopFd);
}

void OwnerGate::relay(int a, int b, int stopFd) {
    char buffer[64 * 1024];
    // What the client sends after the signature: only what the socket
    // behind takes soundly passes.
    zmtp::ClientFrames frames({}, SIGNATURE_BYTES, true);
    std::string passing;
    // One deadline serves both directions: traffic either way keeps the connection open.
    auto until = SteadyClock::now() + idle_;
    for (;;) {
        pollfd wait[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(wait, 3, msUntil(until));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (wait[2].revents != 0) {
            // What the socket behind already answered still goes out.
            for (ssize_t n; (n = ::recv(b, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) {
                // A short or failed send ends the handover, because waiting for the client here
                // would delay stop().
                if (::send(a, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT) != n) break;
            }
            return;
        }
        if (ready == 0) {
            if (SteadyClock::now() < until) continue;
            ownerGateLog()->warn("{}: a connection idle for {} ms closed", name_, idle_.count());
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: after a hang-up or error, recv returns 0 or
            // fails, and that ends the relay.
            if (wait[i].revents == 0) continue;
            const int from = wait[i].fd, to = wait[1 - i].fd;
            const ssize_t n = ::recv(from, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return;
            const char* out = buffer;
            auto size = static_cast<std::size_t>(n);
            // Only the client's bytes go through the frame check; answers from the inner socket
            // pass unchanged.
            if (from == a) {
                passing.clear();
                // A non-null result is the reason for closing, and nothing from this read is
                // forwarded then, not even what `passing` already holds.
                if (const char* why = frames.take(buffer, size, passing)) {
                    refuse(fmt::format("{}: a connection is closed: {}", name_, why));
                    return;
                }
                out = passing.data();
                size = passing.size();
            }
            // Returns true at once if `passing` is empty. While it waits for a slow reader, this
            // thread reads from neither side, so the senders are held back by their own full
            // socket buffers.
            if (!sendAll(to, out, size, stopFd, idle_)) return;
            until = SteadyClock::now() + idle_;
        }
    }
}

}  // namespace quillon::platform
