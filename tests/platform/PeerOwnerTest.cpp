// Who owns the other end of a loopback connection, asked of the kernel both
// ways, and the gate that admits only one user's connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/OwnerGate.h"
#include "platform/PeerOwner.h"
#include "platform/UniqueFd.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon::platform {
namespace {

using namespace std::chrono_literals;
using quillon::testing::OtherUserClient;
using quillon::testing::scaled;

using Lookup = std::function<std::optional<uid_t>(const TcpEnd&, const TcpEnd&)>;

// Tests that walk this table put the same question to each row, so the two single ways and the
// combined one are held to equal answers. The end whose owner is wanted goes first, the opposite
// end second.
const std::pair<const char*, Lookup> kLookups[] = {
    {"sock_diag", tcpSocketOwnerByDiag},
    {"/proc/net", tcpSocketOwnerByProcNet},
    {"either", tcpSocketOwner},
};

// A listening socket on the loopback address of the family.
UniqueFd listenOn(int family, int& port) {
    // The port in the zeroed address stays 0, so the kernel picks a free one and parallel runs do
    // not collide.
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(a);
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        length = sizeof(a);
    }
    // On failure the caller gets an empty descriptor and `port` keeps its old value, so the
    // descriptor has to be checked before the port is used.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 4) != 0) {
        return UniqueFd();
    }
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // getsockname has overwritten the address with the bound one. Its port is in network order,
    // and `port` is handed out in host order, as connectTo takes it.
    port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return fd;
}

// The kernel completes a loopback connection from the listener's backlog, so connect returns
// before anybody accepts. That lets a test connect first and accept afterwards on a single thread.
// Any failure to connect gives an empty descriptor.
UniqueFd connectTo(int family, int port) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return UniqueFd();
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return UniqueFd();
    }
    return fd;
}

TEST(PeerOwnerTest, BothWaysNameTheOwnerOfALoopbackPeerOfEitherFamily) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        int port = 0;
        UniqueFd server = listenOn(family, port);
        if (!server && family == AF_INET6) continue;  // no IPv6 loopback here
        ASSERT_TRUE(server);
        UniqueFd client = connectTo(family, port);
        ASSERT_TRUE(client);
        UniqueFd accepted(::accept(server.get(), nullptr, nullptr));
        ASSERT_TRUE(accepted);
        // Seen from the accepted socket, `ours` is the listener's side and `theirs` the client's,
        // whose port the kernel chose at connect.
        TcpEnd ours, theirs;
        ASSERT_TRUE(tcpEnds(accepted.get(), ours, theirs));
        EXPECT_EQ(ours.port(), port);
        for (const auto& [name, lookup] : kLookups) {
            SCOPED_TRACE(name);
            // Both sockets belong to this process, so its effective uid is the right answer
            // whichever end is asked about.
            EXPECT_EQ(lookup(theirs, ours), ::geteuid());
            // Our own end is ours too; an end nobody holds has no owner.
            EXPECT_EQ(lookup(ours, theirs), ::geteuid());
            TcpEnd nobody = theirs;
            // This serves the IPv6 round as well: sin_port and sin6_port both lie directly behind
            // the two-byte family field. No connected socket has port 0, so the changed end
            // matches nothing.
            reinterpret_cast<sockaddr_in&>(nobody.address).sin_port = 0;
            EXPECT_EQ(lookup(nobody, ours), std::nullopt);
        }
        // Here only a descriptor is given and the ends are worked out from it. Asking from both
        // sides shows that the answer does not depend on which side accepted.
        EXPECT_EQ(tcpPeerOwner(accepted.get()), ::geteuid());
        EXPECT_EQ(tcpPeerOwner(client.get()), ::geteuid());
    }
    // Neither a connected socket nor a socket at all.
    int port = 0;
    // A listener has a local address but no peer, so the question fails before any owner can be
    // looked up.
    UniqueFd unconnected = listenOn(AF_INET, port);
    EXPECT_EQ(tcpPeerOwner(unconnected.get()), std::nullopt);
    EXPECT_EQ(tcpPeerOwner(STDIN_FILENO), std::nullopt);
    EXPECT_EQ(tcpPeerOwner(-1), std::nullopt);
}

