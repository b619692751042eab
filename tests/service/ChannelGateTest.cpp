// The command channel's gate in front of a real router on a Unix-domain
// socket: the READY command's routing id, and the caller a relayed request
// is known by while its connection lasts.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "ServiceSupport.h"
#include "platform/UniqueFd.h"
#include "service/ChannelGate.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::scaled;

// A command frame around the body: the short form while it fits.
std::string command(const std::string& body) {
    if (body.size() <= 255) return std::string(1, '\x04') + static_cast<char>(body.size()) + body;
    std::string out(1, '\x06');
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((body.size() >> shift) & 0xff);
    return out + body;
}

// One READY property: name, four-byte big-endian length, value.
std::string property(const std::string& name, const std::string& value) {
    std::string out(1, static_cast<char>(name.size()));
    out += name;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value.size() >> shift) & 0xff);
    return out + value;
}

TEST(ChannelGateReady, TheRoutingIdIsTheGatesWhateverTheClientSays) {
    const std::string ready = "\x05READY";
    const std::string type = property("Socket-Type", "REQ");
    const std::string ours = property("Identity", "gate-7");
    // 255 bytes in all: the last that fits the short form.
    const std::string fills = property("X-Pad", std::string(255 - ready.size() - type.size() - 10, 'p'));
    const std::string large = property("X-Pad", std::string(300, 'p'));
    struct Case {
        const char* what;
        std::string frame;
        std::optional<std::string> renamed;
    };
    const Case cases[] = {
        {"no identity", command(ready + type), command(ready + type + ours)},
        {"the client's own", command(ready + property("Identity", "gate-1") + type), command(ready + type + ours)},
        {"in capitals", command(ready + type + property("IDENTITY", "gate-1")), command(ready + type + ours)},
        {"grown past the short form", command(ready + type + fills), command(ready + type + fills + ours)},
        {"in the long form", command(ready + type + large), command(ready + type + large + ours)},
        {"another command", command("\x05HELLO" + type), std::nullopt},
        {"a property cut short", command(ready + type.substr(0, type.size() - 1)), std::nullopt},
        {"a size that is not the frame's", command(ready + type) + "x", std::nullopt},
        {"an empty property name", command(ready + property("", "x")), std::nullopt},
        {"a message frame, not a command", std::string("\x00\x06\x05READY", 8), std::nullopt},
    };
    ASSERT_EQ(command(ready + type + fills).size(), 257u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChannelGate::renameReady(c.frame, "gate-7"), c.renamed);
    }
}

// A router on a Unix-domain socket behind a gate on the loopback host.
struct Behind {
    explicit Behind(const std::string& host) {
        router.set(zmq::sockopt::linger, 0);
        router.set(zmq::sockopt::rcvtimeo, static_cast<int>(scaled(5000ms).count()));
        router.bind("ipc://" + (dir / "channel").string());
        gate.start(host, 0);
        endpoint = "tcp://" + (host == "::1" ? "[::1]" : host) + ":" + std::to_string(gate.port());
    }
    // The next request at the router: its routing id and text.
    std::pair<std::string, std::string> receive() {
        std::vector<zmq::message_t> frames;
        if (!zmq::recv_multipart(router, std::back_inserter(frames)) || frames.size() != 3) return {};
        return {frames[0].to_string(), frames[2].to_string()};
    }
    // A REQ client that has sent `text`, under its own routing id if given.
    zmq::socket_t ask(const std::string& text, const std::string& routingId = {}) {
        zmq::socket_t s(context, zmq::socket_type::req);
        s.set(zmq::sockopt::linger, 0);
        if (!routingId.empty()) s.set(zmq::sockopt::routing_id, routingId);
        if (endpoint.find('[') != std::string::npos) s.set(zmq::sockopt::ipv6, 1);
        s.connect(endpoint);
        s.send(zmq::buffer(text), zmq::send_flags::none);
        return s;
    }

    testing::TempDir dir;
    zmq::context_t context{1};
    zmq::socket_t router{context, zmq::socket_type::router};
    ChannelGate gate{dir / "channel"};
    std::string endpoint;
};

