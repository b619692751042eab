// The command channel as any local user can reach it: many idle peers, huge
// requests with forged log lines, a flood of requests, an update address
// that accepts and never answers, a message that never ends, a
// connect-and-close loop, and accounts that fill the connection total. The
// service runs as a real process.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "ServiceProcess.h"
#include "ServiceSupport.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "platform/LogText.h"
#include "platform/UniqueFd.h"
#include "service/ChannelGate.h"
#include "service/Hwserver2.h"
#include "service/ServiceEvents.h"
#include "support/LoopbackSocket.h"
#include "support/OtherUser.h"
#include "support/SourceTree.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::handshake;
using testing::OtherUserClient;
using testing::rawRequest;
using testing::reqHello;
using testing::scaled;
using testing::ServiceProcess;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The unit file's LimitNOFILE, or 0.
long unitFileLimit() {
    const std::string unit = testing::readFile(testing::sourceTree() / "packaging" / "corvana-service.service");
    std::smatch m;
    if (!std::regex_search(unit, m, std::regex(R"(\nLimitNOFILE=([0-9]+)\n)"))) return 0;
    return std::stol(m[1]);
}

// A TCP connection to 127.0.0.1:port (a descriptor), or -1.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A loopback server that accepts (the kernel completes each connection) and
// never answers: its listening descriptor (-1 on failure) and its port.
int silentServer(int& port) {
    const testing::LoopbackSocket socket = testing::bindLoopback();
    if (socket.fd < 0) return -1;
    if (::listen(socket.fd, 16) != 0) {
        ::close(socket.fd);
        return -1;
    }
    port = socket.port;
    return socket.fd;
}

int portOf(const std::string& endpoint) {
    return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

// A child process of another account (uid and gid `uid`, no other groups,
// its descriptor limit raised to the hard one) that runs `work`, made of
// system calls only, and exits with what it returns. The work gets a
// function that tells the test one number (heard()).
class AccountProcess {
  public:
    AccountProcess() = default;
    AccountProcess(const AccountProcess&) = delete;
    AccountProcess& operator=(const AccountProcess&) = delete;
    ~AccountProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    template <class Work>
    void start(uid_t uid, Work work) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(5);
            const int teller = ends[1];
            ::_exit(work([teller](std::uint64_t value) {
                [[maybe_unused]] const auto n = ::write(teller, &value, sizeof value);
            }));
        }
        ::close(ends[1]);
        told_.reset(ends[0]);
    }

    // The number the work told, waited for up to `bound`; nothing when it
    // told none (or ended without).
    std::optional<std::uint64_t> heard(std::chrono::milliseconds bound) {
        pollfd wait{told_.get(), POLLIN, 0};
        std::uint64_t value = 0;
        if (::poll(&wait, 1, static_cast<int>(bound.count())) != 1 ||
            ::read(told_.get(), &value, sizeof value) != static_cast<ssize_t>(sizeof value)) {
            return std::nullopt;
        }
        return value;
    }

    // Its exit code, waited for up to `bound` (-1: killed then).
    int finish(std::chrono::milliseconds bound) { return testing::finishChild(pid_, bound); }

  private:
    pid_t pid_ = -1;
    platform::UniqueFd told_;
};

// Work for an AccountProcess: holds up to `most` handshaken connections to
// the port, tells how many it got, and waits to be killed.
auto holdConnections(int port, std::uint64_t most) {
    return [port, most, hello = reqHello()](auto tell) {
        std::uint64_t held = 0;
        for (; held < most; ++held) {
            const int fd = connectTo(port);
            if (fd < 0 || !handshake(fd, hello, scaled(5000ms))) break;
        }
        tell(held);
        for (;;) ::pause();
        return 0;
    };
}

// The caps the service logged at start: other users' total and one uid's.
std::optional<std::pair<std::uint64_t, std::uint64_t>> capsLogged(const std::string& log) {
    std::smatch m;
    if (!std::regex_search(
            log, m, std::regex(R"(admits ([0-9]+) connections of other users at once and ([0-9]+) of each uid)")))
        return std::nullopt;
    return std::pair{std::stoull(m[1]), std::stoull(m[2])};
}

// The resident memory of a process, in bytes (0 when unknown).
std::size_t residentBytes(pid_t pid) {
    std::istringstream status(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

TEST(ServiceHostileClients, ManyIdleHandshakenPeersUnderTheUnitsLimitLeavePingAnswered) {
    constexpr int kPeers = 1100;  // past systemd's default of 1024 descriptors
    const long unitLimit = unitFileLimit();
    ASSERT_GE(unitLimit, 8192) << "the unit sets a high LimitNOFILE";
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    if (mine.rlim_max < kPeers + 200) GTEST_SKIP() << "this machine allows " << mine.rlim_max << " descriptors";
    mine.rlim_cur = mine.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &mine);

    ServiceProcess service;
    service.fileLimit = std::min<long>(unitLimit, static_cast<long>(mine.rlim_max));
    ASSERT_TRUE(service.start()) << service.stderrText();
    const int port = portOf(service.endpoint());
    const std::string hello = reqHello();
    std::vector<int> peers;
    for (int i = 0; i < kPeers; ++i) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0) << "peer " << i;
        peers.push_back(fd);
        ASSERT_TRUE(handshake(fd, hello, scaled(5000ms))) << "peer " << i << " got no handshake";
    }
    // While all of them are held, the agent's ping is answered.
    EXPECT_EQ(rawRequest(service.endpoint(), R"({"action":"ping"})", scaled(5000ms)), "200");
    for (int fd : peers) ::close(fd);
    EXPECT_EQ(rawRequest(service.endpoint(), R"({"action":"PING"})", scaled(5000ms)), "200");
    EXPECT_EQ(service.stop(), 0);
}

