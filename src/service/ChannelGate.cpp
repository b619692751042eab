/*
 * Relays loopback TCP clients to a Unix-domain socket on one epoll thread and remembers which uid
 * owns each connection. start() opens the port, fits the caps to the descriptors and starts the
 * thread; acceptAll() finds the owner, and admit() pairs the client with a new inner socket. After
 * that readFrom() moves bytes into a pending string, passing the client's through
 * takeFromClient(), flush() sends them, and watch() sets what epoll waits for next. The connection
 * tables go unlocked because they belong to that thread; open_ needs the mutex because callerOf()
 * may run on another.
 */
#include "service/ChannelGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/Ascii.h"
#include "platform/Log.h"
#include "platform/PeerOwner.h"
#include "platform/ZmtpFrames.h"

namespace quillon {

namespace {

// Made on first use, so it does not depend on the order in which static objects of other files are
// set up.
const logging::Logger& gateLog() {
    static const logging::Logger l = logging::get("ChannelGate");
    return l;
}

// Takes the error from errno, so it must directly follow the failing call; a caller without a
// failed system call sets errno first.
[[noreturn]] void failGate(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// epoll keys: the listener, the stop event, and per connection id<<1 with the
// low bit set for the client's side.
constexpr std::uint64_t LISTENER = 0;
// Connection ids start at 1, so their keys start at 2 and cannot meet LISTENER or STOP. Id 5, for
// example, has key 11 for the client's side and 10 for the inner side, and key >> 1 gives 5 for
// both.
constexpr std::uint64_t STOP = 1;

using platform::zmtp::GREETING_BYTES;
using platform::zmtp::readBigEndian;
constexpr unsigned char SHORT_COMMAND = 0x04;
constexpr unsigned char LONG_COMMAND = 0x06;

// Writes the highest byte first: 300 in a width of 4 becomes 00 00 01 2C. Bits above the width are
// dropped, so the caller picks one that holds the value.
void appendBigEndian(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The greeting as far as it has come: the signature (0xFF ... 0x7F), a
// major version of 3 or later, and the NULL mechanism (zero-padded).
bool greetingSoFarIsGood(const std::string& g) {
    // Plain char may be signed, in which case 0xFF would read as -1 and the comparisons below
    // would fail.
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(g[i]); };
    if (!g.empty() && at(0) != 0xFF) return false;
    if (g.size() > 9 && at(9) != 0x7F) return false;
    if (g.size() > 10 && at(10) < 3) return false;
    // The sixteen bytes not listed are zero, so a longer name that merely begins with NULL fails
    // the comparison as well.
    static const char mechanism[20] = {'N', 'U', 'L', 'L'};
    for (std::size_t i = 12; i < 32 && i < g.size(); ++i)
        if (g[i] != mechanism[i - 12]) return false;
    // A prefix with nothing wrong in it passes, the empty one included, so the caller must check
    // the length itself before treating the greeting as complete.
    return true;
}

// The length of the command frame at the start of `head` (flags, size,
// body), 0 while its size is not complete yet, or absent when it is no
// command frame within the bound.
std::optional<std::size_t> commandLength(const std::string& head) {
    if (head.empty()) return 0;
    const auto flags = static_cast<unsigned char>(head[0]);
    // The flags byte is compared whole, so a message frame or a command with further bits set gets
    // a size width of 0 and is refused on its first byte.
    const std::size_t sizeBytes = flags == SHORT_COMMAND ? 1 : flags == LONG_COMMAND ? 8 : 0;
    if (sizeBytes == 0) return std::nullopt;
    if (head.size() < 1 + sizeBytes) return 0;
    const std::uint64_t body = readBigEndian(head, 1, sizeBytes);
    // Judged from the size field alone, before the body is awaited. This bounds what a client can
    // make the gate collect in head, and keeps the addition below from overflowing.
    if (body > ChannelGate::MAX_READY_BYTES) return std::nullopt;
    return 1 + sizeBytes + static_cast<std::size_t>(body);
}

}  // namespace

// The state of one client and its inner socket. It lives in all_ and owns both descriptors, so
// erasing it there closes both sides together.
struct ChannelGate::Connection {
    enum class Phase { Greeting, Ready, Relay };
    std::uint64_t id = 0;
    uid_t owner = 0;
    std::string routingId;
    platform::UniqueFd client, inner;
    // Moves forward only, from Greeting through Ready to Relay; takeFromClient() makes both steps.
    Phase phase = Phase::Greeting;
    std::string head;  // the greeting so far, then the READY command so far
    // After the READY.
    platform::zmtp::ClientFrames frames{{MAX_MESSAGE_FRAMES, MAX_MESSAGE_BYTES}, GREETING_BYTES, false};
    // Bytes accepted for each side but not yet sent. A full string stops reading from the opposite
    // side, see watch().
    std::string toInner, toClient;
    // The event masks epoll currently holds for the two sockets, kept so that watch() can skip
    // system calls that would change nothing.
    std::uint32_t clientEvents = 0, innerEvents = 0;
};

ChannelGate::ChannelGate(std::filesystem::path inner, std::optional<uid_t> servedUser)
    : inner_(std::move(inner)), servedUser_(servedUser) {}

// A std::thread destroyed while joinable ends the process, so the thread is joined here even if
// the owner did not call stop().
ChannelGate::~ChannelGate() {
    stop();
}

// Copies every property except Identity, in order, then appends its own Identity and builds a new
// header. A READY that holds nothing but an Identity, renamed to "gate-7", gets a body of 6 + 1 +
// 8 + 4 + 6 = 25 bytes and a frame of 27.
std::optional<std::string> ChannelGate::renameReady(std::string_view frame, const std::string& routingId) {
    if (frame.size() < 2 || routingId.empty() || routingId.size() > 255) return std::nullopt;
    const auto flags = static_cast<unsigned char>(frame[0]);
    const std::size_t header = flags == SHORT_COMMAND ? 2 : flags == LONG_COMMAND ? 9 : 0;
    // The size field must match the bytes given exactly. The length test comes first because the
    // subtraction would wrap around on a shorter frame.
    if (header == 0 || frame.size() < header || readBigEndian(frame, 1, header - 1) != frame.size() - header)
        return std::nullopt;
    const std::string_view body = frame.substr(header);
    // The first body byte is the length of the command's name. A one-byte body yields an empty
    // name here and is refused, not read past its end.
    if (body.empty() || body.substr(1, static_cast<unsigned char>(body[0])) != "READY" ||
        static_cast<unsigned char>(body[0]) != 5)
        return std::nullopt;
    std::string out(body.substr(0, 6));
    for (std::size_t at = 6; at < body.size();) {
        const std::size_t nameLength = static_cast<unsigned char>(body[at]);
        // The name and the four size bytes must lie inside the body before they are read; an empty
        // name is malformed.
        if (nameLength == 0 || at + 1 + nameLength + 4 > body.size()) return std::nullopt;
        const std::string name(body.substr(at + 1, nameLength));
        const std::uint64_t valueLength = readBigEndian(body, at + 1 + nameLength, 4);
        const std::size_t whole = 1 + nameLength + 4 + static_cast<std::size_t>(valueLength);
        // The value's length comes from the client, so it is checked before anything is copied. As
        // whole is at least 6, the loop advances each time and ends exactly at the body's end.
        if (at + whole > body.size()) return std::nullopt;
        // Compared without regard to case, so that a differently spelled Identity does not survive
        // beside the gate's own. Several of them are all dropped.
        if (!ascii::equalsIgnoreCase(name, "Identity")) out += body.substr(at, whole);
        at += whole;
    }
    out += '\x08';
    out += "Identity";
    appendBigEndian(out, routingId.size(), 4);
    out += routingId;
    std::string renamed;
    // One size byte holds at most 255, so a body of 256 bytes takes the long form with eight. A
    // short frame from the client can thus leave as a long one.
    if (out.size() <= 255) {
        renamed += static_cast<char>(SHORT_COMMAND);
        renamed += static_cast<char>(out.size());
    } else {
        renamed += static_cast<char>(LONG_COMMAND);
        appendBigEndian(renamed, out.size(), 8);
    }
    return renamed + out;
}

void ChannelGate::start(const std::string& host, int port) {
    // A second call while the thread is unjoined changes nothing, even with another host or port.
    // That includes a thread whose loop ended on an error, until stop() has joined it.
    if (thread_.joinable()) return;
    const bool v6 = host == "::1";
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!stop_ || !epoll_) failGate("epoll");
    listen_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listen_) failGate("socket");
    const int on = 1;
    ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        ::setsockopt(listen_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        if (host != "127.0.0.1") {
            // No system call failed here, so errno is set by hand for failGate() to report.
            errno = EINVAL;
            failGate("the command channel binds loopback only");
        }
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
    }
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) failGate("bind");
    if (::listen(listen_.get(), SOMAXCONN) != 0) failGate("listen");
    // Reads the address back because port 0 lets the kernel choose; port_ then holds the real
    // number.
    if (::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) failGate("getsockname");
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    for (auto [fd, key] : {std::pair{listen_.get(), LISTENER}, std::pair{stop_.get(), STOP}}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) failGate("epoll_ctl");
    }
    buffer_ = std::make_unique<char[]>(MAX_BUFFERED);
    // Runs after the gate's own descriptors are open, so that they are counted, and before the
    // thread starts, so that the thread reads caps_ without a lock.
    fitCapsToDescriptors();
    thread_ = std::thread([this] { loop(); });
}