TEST(ChannelGateRelay, EachConnectionIsKnownByItsOwnerOnlyWhileItLasts) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        std::optional<Behind> made;
        try {
            made.emplace(host);
        } catch (const std::system_error& e) {
            // A machine without IPv6 loopback has no [::1] to listen on.
            if (std::string(host) == "::1" && e.code() == std::errc::address_not_available) continue;
            throw;
        }
        Behind& behind = *made;
        auto first = behind.ask("one");
        const auto [firstId, firstText] = behind.receive();
        EXPECT_EQ(firstText, "one");
        EXPECT_EQ(behind.gate.callerOf(firstId), ::geteuid());

        // A client naming itself after the first connection is still known
        // by an id of its own.
        auto second = behind.ask("two", firstId);
        const auto [secondId, secondText] = behind.receive();
        EXPECT_EQ(secondText, "two");
        EXPECT_NE(secondId, firstId);
        EXPECT_EQ(behind.gate.callerOf(secondId), ::geteuid());

        // Once its connection has closed, an id belongs to nobody.
        first.close();
        EXPECT_TRUE(testing::eventually([&] { return !behind.gate.callerOf(firstId); }, 5000ms));
        EXPECT_EQ(behind.gate.callerOf(secondId), ::geteuid());
        EXPECT_EQ(behind.gate.callerOf("gate-999999"), std::nullopt);
    }
}

// A connection to 127.0.0.1:port, and whether the gate kept it: the socket
// behind greets every relayed connection at once, and a refused one is closed.
bool keptOpen(int port, platform::UniqueFd& fd) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    pollfd wait{fd.get(), POLLIN, 0};
    char byte = 0;
    return ::poll(&wait, 1, static_cast<int>(scaled(5000ms).count())) == 1 && ::recv(fd.get(), &byte, 1, 0) == 1;
}

// A frame after the handshake: flags, size (one byte, or eight for the long
// form), body.
std::string frame(unsigned char flags, std::uint64_t size, std::size_t bodyBytes) {
    const bool large = size > 255 || (flags & 0x02) != 0;
    std::string out(1, static_cast<char>(flags | (large ? 0x02 : 0)));
    for (int shift = large ? 56 : 0; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
    return out + std::string(bodyBytes, 'r');
}
std::string frame(unsigned char flags, std::size_t size) {
    return frame(flags, size, size);
}
constexpr unsigned char MORE = 0x01, COMMAND = 0x04;

// True when the other end closes `fd` within `bound` (whatever it sent
// before: the socket behind's greeting and READY).
bool closedWithin(int fd, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) != 1) return false;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
}

// A raw client of 127.0.0.1:port that has passed the handshake as a REQ
// socket would; none when it could not.
platform::UniqueFd handshaken(int port) {
    platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        !testing::handshake(client.get(), testing::reqHello(), scaled(5000ms)))
        return platform::UniqueFd();
    return client;
}