TEST(ServiceHostileClients, AHugeRequestWithANewlineLeavesOneBoundedLogLine) {
    ServiceProcess service;
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string head = "{\"action\":\"ping\",\"pad\":\"";
    const std::string forged = "\n2026-01-01 00:00:00.000 error CorvanaService - FORGED";
    std::string request = head + forged;
    request += std::string(64 * 1024 - request.size() - 2, 'a') + "\"}";
    ASSERT_EQ(request.size(), 64u * 1024);
    EXPECT_EQ(rawRequest(service.endpoint(), request), "400");  // a raw newline is no JSON
    EXPECT_EQ(rawRequest(service.endpoint(), R"({"action":"ping"})"), "200");
    EXPECT_EQ(service.stop(), 0);

    for (const auto& [name, text] :
         {std::pair{"debug file", service.debugText()}, std::pair{"standard error", service.stderrText()}}) {
        SCOPED_TRACE(name);
        const std::string fixed = "Recived request JSON: ";
        int requestLines = 0;
        for (const auto& line : linesOf(text)) {
            // The forged line stays inside the request's line, escaped.
            EXPECT_NE(line.rfind("2026-01-01 00:00:00.000", 0), 0u) << "a line of the caller's choosing";
            if (line.find("FORGED") != std::string::npos) {
                EXPECT_NE(line.find("\\n2026-01-01 00:00:00.000 error CorvanaService - FORGED"), std::string::npos);
            }
            auto at = line.find(fixed);
            if (at == std::string::npos) {
                EXPECT_LE(line.size(), 512u) << line.substr(0, 120);
                continue;
            }
            if (line.find("pad") == std::string::npos) continue;  // the plain ping
            ++requestLines;
            const std::string carried = line.substr(at + fixed.size());
            EXPECT_LE(carried.size(), logging::OUTSIDE_TEXT_LIMIT);
            EXPECT_EQ(carried.rfind(head + "\\n2026-01-01", 0), 0u) << carried.substr(0, 80);
            EXPECT_NE(carried.find("...(65536 bytes)"), std::string::npos);
        }
        EXPECT_EQ(requestLines, 1);
    }
}

TEST(ServiceHostileClients, TheDebugFileStaysUnderItsCapAfterTenThousandRequests) {
    constexpr std::size_t kCap = 64 * 1024;
    ServiceProcess service;
    service.settings["service.log.max.bytes"] = std::to_string(kCap);
    ASSERT_TRUE(service.start()) << service.stderrText();
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(scaled(5000ms).count()));
    socket.connect(service.endpoint());
    const std::string request = R"({"action":"ping","pad":")" + std::string(200, 'p') + "\"}";
    for (int i = 0; i < 10000; ++i) {
        socket.send(zmq::buffer(request), zmq::send_flags::none);
        zmq::message_t answer;
        ASSERT_TRUE(socket.recv(answer, zmq::recv_flags::none)) << "request " << i;
        ASSERT_EQ(answer.to_string(), "200");
    }
    EXPECT_EQ(service.stop(), 0);
    const auto earlier = service.logs() / "CorvanaService.1.debug";
    ASSERT_TRUE(std::filesystem::exists(earlier));
    EXPECT_LE(std::filesystem::file_size(service.debugFile()), kCap);
    EXPECT_LE(std::filesystem::file_size(earlier), kCap);
    // The newest lines are in the current file: the stop's events.
    EXPECT_NE(service.debugText().find("EXIT finally 0"), std::string::npos);
}

TEST(ServiceHostileClients, AnUpdateAddressThatNeverAnswersIsBoundedAndPingFollows) {
    int port = 0;
    const int hole = silentServer(port);
    ASSERT_GE(hole, 0);

    const auto connectBound = scaled(1500ms);
    ServiceProcess service;
    service.settings["service.update.connect.timeout.millis"] = std::to_string(connectBound.count());
    service.settings["service.update.read.timeout.millis"] = std::to_string(scaled(3000ms).count());
    service.settings["service.update.https.port"] = std::to_string(port);  // the retry meets it too
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string request =
        R"({"action":"checkUpdate","cloudName":"acme","productVersion":"2.1","updateIp":"127.0.0.1:)" +
        std::to_string(port) + R"(","deviceUUID":"dev-1"})";
    const auto before = Clock::now();
    EXPECT_EQ(rawRequest(service.endpoint(), request, scaled(30000ms)), "400");
    const auto took = Clock::now() - before;
    // The version question and its retry each wait out the connect bound, no more.
    EXPECT_GE(took, connectBound);
    EXPECT_LT(took, 2 * connectBound + scaled(3000ms));
    const auto pingBefore = Clock::now();
    EXPECT_EQ(rawRequest(service.endpoint(), R"({"action":"ping"})", scaled(5000ms)), "200");
    EXPECT_LT(Clock::now() - pingBefore, scaled(2000ms));
    EXPECT_EQ(service.stop(), 0);
    ::close(hole);
}