// Room for 3000 descriptors means 1000 connections, giving 250 per uid and 500 for the others. The
// full caps need 4096 + 2 * 2048 = 8192 connections, or 24576 descriptors. With room for fewer
// than four connections both caps become 0.
ChannelGate::Caps ChannelGate::capsFor(std::size_t free) {
    const std::size_t connections = free / DESCRIPTORS_PER_CONNECTION;
    Caps caps;
    if (connections >= caps.others + 2 * caps.perUser) return caps;
    // Root and the served user a quarter each, the others half.
    caps.perUser = connections / 4;
    caps.others = 2 * caps.perUser;
    return caps;
}

void ChannelGate::fitCapsToDescriptors() {
    // The usual soft limit of 1024 (a service started without its unit)
    // holds far fewer connections than the hard one.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        gateLog()->error("The descriptor limit is unknown ({}): the command channel keeps its caps",
                         std::strerror(errno));
        return;
    }
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        // When raising fails, the limit is read again, since files already holds the value that
        // was refused.
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::getrlimit(RLIMIT_NOFILE, &files);
    }
    // Those open now: the socket behind, the port, the logs and the rest
    // of the process (the listing's own descriptor not counted).
    std::size_t open = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++open;
    // Leaves out the descriptor of the listing itself, so 21 entries count as 20. The test keeps a
    // failed listing at 0 instead of wrapping around.
    open = open > 0 ? open - 1 : 0;
    const std::size_t limit = files.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max()
                                                              : static_cast<std::size_t>(files.rlim_cur);
    const std::size_t kept = open + RESERVED_DESCRIPTORS;
    // With a limit of 1024 and 20 open, kept is 84 and 940 remain: 313 connections, 78 per uid and
    // 156 for the others. The test avoids an unsigned wrap when the limit is below kept.
    caps_ = capsFor(limit > kept ? limit - kept : 0);
    gateLog()->info(
        "The command channel admits {} connections of other users at once and {} of each uid (descriptor limit {}, "
        "{} open, {} kept for the rest of the service, {} a connection)",
        caps_.others, caps_.perUser, limit, open, RESERVED_DESCRIPTORS, DESCRIPTORS_PER_CONNECTION);
    if (caps_.perUser < MIN_CONNECTIONS_PER_USER) {
        // The inverse of capsFor(): the per-uid share is a quarter, so 4 * 2 connections of 3
        // descriptors each are needed, 24 on top of kept.
        const std::size_t needed = kept + DESCRIPTORS_PER_CONNECTION * 4 * MIN_CONNECTIONS_PER_USER;
        gateLog()->error(
            "The descriptor limit of {} is too small for the command channel: it needs at least {}; root and the "
            "agents may not get through until the service runs with a higher limit (LimitNOFILE)",
            limit, needed);
    }
}

