// The one exchange path of the adapters, through a scripted transport shared
// by a backup and a sync adapter: the pings and a few requests with their
// failure policies (logged text, raised exception or fallback value).
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "api/BackupAdapter.h"
#include "api/SyncAdapter.h"
#include "model/Exceptions.h"
#include "platform/Log.h"
#include "support/ScriptedTransport.h"

namespace quillon {
namespace {

using testing::ScriptedTransport;
using Failure = ScriptedTransport::Failure;

class Exchange : public ::testing::Test {
  protected:
    void SetUp() override {
        BaseAdapter::resetSchemeForTesting();
        backup.useTransport(transport);
        sync.useTransport(transport);
    }
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    BackupAdapter backup{"acme", "/nonexistent/keystore.pem"};
    SyncAdapter sync{"acme", "/nonexistent/keystore.pem"};
};

TEST_F(Exchange, PingsGiveTheStatusOrZeroWithTheirOwnLogTexts) {
    struct Ping {
        const char* name;
        std::function<int()> call;
        const char* path;
        const char* statusText;
        const char* ioText;
    };
    const std::vector<Ping> pings = {
        {"backup gateway", [&] { return backup.pingGatewayIP("gw.example"); }, "/ZantrexBuilder/ping/",
         "PING RESPONSE FOR GATEWAY IS ", "IOException "},
        {"ossory", [&] { return backup.pingOssory("cloud.example"); }, "/ossory/ping/",
         "The ping response for ossory is:", "IOException "},
        {"sync gateway", [&] { return sync.pingGatewayIP("gw.example"); }, "/ZantrexBuilder/ping/",
         "the ping response for gateway is:", "IOException :"},
    };
    struct Case {
        ScriptedTransport::Answer answer;
        int status;
    };
    const std::vector<Case> cases = {
        {{.status = 200}, 200},
        {{.status = 503}, 503},
        {{.failure = Failure::ConnectRefused}, 0},
        {{.failure = Failure::Timeout}, 0},
        {{.body = "pong", .failure = Failure::CutMidBody, .cutAfter = 2}, 0},
    };
    for (const auto& ping : pings) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ping.name) + " " + std::to_string(c.status));
            transport->clearRoutes();
            transport->on("GET", ping.path, c.answer);
            logging::Capture capture;
            EXPECT_EQ(ping.call(), c.status);
            EXPECT_EQ(ScriptedTransport::pathOf(transport->requests().back().uri), ping.path);
            if (c.status != 0) {
                EXPECT_TRUE(capture.contains(ping.statusText + std::to_string(c.status))) << capture.joined();
            } else {
                EXPECT_TRUE(capture.containsFragment(ping.ioText)) << capture.joined();
            }
        }
    }
    // A host that gives no URI sends nothing and logs the protocol text.
    const std::size_t before = transport->requestCount();
    logging::Capture capture;
    EXPECT_EQ(backup.pingGatewayIP(""), 0);
    EXPECT_EQ(sync.pingGatewayIP(""), 0);
    EXPECT_EQ(transport->requestCount(), before);
    EXPECT_TRUE(capture.containsFragment("ClientProtocolException ")) << capture.joined();
}

TEST_F(Exchange, EachPolicyRaisesOrFallsBackOnTheThirdRequest) {
    // Two answers, then the connection is refused from the third request on.
    const std::string check = "/ossory/cloud/acme/check/groupPolicy/alice/";
    const std::string decouple = "/ossory/cloud/acme/device/dev-1/decoupled/";
    transport->on("GET", check, {.status = 200})
        .on("GET", check, {.status = 404})
        .on("GET", check, {.failure = Failure::ConnectRefused});
    transport->on("POST", decouple, {.status = 200})
        .on("POST", decouple, {.status = 409})
        .on("POST", decouple, {.failure = Failure::Timeout});

    EXPECT_EQ(backup.isBackupPolicyEnabled("h", "alice", "dev-1"), "true");
    EXPECT_EQ(backup.isBackupPolicyEnabled("h", "alice", "dev-1"), "false");
    logging::Capture capture;
    try {
        backup.isBackupPolicyEnabled("h", "alice", "dev-1");
        ADD_FAILURE() << "no exception";
    } catch (const CrawlAdapterException& e) {
        EXPECT_EQ(orEmpty(e.getMessage()), "Exception :Failed to connect: Connection refused");
    }
    EXPECT_TRUE(capture.contains("ClientProtocol Exception Failed to connect: Connection refused")) << capture.joined();

    EXPECT_EQ(backup.getDecoupleResponse("h", "dev-1", "tok"), 200);
    EXPECT_EQ(backup.getDecoupleResponse("h", "dev-1", "tok"), 409);
    EXPECT_EQ(backup.getDecoupleResponse("h", "dev-1", "tok"), 0);  // no reply, no status
    EXPECT_TRUE(capture.contains("Exception :Read timed out")) << capture.joined();
    EXPECT_EQ(transport->requestCount(), 6u);
}

}  // namespace
}  // namespace quillon