TEST(ServiceHostileClients, APingDuringAStalledUpdateCheckIsAnsweredAndASecondCheckAtOnce) {
    int port = 0;
    const int hole = silentServer(port);
    ASSERT_GE(hole, 0);

    ServiceProcess service;
    // Far longer than the agent waits for its ping.
    service.settings["service.update.connect.timeout.millis"] = std::to_string(scaled(60000ms).count());
    service.settings["service.update.https.port"] = std::to_string(port);
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string request =
        R"({"action":"checkUpdate","cloudName":"acme","productVersion":"2.1","updateIp":"127.0.0.1:)" +
        std::to_string(port) + R"(","deviceUUID":"dev-1"})";
    auto stalled =
        std::async(std::launch::async, [&] { return rawRequest(service.endpoint(), request, scaled(60000ms)); });
    // The check is under way once its connection has reached the hole.
    pollfd waiting{hole, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(scaled(10000ms).count())), 1);
    const int stuck = ::accept(hole, nullptr, nullptr);
    ASSERT_GE(stuck, 0);

    // The agent's ping, with its own wait of 5 seconds.
    EXPECT_EQ(rawRequest(service.endpoint(), R"({"action":"ping"})", scaled(5000ms)), "200");
    // Another check while this one runs: answered at once.
    EXPECT_EQ(rawRequest(service.endpoint(), request, scaled(5000ms)), "400");
    EXPECT_EQ(rawRequest(service.endpoint(), R"({"action":"PING"})", scaled(5000ms)), "200");
    EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout) << "the first check is still waiting";

    // The server goes away: the check fails and its client gets its answer.
    ::close(stuck);
    ::close(hole);
    EXPECT_EQ(stalled.get(), "400");
    EXPECT_EQ(service.stop(), 0);
}

// Another account queues many snapshot requests for /root on connections
// it closes at once, again and again, and asks the service to check for
// updates at its own port (refused: the account is not the served user);
// meanwhile root's agent pings on connections of its own.
// Connections come and go by the hundred while the queue drains: each request
// is judged by the connection that carried it, and one whose connection has
// gone is served to nobody.
TEST(ServiceHostileClients, RequestsQueuedOnClosedConnectionsAreNeverTakenForAnotherUsers) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    constexpr int kWaves = 4, kConnections = 10, kRequests = 300;
    ServiceProcess service;
    const auto calls = service.dir / "snapshot-calls";
    testing::shellScript(service.dir / "snapshot", "echo \"$*\" >> '" + calls.string() + "'");
    service.settings["service.snapshot.script"] = (service.dir / "snapshot").string();
    service.settings["service.log.max.bytes"] = std::to_string(512 * 1024 * 1024);
    service.settings["service.update.connect.timeout.millis"] = std::to_string(scaled(2000ms).count());
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string endpoint = service.endpoint();
    const int port = portOf(endpoint);

    std::atomic<bool> over{false};
    std::atomic<int> pings{0}, unanswered{0};
    std::thread pinger([&] {
        while (!over) {
            if (rawRequest(endpoint, R"({"action":"ping"})", scaled(5000ms)) == "200") {
                ++pings;
            } else {
                ++unanswered;
            }
        }
    });
    // The service's own port as the update address.
    std::thread selfCheck([&] {
        const std::string check =
            R"({"action":"checkUpdate","cloudName":"acme","productVersion":"2.1","updateIp":"127.0.0.1:)" +
            std::to_string(port) + R"(","deviceUUID":"d"})";
        OtherUserClient client;
        client.start(port, OtherUserClient::zmtpRequest(check), scaled(30000ms), std::string("\x00\x03", 2) + "400");
        EXPECT_EQ(client.finish(scaled(40000ms)), OtherUserClient::Result::Answered);
    });
    const std::string attack = R"({"action":"createvss","folderPaths":["/root"]})";
    const std::string bytes = OtherUserClient::zmtpRequest(attack, kRequests);
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<std::unique_ptr<OtherUserClient>> closers;
        for (int i = 0; i < kConnections; ++i) {
            closers.push_back(std::make_unique<OtherUserClient>());
            closers.back()->leaveAfterSending = true;
            closers.back()->start(port, bytes, scaled(10000ms));
        }
        for (auto& c : closers) EXPECT_EQ(c->finish(scaled(20000ms)), OtherUserClient::Result::Left);
    }
    // Root's own requests, while what the account queued may still drain.
    const std::string folder = service.dir.path().string();
    EXPECT_EQ(rawRequest(endpoint, R"({"action":"createvss","folderPaths":[")" + folder + "\"]}", scaled(20000ms)),
              "200");
    EXPECT_EQ(rawRequest(endpoint, R"({"action":"ping"})", scaled(5000ms)), "200");
    over = true;
    pinger.join();
    selfCheck.join();
    EXPECT_GT(pings.load(), 0);
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(service.stop(), 0);

    // The snapshot program ran once: for root's request, never for the account's.
    const std::string ran = std::filesystem::exists(calls) ? testing::readFile(calls) : std::string();
    EXPECT_EQ(linesOf(ran).size(), 1u) << ran;
    // No request of the account was logged under another uid.
    std::string caller;
    std::map<std::string, std::size_t> servedAs;
    for (const auto& line : linesOf(service.debugText())) {
        if (const auto at = line.find("Caller uid:"); at != std::string::npos) caller = line.substr(at + 11);
        if (line.find("Recived request JSON: ") != std::string::npos && line.find("/root") != std::string::npos)
            ++servedAs[caller];
    }
    const std::string own = std::to_string(OtherUserClient::UID);
    for (const auto& [uid, count] : servedAs) {
        if (uid != own) ADD_FAILURE() << count << " requests of the account taken as uid " << uid;
    }
    std::cout << servedAs[own] << " of the account's requests served as its own, " << pings << " pings\n";
}

