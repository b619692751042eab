// Media status, search, account, update and support requests against the
// test cloud.
#include "CloudFixture.h"
#include "api/CloudAdapter.h"
#include "api/MediaAdapter.h"
#include "api/SearchAdapter.h"
#include "api/SupportAdapter.h"
#include "api/UpdateAdapter.h"
#include "model/Exceptions.h"

namespace quillon {
namespace {

// Sets a scripted reply, calls one adapter method and checks how status, headers and body turn
// into a return value, an exception or a stored request id. A test usually calls answer() first
// and then the adapter on the test cloud; the reply stays in force for later calls until the next
// answer(). closedHost() gives an address where nothing listens, so a failed connection can be
// told apart from an error status. The support tests also read back what the cloud recorded,
// because some calls must send nothing at all.
class ServiceRequests : public CloudFixture {
  protected:
    // Installs a list of one route. A reply that leaves out .status counts as a success, which the
    // search and download tests rely on when they give only a body or chunks.
    void answer(const std::string& path, testing::CloudReply reply) {
        cloud().setRoutes({{.path = path, .reply = std::move(reply)}});
    }
    // The port is part of the returned text, so callers pass std::nullopt as the separate port
    // argument.
    std::string closedHost() const { return "127.0.0.1:" + std::to_string(testing::closedLoopbackPort()); }
};

// Two conditions must both hold: status 200 and a header value of exactly "on". The 404 row
// carries "on" as well, to show that the value alone is not enough, while "ON" shows that values,
// unlike header names, compare with case.
TEST_F(ServiceRequests, MediaHubIsOnOnlyForExactlyOn) {
    struct Case {
        int status;
        testing::HeaderPairs headers;
        bool expected;
    };
    const std::vector<Case> cases = {
        {200, {{"status", "on"}}, true},  {200, {{"status", "ON"}}, false}, {200, {{"status", "off"}}, false},
        {200, {{"Status", "on"}}, true},  // header names compare ignoring case, as HTTP names do
        {404, {{"status", "on"}}, false},
    };
    MediaAdapter adapter("acme", keystore);
    for (const auto& c : cases) {
        answer("/ossory/cloud/acme/media/webdav/status", {.status = c.status, .headers = c.headers});
        EXPECT_EQ(adapter.checkIfMediaHubIsEnabled("localhost", port(), "tok"), c.expected) << c.status;
    }
}

// A 200 without the status header is an error, not a "false", so a caller can tell "switched off"
// from "answer not understood".
TEST_F(ServiceRequests, MediaHubStatusWithoutItsHeaderRaises) {
    MediaAdapter adapter("acme", keystore);
    answer("/ossory/cloud/acme/media/webdav/status", {.status = 200});
    try {
        adapter.checkIfMediaHubIsEnabled("localhost", port(), "tok");
        FAIL() << "no CrawlAdapterException";
    } catch (const CrawlAdapterException& e) {
        // Nothing follows the prefix here, so the trailing space is part of the expected message.
        EXPECT_EQ(e.getMessage(), "Exception ");
    }
    EXPECT_THROW(adapter.checkIfMediaHubIsEnabled(closedHost(), std::nullopt, "tok"), CrawlAdapterException);
}

TEST_F(ServiceRequests, SearchReturnsTheReplyTextOnlyOn200) {
    SearchAdapter adapter("acme", keystore);
    answer("/ossory/cloud/acme/search/file/",
           {.headers = {{"Content-Type", "text/plain; charset=UTF-8"}}, .body = "B\xC3\xBCro/a.txt"});
    // The two bytes C3 BC are one UTF-8 "ü" and come back unchanged. A hex escape takes in every
    // hex digit after it, so these literals work only because "r" or "l" follows; a letter from a
    // to f would need a split literal.
    EXPECT_EQ(adapter.searchForfile("a.txt", "localhost", port(), 0, 10), "B\xC3\xBCro/a.txt");
    answer("/ossory/cloud/acme/search/file/", {.body = "M\xFCller"});  // no charset: ISO-8859-1
    // The single byte FC is "ü" in ISO-8859-1 and is converted to C3 BC, so the caller gets UTF-8
    // in both cases.
    EXPECT_EQ(adapter.searchForfile("a.txt", "localhost", port(), 0, 10), "M\xC3\xBCller");
    // An error status gives no result even though the reply has a body, whereas the refused
    // connection below raises.
    answer("/ossory/cloud/acme/search/file/", {.status = 404, .body = "nothing"});
    EXPECT_EQ(adapter.searchForfile("a.txt", "localhost", port(), 0, 10), std::nullopt);
    EXPECT_THROW(adapter.searchForfile("a.txt", closedHost(), std::nullopt, 0, 10), CrawlAdapterException);
}

TEST_F(ServiceRequests, TokenRefreshReadsTwoHeaders) {
    CloudAdapter adapter("acme", keystore);
    answer("/ossory/cloud/acme/auth/gen", {.headers = {{"token", "new-token"}, {"cloudName", "acme"}}});
    EXPECT_EQ(adapter.getAuthenticationToken("localhost", port(), "alice", "old"),
              std::make_pair(Text("new-token"), Text("acme")));
    // Without cloudName the call still succeeds: the token is returned and the second place holds
    // an empty Text. Only the error status further down makes the whole pair absent.
    answer("/ossory/cloud/acme/auth/gen", {.headers = {{"token", "new-token"}}});
    EXPECT_EQ(adapter.getAuthenticationToken("localhost", port(), "alice", "old"),
              std::make_pair(Text("new-token"), Text()));
    answer("/ossory/cloud/acme/auth/gen", {.status = 421});
    EXPECT_EQ(adapter.getAuthenticationToken("localhost", port(), "alice", "old"), std::nullopt);
    try {
        adapter.getAuthenticationToken(closedHost(), std::nullopt, "alice", "old");
        FAIL() << "no CrawlAdapterException";
    } catch (const CrawlAdapterException& e) {
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the message is left open and printed when the check fails.
        EXPECT_EQ(orEmpty(e.getMessage()).rfind("Exception Failed to connect", 0), 0u) << orEmpty(e.getMessage());
    }
    try {
        // An empty host fails in another way than a refused connection and has its own message
        // prefix, with nothing after it.
        adapter.getAuthenticationToken("", std::nullopt, "alice", "old");
        FAIL() << "no CrawlAdapterException";
    } catch (const CrawlAdapterException& e) {
        EXPECT_EQ(e.getMessage(), "ClientProtocol Exception ");
    }
}

// The status is handed back as it came, so 420 is a result here and not a failure.
TEST_F(ServiceRequests, UserExitReturnsTheStatus) {
    CloudAdapter adapter("acme", keystore);
    answer("/ossory/cloud/acme/user/exit", {.status = 420});
    EXPECT_EQ(adapter.notifyUserExit("localhost", port(), "alice", "laptop"), 420);
}

TEST_F(ServiceRequests, UpdateCheckReadsTheOfferedVersion) {
    UpdateAdapter adapter("acme", keystore);
    const std::string path = "/ossory/cloud/acme/update/details";
    answer(path, {.headers = {{"current-version", "1.1502.0"}}});
    EXPECT_EQ(adapter.checkCloudForVersion("localhost", port(), "agent", "1.1501.12"), "1.1502.0");
    answer(path, {.status = 200});
    EXPECT_EQ(adapter.checkCloudForVersion("localhost", port(), "agent", "1.1501.12"), std::nullopt);
    // The header is present but the status is not 200, so "9" must not be taken for an offered
    // version.
    answer(path, {.status = 500, .headers = {{"current-version", "9"}}});
    EXPECT_EQ(adapter.checkCloudForVersion("localhost", port(), "agent", "1.1501.12"), std::nullopt);
    // Unlike the search and token calls, an update check that cannot connect reports "no version"
    // instead of raising.
    EXPECT_EQ(adapter.checkCloudForVersion(closedHost(), std::nullopt, "agent", "1.1501.12"), std::nullopt);
}

TEST_F(ServiceRequests, InstallerDownloadReplacesTheTargetOnlyWhenComplete) {
    std::string installer;
    // The cast keeps the low eight bits of i * 7, and as 7 is odd each run of 256 bytes holds all
    // byte values once. NUL and bytes above 127 are therefore included, and handling the body as
    // text would show up as a difference.
    for (int i = 0; i < 20000; ++i) installer += static_cast<char>(i * 7);
    std::vector<std::pair<std::string, int>> pieces;
    // 20000 bytes make four pieces of 4096 and a last one of 3616. The 0 beside each piece means
    // no pause.
    for (std::size_t at = 0; at < installer.size(); at += 4096) pieces.emplace_back(installer.substr(at, 4096), 0);

    struct Case {
        const char* name;
        testing::CloudReply reply;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"404", {.status = 404, .body = "no such build"}, false},
        {"500", {.status = 500}, false},
        {"200 cut off mid-body", {.body = installer, .close = "mid-body"}, false},
        {"200 streamed cut off", {.close = "mid-body", .chunks = pieces}, false},
        {"200 streamed", {.chunks = pieces}, true},
        {"200", {.body = installer}, true},
    };
    UpdateAdapter adapter("acme", keystore);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = dir / "updates" / "setup.bin";
        // Written anew in each round, because a successful case replaces the file and the next one
        // must start from a known old content.
        testing::writeFile(target, "previous installer");
        answer("/ossory/cloud/acme/update/download", c.reply);
        EXPECT_EQ(adapter.downloadLatestVersion("localhost", port(), "acme", "1.0", "agent", target, "dev-1", false),
                  c.expected);
        // The target holds either the whole new installer or the untouched old one; a body cut off
        // half way must not reach it.
        EXPECT_EQ(testing::readFile(target), c.expected ? installer : "previous installer");
        // Nothing but the target is left in its folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
    }
}

