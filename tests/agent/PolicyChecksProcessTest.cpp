// The agent process with the backup policy on: the backup and the sync policy
// checks fall due together, 5 s after every start, and each asks the cloud
// whether the stored policy is the latest while the other does.
#include <gtest/gtest.h>
#include <signal.h>

#include "AgentProcess.h"
#include "support/FakeCloud.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::AgentHome;
using testing::AgentProcess;
using testing::FakeCloud;
using testing::scaled;

constexpr const char* VERSION_CHECK = "/ossory/cloud/acme/check/backupPolicy/version";
// A sync policy the cloud serves (the backup policy is the cloud's default one).
constexpr const char* SYNC_POLICY = R"({"sync_policy": {"policygroupName": "Sync", "last-modified-timestamp": "77",)"
                                    R"( "policy-refresh": "0:30", "sync-interval": "30",)"
                                    R"( "sync-enable-automatic": "false"}})";

// The version checks the cloud has seen for the sync policy ("true") or the
// backup policy ("false").
std::size_t versionChecks(const std::string& syncPolicy) {
    std::size_t n = 0;
    for (const auto& r : FakeCloud::instance().requests()) {
        n += r.path == VERSION_CHECK && r.header("syncPolicy") == syncPolicy;
    }
    return n;
}

TEST(PolicyChecksProcessTest, TenStartsWithBothPolicyChecksDueTogetherEachEndCleanly) {
    constexpr std::size_t STARTS = 10;
    auto& cloud = FakeCloud::instance();
    cloud.reset();
    cloud.setState(SYNC_POLICY);
    AgentHome home;
    home.backupPolicy = true;
    home.registered(cloud.host(), "dev-1");
    // The agent trusts the test cloud's authority; its command listener takes
    // a port of its own.
    testing::writeFile(home.appData() / "Corvana" / "resource" / "keystore.jks", testing::readFile(cloud.caFile()));
    auto properties = testing::readFile(home.dir / "WL.properties");
    const std::string key = "Agent-Listner-Port=";
    const auto at = properties.find(key);
    ASSERT_NE(at, std::string::npos);
    properties.replace(at + key.size(), properties.find('\n', at) - at - key.size(),
                       std::to_string(testing::closedLoopbackPort()));
    testing::writeFile(home.dir / "WL.properties", properties);

    // The first start stores both policies: from then on both checks ask
    // for the version.
    {
        AgentProcess first(home, {});
        ASSERT_TRUE(first.waitForLog("info", "Initiating policy refresh timer after delay ", 2))
            << home.log("error") << first.stderrText();
        ASSERT_EQ(first.terminate(SIGTERM), 0) << first.stderrText();
    }

    for (std::size_t start = 1; start <= STARTS; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        cloud.reset();
        cloud.setState(SYNC_POLICY);
        AgentProcess agent(home, {});
        // The sync check has logged its answer, and the backup check's
        // request has reached the cloud.
        ASSERT_TRUE(agent.waitForLog("info", "Sync policy is latest", start)) << agent.stderrText();
        testing::eventually([&] { return !agent.running() || versionChecks("false") != 0; }, 30000ms);
        EXPECT_EQ(versionChecks("true"), 1u);
        EXPECT_EQ(versionChecks("false"), 1u);
        // Running still, and a signal ends it cleanly: no start ended in a
        // crash (128 + the signal's number).
        EXPECT_EQ(agent.terminate(SIGTERM), 0) << agent.stderrText();
    }
}

}  // namespace
}  // namespace quillon