// An account that, after its READY, sends 64 KiB frames each flagged "more
// follows", a message that never ends: its connection is closed once the
// frames pass what a request may be, the service holds none of it, and a
// request on the same port is answered.
TEST(ServiceHostileClients, AMessageThatNeverEndsClosesItsConnectionAndTheServiceStaysSmall) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    constexpr std::uint64_t kOffered = std::uint64_t{256} << 20;
    constexpr std::size_t kHeld = std::size_t{32} << 20;
    ServiceProcess service;
    ASSERT_TRUE(service.start()) << service.stderrText();
    const int port = portOf(service.endpoint());
    const std::string hello = reqHello();
    // flags (more follows, long form), size (64 KiB), body
    const std::string frame = std::string("\x03\0\0\0\0\0\x01\0\0", 9) + std::string(64 * 1024, 'm');
    const std::size_t before = residentBytes(service.pid());
    AccountProcess account;
    account.start(OtherUserClient::UID, [&](auto tell) {
        const int fd = connectTo(port);
        if (fd < 0 || !handshake(fd, hello, scaled(5000ms))) return 2;
        std::uint64_t sent = 0;
        while (sent < kOffered) {
            const std::size_t at = sent % frame.size();
            const ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::uint64_t>(n);
        }
        tell(sent);
        return 0;
    });
    const auto sent = account.heard(scaled(60000ms));
    ASSERT_TRUE(sent) << "the account got through the handshake";
    EXPECT_EQ(account.finish(scaled(5000ms)), 0);
    EXPECT_LT(*sent, kHeld) << "the connection stayed open for " << *sent << " bytes of one message";
    const std::size_t after = residentBytes(service.pid());
    EXPECT_LT(after, before + kHeld) << "resident " << before << " bytes before, " << after << " after";
    EXPECT_EQ(rawRequest(service.endpoint(), R"({"action":"ping"})", scaled(5000ms)), "200");
    EXPECT_EQ(service.stop(), 0);
    EXPECT_NE(service.debugText().find("is closed: it sent a message larger than a request may be"), std::string::npos)
        << service.debugText();
}

// Another account connects and closes in a loop for three seconds while
// root's agent pings every 100 ms, each time on a new connection: every ping
// is answered within 2 seconds, during the loop and after it.
TEST(ServiceHostileClients, AConnectAndCloseLoopOfAnotherAccountLeavesEveryPingAnsweredInTime) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    constexpr auto kLoop = 3s;
    ServiceProcess service;
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string endpoint = service.endpoint();
    const int port = portOf(endpoint);
    const auto started = Clock::now();
    AccountProcess loop;
    loop.start(OtherUserClient::UID, [&](auto tell) {
        std::uint64_t made = 0;
        while (Clock::now() < started + kLoop) {
            const int fd = connectTo(port);
            if (fd < 0) continue;
            ++made;
            ::close(fd);
        }
        tell(made);
        return 0;
    });
    std::vector<std::string> late;
    auto slowest = Clock::duration::zero();
    auto next = Clock::now();
    const auto ping = [&](const char* when) {
        const auto sent = Clock::now();
        const auto answer = rawRequest(endpoint, R"({"action":"ping"})", scaled(5000ms));
        const auto took = Clock::now() - sent;
        slowest = std::max(slowest, took);
        if (answer != "200" || took > scaled(2000ms)) {
            late.push_back(std::string(when) + ": " + answer.value_or("no answer") + " after " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms");
        }
        next += 100ms;
        std::this_thread::sleep_until(next);
    };
    int during = 0;
    for (; Clock::now() < started + kLoop; ++during) ping("during the loop");
    const auto made = loop.heard(scaled(10000ms));
    EXPECT_EQ(loop.finish(scaled(5000ms)), 0);
    for (int i = 0; i < 10; ++i) ping("after the loop");
    EXPECT_EQ(service.stop(), 0);
    EXPECT_TRUE(late.empty()) << late.size() << " of " << during + 10 << " pings late, the first: " << late.front();
    EXPECT_GE(during, 10);
    std::cout << made.value_or(0) << " connections made and closed, " << during
              << " pings during the loop, the slowest "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
}