// May be called before start() or repeatedly: an empty stop_ is skipped, as is a thread that is
// not joinable.
void ChannelGate::stop() {
    if (stop_) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(stop_.get(), &one, sizeof(one));
    }
    // The thread must have ended before the tables are cleared, since it uses them without a lock.
    // open_ still needs the mutex, as callerOf() may be running.
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mutex_);
        open_.clear();
    }
    all_.clear();
    perUser_.clear();
    others_ = 0;
    listen_.reset();
    if (refusalsHeld_ > 0) {
        gateLog()->warn("{} more connections to the command channel refused since the last such line", refusalsHeld_);
        refusalsHeld_ = 0;
    }
}

// Returns a copy of the uid, so the answer stays valid after the lock is released even if the
// connection closes meanwhile.
std::optional<uid_t> ChannelGate::callerOf(std::string_view routingId) const {
    std::lock_guard lock(mutex_);
    auto it = open_.find(routingId);
    if (it == open_.end()) return std::nullopt;
    return it->second;
}

// The first refusal is logged at once. Later ones within the interval are counted, and the next
// line after it carries the count; stop() reports what is left.
void ChannelGate::refuse(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (refusalEverLogged_ && now - refusalLogged_ < REFUSAL_LOG_INTERVAL) {
        ++refusalsHeld_;
        return;
    }
    const std::size_t held = std::exchange(refusalsHeld_, 0);
    refusalEverLogged_ = true;
    refusalLogged_ = now;
    if (held == 0) {
        gateLog()->warn("{}", line);
    } else {
        gateLog()->warn("{} ({} more refused since the last such line)", line, held);
    }
}

