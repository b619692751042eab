// The agent process and its update check: an update the local service
// accepts ends an idle agent with the update code (34 as its parent sees
// it), after the lock is released; a declined one leaves it running.
#include <gtest/gtest.h>

#include "AgentProcess.h"
#include "FakeService.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::AgentHome;
using testing::AgentProcess;
using testing::FakeService;

// A registered profile whose agent asks `service` for updates soon after its start.
void prepare(AgentHome& home, const FakeService& service) {
    home.registered();
    testing::writeFile(home.dir / "agent-version", "2.1\n");
    home.install["service.command.endpoint"] = service.endpoint();
    home.install["agent.update.first.delay.millis"] = "300";
    // The starter can install only with the publisher's key: one is there.
    home.install["update.publisher.key"] = testing::writeFile(home.dir / "publisher.pem", "a key\n").string();
}

TEST(UpdateProcessTest, AnUpdateTheServiceAcceptsEndsTheIdleAgentWith34AndNoLock) {
    FakeService service("200");
    AgentHome home;
    prepare(home, service);
    AgentProcess agent(home, {});
    EXPECT_EQ(agent.waitExit(testing::scaled(30000ms)), 20002 & 0xff) << agent.stderrText() << home.log("error");
    EXPECT_EQ(service.updateChecks(), 1);
    EXPECT_FALSE(stdfs::exists(home.lockFile()));
    EXPECT_EQ(home.count("info", "Load SystemTrayUI"), 1u);
}

TEST(UpdateProcessTest, AnUpdateTheServiceDeclinesLeavesTheAgentRunning) {
    FakeService service("400");
    AgentHome home;
    prepare(home, service);
    AgentProcess agent(home, {});
    testing::eventually([&] { return service.updateChecks() != 0 || !agent.running(); }, 30000ms);
    ASSERT_EQ(service.updateChecks(), 1) << agent.stderrText();
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(agent.terminate(), 0);
}

}  // namespace
}  // namespace quillon