// Two accounts hold as many handshaken connections as other users may hold
// together: a third account is refused, the served user's agent and root's
// are answered.
TEST(ServiceHostileClients, TwoAccountsFillingTheTotalLockOutNeitherTheServedUserNorRoot) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    constexpr std::uint64_t kMost = ChannelGate::MAX_CONNECTIONS_PER_USER;
    static_assert(2 * kMost == ChannelGate::MAX_CONNECTIONS);
    constexpr uid_t kSecond = 65533, kThird = 65532, kServed = 4000123;
    const long unitLimit = unitFileLimit();
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    // Each relayed connection holds three of the service's descriptors.
    const long serviceLimit = std::min<long>(unitLimit, static_cast<long>(mine.rlim_max));
    if (mine.rlim_max < kMost + 100 || serviceLimit < static_cast<long>(3 * 2 * kMost + 200))
        GTEST_SKIP() << "this machine allows " << mine.rlim_max << " descriptors";
    ServiceProcess service;
    service.fileLimit = serviceLimit;
    ASSERT_EQ(::chown(service.user().c_str(), kServed, kServed), 0);
    ASSERT_TRUE(service.start()) << service.stderrText();
    // The caps as the service's descriptors allow them: two accounts fill
    // the other users' total.
    const auto caps = capsLogged(service.debugText());
    ASSERT_TRUE(caps) << service.debugText();
    const std::uint64_t kEach = caps->second;
    ASSERT_EQ(caps->first, 2 * kEach);
    ASSERT_LE(kEach, kMost);
    const int port = portOf(service.endpoint());
    const auto hold = holdConnections(port, kEach);
    AccountProcess first, second;
    first.start(OtherUserClient::UID, hold);
    second.start(kSecond, hold);
    EXPECT_EQ(first.heard(scaled(60000ms)), kEach);
    EXPECT_EQ(second.heard(scaled(60000ms)), kEach);

    const std::string ping = OtherUserClient::zmtpRequest(R"({"action":"ping"})");
    const std::string answered(
        "\x00\x03"
        "200",
        5);
    OtherUserClient third;
    third.uid = kThird;
    third.start(port, ping, scaled(10000ms), answered);
    EXPECT_EQ(third.finish(scaled(15000ms)), OtherUserClient::Result::ClosedSilent) << "the total holds";
    OtherUserClient served;
    served.uid = kServed;
    served.start(port, ping, scaled(10000ms), answered);
    EXPECT_EQ(served.finish(scaled(15000ms)), OtherUserClient::Result::Answered) << "the served user's agent";
    EXPECT_EQ(rawRequest(service.endpoint(), R"({"action":"ping"})", scaled(5000ms)), "200");
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(service.countInLog("Caller uid:" + std::to_string(kServed) + "\n"), 1u);
}

// Under a hard descriptor limit far below what the usual caps need (as a
// shell with a low `ulimit -Hn` or a container gives), another account opens
// and holds as many connections as the service lets it: it gets fewer than
// the usual cap, the service lives, and root's ping and the served user's
// agent are answered while they are held. A limit that leaves no working
// channel is told at start.
TEST(ServiceHostileClients, AtASmallDescriptorLimitOneAccountNeitherEndsTheServiceNorShutsOutRoot) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    constexpr long kLimit = 1026;
    constexpr uid_t kServed = 4000123;
    constexpr std::uint64_t kTries = ChannelGate::MAX_CONNECTIONS_PER_USER;
    ServiceProcess service;
    service.fileLimit = kLimit;
    ASSERT_EQ(::chown(service.user().c_str(), kServed, kServed), 0);
    ASSERT_TRUE(service.start()) << service.stderrText();
    const int port = portOf(service.endpoint());
    AccountProcess account;
    account.start(OtherUserClient::UID, holdConnections(port, kTries));
    const auto held = account.heard(scaled(120000ms));
    ASSERT_TRUE(held);
    EXPECT_EQ(rawRequest(service.endpoint(), R"({"action":"ping"})", scaled(5000ms)), "200") << "root";
    OtherUserClient served;
    served.uid = kServed;
    served.start(port, OtherUserClient::zmtpRequest(R"({"action":"ping"})"), scaled(10000ms),
                 std::string("\x00\x03", 2) + "200");
    EXPECT_EQ(served.finish(scaled(15000ms)), OtherUserClient::Result::Answered) << "the served user's agent";
    EXPECT_EQ(service.stop(), 0) << service.stderrText().substr(0, 2000);
    // The account got its share of what the descriptors allow, then was
    // closed at once.
    const auto caps = capsLogged(service.debugText());
    ASSERT_TRUE(caps) << "the caps are told at start";
    EXPECT_EQ(service.countInLog("(descriptor limit 1026,"), 1u);
    EXPECT_EQ(*held, caps->second);
    EXPECT_GT(caps->second, 0u);
    EXPECT_LT(caps->second, kTries);

    ServiceProcess starved;
    starved.fileLimit = 80;
    ASSERT_TRUE(starved.start()) << starved.stderrText();
    EXPECT_EQ(starved.stop(), 0);
    EXPECT_EQ(starved.countInLog("The descriptor limit of 80 is too small for the command channel"), 1u)
        << starved.debugText();
}