void ChannelGate::loop() {
    epoll_event events[128];
    for (;;) {
        const int ready = ::epoll_wait(epoll_.get(), events, 128, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            gateLog()->error("The command channel's gate stops: waiting failed: {}", std::strerror(errno));
            return;
        }
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t key = events[i].data.u64;
            // The stop event is not read, so it stays readable; the remaining events of the round
            // are dropped.
            if (key == STOP) return;
            if (key == LISTENER) {
                acceptAll();
                continue;
            }
            auto it = all_.find(key >> 1);
            // Ids are not reused, so a stale event cannot hit a connection admitted later in the
            // same round.
            if (it == all_.end()) continue;  // closed earlier in this round
            Connection& c = *it->second;
            const bool clientSide = (key & 1) != 0;
            const std::uint32_t watched = clientSide ? c.clientEvents : c.innerEvents;
            const std::uint32_t got = events[i].events;
            // Writing goes first, which may make room before the read below. close() destroys c,
            // so nothing may touch c after it.
            if ((got & EPOLLOUT) != 0 && !flush(c, clientSide)) {
                close(c.id);
                continue;
            }
            if ((got & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                // epoll reports a hang-up or error even when it was not asked for. Without closing
                // here, a side that is not being read would wake the loop again and again.
                if ((watched & EPOLLIN) == 0) {
                    // A side that hung up while its reader was held back.
                    if ((got & (EPOLLHUP | EPOLLERR)) != 0) close(c.id);
                    continue;
                }
                readFrom(c, clientSide);
                continue;
            }
            watch(c);
        }
    }
}