TEST(ChannelGateRelay, AMessagePastWhatARequestMayBeClosesItsConnection) {
    Behind behind("127.0.0.1");
    const std::size_t bound = ChannelGate::MAX_MESSAGE_BYTES;
    std::string endless;
    for (int i = 0; i < 100000; ++i) endless += frame(MORE, 0);
    struct Case {
        const char* what;
        std::string frames;
        bool relayed;
    };
    const Case cases[] = {
        {"a request of the bound", frame(MORE, 0) + frame(0, bound), true},
        {"a request past the bound", frame(MORE, 0) + frame(0, bound + 1), false},
        {"two frames past it together", frame(MORE, bound / 2) + frame(0, bound / 2 + 1), false},
        {"a third frame", frame(MORE, 0) + frame(MORE, 0) + frame(0, 1), false},
        {"empty frames that never end", endless, false},
        {"a frame of 2^64-1 bytes", frame(0, ~std::uint64_t{0}, 16), false},
        {"a command flagged more follows", frame(COMMAND | MORE, 4), false},
        {"a command past its bound", frame(COMMAND, ChannelGate::MAX_READY_BYTES + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Messages go once the socket behind has greeted, as a REQ socket's do.
        const platform::UniqueFd client = handshaken(behind.gate.port());
        ASSERT_TRUE(client);
        const std::string& bytes = c.frames;
        // A closed connection ends the sending.
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(client.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (c.relayed) {
            const auto [id, text] = behind.receive();
            EXPECT_EQ(text.size(), bound);
            EXPECT_EQ(behind.gate.callerOf(id), ::geteuid()) << "the connection stays open";
        } else {
            EXPECT_TRUE(closedWithin(client.get(), scaled(5000ms)));
        }
    }
    // A normal request on the same port.
    auto after = behind.ask("after");
    EXPECT_TRUE(behind.receive().second == "after");
}

// What came back on `fd` within `bound`: one whole frame (short form), or
// what came before the other end closed (`closed` set).
std::string frameOrClose(int fd, std::chrono::milliseconds bound, bool& closed) {
    const auto end = std::chrono::steady_clock::now() + bound;
    std::string got;
    closed = false;
    char buffer[512];
    while (got.size() < 2 || got.size() < 2u + static_cast<unsigned char>(got[1])) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) != 1) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// After another connection's short request, a raw client sends one command:
// a well-formed PING gets its PONG, with the context it carried and nothing
// else; any other command closes the connection before the socket behind
// answers it (a PING cut short would be answered with 16 bytes read past its
// end: what the process last held there, the other request among it).
TEST(ChannelGateRelay, OnlyAWellFormedPingIsAnsweredAndItsPongCarriesOnlyItsContext) {
    Behind behind("127.0.0.1");
    const std::string ttl("\x00\x0a", 2);
    const std::string context16(16, 'c');
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> pong;  // the PONG's body, or closed
    };
    const Case cases[] = {
        {"a PING without its TTL", "\x04PING", std::nullopt},
        {"a PING with half a TTL", std::string("\x04PING\x00", 6), std::nullopt},
        {"a PING with a context past 16 bytes", "\x04PING" + ttl + context16 + "x", std::nullopt},
        {"a PONG with a context past 16 bytes", "\x04PONG" + context16 + "x", std::nullopt},
        {"a command the library drops", "\x05HELLO", std::nullopt},
        {"a name longer than the command", "\x09PING", std::nullopt},
        {"a PING with its TTL", "\x04PING" + ttl, std::string("\x04PONG")},
        {"a PING with 16 bytes of context", "\x04PING" + ttl + context16, "\x04PONG" + context16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto other = behind.ask(R"({"k":"HC0-PRIVATE-5528"})");
        ASSERT_EQ(behind.receive().second, R"({"k":"HC0-PRIVATE-5528"})");
        const platform::UniqueFd client = handshaken(behind.gate.port());
        ASSERT_TRUE(client);
        const std::string ping = command(c.body);
        ASSERT_EQ(::send(client.get(), ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
        bool closed = false;
        const std::string back = frameOrClose(client.get(), scaled(5000ms), closed);
        if (c.pong) {
            EXPECT_EQ(back, command(*c.pong));
            EXPECT_FALSE(closed);
        } else {
            EXPECT_EQ(back, "") << "answered with bytes it did not send";
            EXPECT_TRUE(closed);
        }
    }
}

TEST(ChannelGateRelay, OneUsersConnectionsLeaveRoomForAnothers) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 5 * ChannelGate::MAX_CONNECTIONS_PER_USER)
        GTEST_SKIP() << "this machine allows " << limit.rlim_max << " descriptors";
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    Behind behind("127.0.0.1");
    // One uid's cap as the descriptors of this process allow it.
    const std::size_t kMine = behind.gate.caps().perUser;
    ASSERT_GT(kMine, 0u);
    std::vector<platform::UniqueFd> mine(kMine + 1);
    for (std::size_t i = 0; i < kMine; ++i) ASSERT_TRUE(keptOpen(behind.gate.port(), mine[i])) << i;
    EXPECT_FALSE(keptOpen(behind.gate.port(), mine[kMine])) << "one more of the same user";
    if (!testing::OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    testing::OtherUserClient other;
    other.start(behind.gate.port(), testing::OtherUserClient::zmtpRequest("theirs"), scaled(10000ms), "never");
    const auto [id, text] = behind.receive();
    EXPECT_EQ(text, "theirs");
    EXPECT_EQ(behind.gate.callerOf(id), testing::OtherUserClient::UID);
}

}  // namespace
}  // namespace quillon