// Another account sends junk on three connections for a few seconds: empty
// messages, text that is no JSON and snapshot requests it is refused. Under
// a small log cap, what was written before it (root's request and the
// account's own refused request) is still there, root's request after it is
// logged, and one line counts what was held back.
TEST(ServiceHostileClients, OneAccountsJunkLeavesTheLinesWrittenBeforeIt) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    constexpr auto kJunk = 3s;
    ServiceProcess service;
    service.settings["service.log.max.bytes"] = std::to_string(64 * 1024);
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string endpoint = service.endpoint();
    const int port = portOf(endpoint);
    EXPECT_EQ(rawRequest(endpoint, R"({"action":"ping","mark":"before-the-junk"})"), "200");
    const std::string refused = R"({"action":"createvss","folderPaths":["/root"]})";
    OtherUserClient first;
    first.start(port, OtherUserClient::zmtpRequest(refused), scaled(10000ms), std::string("\x00\x03", 2) + "400");
    ASSERT_EQ(first.finish(scaled(15000ms)), OtherUserClient::Result::Answered);

    // After the handshake: an empty message, a request of no JSON, a refused
    // request; over and over.
    const std::string request = OtherUserClient::zmtpRequest(refused);
    const std::string hello = reqHello();
    std::string junk = std::string("\x00\x00", 2) + OtherUserClient::zmtpRequest("not json").substr(hello.size()) +
                       request.substr(hello.size());
    while (junk.size() < 16 * 1024) junk += junk;
    const auto until = Clock::now() + kJunk;
    std::vector<std::unique_ptr<AccountProcess>> senders;
    for (int i = 0; i < 3; ++i) {
        senders.push_back(std::make_unique<AccountProcess>());
        senders.back()->start(OtherUserClient::UID, [&](auto tell) {
            const int fd = connectTo(port);
            if (fd < 0 || !handshake(fd, hello, scaled(5000ms))) return 2;
            std::uint64_t sent = 0;
            while (Clock::now() < until) {
                pollfd ready{fd, POLLOUT, 0};
                if (::poll(&ready, 1, 100) != 1) continue;
                const ssize_t n = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN) break;
                sent += n > 0 ? static_cast<std::uint64_t>(n) : 0;
            }
            tell(sent);
            return 0;
        });
    }
    std::uint64_t sent = 0;
    for (auto& sender : senders) {
        sent += sender->heard(kJunk + scaled(20000ms)).value_or(0);
        EXPECT_EQ(sender->finish(scaled(5000ms)), 0);
    }
    EXPECT_GT(sent, 64u * 1024) << "the junk got through";
    EXPECT_EQ(rawRequest(endpoint, R"({"action":"ping","mark":"after-the-junk"})", scaled(10000ms)), "200");
    EXPECT_EQ(service.stop(), 0);

    const auto earlier = service.logs() / "CorvanaService.1.debug";
    const std::string logged =
        (std::filesystem::exists(earlier) ? testing::readFile(earlier) : std::string()) + service.debugText();
    EXPECT_NE(logged.find("before-the-junk"), std::string::npos) << "root's line before the junk";
    EXPECT_NE(logged.find("Refused a snapshot request of uid " + std::to_string(OtherUserClient::UID)),
              std::string::npos)
        << "the account's refused request";
    EXPECT_NE(logged.find("after-the-junk"), std::string::npos) << "root's line after the junk";
    EXPECT_NE(logged.find("more requests or messages of uid " + std::to_string(OtherUserClient::UID)),
              std::string::npos)
        << "what was held back is counted";
}

// Snapshot requests whose folder lists fill a whole message (empty, null and
// one-character entries), from another account and from root: each adds a
// few lines to the log, not one per entry, and root's line written before
// them stays where it was.
TEST(ServiceHostileClients, ALongFolderListAddsAFewLinesToTheLogWhoeverSendsIt) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    ServiceProcess service;
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string endpoint = service.endpoint();
    const int port = portOf(endpoint);
    EXPECT_EQ(rawRequest(endpoint, R"({"action":"ping","mark":"before-the-lists"})"), "200");
    ASSERT_TRUE(service.waitForLog("before-the-lists"));

    // A request just under the channel's bound on one message.
    const auto listOf = [](const char* action, const std::string& entry) {
        std::string text = std::string(R"({"action":")") + action + R"(","folderPaths":[)" + entry;
        while (text.size() + entry.size() + 4 < 64 * 1024) text += "," + entry;
        return text + "]}";
    };
    struct Case {
        const char* action;
        const char* entry;
        bool root;
    };
    int row = 0;
    for (const Case& c :
         {Case{"createvss", R"("")", false}, Case{"deletevss", "null", false}, Case{"createvss", R"("x")", false},
          Case{"deletevss", R"("")", false}, Case{"createvss", "null", true}, Case{"deletevss", R"("")", true}}) {
        const std::string label = std::string(c.action) + " of " + c.entry + (c.root ? " by root" : "");
        const std::string text = listOf(c.action, c.entry);
        const auto before = std::filesystem::file_size(service.debugFile());
        if (c.root) {
            // Root may ask; a list without a folder is refused.
            EXPECT_EQ(rawRequest(endpoint, text, scaled(15000ms)), "400") << label;
        } else {
            OtherUserClient client;
            client.start(port, OtherUserClient::zmtpRequest(text), scaled(15000ms), std::string("\x00\x03", 2) + "400");
            EXPECT_EQ(client.finish(scaled(20000ms)), OtherUserClient::Result::Answered) << label;
        }
        const std::string marker = "list-row-" + std::to_string(++row);
        EXPECT_EQ(rawRequest(endpoint, R"({"action":"ping","mark":")" + marker + "\"}"), "200");
        ASSERT_TRUE(service.waitForLog(marker)) << label;
        const auto grown = std::filesystem::file_size(service.debugFile()) - before;
        EXPECT_LT(grown, 8u * 1024) << label << ": the log grew by " << grown << " bytes";
    }
    EXPECT_EQ(service.stop(), 0);
    EXPECT_NE(service.debugText().find("before-the-lists"), std::string::npos) << "root's line before the lists";
    EXPECT_FALSE(std::filesystem::exists(service.logs() / "CorvanaService.1.debug")) << "the log was rotated";
}