TEST(PeerOwnerTest, AListenerOnTheAskedAddressIsNoConnectionsOwner) {
    // A listener (on the loopback address, or on every address) and no
    // connection: asked for a connection to its port from a port nobody
    // holds, every way answers none, not the listener's owner.
    const std::pair<const char*, in_addr_t> listeners[] = {
        {"loopback listener", htonl(INADDR_LOOPBACK)},
        {"wildcard listener", htonl(INADDR_ANY)},
    };
    // The kernel's socket lookup falls back from connections to listeners, so a listener matching
    // the local address can come back for a connection that does not exist. The wildcard row
    // matters because such a listener also matches a question about 127.0.0.1.
    for (const auto& [what, bound] : listeners) {
        SCOPED_TRACE(what);
        UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = bound;
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(::listen(listener.get(), 4), 0);
        socklen_t length = sizeof(a);
        // The bind asked for port 0; only after this call does `a` hold the port the kernel gave.
        ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
        TcpEnd local, remote;
        auto& l = reinterpret_cast<sockaddr_in&>(local.address);
        l.sin_family = AF_INET;
        l.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Copied as it stands, since both fields are in network order.
        l.sin_port = a.sin_port;
        local.length = sizeof(sockaddr_in);
        // The copy takes over family, address and length, so the two ends differ in nothing but
        // the port set next.
        remote = local;
        reinterpret_cast<sockaddr_in&>(remote.address).sin_port = htons(1);
        for (const auto& [name, lookup] : kLookups) {
            SCOPED_TRACE(name);
            EXPECT_EQ(lookup(local, remote), std::nullopt);
        }
    }
}

// Where both ends are our own, a lookup that mixed them up would still give the right uid. With a
// client of another user the two ends have different owners, so a swapped answer shows.
TEST(PeerOwnerTest, APeerOfAnotherUserIsNamedByItsUid) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    int port = 0;
    UniqueFd server = listenOn(AF_INET, port);
    ASSERT_TRUE(server);
    OtherUserClient client;
    client.start(port, "", scaled(10s));
    UniqueFd accepted(::accept(server.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    TcpEnd ours, theirs;
    ASSERT_TRUE(tcpEnds(accepted.get(), ours, theirs));
    for (const auto& [name, lookup] : kLookups) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lookup(theirs, ours), OtherUserClient::UID);
    }
    EXPECT_EQ(tcpPeerOwner(accepted.get()), OtherUserClient::UID);
    // The client is expected to see its connection closed without a byte, so our end has to go
    // before its result is collected.
    accepted.reset();
    EXPECT_EQ(client.finish(scaled(10s)), OtherUserClient::Result::ClosedSilent);
}

// A Unix-domain echo server: what the gate relays to.
class Echo {
  public:
    // The socket is bound and listening before the thread starts, so a connection can be made as
    // soon as the constructor returns. A failed bind does not throw; it is kept for bound(), which
    // the tests assert first.
    explicit Echo(const std::filesystem::path& path) {
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // One byte less than the array is copied, so the last byte of the zeroed structure remains
        // as the terminator.
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_.get(), 4) == 0;
        thread_ = std::thread([this] {
            for (;;) {
                // Connections are served one after another: the next is accepted only when the
                // present one has ended, and until then it waits in the backlog.
                UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
                if (!c) return;
                // Counted before anything is echoed, so a test that has its echo back can read the
                // count without waiting.
                ++accepted;
                char buffer[256];
                // Zero (the peer closed) and a negative result (an error) both end this
                // connection, and the outer loop goes on to the next.
                for (ssize_t n; (n = ::recv(c.get(), buffer, sizeof(buffer), 0)) > 0;)
                    ::send(c.get(), buffer, n, MSG_NOSIGNAL);
            }
        });
    }
    // The shutdown wakes a thread blocked in accept, which then fails and ends the loop. The join
    // comes before the members go, because the thread uses them through `this`. A connection still
    // being served would hold up the join until its other end closes.
    ~Echo() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    bool bound() const { return bound_; }
    // Raised by the echo thread while the test's thread reads it, hence atomic.
    std::atomic<int> accepted{0};

  private:
    UniqueFd fd_;
    bool bound_ = false;
    std::thread thread_;
};

// The signature of a ZeroMQ 3 greeting (a routing id of none) and the
// version that follows it.
const std::string kGreeting("\xFF\0\0\0\0\0\0\0\x01\x7F\x03", 11);

