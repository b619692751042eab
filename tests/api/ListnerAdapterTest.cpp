// The local service command client against a REP socket that the test plays
// the service with, on a free loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <zmq.hpp>

#include "api/ListnerAdapter.h"
#include "model/InstallSettings.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "support/FakeCloud.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One answer of the played service: what it replies and how long it takes.
struct Step {
    // Sent as it stands, as plain text such as "200", while the requests are JSON.
    std::string reply;
    std::chrono::milliseconds delay{0};
};

// A REP socket on 127.0.0.1 that answers the scripted steps in order, one
// request each, and keeps the requests it received.
class PlayedService {
  public:
    // Binds first and starts the thread last. From then on only that thread uses the socket,
    // because ZeroMQ sockets must not be shared between threads.
    explicit PlayedService(std::vector<Step> steps) : socket_(context_, zmq::socket_type::rep) {
        // Closing the socket drops a reply that could not be delivered; otherwise destroying the
        // context could block on it.
        socket_.set(zmq::sockopt::linger, 0);
        // The * lets the system choose a free port; last_endpoint then gives the real address that
        // the adapters connect to.
        socket_.bind("tcp://127.0.0.1:*");
        endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
        thread_ = std::thread([this, steps] {
            for (const auto& step : steps) {
                zmq::message_t request;
                zmq::pollitem_t items[] = {{socket_.handle(), 0, ZMQ_POLLIN, 0}};
                // A script with more steps than requests ends after this wait, so joining the
                // thread cannot hang.
                if (zmq::poll(items, 1, testing::scaled(5s)) == 0 || !socket_.recv(request)) return;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request.to_string());
                }
                // The request is already recorded when the delay starts, so one whose client gave
                // up is still counted. A REP socket must also send this reply before it can
                // receive the next request.
                std::this_thread::sleep_for(step.delay);
                socket_.send(zmq::buffer(step.reply), zmq::send_flags::none);
            }
        });
    }
    // The thread uses the socket, the mutex and the request list, so it must end before those
    // members are destroyed.
    ~PlayedService() { thread_.join(); }

    const std::string& endpoint() const { return endpoint_; }
    // Waits for the script to finish before reading, so a test calls this after its last request.
    // A request that is not valid JSON makes the parse throw and fails the test.
    std::vector<json> requests() {
        thread_.join();
        // An empty thread takes the place of the joined one, because the destructor joins again
        // and joining a finished std::thread object twice throws.
        thread_ = std::thread([] {});
        std::vector<json> out;
        std::lock_guard lock(mutex_);
        for (const auto& r : requests_) out.push_back(json::parse(r));
        return out;
    }

  private:
    // Declared before the socket, so it is created earlier and destroyed later, as a ZeroMQ
    // context has to outlive its sockets.
    zmq::context_t context_{1};
    zmq::socket_t socket_;
    std::string endpoint_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Meant to run out: the slow steps take 700 ms against a wait of 300 ms, and both are scaled
// alike.
ListnerAdapter::Waits shortWaits() {
    ListnerAdapter::Waits w;
    w.ping = testing::scaled(300ms);
    w.shadowCopies = testing::scaled(300ms);
    w.updateCheck = testing::scaled(300ms);
    return w;
}

// For exchanges that the played service answers at once: waits that only a
// hung exchange reaches, even on a loaded machine under a sanitizer.
ListnerAdapter::Waits patientWaits() {
    ListnerAdapter::Waits w;
    w.ping = testing::scaled(10s);
    w.shadowCopies = testing::scaled(10s);
    w.updateCheck = testing::scaled(10s);
    return w;
}

TEST(ListnerAdapter, PingIsTrueOnlyFor200) {
    const std::vector<std::pair<std::string, bool>> cases = {{"200", true}, {"400", false}, {"OK", false}};
    std::vector<Step> steps;
    // One step for each ping, in the same order, so the reply of case n answers ping n.
    for (const auto& c : cases) steps.push_back({c.first});
    PlayedService service(steps);
    ListnerAdapter adapter(service.endpoint(), patientWaits());
    for (const auto& c : cases) EXPECT_EQ(adapter.checkForService(), c.second) << c.first;
    adapter.terminateConnetion();
    for (const auto& r : service.requests()) EXPECT_EQ(r, json({{"action", "ping"}}));
}

TEST(ListnerAdapter, AMissedAnswerIsFalseAndTheNextPingUsesAFreshSocket) {
    PlayedService service({{"200", testing::scaled(700ms)}, {"200"}});
    logging::Capture logs;
    ListnerAdapter adapter(service.endpoint(), shortWaits());
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(adapter.checkForService());
    // The limit is below the 700 ms delay of the reply, so the call must have ended at its own 300
    // ms wait and not on the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(650ms));
    EXPECT_TRUE(logs.contains("TIME OUT"));
    // 300 ms of waiting plus these 500 ms pass the 700 ms delay, so the service has sent its first
    // reply and is ready to receive again.
    std::this_thread::sleep_for(testing::scaled(500ms));  // the late answer goes to the closed socket
    EXPECT_TRUE(adapter.checkForService());
    EXPECT_EQ(service.requests().size(), 2u);
}