// A snapshot program that fails on this machine's file system (as the
// shipped one does on a file system it does not handle), and one request
// naming folders of one volume a thousand times: the program runs once, a
// ping sent while the request is served is answered within a second, and the
// request says in one line that nothing came of it.
TEST(ServiceHostileClients, AFailingVolumeNamedAThousandTimesRunsTheProgramOnceAndPingsFollow) {
    ServiceProcess service;
    const auto calls = service.dir / "snapshot-calls";
    testing::shellScript(service.dir / "snapshot", "echo \"$1\" >> '" + calls.string() + "'; exit 3");
    service.settings["service.snapshot.script"] = (service.dir / "snapshot").string();
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string endpoint = service.endpoint();
    std::string request = R"({"action":"createvss","folderPaths":[)";
    for (int i = 0; i < 1000; ++i)
        request += (i > 0 ? ",\"" : "\"") + (service.dir / ("f" + std::to_string(i % 10))).string() + "\"";
    request += "]}";
    auto created = std::async(std::launch::async, [&] { return rawRequest(endpoint, request, scaled(120000ms)); });
    // The request is being served once its volume is tried.
    ASSERT_TRUE(service.waitForLog("Creating snapshot for drive", scaled(20000ms)))
        << service.debugText().substr(0, 4000);
    const auto sent = Clock::now();
    EXPECT_EQ(rawRequest(endpoint, R"({"action":"ping"})", scaled(5000ms)), "200");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    EXPECT_LT(took, scaled(1000ms)) << "the ping waited " << took.count() << " ms";
    EXPECT_EQ(created.get(), "200");
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(linesOf(testing::readFile(calls)).size(), 1u) << "runs of the snapshot program";
    EXPECT_EQ(service.countInLog("Could not create snapshot: none made for the 1000 folders given"), 1u);
}

// The lines of `text` from line `from` on that come before the request
// carrying `mark`: its first line is the last "Caller uid:" before the mark.
std::vector<std::string> linesBeforeMarked(const std::string& text, std::size_t from, const std::string& mark) {
    const auto lines = linesOf(text);
    std::vector<std::string> before(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())),
                                    lines.end());
    const auto marked = std::find_if(before.begin(), before.end(),
                                     [&](const std::string& line) { return line.find(mark) != std::string::npos; });
    auto first = marked;
    while (first != before.begin() && (first - 1)->find("Caller uid:") == std::string::npos) --first;
    if (first != before.begin()) --first;
    before.erase(first, before.end());
    return before;
}

// The served user asks for snapshots of 16,000 folders on no usable volume
// ("a") and of 16,000 on one volume ("/") whose program fails: each request
// writes fewer than 20 lines to the debug file and to standard error (the
// journal), its own events with a line per volume tried and one saying what
// came of it, and root's line written before them stays in the log.
TEST(ServiceHostileClients, ALongListOfOneVolumeOrOfNoneWritesAFewLinesWhoeverSendsIt) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    constexpr uid_t kServed = 4000123;
    // The request's own events (its first 8 folders among them), the
    // volume's lines and the outcome.
    constexpr std::size_t kMostLines = 19;
    ServiceProcess service;
    testing::shellScript(service.dir / "snapshot", "exit 3");
    service.settings["service.snapshot.script"] = (service.dir / "snapshot").string();
    service.settings["service.log.max.bytes"] = std::to_string(256 * 1024);
    ASSERT_EQ(::chown(service.user().c_str(), kServed, kServed), 0);
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string endpoint = service.endpoint();
    const int port = portOf(endpoint);
    EXPECT_EQ(rawRequest(endpoint, R"({"action":"ping","mark":"before-the-lists"})"), "200");

    struct Case {
        const char* action;
        const char* entry;
        const char* answer;
    };
    int row = 0;
    for (const Case& c : {Case{"createvss", "a", "200"}, Case{"createvss", "/", "200"}, Case{"deletevss", "a", "OK"},
                          Case{"deletevss", "/", "OK"}}) {
        const std::string label = std::string(c.action) + " of " + c.entry;
        SCOPED_TRACE(label);
        std::string text = std::string(R"({"action":")") + c.action + R"(","folderPaths":[)";
        for (int i = 0; i < 16000; ++i) text += (i > 0 ? ",\"" : "\"") + std::string(c.entry) + "\"";
        text += "]}";
        const std::size_t fileBefore = linesOf(service.debugText()).size();
        const std::size_t errBefore = linesOf(service.stderrText()).size();
        OtherUserClient served;
        served.uid = kServed;
        served.start(port, OtherUserClient::zmtpRequest(text), scaled(60000ms),
                     std::string("\x00", 1) + static_cast<char>(std::strlen(c.answer)) + c.answer);
        EXPECT_EQ(served.finish(scaled(90000ms)), OtherUserClient::Result::Answered);
        const std::string marker = "list-row-" + std::to_string(++row);
        EXPECT_EQ(rawRequest(endpoint, R"({"action":"ping","mark":")" + marker + "\"}"), "200");
        ASSERT_TRUE(service.waitForLog(marker));
        // Each file: the request's lines, up to the marking ping's.
        const auto fileLines = linesBeforeMarked(service.debugText(), fileBefore, marker);
        const auto errLines = linesBeforeMarked(service.stderrText(), errBefore, marker);
        auto joined = [](const std::vector<std::string>& lines) {
            std::string all;
            for (const auto& line : lines) all += line + "\n";
            return all;
        };
        EXPECT_LE(fileLines.size(), kMostLines) << joined(fileLines);
        EXPECT_LE(errLines.size(), kMostLines) << joined(errLines);
        ASSERT_FALSE(fileLines.empty());
        EXPECT_NE(fileLines.front().find("Caller uid:"), std::string::npos) << joined(fileLines);
        if (std::string(c.action) == "createvss" && std::string(c.entry) == "/") {
            // The volume's run in one line: the command and its exit value.
            const std::string run = "Could not create snapshot: " + (service.dir / "snapshot").string() + " Create ";
            EXPECT_EQ(std::count_if(fileLines.begin(), fileLines.end(),
                                    [&](const std::string& line) {
                                        return line.find(run) != std::string::npos &&
                                               line.find(" exited 3") != std::string::npos;
                                    }),
                      1)
                << joined(fileLines);
        }
        std::cout << label << ": " << fileLines.size() << " lines in the debug file, " << errLines.size()
                  << " on standard error\n";
    }
    EXPECT_EQ(service.stop(), 0);
    EXPECT_NE(service.debugText().find("before-the-lists"), std::string::npos) << "root's line before the lists";
    EXPECT_FALSE(std::filesystem::exists(service.logs() / "CorvanaService.1.debug")) << "the log was rotated";
}