void ChannelGate::acceptAll() {
    // At most 64 a round, so that a burst of new clients does not starve the open ones. The
    // listener is level-triggered, and those still queued wake the loop again.
    for (int i = 0; i < 64; ++i) {
        platform::UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
            // Out of descriptors or memory: the connection waits in the
            // queue; look again after a pause.
            refuse(std::string("accepting a connection to the command channel failed: ") + std::strerror(errno));
            // Waiting on the stop event instead of sleeping lets stop() cut the pause short.
            // Without a pause the waiting connection would make the loop spin.
            pollfd pause{stop_.get(), POLLIN, 0};
            ::poll(&pause, 1, 100);
            return;
        }
        // Decided on the accepted socket itself, before a byte is read.
        platform::TcpEnd ours, theirs;
        const auto owner = platform::tcpPeerOwner(client.get(), ours, theirs);
        if (!owner) {
            refuse(fmt::format("a connection to the command channel from {} is closed: its owner cannot be named",
                               theirs.length > 0 ? theirs.text() : std::string("?")));
            continue;
        }
        // Root's connections (its monitoring among them) and the served
        // user's (its agent's) are bounded by their own cap alone: other
        // users filling the gate never lock them out.
        if (!exempt(*owner) && others_ >= caps_.others) {
            refuse(fmt::format("{} connections of other users to the command channel are open; one more is closed",
                               others_));
            continue;
        }
        const auto held = perUser_.find(*owner);
        // The count does not include the new connection: with a cap of 2, the third is refused. A
        // uid without an entry holds none.
        if (const std::size_t holds = held == perUser_.end() ? 0 : held->second; holds >= caps_.perUser) {
            refuse(
                fmt::format("uid {} holds {} connections to the command channel; one more is closed", *owner, holds));
            continue;
        }
        admit(std::move(client), *owner);
    }
}

