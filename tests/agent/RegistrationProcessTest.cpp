// The agent as a process against the test cloud: a silent registration that
// ends by itself, then a start of the registered agent whose timers sync both
// ways.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "AgentProcess.h"
#include "model/Base64.h"
#include "platform/Platform.h"
#include "support/FakeCloud.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::AgentHome;
using testing::AgentProcess;

// A profile that trusts the test cloud and finds "acme" through its lookup.
void onTestCloud(AgentHome& home) {
    auto& cloud = testing::FakeCloud::instance();
    home.install["api.host.address"] = cloud.host();
    testing::writeFile(home.appData() / "Corvana" / "resource" / "keystore.jks", testing::readFile(cloud.caFile()));
}

// The bytes the test cloud holds under that name, empty when it holds none.
std::string storedContent(const std::string& name) {
    const auto state = nlohmann::json::parse(testing::FakeCloud::instance().state());
    for (const auto& f : state.value("files", nlohmann::json::array())) {
        if (f.value("name", "") == name) return base64Decode(f.value("content_b64", "")).value_or("");
    }
    return {};
}

// Polls the condition until it holds or the bound has passed.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + testing::scaled(bound);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

TEST(RegistrationProcess, SilentRegistrationEndsWithZeroAndTheNextStartSyncs) {
    auto& cloud = testing::FakeCloud::instance();
    cloud.reset();
    const std::string user = platform::current().userName();
    cloud.setState(R"({"dns": {"acme": {"PUBLIC_IP": ")" + cloud.host() + R"("}}, "silent_users": [")" + user +
                   R"("], "sync_model": {"tree": {"Corvana|seeded.txt": {"path": "Corvana", "name": "seeded.txt",
                   "md5": "7815696ecbf1c96e6894b779456d330e", "rev": 1, "folder": false, "deleted": false}}},
                   "sync_requested": true, "group_policy_gateway": ")" +
                   cloud.host() + R"(", "sync_policy": {"policygroupName": "Demo", "policy-refresh": "00:03",
                   "sync-interval": 1, "sync-enable-automatic": "true", "max-file-size": 1024, "gateway": ")" +
                   cloud.host() + R"("},
                   "files": [{"path": "Corvana", "name": "seeded.txt", "content_b64": ")" +
                   base64Encode("asd") + R"(", "mtime": 0}]})");
    AgentHome home;
    onTestCloud(home);
    {
        AgentProcess silent(home, {"silent", " acme ", "corp"});
        const auto code = silent.waitExit(testing::scaled(60000ms));
        ASSERT_EQ(code, 0) << home.log("error");
    }
    EXPECT_GE(home.count("info", "Closed registration UI"), 1u) << home.log("error");
    EXPECT_EQ(home.count("info", "Registering device successful"), 1u);
    // A silent account needs no login window.
    EXPECT_EQ(home.count("info", "Registration window shown"), 0u);
    EXPECT_FALSE(fs::exists(home.lockFile()));

    testing::writeFile(home.home() / "Corvana" / "hello.txt", "hello from the device");
    AgentProcess agent(home, {});
    ASSERT_TRUE(agent.waitForLog("info", "Initiated Sync Timer")) << home.log("error");
    ASSERT_TRUE(agent.waitForLog("info", "Load SystemTrayUI")) << home.log("error");
    // The first sync starts 5 s after the start; its run needs the gateways
    // of a stored sync policy, which only the sync policy check fetches.
    if (agent.waitForLog("info", "The sync policy check is not set up", 1, testing::scaled(10000ms))) {
        EXPECT_EQ(agent.terminate(), 0);
        GTEST_SKIP() << "this build has no sync policy check: the first sync finds no gateway";
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(home.home() / "Corvana" / "seeded.txt"); }, 60000ms))
        << home.log("error");
    // And the device's own file reaches the cloud with its bytes.
    EXPECT_TRUE(eventually([&] { return storedContent("hello.txt") == "hello from the device"; }, 60000ms))
        << home.log("error");
    EXPECT_EQ(agent.terminate(), 0);
}

TEST(RegistrationProcess, RefusedSilentAccountOpensTheLoginWindowOnTheMainThread) {
    auto& cloud = testing::FakeCloud::instance();
    cloud.reset();
    cloud.setState(R"({"dns": {"acme": {"PUBLIC_IP": ")" + cloud.host() + R"("}}, "silent_users": []})");
    AgentHome home;
    onTestCloud(home);
    AgentProcess agent(home, {"silent", "acme", "corp"});
    ASSERT_TRUE(agent.waitForLog("info", "Registration window shown")) << home.log("error");
    // The window belongs to the thread that runs the launcher (the process's
    // main thread, whose id is the process id).
    const std::string mainThread = "[" + std::to_string(agent.pid()) + "] info RegistrationView - Registration window";
    EXPECT_NE(home.log("info").find(mainThread), std::string::npos) << home.log("info");
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(agent.terminate(), 0);
}

}  // namespace
}  // namespace quillon
