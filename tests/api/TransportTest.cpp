// Time-outs, refused connections, abrupt closes, header values that would
// split a request, and cancelling an exchange from another thread.
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "CloudFixture.h"
#include "api/BackupAdapter.h"
#include "api/CloudAdapter.h"
#include "api/HttpTransport.h"
#include "api/SearchAdapter.h"
#include "model/Exceptions.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks how an exchange ends when the server stalls, breaks off or cannot be reached, or when the
// caller stops it, and how adapters report that: some raise CrawlAdapterException, others return
// 0, an empty text or an id. Tests script the route first, then call an adapter and look at the
// message, the elapsed time or the requests the cloud recorded. In the cancelling tests a worker
// thread runs the exchange, and the test thread waits until the cloud has the request before it
// stops it. Many time limits go through testing::scaled, since real clock time is measured.
class Transport : public CloudFixture {};

// Runs the call and returns the message of the CrawlAdapterException it must raise, also checking
// that the exception carries its cause. If nothing is thrown, the test is marked as failed and an
// empty text comes back, so callers can go on comparing. Exceptions of other types are not caught
// here.
std::string crawlFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const CrawlAdapterException& e) {
        EXPECT_TRUE(e.getCause() != nullptr);
        return orEmpty(e.getMessage());
    }
    ADD_FAILURE() << "no CrawlAdapterException";
    return {};
}

TEST_F(Transport, ARouteThatNeverAnswersEndsAfterTheReadTimeout) {
    // Both routes stay silent so that one time-out setting is seen through two kinds of call: the
    // policy check raises, the ping returns 0.
    cloud().setRoutes({{.path = "/ossory/cloud/acme/check/groupPolicy/alice/", .reply = {.neverAnswer = true}},
                       {.path = "/ossory/ping/", .reply = {.neverAnswer = true}}});
    BackupAdapter adapter("acme", keystore);
    adapter.client().setReadTimeout(300ms);

    auto started = Clock::now();
    std::string message = crawlFailure([&] { adapter.isBackupPolicyEnabled(host(), "alice", "dev-1"); });
    auto elapsed = Clock::now() - started;
    EXPECT_EQ(message, "Exception :Read timed out");
    // The lower bound shows that the client really waited out its 300 ms and did not fail early
    // for another reason.
    EXPECT_GE(elapsed, 300ms);
    // Ended by the time-out, not by the route (which never answers); the
    // bound leaves room for a loaded machine.
    EXPECT_LT(elapsed, testing::scaled(5000ms));

    started = Clock::now();
    EXPECT_EQ(adapter.pingOssory(host()), 0);
    EXPECT_LT(Clock::now() - started, testing::scaled(5000ms));
}

TEST_F(Transport, TheReadTimeoutCountsFromTheLastByte) {
    // Twenty pieces 50 ms apart: a second in all, longer than the time-out,
    // while each gap leaves most of the time-out to spare on a loaded machine.
    const auto gap = testing::scaled(50ms);
    const auto timeout = testing::scaled(800ms);
    // Each pair is a piece of text and a pause in milliseconds.
    std::vector<std::pair<std::string, int>> pieces(20, {"0123456789", static_cast<int>(gap.count())});
    cloud().setRoutes({{.path = "/ossory/cloud/acme/search/file/", .reply = {.chunks = pieces}}});
    SearchAdapter adapter("acme", keystore);
    adapter.client().setReadTimeout(timeout);
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "0123456789";
    const auto started = Clock::now();
    EXPECT_EQ(adapter.searchForfile("a", "localhost", port(), 0, 10), expected);
    // Unscaled, even nineteen gaps of 50 ms make 950 ms, more than the 800 ms time-out. A limit on
    // the whole exchange would have cut the answer, so getting it complete shows that each
    // arriving piece restarts the count.
    EXPECT_GT(Clock::now() - started, timeout) << "the whole answer took longer than the time-out";
}

TEST_F(Transport, ASlowAnswerWithinTheReadTimeoutArrives) {
    cloud().setRoutes({{.path = "/ossory/ping/", .reply = {.status = 204, .delayMs = 200}}});
    BackupAdapter adapter("acme", keystore);
    adapter.client().setReadTimeout(testing::scaled(2000ms));  // ten times the delay: room for a loaded machine
    EXPECT_EQ(adapter.pingOssory(host()), 204);
}

