// The agent program's end by signal with the tray in place: the menu's Exit
// sequence runs (without the settings window's question) and the process
// ends with 0, its marker files and lock files gone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "AgentProcess.h"
#include "FakeService.h"
#include "service/ServiceSupport.h"
#include "support/LoopbackSocket.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentHome;
using testing::AgentProcess;
using testing::scaled;

// A server on a loopback port. Until hold() it closes every connection at
// once (the start's own requests fail fast); from then on it takes every
// connection and never answers.
class SilentServer {
  public:
    SilentServer() {
        const testing::LoopbackSocket socket = testing::bindLoopback();
        fd_ = socket.fd;
        port_ = socket.port;
        ::listen(fd_, 64);
        thread_ = std::thread([this] {
            while (true) {
                const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) return;
                if (!holding_) {
                    ::close(peer);
                    continue;
                }
                peers_.push_back(peer);
                ++connections_;
            }
        });
    }
    ~SilentServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int p : peers_) ::close(p);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_.load(); }
    void hold(bool on = true) { holding_ = on; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> peers_;
    std::atomic<int> connections_{0};
    std::atomic<bool> holding_{false};
    std::thread thread_;
};

// A registered agent whose cloud never answers and whose service never
// answers its update check.
struct StuckAgentHome : AgentHome {
    StuckAgentHome(const SilentServer& cloud, const testing::FakeService& service) {
        backupPolicy = true;
        registered(cloud.address(), "dev-1");
        testing::writeFile(dir / "agent-version", "2.1\n");
        install["service.command.endpoint"] = service.endpoint();
        install["agent.update.first.delay.millis"] = "300";
    }
};

TEST(TrayProcessTest, ASignalRunsTheExitSequenceAndEndsWithZero) {
    AgentHome home;
    home.registered();
    AgentProcess agent(home, {});
    ASSERT_TRUE(agent.waitForLog("info", "Load SystemTrayUI")) << agent.stderrText();
    const stdfs::path settings = home.product() / "settings";
    ASSERT_TRUE(stdfs::exists(settings / "UserValidityFile.txt"));
    EXPECT_TRUE(agent.running());

    EXPECT_EQ(agent.terminate(SIGTERM), 0);
    EXPECT_EQ(home.count("info", "Exiting Client Application"), 1u);
    for (const char* marker : {"UserValidityFile.txt", "CorvanaFolderPath.txt", "SyncedFilesPaths.txt"})
        EXPECT_FALSE(stdfs::exists(settings / marker)) << marker;
    EXPECT_FALSE(stdfs::exists(home.product() / "CorvanaUI.lock"));
    EXPECT_FALSE(stdfs::exists(home.lockFile()));
}

TEST(TrayProcessTest, TheAgentEndsPromptlyWhileItsChecksWaitForServersThatNeverAnswer) {
    SilentServer cloud;
    testing::FakeService service(testing::FakeService::NEVER);
    StuckAgentHome home(cloud, service);
    AgentProcess agent(home, {});
    ASSERT_TRUE(agent.waitForLog("info", "Load SystemTrayUI")) << agent.stderrText();
    cloud.hold();
    // The update check waits for the service, a policy check for the cloud.
    ASSERT_TRUE(testing::eventually([&] { return service.updateChecks() == 1 && cloud.connections() > 0; }, 30000ms));
    // A signal ends the agent the way the menu's Exit does (AgentControl::exit).
    const auto asked = std::chrono::steady_clock::now();
    ::kill(agent.pid(), SIGTERM);
    EXPECT_EQ(agent.waitExit(scaled(30000ms)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, scaled(6000ms)) << "the end waited for a server";
    EXPECT_FALSE(stdfs::exists(home.lockFile()));
    // A new agent starts at once (its start's own requests fail fast again).
    cloud.hold(false);
    AgentProcess again(home, {});
    EXPECT_TRUE(again.waitForLog("info", "Load SystemTrayUI", 2)) << again.stderrText();
    EXPECT_EQ(again.terminate(SIGTERM), 0);
}

// The time from the start to the icon's line of an agent whose servers fail at once.
std::chrono::steady_clock::duration quickStart(const testing::FakeService& service) {
    SilentServer cloud;
    StuckAgentHome home(cloud, service);
    const auto started = std::chrono::steady_clock::now();
    AgentProcess agent(home, {});
    EXPECT_TRUE(agent.waitForLog("info", "Load SystemTrayUI")) << agent.stderrText();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(agent.terminate(SIGTERM), 0);
    return took;
}

TEST(TrayProcessTest, TheTrayComesUpAtOnceWhileTheStartsServerStepsWaitForAServerThatNeverAnswers) {
    testing::FakeService service(testing::FakeService::NEVER);
    // On a busy machine the program's own start takes its time: the same
    // start against a server that refuses at once is the measure, and the
    // start against a silent one may take at most a second more.
    const auto quick = quickStart(service);
    SilentServer cloud;
    cloud.hold();
    StuckAgentHome home(cloud, service);
    const auto started = std::chrono::steady_clock::now();
    AgentProcess agent(home, {});
    ASSERT_TRUE(agent.waitForLog("info", "Load SystemTrayUI")) << agent.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, quick + scaled(1000ms)) << "the start waited for a server";
    // The server steps wait for the cloud meanwhile, off the tray's thread.
    ASSERT_TRUE(testing::eventually([&] { return cloud.connections() > 0; }, 30000ms));
    EXPECT_EQ(home.count("info", "Initiated BackUp Timer"), 0u);
    // The end does not wait for them: their exchange ends with the stop.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.terminate(SIGTERM), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, scaled(6000ms)) << "the end waited for a server";
    EXPECT_FALSE(stdfs::exists(home.lockFile()));
}

}  // namespace
}  // namespace quillon