// Owns the client from the start, so each early return closes it. The tables are filled last,
// which leaves no counts to undo on failure.
void ChannelGate::admit(platform::UniqueFd client, uid_t owner) {
    platform::UniqueFd inner(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = inner_.string();
    // The path also needs its terminating zero, so one as long as sun_path itself is already too
    // long.
    if (!inner || path.size() >= sizeof(address.sun_path)) {
        gateLog()->error("The command channel's gate has no socket to relay to");
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Never waits: with the socket behind's queue full (EAGAIN) the client
    // is closed, and a ZeroMQ client connects again, rather than every
    // other connection stalling behind this one.
    if (::connect(inner.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        refuse(std::string("the command channel's gate cannot reach its socket: ") + std::strerror(errno));
        return;
    }
    const int on = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

    auto c = std::make_unique<Connection>();
    c->id = nextId_++;
    c->owner = owner;
    c->routingId = "gate-" + std::to_string(c->id);
    c->client = std::move(client);
    c->inner = std::move(inner);
    for (auto [fd, key] : {std::pair{c->client.get(), (c->id << 1) | 1}, std::pair{c->inner.get(), c->id << 1}}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            gateLog()->error("The command channel's gate cannot watch a connection: {}", std::strerror(errno));
            return;
        }
    }
    c->clientEvents = c->innerEvents = EPOLLIN;
    {
        // Entered before any byte is relayed, so the owner can already be looked up when the first
        // request arrives behind.
        std::lock_guard lock(mutex_);
        open_.emplace(c->routingId, owner);
    }
    const std::uint64_t id = c->id;
    ++perUser_[owner];
    if (!exempt(owner)) ++others_;
    all_.emplace(id, std::move(c));
}

void ChannelGate::readFrom(Connection& c, bool fromClient) {
    char* const buffer = buffer_.get();
    // No more than the direction may still hold.
    const std::size_t held = fromClient ? c.toInner.size() : c.toClient.size();
    // toInner can pass the bound slightly, since renameReady() may lengthen the command and head
    // adds bytes from earlier reads. This test keeps the subtraction in recv() from wrapping
    // around.
    if (held >= MAX_BUFFERED) {
        watch(c);
        return;
    }
    const int from = fromClient ? c.client.get() : c.inner.get();
    const ssize_t n = ::recv(from, buffer, MAX_BUFFERED - held, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // An end of stream or an error on one side ends both; there is no half-open relay.
    if (n <= 0) {
        close(c.id);
        return;
    }
    const auto size = static_cast<std::size_t>(n);
    if (fromClient) {
        // What this read already added to toInner is dropped with the connection, because close()
        // comes before any flush().
        if (const char* why = takeFromClient(c, buffer, size)) {
            refuse(fmt::format("a connection to the command channel of uid {} is closed: {}", c.owner, why));
            close(c.id);
            return;
        }
    } else {
        c.toClient.append(buffer, size);
    }
    // Sent at once instead of waiting for a writable event; what the kernel does not take stays
    // pending, and watch() then asks for EPOLLOUT.
    if (!flush(c, !fromClient)) {
        close(c.id);
        return;
    }
    watch(c);
}

// One read may hold the end of the greeting, the READY and the first frames, so each phase falls
// through to the next with what is left. Returning nullptr partway means that more bytes are
// needed.
const char* ChannelGate::takeFromClient(Connection& c, const char* data, std::size_t size) {
    static constexpr const char* NOT_ZEROMQ = "it is no ZeroMQ 3 client with the NULL mechanism";
    if (c.phase == Connection::Phase::Greeting) {
        const std::size_t take = std::min(size, GREETING_BYTES - c.head.size());
        c.head.append(data, take);
        if (!greetingSoFarIsGood(c.head)) return NOT_ZEROMQ;
        c.toInner.append(data, take);
        data += take;
        size -= take;
        if (c.head.size() < GREETING_BYTES) return nullptr;
        c.head.clear();
        c.phase = Connection::Phase::Ready;
    }
    // Declared outside the block because data points into it until frames.take() has run.
    std::string rest;  // what came after the READY
    if (c.phase == Connection::Phase::Ready) {
        c.head.append(data, size);
        const auto length = commandLength(c.head);
        if (!length) return NOT_ZEROMQ;
        if (*length == 0 || c.head.size() < *length) return nullptr;
        auto renamed = renameReady(std::string_view(c.head).substr(0, *length), c.routingId);
        if (!renamed) return NOT_ZEROMQ;
        c.toInner += *renamed;
        rest = c.head.substr(*length);
        c.head.clear();
        c.head.shrink_to_fit();
        c.phase = Connection::Phase::Relay;
        data = rest.data();
        size = rest.size();
    }
    // Each frame's header is judged before its body passes, and each command
    // is taken whole.
    return c.frames.take(data, size, c.toInner);
}

// False means that the connection is broken and the caller must close it. A full socket is a
// success, with the unsent tail left in pending.
bool ChannelGate::flush(Connection& c, bool toClient) {
    std::string& pending = toClient ? c.toClient : c.toInner;
    const int to = toClient ? c.client.get() : c.inner.get();
    std::size_t sent = 0;
    while (sent < pending.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end
        // the process.
        const ssize_t n = ::send(to, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    pending.erase(0, sent);
    return true;
}

// Each side is read while the opposite string has room, and watched for writing while its own
// holds bytes. Leaving EPOLLOUT on with nothing to send would wake the loop constantly.
void ChannelGate::watch(Connection& c) {
    const auto want = [](bool read, bool write) {
        return (read ? static_cast<std::uint32_t>(EPOLLIN) : 0u) | (write ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
    };
    const std::uint32_t client = want(c.toInner.size() < MAX_BUFFERED, !c.toClient.empty());
    const std::uint32_t inner = want(c.toClient.size() < MAX_BUFFERED, !c.toInner.empty());
    for (auto [fd, key, now, was] : {std::tuple{c.client.get(), (c.id << 1) | 1, client, &c.clientEvents},
                                     std::tuple{c.inner.get(), c.id << 1, inner, &c.innerEvents}}) {
        if (now == *was) continue;
        epoll_event event{};
        event.events = now;
        event.data.u64 = key;
        // Recorded only on success, so a failed change is tried again at the next call.
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0) *was = now;
    }
}

void ChannelGate::close(std::uint64_t id) {
    auto it = all_.find(id);
    // An id that is already gone is ignored, so the counts are not lowered twice.
    if (it == all_.end()) return;
    {
        // First the id goes: from here on the connection's requests belong
        // to nobody.
        std::lock_guard lock(mutex_);
        open_.erase(it->second->routingId);
    }
    // Entries that reach zero are removed, so the map holds no uid without connections.
    if (auto user = perUser_.find(it->second->owner); user != perUser_.end() && --user->second == 0)
        perUser_.erase(user);
    if (!exempt(it->second->owner)) --others_;
    // Comes last: it destroys the Connection, whose owner and routingId the steps above still
    // read.
    all_.erase(it);
}

}  // namespace quillon