TEST_F(Transport, AClosedPortMakesThePingsReturnZero) {
    const std::string closed = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    BackupAdapter adapter("acme", keystore);
    // 0 is no HTTP status, so these calls can use it for "no answer" without mixing it up with a
    // reply. The policy call below has no such value and raises.
    EXPECT_EQ(adapter.pingOssory(closed), 0);
    EXPECT_EQ(adapter.pingGatewayIP(closed), 0);
    EXPECT_EQ(adapter.getDecoupleResponse(closed, "dev-1", "tok"), 0);
    std::string message = crawlFailure([&] { adapter.isBackupPolicyLatest(closed, "d", "1", "t", "u", "v", "s"); });
    EXPECT_EQ(message.rfind("Exception :", 0), 0u) << message;
}

TEST_F(Transport, AnAbruptCloseFailsTheRequest) {
    for (const char* point : {"before-status", "after-headers", "mid-body"}) {
        SCOPED_TRACE(point);
        // The declared length matches the 100 bytes of the body, so the reply is well formed and
        // only the cut at the given point can make it fail.
        cloud().setRoutes(
            {{.path = "/ossory/cloud/acme/backup/addfolder",
              .reply = {.headers = {{"Content-Length", "100"}}, .body = std::string(100, 'x'), .close = point}}});
        BackupAdapter adapter("acme", keystore);
        std::string message =
            crawlFailure([&] { adapter.addFolderToBackup(host(), std::nullopt, "<backup/>", "tok"); });
        EXPECT_EQ(message.rfind("Exception :", 0), 0u) << message;
    }
}