// Another account sends a refused snapshot request every minute for a whole
// day (the server's clock is the test's): with a small log cap, root's line
// written before that day is still in the log, and what was held back is
// counted in a line an hour at most.
TEST(ServiceHostileClients, OneAccountsRequestsOverADayLeaveRootsEarlierLine) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    constexpr int kMinutes = 24 * 60;
    testing::TempDir dir;
    ServiceConfig config;
    config.endpoint = "tcp://127.0.0.1:*";
    for (const char* folder : {"user", "state", "logs"}) std::filesystem::create_directories(dir / folder);
    config.userFolder = (dir / "user").string();
    config.stateFolder = (dir / "state").string();
    config.logFolder = (dir / "logs").string();
    config.firstDelay = std::chrono::hours(24);
    EventSink sink;
    std::string why;
    ASSERT_TRUE(sink.openFile(config.logFolder, why, 64 * 1024)) << why;
    platform::FakeClock clock;
    Hwserver2 server(config, &clock);
    ASSERT_TRUE(server.init());
    std::thread serving([&] { server.run(); });
    const std::string endpoint = server.boundEndpoint();
    EXPECT_EQ(rawRequest(endpoint, R"({"action":"ping","mark":"before-the-day"})"), "200");

    const std::string hello = reqHello();
    const std::string request =
        OtherUserClient::zmtpRequest(R"({"action":"createvss","folderPaths":["/root"],"pad":")" +
                                     std::string(1024, 'p') + "\"}")
            .substr(hello.size());
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    AccountProcess account;
    // One request each time the test says so; each answer is told.
    account.start(OtherUserClient::UID, [port = portOf(endpoint), &hello, &request, go](auto tell) {
        ::close(go[1]);
        const int fd = connectTo(port);
        if (fd < 0 || !handshake(fd, hello, scaled(5000ms))) return 2;
        for (std::uint64_t round = 1;; ++round) {
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) return 0;
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                return 3;
            // The empty delimiter, then "400".
            char got[16];
            std::size_t have = 0;
            while (have < 7) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, static_cast<int>(scaled(5000ms).count())) != 1) return 4;
                const ssize_t n = ::recv(fd, got + have, sizeof got - have, 0);
                if (n <= 0) return 5;
                have += static_cast<std::size_t>(n);
            }
            if (have != 7 || std::memcmp(got + 2,
                                         "\x00\x03"
                                         "400",
                                         5) != 0)
                return 6;
            tell(round);
        }
    });
    ::close(go[0]);
    for (int minute = 1; minute <= kMinutes; ++minute) {
        const char byte = 'g';
        ASSERT_EQ(::write(go[1], &byte, 1), 1);
        ASSERT_EQ(account.heard(scaled(10000ms)), static_cast<std::uint64_t>(minute)) << "minute " << minute;
        clock.advance(std::chrono::minutes(1));
    }
    ::close(go[1]);
    EXPECT_EQ(account.finish(scaled(5000ms)), 0);
    server.stop();
    serving.join();
    server.finish();

    const auto earlier = dir / "logs" / EventSink::EARLIER_DEBUG_FILE;
    const std::string logged = (std::filesystem::exists(earlier) ? testing::readFile(earlier) : std::string()) +
                               testing::readFile(dir / "logs" / EventSink::DEBUG_FILE);
    EXPECT_NE(logged.find("before-the-day"), std::string::npos) << "root's line before the day";
    std::size_t counted = 0;
    for (const auto& line : linesOf(logged))
        counted += line.find("more requests or messages of uid " + std::to_string(OtherUserClient::UID) + " ") !=
                   std::string::npos;
    EXPECT_GE(counted, 1u) << "what was held back is counted";
    EXPECT_LE(counted, 25u) << "a count line an hour at most";
}

}  // namespace
}  // namespace quillon