TEST(ListnerAdapter, ShadowCopyRequestsSendTheFolders) {
    PlayedService service({{"OK"}, {"200"}, {"400"}});
    logging::Capture logs;
    ListnerAdapter adapter(service.endpoint(), patientWaits());
    // Backslashes, quotes and UTF-8 bytes must survive the JSON encoding. The requests are parsed
    // before they are compared, so the style of escaping does not matter.
    const std::vector<std::string> folders = {"C:\\Users\\alice\\Documents", "/home/alice/say \"hi\"",
                                              "/home/\xC3\xBC"};
    adapter.deleteVsnapshot(folders);
    adapter.createVsnapshot({"/data"});
    adapter.deleteVsnapshot({});
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], json({{"action", "deletevss"}, {"folderPaths", folders}}));
    EXPECT_EQ(seen[1], json({{"action", "createvss"}, {"folderPaths", {"/data"}}}));
    // An empty list is still sent, with folderPaths as an empty array rather than a missing key.
    EXPECT_EQ(seen[2], json({{"action", "deletevss"}, {"folderPaths", json::array()}}));
    EXPECT_TRUE(logs.contains("Received OK"));
    EXPECT_TRUE(logs.containsFragment("snapfolders to create : [/data]"));
}

TEST(ListnerAdapter, AShadowCopyRequestWithoutAnswerEndsAtItsWait) {
    logging::Capture logs;
    // Connecting a ZeroMQ socket succeeds without a peer, so a closed port shows itself only when
    // the wait for the answer runs out.
    ListnerAdapter adapter("tcp://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()), shortWaits());
    auto started = std::chrono::steady_clock::now();
    adapter.deleteVsnapshot({"/data"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(1s));
    EXPECT_TRUE(logs.contains("Service TIME OUT"));
    // Closing drops the undelivered request (a socket's default linger would
    // keep it, and the close, waiting for a peer that never comes).
    started = std::chrono::steady_clock::now();
    adapter.terminateConnetion();
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(1s));
}

TEST(ListnerAdapter, UpdateCheckSendsItsValuesAndWaitsBounded) {
    // The first two steps answer the patient adapter and the third answers the hurried one, whose
    // 300 ms wait ends before the 700 ms delay.
    PlayedService service({{"200"}, {"400"}, {"200", testing::scaled(700ms)}});
    ListnerAdapter adapter(service.endpoint(), patientWaits());
    EXPECT_TRUE(
        adapter.initiateUpdateCheckFromService(Text("203.0.113.5"), Text("acme"), Text("1.1501.12"), Text("0123abcd")));
    EXPECT_FALSE(
        adapter.initiateUpdateCheckFromService(Text("203.0.113.5"), Text("acme"), std::nullopt, Text("0123abcd")));
    // An answer later than the wait counts as none.
    ListnerAdapter hurried(service.endpoint(), shortWaits());
    EXPECT_FALSE(hurried.initiateUpdateCheckFromService(Text("203.0.113.5"), Text("acme"), Text("1"), Text("u")));
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], json({{"action", "checkUpdate"},
                             {"updateIp", "203.0.113.5"},
                             {"cloudName", "acme"},
                             {"productVersion", "1.1501.12"},
                             {"deviceUUID", "0123abcd"}}));
    // An absent value leaves its key out; a null sent in its place would make contains return
    // true.
    EXPECT_FALSE(seen[1].contains("productVersion"));
}

TEST(ListnerAdapter, AClosedChannelAnswersFalse) {
    logging::Capture logs;
    ListnerAdapter adapter("tcp://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()), shortWaits());
    adapter.terminateConnetion();
    EXPECT_FALSE(adapter.checkForService());
    // The spelling is that of the logged message and has to match it.
    EXPECT_TRUE(logs.containsFragment("Excepiton in update : "));
    adapter.terminateConnetion();  // twice is harmless
}

TEST(ListnerAdapter, EndpointAndUpdateWaitComeFromTheInstallation) {
    testing::TempDir dir;
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped(fake);
    // The settings are kept between uses, so they are read again under the fake platform before
    // the defaults are checked.
    InstallSettings::reload();
    {
        ListnerAdapter adapter;
        EXPECT_EQ(adapter.endpoint(), "tcp://localhost:4444");
        EXPECT_EQ(ListnerAdapter::Waits::fromSettings().updateCheck, 30min);
        EXPECT_EQ(ListnerAdapter::Waits::fromSettings().ping, 5000ms);
        EXPECT_EQ(ListnerAdapter::Waits::fromSettings().shadowCopies, 300000ms);
    }
    fake.env[InstallSettings::PATH_ENV] =
        testing::writeFile(dir / "quillon.properties",
                           "service.command.endpoint=tcp://127.0.0.1:4545\nservice.update.wait.millis=90000\n")
            .string();
    // Setting the variable alone changes nothing for settings already loaded; this makes them
    // follow the new file.
    InstallSettings::reload();
    ListnerAdapter adapter;
    EXPECT_EQ(adapter.endpoint(), "tcp://127.0.0.1:4545");
    // 90000 milliseconds in the file are 90 seconds.
    EXPECT_EQ(ListnerAdapter::Waits::fromSettings().updateCheck, 90s);
}

}  // namespace
}  // namespace quillon