// `size` bytes from `fd`, or what came before it closed.
std::string receive(int fd, std::size_t size) {
    // A result shorter than `size` means the other end closed, failed or fell silent; callers
    // notice by comparing what they got.
    std::string got;
    char buffer[512];
    while (got.size() < size) {
        pollfd wait{fd, POLLIN, 0};
        // The time limit is for each wait, not for the whole call: every chunk that arrives starts
        // it anew.
        if (::poll(&wait, 1, static_cast<int>(scaled(std::chrono::milliseconds(5s)).count())) != 1) break;
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // caller's next read.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), size - got.size()), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// A started gate admitting `owner`, with an echo server behind it.
struct GateOnEcho {
    // The echo server has to be bound before the gate starts, as the gate is given the path of its
    // socket. Port 0 leaves the choice to the kernel, and the tests read the result from
    // gate.port().
    explicit GateOnEcho(uid_t owner, const char* name = "test gate")
        : echo(dir / "inner.sock"), gate(name, owner, dir / "inner.sock") {
        gate.start(0);
    }
    // The order of these members matters. They are built from the folder up and destroyed in
    // reverse: the gate goes first and lets go of its connections, which frees the echo thread for
    // its join, and the folder with the socket goes last.
    quillon::testing::TempDir dir;
    Echo echo;
    OwnerGate gate;
};

// One connection is kept open across the refusal of another, so the test also shows that turning a
// stranger away leaves the owner's relay undisturbed. Without root the stranger's part is left out
// and the rest still runs.
TEST(OwnerGateTest, TheOwnersConnectionsAreRelayedAndAnotherUsersAreClosedUnread) {
    GateOnEcho f(::geteuid());
    Echo& echo = f.echo;
    OwnerGate& gate = f.gate;
    ASSERT_TRUE(echo.bound());
    ASSERT_GT(gate.port(), 0);

    UniqueFd own = connectTo(AF_INET, gate.port());
    ASSERT_TRUE(own);
    // The greeting has to come first, because the gate relays no connection that opens with
    // anything else.
    const std::string hello = kGreeting + "ping";
    ASSERT_EQ(::send(own.get(), hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(receive(own.get(), hello.size()), hello);
    EXPECT_EQ(echo.accepted.load(), 1);
    char buffer[8] = {};

    if (OtherUserClient::possible()) {
        OtherUserClient other;
        other.start(gate.port(), "ping", scaled(10s));
        // The wait for the result is longer than the client's own limit of 10s, so a slow client
        // reports its own end first.
        EXPECT_EQ(other.finish(scaled(15s)), OtherUserClient::Result::ClosedSilent);
        EXPECT_EQ(gate.refused(), 1u);
        // Still 1: the refused connection was never passed on to the echo server.
        EXPECT_EQ(echo.accepted.load(), 1);
    }
    // The admitted connection is still relayed; stop closes it.
    ASSERT_EQ(::send(own.get(), "pong", 4, 0), 4);
    ASSERT_EQ(::recv(own.get(), buffer, sizeof(buffer), 0), 4);
    gate.stop();
    // A read of 0 is an orderly close, so the stop ended the connection and did not merely cease
    // relaying.
    EXPECT_EQ(::recv(own.get(), buffer, sizeof(buffer), 0), 0);
}

// True when the other end closes `fd` within `bound` without sending a byte.
bool closedWithin(int fd, std::chrono::milliseconds bound) {
    // An end of stream and a reset make the descriptor readable just as data does; the read below
    // tells them apart.
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(bound.count())) != 1) return false;
    char byte;
    // A byte received gives 1 and so false. Zero is a close, and a negative result counts as
    // closed too, since TCP sends a reset when a socket is closed with input still unread.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The iterator's own descriptor on the folder is counted as well. It is there in every call, so
// two results can still be compared.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(OwnerGateTest, SoManyConnectionsAtMostAndEachSilentOneOnlyForTheIdleTime) {
    quillon::testing::TempDir dir;
    const auto inner = dir / "inner.sock";
    // Behind the gate: a socket that queues connections and never reads.
    UniqueFd behind(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, inner.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(::bind(behind.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(behind.get(), 128), 0);
    // Taken with `behind` already open. The inner block then destroys the gate and all clients
    // before the second count, so both cover the same set of descriptors.
    const std::size_t before = openDescriptors();
    {
        const auto idle = scaled(std::chrono::milliseconds(5s));
        OwnerGate gate("test gate", ::geteuid(), inner, idle);
        // Read before the gate starts and before any client connects, so no client's idle time can
        // have begun earlier. That makes the lower bound checked further down valid.
        const auto started = std::chrono::steady_clock::now();
        gate.start(0);
        std::vector<UniqueFd> held;
        for (std::size_t i = 0; i < OwnerGate::MAX_CONNECTIONS; ++i) {
            held.push_back(connectTo(AF_INET, gate.port()));
            ASSERT_TRUE(held.back());
        }
        // connect returns before the gate has accepted, so the count is awaited. Only with all
        // places known to be taken does the next connection test the cap.
        ASSERT_TRUE(quillon::testing::eventually([&] { return gate.relaying() == OwnerGate::MAX_CONNECTIONS; }, 3s));
        // One more is closed at once.
        UniqueFd extra = connectTo(AF_INET, gate.port());
        ASSERT_TRUE(extra);
        EXPECT_TRUE(closedWithin(extra.get(), scaled(std::chrono::milliseconds(3s))));
        // The silent ones are closed once the idle time has passed, not before.
        for (const UniqueFd& fd : held) {
            // The wait is the idle time plus slack for a loaded machine. A byte sent by the gate
            // would fail this check as well.
            EXPECT_TRUE(closedWithin(fd.get(), idle + scaled(std::chrono::milliseconds(10s))));
        }
        EXPECT_GE(std::chrono::steady_clock::now() - started, idle);
        // A client can see its close before the gate has given the place back, so this count too
        // is awaited.
        ASSERT_TRUE(quillon::testing::eventually([&] { return gate.relaying() == 0; }, 3s));
        // The places are free again.
        UniqueFd again = connectTo(AF_INET, gate.port());
        ASSERT_TRUE(again);
        EXPECT_TRUE(quillon::testing::eventually([&] { return gate.relaying() == 1; }, 3s));
        gate.stop();
        EXPECT_TRUE(closedWithin(again.get(), scaled(std::chrono::milliseconds(3s))));
    }
    // No descriptor is left behind.
    EXPECT_EQ(openDescriptors(), before);
}

TEST(OwnerGateTest, OnlyAConnectionOpeningWithAZeroMqGreetingReachesTheSocketBehind) {
    GateOnEcho f(::geteuid());
    Echo& echo = f.echo;
    OwnerGate& gate = f.gate;
    ASSERT_TRUE(echo.bound());
    // The text is 21 bytes long, so the length byte before it is 22 and the whole frame takes 23.
    // With the 84 bytes of filler that makes 107, the Content-Length the HTTP case announces.
    const std::string json = R"({"action":"DECOUPLE"})";
    // One unversioned frame: its length (with the flags byte), flags, body.
    const std::string frame = std::string(1, static_cast<char>(json.size() + 1)) + std::string(1, '\0') + json;
    // Each opening is sent whole on a connection of its own. The long-form row is the closest
    // miss: it shares its first eight bytes with the greeting and differs at the ninth (0x17, not
    // 0x01) and the tenth (0, not 0x7F).
    const struct {
        const char* what;
        std::string opening;
        bool shutWrite;  // the client closes its side after the opening
        bool relayed;
    } cases[] = {
        {"an HTTP request a web page can have sent",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 107\r\n\r\n" +
             std::string(84, '\x01') + frame,
         false, false},
        {"bare JSON", json, false, false},
        {"the unversioned framing", std::string(84, '\x01') + frame, false, false},
        {"an unversioned frame of the long form",
         std::string("\xFF\0\0\0\0\0\0\0\x17\0", 10) + json + std::string(5, ' '), false, false},
        {"the greeting's first bytes, then the end", kGreeting.substr(0, 5), true, false},
        {"a ZeroMQ 3 greeting", kGreeting + "\0NULL", false, true},
    };
    // The echo server's count runs on over all cases, so it is compared with the number relayed so
    // far.
    int reached = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UniqueFd client = connectTo(AF_INET, gate.port());
        ASSERT_TRUE(client);
        ASSERT_EQ(::send(client.get(), c.opening.data(), c.opening.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.opening.size()));
        // Closing only the sending side gives the gate an end of input after 5 bytes, while the
        // client can still watch for the close. Otherwise the gate would be left waiting for the
        // rest of the greeting.
        if (c.shutWrite) ::shutdown(client.get(), SHUT_WR);
        if (c.relayed) {
            EXPECT_EQ(receive(client.get(), c.opening.size()), c.opening);
            ++reached;
        } else {
            EXPECT_TRUE(closedWithin(client.get(), scaled(std::chrono::milliseconds(5s))));
        }
        // Read only after the echo or the close has been seen, when the gate has already decided
        // about this connection.
        EXPECT_EQ(echo.accepted.load(), reached);
    }
    // One row is relayed, so each of the others must have been counted as a refusal.
    EXPECT_EQ(gate.refused(), std::size(cases) - 1);
}

TEST(OwnerGateTest, ManyRefusalsMakeOneLinePerIntervalThatCountsThem) {
    // In place before the gate exists, so that no line of it is missed.
    logging::Capture capture;
    const auto started = std::chrono::steady_clock::now();
    // A gate of another user: each of these connections is refused.
    GateOnEcho f(OtherUserClient::UID, "refusing gate");
    Echo& echo = f.echo;
    OwnerGate& gate = f.gate;
    ASSERT_TRUE(echo.bound());
    constexpr std::size_t kConnections = 300;
    for (std::size_t i = 0; i < kConnections; ++i) {
        UniqueFd client = connectTo(AF_INET, gate.port());
        ASSERT_TRUE(client);
        // Waiting for each close before the next connect keeps the connections from piling up to
        // the cap, so it is the owner that causes every refusal here.
        ASSERT_TRUE(closedWithin(client.get(), scaled(std::chrono::milliseconds(5s))));
    }
    ASSERT_TRUE(quillon::testing::eventually([&] { return gate.refused() == kConnections; }, 5s));
    gate.stop();
    // The division rounds down: two and a half intervals count as 2.
    const auto intervals =
        static_cast<std::size_t>((std::chrono::steady_clock::now() - started) / OwnerGate::REFUSAL_LOG_INTERVAL);
    // Every refusal is told, most of them as a count.
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
        if (line.text.rfind("refusing gate:", 0) == 0 && line.text.find("refused") != std::string::npos) {
            lines.push_back(line.text);
        }
    }
    // One line may come at the start, one for each interval passed, and one at the stop with the
    // remaining count. For two and a half intervals that is 1 + 2 + 1 = 4, or intervals + 2.
    EXPECT_LE(lines.size(), intervals + 2) << capture.joined();
    // Few lines alone would also be the result of dropped refusals; the numbers told in them have
    // to add up to all 300.
    EXPECT_EQ(quillon::testing::refusalsTold(lines), kConnections) << capture.joined();
    EXPECT_EQ(echo.accepted.load(), 0);
}

// After a whole greeting and READY, only what the socket behind takes
// soundly passes: a PING cut short or with a context past 16 bytes closes the
// connection before it reaches the socket behind.
TEST(OwnerGateTest, OnlyAWellFormedPingPassesAfterTheHandshake) {
    GateOnEcho f(::geteuid());
    ASSERT_TRUE(f.echo.bound());
    // Signature, version and mechanism take 11 + 1 + 4 = 16 bytes, and the resize fills up with
    // zeros to the 64 bytes of a whole greeting.
    std::string greeting = kGreeting + std::string(1, '\0') + "NULL";
    greeting.resize(64, '\0');
    // The second byte, 0x19, is the 25 bytes that follow: 1 + 5 for the name READY, 1 + 11 for
    // Socket-Type, 4 for the value's length and 3 for REQ. With the two leading bytes that makes
    // 27, given outright because the literal contains zero bytes.
    const std::string ready = std::string("\x04\x19\x05READY\x0bSocket-Type\x00\x00\x00\x03REQ", 27);
    const std::string handshake = greeting + ready;
    const std::string ttl("\x00\x0a", 2);
    // The size byte of each PING agrees with its body, so the content alone decides: 5 is the name
    // with its length, 7 adds the two TTL bytes, and 0x18 (24) adds a context of 17, one more than
    // allowed.
    const struct {
        const char* what;
        std::string opening;
        std::string after;
        bool relayed;
    } cases[] = {
        {"a PING without its TTL", handshake, std::string("\x04\x05\x04PING", 7), false},
        {"a PING with a context past 16 bytes", handshake, "\x04\x18\x04PING" + ttl + std::string(17, 'c'), false},
        {"a message in place of the READY", greeting, std::string("\x00\x01x", 3), false},
        {"a PING with its TTL, then a request", handshake,
         "\x04\x07\x04PING" + ttl + std::string("\x01\x00\x00\x02{}", 6), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UniqueFd client = connectTo(AF_INET, f.gate.port());
        ASSERT_TRUE(client);
        const std::string bytes = c.opening + c.after;
        ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        if (c.relayed) {
            EXPECT_EQ(receive(client.get(), bytes.size()), bytes);
        } else {
            // At most what came before it went behind (and was echoed).
            const std::string back = receive(client.get(), bytes.size());
            // The handshake is 64 + 27 = 91 bytes. Should a 92nd byte come back, substr would
            // still give only 91 and the comparison would fail, so nothing of `after` can slip
            // through unnoticed.
            EXPECT_EQ(c.opening.substr(0, back.size()), back);
            EXPECT_TRUE(closedWithin(client.get(), scaled(std::chrono::milliseconds(5s))));
        }
    }
}

// With every place taken, each connection more is closed; the lines that say
// so are bounded like the gate's other refusals: one per interval, the rest
// counted.
TEST(OwnerGateTest, ConnectionsPastTheCapMakeOneLinePerIntervalThatCountsThem) {
    logging::Capture capture;
    const auto started = std::chrono::steady_clock::now();
    // Held by pointer so that the gate can be destroyed in the middle of the test, before the
    // lines are read.
    auto f = std::make_unique<GateOnEcho>(::geteuid(), "full gate");
    ASSERT_TRUE(f->echo.bound());
    std::vector<UniqueFd> held;
    for (std::size_t i = 0; i < OwnerGate::MAX_CONNECTIONS; ++i) {
        held.push_back(connectTo(AF_INET, f->gate.port()));
        ASSERT_TRUE(held.back());
    }
    // All places must be taken before the first extra connection, or the gate would admit some of
    // the hundred and the sum at the end would not fit.
    ASSERT_TRUE(quillon::testing::eventually([&] { return f->gate.relaying() == OwnerGate::MAX_CONNECTIONS; },
                                             scaled(std::chrono::milliseconds(5s))));
    constexpr std::size_t kMore = 100;
    for (std::size_t i = 0; i < kMore; ++i) {
        UniqueFd extra = connectTo(AF_INET, f->gate.port());
        ASSERT_TRUE(extra);
        ASSERT_TRUE(closedWithin(extra.get(), scaled(std::chrono::milliseconds(5s))));
    }
    // The gate's end writes the last count, so it has to come before the captured lines are
    // examined.
    f.reset();
    const auto intervals =
        static_cast<std::size_t>((std::chrono::steady_clock::now() - started) / OwnerGate::REFUSAL_LOG_INTERVAL);
    std::size_t full = 0, counted = 0;
    for (const auto& line : capture.lines()) {
        if (line.text.rfind("full gate:", 0) != 0) continue;
        if (line.text.find("connections are open") != std::string::npos) ++full;
        // "N more connections refused ..." at the stop, "(N more refused ...)"
        // on the line of a later interval.
        for (const char* tail : {" more connections refused", " more refused"}) {
            // The two phrases cannot both match one count, as "connections" stands between "more"
            // and "refused" in the first.
            if (const auto at = line.text.find(tail); at != std::string::npos) {
                // For "(12 more refused", `at` is the blank after 12. The search runs back from
                // there to the bracket, and one past it is where the digits begin.
                const auto from = line.text.find_last_of(" (", at - 1) + 1;
                counted += std::stoul(line.text.substr(from, at - from));
            }
        }
    }
    EXPECT_GE(full, 1u) << capture.joined();
    // The line written at the stop carries only a count and is not among these, so the bound is
    // one lower than for the lines of refused owners.
    EXPECT_LE(full, intervals + 1) << capture.joined();
    // Each full line stands for one refusal itself, and the counts cover the rest: one such line
    // and a count of 99 make 100.
    EXPECT_EQ(full + counted, kMore) << capture.joined();
}

}  // namespace
}  // namespace quillon::platform
