// The agent process with its command listener: it answers on the loopback
// port of its properties, and DECOUPLE ends it with the decouple code after
// deleting its databases, token and markers. The socket behind the port lives
// in a private folder of the user's runtime folder, which goes with the agent.
// Only a caller that opens with a ZeroMQ 3 greeting reaches it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zmq.hpp>

#include "AgentProcess.h"
#include "platform/UniqueFd.h"
#include "service/ServiceSupport.h"
#include "support/FakeCloud.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::AgentHome;
using testing::AgentProcess;
using testing::scaled;

TEST(ListenerProcessTest, TheAgentAnswersOnItsPortAndDecoupleEndsItWithTheDecoupleCode) {
    AgentHome home;
    auto& cloud = testing::FakeCloud::instance();
    cloud.reset();
    // A media-hub drive is mounted; a stand-in unmount program notes its drive.
    const std::string drive = "dav://127.0.0.1/acme/mediahub";
    const stdfs::path unmounted = home.dir / "unmounted.txt";
    const stdfs::path unmount = home.dir / "unmount.sh";
    testing::writeFile(unmount, "#!/bin/sh\necho \"$1\" >> '" + unmounted.string() + "'\n");
    stdfs::permissions(unmount, stdfs::perms::owner_all);
    home.install["mediahub.unmount.command"] = unmount.string() + " {drive}";
    home.registered(cloud.host(), "dev-1", drive);
    // The agent trusts the test cloud's authority.
    testing::writeFile(home.appData() / "Corvana" / "resource" / "keystore.jks", testing::readFile(cloud.caFile()));
    const std::string port = std::to_string(testing::closedLoopbackPort());
    auto properties = testing::readFile(home.dir / "WL.properties");
    const std::string key = "Agent-Listner-Port=";
    const auto at = properties.find(key);
    ASSERT_NE(at, std::string::npos);
    properties.replace(at + key.size(), properties.find('\n', at) - at - key.size(), port);
    testing::writeFile(home.dir / "WL.properties", properties);

    // A runtime folder of its own, with what a killed agent left and a
    // folder of a process that still runs.
    const stdfs::path runtime = home.dir / "runtime";
    stdfs::create_directories(runtime);
    stdfs::permissions(runtime, stdfs::perms::owner_all);
    home.extraEnv["XDG_RUNTIME_DIR"] = runtime.string();
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const stdfs::path left = runtime / ("quillon-listener-" + std::to_string(gone) + "-a1b2c3");
    const stdfs::path living = runtime / ("quillon-listener-" + std::to_string(::getpid()) + "-d4e5f6");
    stdfs::create_directories(left);
    stdfs::create_directories(living);
    testing::writeFile(left / "listener", "");
    const auto listenerFolders = [&] {
        std::vector<stdfs::path> found;
        for (const auto& e : stdfs::directory_iterator(runtime)) {
            if (e.path() != living) found.push_back(e.path());
        }
        return found;
    };

    AgentProcess agent(home, {});
    ASSERT_TRUE(agent.waitForLog("info", "Load SystemTrayUI")) << agent.stderrText();
    const stdfs::path product = home.product();
    const auto named = [&](const std::string& fragment) {
        std::size_t n = 0;
        for (const auto& e : stdfs::recursive_directory_iterator(home.home())) {
            n += e.path().filename().string().find(fragment) != std::string::npos;
        }
        return n;
    };
    const auto tokens = [&] { return named("token"); };
    ASSERT_GT(tokens(), 0u);
    ASSERT_GT(named("UserValidityFile.txt") + named("CorvanaFolderPath.txt"), 0u);
    ASSERT_TRUE(stdfs::exists(product / "databases"));

    // A POST a web page can have the browser send, whose body the old
    // unversioned framing would read as a DECOUPLE, is closed unanswered.
    const std::string request = R"({"action":"DECOUPLE"})";
    const std::string body = std::string(84, '\x01') + static_cast<char>(request.size() + 1) + '\0' + request;
    const std::string post =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
        "Content-Type: text/plain\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    {
        platform::UniqueFd page(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        ASSERT_EQ(::connect(page.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::send(page.get(), post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
        pollfd wait{page.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&wait, 1, static_cast<int>(scaled(10000ms).count())), 1);
        char byte;
        EXPECT_LE(::recv(page.get(), &byte, 1, 0), 0);
    }
    const std::string endpoint = "tcp://127.0.0.1:" + port;
    EXPECT_EQ(testing::rawRequest(endpoint, R"({"action": "ISRESTORERUNNING"})", scaled(10000ms)), "200");
    EXPECT_GT(tokens(), 0u);
    const auto running = listenerFolders();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].filename().string().rfind("quillon-listener-" + std::to_string(agent.pid()) + "-", 0), 0u);
    EXPECT_EQ(stdfs::status(running[0]).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    EXPECT_EQ(testing::rawRequest(endpoint, R"({"action": "DECOUPLE"})", scaled(1000ms)), std::nullopt);
    EXPECT_EQ(agent.waitExit(), 20001 & 0xff) << agent.stderrText();
    EXPECT_TRUE(listenerFolders().empty());
    EXPECT_TRUE(stdfs::exists(living));
    EXPECT_FALSE(stdfs::exists(product / "databases"));
    EXPECT_EQ(tokens(), 0u);
    EXPECT_EQ(named("UserValidityFile.txt") + named("CorvanaFolderPath.txt"), 0u);
    EXPECT_EQ(home.count("info", "Clicked on Decouple button"), 1u);
    EXPECT_EQ(home.count("info", "Change Acount"), 1u);
    std::size_t decoupled = 0;
    for (const auto& r : cloud.requests()) {
        decoupled += r.method == "POST" && r.path == "/ossory/cloud/acme/device/dev-1/decoupled/";
    }
    EXPECT_EQ(decoupled, 1u) << home.log("error");
    // The listener's decouple is the menu's: the media-hub drive is disconnected too.
    EXPECT_TRUE(testing::eventually([&] { return stdfs::exists(unmounted); }, 10000ms));
    EXPECT_EQ(testing::readFile(unmounted), drive + "\n");
}

}  // namespace
}  // namespace quillon