TEST_F(Transport, HeaderValuesWithLineBreaksSendNothing) {
    BackupAdapter adapter("acme", keystore);
    // Covers CR LF, LF, CR and NUL one by one. The explicit length 7 is needed for the last: built
    // from the bare literal, the string would end at the NUL and be a harmless "alice".
    for (const std::string& name : {std::string("alice\r\nX-Injected: 1"), std::string("alice\nX"),
                                    std::string("alice\rX"), std::string("alice\0X", 7)}) {
        std::string message =
            crawlFailure([&] { adapter.isBackupPolicyLatest(host(), "dev-1", "1", "tok", name, "v", "s"); });
        EXPECT_NE(message.find("line break or NUL"), std::string::npos) << message;
    }
    // A request that answers its failures with a result refuses the same way.
    BackupOrRestoreStatusTo batch;
    batch.ip = host();
    batch.batchId = "B-1";
    batch.deviceName = "laptop\r\nbatchId: B-2";
    // This call returns the batch id even though nothing was sent, so its result alone does not
    // show the refusal; the empty request list at the end does.
    EXPECT_EQ(adapter.sendEmailNotification(batch), "B-1");
    EXPECT_EQ(adapter.sendCurrentBakupStatus(host(), "dev\n1", {}, false, "tok", "j"), "");
    // Covers all six attempts above: the check has to come before anything is written to the
    // connection.
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(Transport, PathSegmentsThatWouldLeaveTheirPlaceSendNothing) {
    BackupAdapter adapter("acme", keystore);
    // As path segments, ".." and "." would be resolved away, "a/b" would become two segments and
    // an empty name would leave none, so each would address another path than the intended one.
    for (const char* user : {"..", ".", "a/b", ""}) {
        std::string message = crawlFailure([&] { adapter.isBackupPolicyEnabled(host(), user, "dev-1"); });
        EXPECT_EQ(message.rfind("Exception :", 0), 0u) << message;
    }
    EXPECT_EQ(adapter.getDecoupleResponse(host(), "../../ping", "tok"), 0);
    // The cloud name given to the constructor is a path segment too and falls under the same rule.
    BackupAdapter otherCloud("../x", keystore);
    EXPECT_EQ(crawlFailure([&] { otherCloud.isBackupPolicyEnabled(host(), "alice", "d"); }).rfind("Exception :", 0),
              0u);
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(Transport, CancelFromAnotherThreadEndsTheExchangeAtOnce) {
    cloud().setRoutes({{.path = "/ossory/cloud/acme/auth/gen", .reply = {.neverAnswer = true}}});
    CloudAdapter adapter("acme", keystore);
    // Far longer than the one second allowed below, so a quick end can come only from the cancel
    // and not from the time-out.
    adapter.client().setReadTimeout(30s);
    // Declared after the adapter on purpose: a future from std::async waits for its thread when
    // destroyed, so the worker is done before the adapter it refers to goes away, even if an
    // assertion leaves the test early.
    auto result = std::async(std::launch::async, [&] {
        return crawlFailure([&] { adapter.getAuthenticationToken("localhost", port(), "alice", "tok"); });
    });
    // Cancel once the test cloud holds the request.
    auto deadline = Clock::now() + 5s;
    while (cloud().requests().empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Cancelling before the request is under way would have no effect on it, so the test stops
    // here if the cloud never got it.
    ASSERT_EQ(cloud().requests().size(), 1u);
    auto cancelled = Clock::now();
    adapter.cancelHttpget();
    ASSERT_EQ(result.wait_for(1s), std::future_status::ready);
    EXPECT_LT(Clock::now() - cancelled, 1s);
    EXPECT_EQ(result.get(), "Exception Request aborted");
}

TEST_F(Transport, AStopOfTheThreadsScopeEndsTheExchangeAtOnceAndSendsNoFurtherOne) {
    cloud().setRoutes({{.path = "/ossory/cloud/acme/auth/gen", .reply = {.neverAnswer = true}}});
    CloudAdapter adapter("acme", keystore);
    adapter.client().setReadTimeout(30s);
    std::stop_source stop;
    auto result = std::async(std::launch::async, [&] {
        // The scope lives on the worker thread and spans both exchanges, so the stop token applies
        // to them without being passed to the adapter.
        ExchangeStopScope scope(stop.get_token());
        std::vector<std::string> failures;
        // The first round is aborted while waiting for its answer; the second starts when the stop
        // has already been asked for and must fail with the same message.
        for (int i = 0; i < 2; ++i) {
            failures.push_back(
                crawlFailure([&] { adapter.getAuthenticationToken("localhost", port(), "alice", "tok"); }));
        }
        return failures;
    });
    ASSERT_TRUE(testing::eventually([&] { return !cloud().requests().empty(); }, 5000ms));
    const auto asked = Clock::now();
    stop.request_stop();
    ASSERT_EQ(result.wait_for(testing::scaled(1s)), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, testing::scaled(1s));
    EXPECT_EQ(result.get(), (std::vector<std::string>(2, "Exception Request aborted")));
    EXPECT_EQ(cloud().requests().size(), 1u) << "the exchange after the stop sends nothing";
}

// A cancel is not remembered: it ends only an exchange that is running, so the adapter stays
// usable afterwards.
TEST_F(Transport, ACancelWithNothingInFlightLeavesTheNextRequestAlone) {
    CloudAdapter adapter("acme", keystore);
    adapter.cancelHttpget();
    EXPECT_EQ(adapter.notifyUserExit("localhost", port(), "alice", "laptop"), 200);
}

// A client serves one thread at a time: an exchange begun on another thread
// while a pushed upload holds the client ends the process with a message,
// instead of driving the same libcurl handles from two threads.
TEST(TransportDeathTest, AnExchangeOnAClientAnotherThreadHoldsEndsTheProcess) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // bare fork, which matters because the statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    HttpRequest upload;
    upload.method = "POST";
    upload.uri = nowhere + "/upload";
    HttpRequest other;
    other.uri = nowhere + "/other";
    EXPECT_DEATH(
        {
            HttpClient client;
            auto held = client.beginUpload(upload, {});
            std::thread second([&] {
                // An exception leaving a std::thread calls std::terminate, which would end the
                // process as well; catching it keeps an ordinary connection failure from passing
                // for the expected end.
                try {
                    client.execute(other);
                } catch (const HttpFailure&) {  // NOLINT(bugprone-empty-catch): only an end of the process counts
                }
            });
            second.join();
        },
        "while an exchange of thread .* holds the same client; a client serves one thread at a time");
}

TEST_F(Transport, OneAdapterKeepsItsConnectionBetweenRequests) {
    BackupAdapter adapter("acme", keystore);
    EXPECT_EQ(adapter.pingOssory(host()), 200);
    EXPECT_EQ(adapter.pingGatewayIP(host()), 200);
    auto seen = cloud().requests();
    // Must stop the test on a mismatch, as the next line indexes both entries.
    ASSERT_EQ(seen.size(), 2u);
    // A new connection would normally come from another local port, so equal client ports show
    // that the second ping reused the first one's connection.
    EXPECT_EQ(seen[0].clientPort, seen[1].clientPort);
}

}  // namespace
}  // namespace quillon