TEST_F(ServiceRequests, InstallerDownloadPastItsBoundIsRefusedWithoutATrace) {
    constexpr std::size_t kBound = 3000;
    // One byte on either side of the decision: 3001 bytes are refused, exactly 3000 are accepted,
    // so the bound itself is allowed.
    const std::string past(kBound + 1, 'p'), at(kBound, 'a');
    std::vector<std::pair<std::string, int>> pieces;
    // Gives pieces of 1000, 1000, 1000 and 1 byte, so the streamed reply goes past the bound only
    // with its very last byte, after 3000 acceptable ones have arrived.
    for (std::size_t from = 0; from < past.size(); from += 1000) pieces.emplace_back(past.substr(from, 1000), 0);
    struct Case {
        const char* name;
        testing::CloudReply reply;
        std::optional<std::string> written;  // absent: refused
    };
    const std::vector<Case> cases = {
        {"declared past the bound", {.body = past}, std::nullopt},
        {"streamed past the bound", {.chunks = pieces}, std::nullopt},
        {"at the bound", {.body = at}, at},
    };
    UpdateAdapter adapter("acme", keystore);
    adapter.setMaxDownloadBytes(kBound);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = dir / "updates" / "setup.bin";
        testing::writeFile(target, "previous installer");
        answer("/ossory/cloud/acme/update/download", c.reply);
        EXPECT_EQ(adapter.downloadLatestVersion("localhost", port(), "acme", "1.0", "agent", target, "dev-1", false),
                  c.written.has_value());
        // For a refused case written is absent, and the old installer must still be there.
        EXPECT_EQ(testing::readFile(target), c.written.value_or("previous installer"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
    }
}

// No file exists beforehand, so neither an error status nor a refused connection may leave even an
// empty target behind.
TEST_F(ServiceRequests, InstallerDownloadThatFailsCreatesNoTarget) {
    UpdateAdapter adapter("acme", keystore);
    const auto target = dir / "setup.bin";
    answer("/ossory/cloud/acme/update/download", {.status = 404});
    EXPECT_FALSE(adapter.downloadLatestVersion("localhost", port(), "acme", "1.0", "agent", target, "dev-1", true));
    EXPECT_FALSE(
        adapter.downloadLatestVersion(closedHost(), std::nullopt, "acme", "1.0", "agent", target, "dev-1", true));
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(ServiceRequests, SupportLogsNeedAnOpenSupportRequest) {
    // sendSupportLogs takes no host argument, so its address has to come from this setting, which
    // is made before the adapter is built.
    useInstallSettings("support.host.address=" + host() + "\n");
    // The length 17 is the 16 characters plus the literal's closing NUL, so the archive ends in a
    // zero byte that the upload has to carry too. A larger number would read past the literal.
    const auto archive = testing::writeFile(dir / "logs.zip", std::string("PK\x03\x04 zipped logs", 17));
    SupportAdapter adapter(keystore);

    // With no request open the adapter refuses by itself, and the cloud's list stays empty.
    EXPECT_FALSE(adapter.sendSupportLogs(archive, "SR-0"));
    EXPECT_TRUE(cloud().requests().empty());

    EXPECT_FALSE(adapter.sendSupportMessage("acme", std::nullopt, host()));
    EXPECT_TRUE(cloud().requests().empty());

    // An accepted message opens the request: the adapter keeps the id from the reply, and the log
    // upload below sends it both in the path and as a header.
    EXPECT_TRUE(adapter.sendSupportMessage("acme", "<support><subject>Hilfe</subject></support>", host()));
    EXPECT_EQ(adapter.getRequestID(), "SR-1");
    EXPECT_EQ(lastRequest().body, "<support><subject>Hilfe</subject></support>");

    EXPECT_TRUE(adapter.sendSupportLogs(archive, *adapter.getRequestID()));
    auto logs = lastRequest();
    EXPECT_EQ(logs.target, "/support/save/logs/SR-1");
    EXPECT_EQ(logs.header("request-id"), "SR-1");
    EXPECT_EQ(logs.body, testing::readFile(archive));

    // A refused message keeps the open request.
    answer("/support/message/acme", {.status = 500, .headers = {{"request-id", "SR-9"}}});
    // The failed reply offers SR-9, yet the stored id must remain SR-1.
    EXPECT_FALSE(adapter.sendSupportMessage("acme", "<support/>", host()));
    EXPECT_EQ(adapter.getRequestID(), "SR-1");
    EXPECT_FALSE(adapter.sendSupportLogs(dir / "missing.zip", "SR-1"));
}

// This upload needs no earlier support message; its own reply supplies the id, under the header
// name requestId rather than request-id.
TEST_F(ServiceRequests, SupportLogsNewStoresTheRequestId) {
    const auto archive = testing::writeFile(dir / "logs.zip", "zipped");
    SupportAdapter adapter(keystore);
    answer("/support/save/logs", {.headers = {{"requestId", "SR-77"}}});
    EXPECT_TRUE(adapter.sendSupportLogsNew(archive, "acme", "alice", host()));
    EXPECT_EQ(adapter.getRequestID(), "SR-77");
    // The second upload sends the id that the first one stored, so both belong to the same support
    // request.
    EXPECT_TRUE(adapter.sendSupportLogsNew(archive, "acme", "alice", host()));
    EXPECT_EQ(lastRequest().header("request-id"), "SR-77");
    answer("/support/save/logs", {.status = 503});
    EXPECT_FALSE(adapter.sendSupportLogsNew(archive, "acme", "alice", host()));
    EXPECT_FALSE(adapter.sendSupportLogsNew(archive, "acme", "alice", closedHost()));
}

}  // namespace
}  // namespace quillon
