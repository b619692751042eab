// Update checks of the running service against the test cloud: the agent's
// installer (checkUpdate) and the service's own update (the timer).

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ServiceProcess.h"
#include "ServiceSupport.h"
#include "api/ListnerAdapter.h"
#include "model/Base64.h"
#include "model/InstallSettings.h"
#include "settings/SharedPreferences.h"
#include "support/FakeCloud.h"
#include "support/LoopbackSocket.h"
#include "support/OtherUser.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::OtherUserClient;
using testing::rawRequest;
using testing::scaled;
using testing::ServiceProcess;
namespace stdfs = std::filesystem;

// Runs the service as a process of its own against a test cloud and follows an installer from the
// request to its place on disk. A checkUpdate request makes the service ask the cloud for its
// version, download below the state folder and place the file in the user's tree, answering "200"
// or "400"; the timer's path goes on to start an install command. Settings are filled in before
// start(), and results are read from files, recorded requests and the log. The request text is
// joined here without escaping, so a test can pass JSON escapes through.
std::string checkUpdate(const std::string& cloud, const std::string& version, const std::string& ip,
                        const std::string& device) {
    return R"({"action":"checkUpdate","cloudName":")" + cloud + R"(","productVersion":")" + version +
           R"(","updateIp":")" + ip + R"(","deviceUUID":")" + device + "\"}";
}

// Prepares the cloud, the key store and the install command but starts nothing: a test first adds
// its settings and files, then calls start().
class ServiceUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        // The cloud is one instance shared by the tests, so requests and routes of an earlier test
        // must go before the new state is set. The expectations that no request was made rest on
        // this.
        cloud.reset();
        setCloud("2.2", "agent installer bytes");
        // The test cloud's authority in U's key store.
        testing::writeFile(service.user() / "Corvana/resource/keystore.jks", testing::readFile(cloud.caFile()));
        // Written under a .tmp name and then renamed, so once this file exists its content is
        // complete. The second of sleep leaves time to stop the service while the command still
        // runs.
        marker = service.dir / "installed-argv";
        // Marks its start at once, writes its arguments a second later.
        testing::shellScript(service.dir / "fake-install",
                             "touch '" + launched().string() + "'\nsleep 1\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                                 marker.string() + ".tmp'; mv '" + marker.string() + ".tmp' '" + marker.string() + "'");
        // The service puts the path of the package in place of {package}; the script then sees it
        // as its argument.
        service.settings["service.install.command"] = (service.dir / "fake-install").string() + " {package}";
    }

    // The installer travels as base64 because bundles are zip files, whose bytes could not stand
    // in a JSON string.
    void setCloud(const std::string& version, const std::string& installer) {
        cloud.setState(R"({"current_version":")" + version + R"(","installer_b64":")" + base64Encode(installer) +
                       "\"}");
    }

    // Matches any part of the path, so the caller needs no cloud name. The order is the cloud's
    // own, which tests use through [0] and back().
    std::vector<testing::RecordedRequest> requests(const std::string& path) const {
        std::vector<testing::RecordedRequest> found;
        for (auto& r : cloud.requests())
            if (r.path.find(path) != std::string::npos) found.push_back(r);
        return found;
    }

    // The file name does not depend on the content: a signed zip bundle lands under it too.
    stdfs::path agentFile() const { return service.user() / "Corvana/Quillon/updates/qnupdate.exe"; }
    // Where this test's checks download: the state folder's folder of its uid.
    stdfs::path checkFolder() const { return service.state() / "checks" / std::to_string(::geteuid()); }
    // Touched as the script's first step, unlike marker, which appears about a second later when
    // the script has finished its output.
    stdfs::path launched() const { return service.dir / "install-launched"; }
    // The service never got to its install command: it logs the command's
    // words before it starts it, and the command marks its start at once.
    static constexpr const char* kLaunching = "Before building the installer's process";
    // Looks for three traces: the intent in the log, the start, and the finished output. Call it
    // after stop(), when the service can no longer launch anything.
    void expectNothingLaunched(const ServiceProcess& which) const {
        EXPECT_EQ(which.debugText().find(kLaunching), std::string::npos);
        EXPECT_FALSE(stdfs::exists(launched()));
        EXPECT_FALSE(stdfs::exists(marker));
    }

    // Polls every 20 ms on the steady clock, which changes of the system time do not move. The
    // condition is tried at least once, even with a limit of zero. False means the time ran out,
    // so callers have to check the result.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    FakeCloud& cloud = FakeCloud::instance();
    ServiceProcess service;
    stdfs::path marker;
};

TEST_F(ServiceUpdate, TheAgentsNewerInstallerWaitsInTheUsersTreeAndNothingStarts) {
    ASSERT_TRUE(service.start()) << service.stderrText();
    ListnerAdapter::Waits waits;
    // The answer comes only after the download and the placing of the file, so the client is given
    // a long wait.
    waits.updateCheck = scaled(20000ms);
    ListnerAdapter client(service.endpoint(), waits);

    // Equal versions: "400" and no download.
    EXPECT_FALSE(client.initiateUpdateCheckFromService(cloud.host(), Text("acme"), Text("2.2"), Text("dev-1")));
    EXPECT_TRUE(requests("/update/download").empty());
    // The version question itself was asked once; the equal answer ended the check there.
    EXPECT_EQ(requests("/update/details").size(), 1u);

    // Newer: downloaded, copied into U, owned like U, not started.
    EXPECT_TRUE(client.initiateUpdateCheckFromService(cloud.host(), Text("acme"), Text("2.1"), Text("dev-1")));
    ASSERT_TRUE(stdfs::exists(agentFile()));
    EXPECT_EQ(testing::readFile(agentFile()), "agent installer bytes");
    struct stat file {
    }, home{};
    ::stat(agentFile().c_str(), &file);
    ::stat(service.user().c_str(), &home);
    // Compared with the owner of the user folder and not with a fixed uid, so the test holds for
    // root and for an ordinary account.
    EXPECT_EQ(file.st_uid, home.st_uid);
    auto downloads = requests("/update/download");
    // Counts both checks of this test, so it also shows that the first one fetched nothing.
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].header("version-type"), "windows");
    // The download names the version being fetched, 2.2, whereas the version question below names
    // the installed one, 2.1.
    EXPECT_EQ(downloads[0].header("current-version"), "2.2");
    EXPECT_EQ(downloads[0].header("deviceUUID"), "dev-1");
    // Absent altogether, not "false": only the service's own update carries this header.
    EXPECT_FALSE(downloads[0].header("serviceUpdate"));
    EXPECT_EQ(requests("/update/details").back().header("current-version"), "2.1");
    // The state folder keeps nothing of it, and nothing was started.
    EXPECT_FALSE(stdfs::exists(checkFolder() / "updates/2.1/qnupdate.exe"));
    // Stopped before looking, so that no launch can come after the check.
    EXPECT_EQ(service.stop(), 0);
    expectNothingLaunched(service);
}

// Only an equal version ends a check without a download. An older one is still fetched and placed,
// and the warning in the log is the sole difference.
TEST_F(ServiceUpdate, AnOlderServerVersionIsFetchedWithAWarning) {
    setCloud("1.9", "older installer");
    ASSERT_TRUE(service.start()) << service.stderrText();
    EXPECT_EQ(rawRequest(service.endpoint(), checkUpdate("acme", "2.10", cloud.host(), "d"), scaled(20000ms)), "200");
    EXPECT_EQ(testing::readFile(agentFile()), "older installer");
    EXPECT_TRUE(service.waitForLog("The server offers 1.9, older than the installed 2.10"));
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceUpdate, WithoutAPortTheRetryGoesToTheConfiguredHttpsPort) {
    // The request below names no port, so this setting is the only way the service can learn the
    // port of the test cloud.
    service.settings["service.update.https.port"] = std::to_string(cloud.port());
    ASSERT_TRUE(service.start()) << service.stderrText();
    // "localhost" alone: the first question goes to 443, where nothing of the
    // test answers; the retry reaches the test cloud.
    EXPECT_EQ(rawRequest(service.endpoint(), checkUpdate("acme", "2.1", "localhost", "dev-2"), scaled(20000ms)), "200");
    EXPECT_EQ(testing::readFile(agentFile()), "agent installer bytes");
    auto downloads = requests("/update/download");
    // Two places were asked, but only the one that answered led to a download.
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceUpdate, HostileValuesGetA400BeforeAnyRequestOrFile) {
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string host = cloud.host();
    // The doubled backslashes reach the service as JSON escapes, which it decodes to a real CR and
    // LF. The last two rows are well-formed JSON with a number where text is due, and with no
    // updateIp.
    const std::string cases[] = {
        checkUpdate("../acme", "2.1", host, "d"),
        checkUpdate("acme/x", "2.1", host, "d"),
        checkUpdate("acme", "..", host, "d"),
        checkUpdate("acme", "../../../../tmp/evil", host, "d"),
        checkUpdate("acme", "2.1", "evil.example/x?", "d"),
        checkUpdate("acme", "2.1", host + "@evil", "d"),
        checkUpdate("acme", "2.1", host, "a\\r\\nX-Injected: 1"),
        checkUpdate("acme", "2.1", host, std::string(200, 'd')),
        R"({"action":"checkUpdate","cloudName":"acme","productVersion":2.1,"updateIp":"h","deviceUUID":"d"})",
        R"({"action":"checkUpdate","cloudName":"acme","productVersion":"2.1","deviceUUID":"d"})",
    };
    // One service takes all the rows, so it must also keep answering after each bad request.
    for (const auto& text : cases) EXPECT_EQ(rawRequest(service.endpoint(), text), "400") << text;
    EXPECT_TRUE(cloud.requests().empty());
    // The folders are absent, not just empty: the values are judged before the service creates
    // anything.
    EXPECT_FALSE(stdfs::exists(service.state() / "updates"));
    EXPECT_FALSE(stdfs::exists(service.state() / "checks"));
    EXPECT_FALSE(stdfs::exists(service.user() / "Corvana/Quillon"));
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceUpdate, WithTheKeyOnlyAVerifiedAgentInstallerReachesTheUser) {
    testing::Publisher publisher(service.dir / "keys");
    service.settings["update.publisher.key"] = publisher.publicKey().string();
    ASSERT_TRUE(service.start()) << service.stderrText();
    // Signed over the package bytes alone; the zip around them is not covered by the signature.
    const std::string bundle = publisher.bundle("quillon_2.2_amd64", "agent package");
    // One letter differs and the length is the same, with the signature of the original text. The
    // archive is well formed, so only verifying the signature can tell it from the good one.
    std::string tampered = publisher.zip(
        {{"quillon_2.2_amd64.deb", "agent packagf"}, {"quillon_2.2_amd64.deb.sig", publisher.sign("agent package")}});

    setCloud("2.2", tampered);
    EXPECT_EQ(rawRequest(service.endpoint(), checkUpdate("acme", "2.1", cloud.host(), "d"), scaled(20000ms)), "400");
    // Meaningful because no good installer has been placed yet: the tampered bundle has to come
    // before the valid one.
    EXPECT_FALSE(stdfs::exists(agentFile()));
    EXPECT_FALSE(stdfs::exists(checkFolder() / "updates/2.1/qnupdate.exe"));

    setCloud("2.2", bundle);
    EXPECT_EQ(rawRequest(service.endpoint(), checkUpdate("acme", "2.1", cloud.host(), "d"), scaled(20000ms)), "200");
    // The user receives the bundle as downloaded, not the .deb taken out of it, so the signature
    // stays with the package.
    EXPECT_EQ(testing::readFile(agentFile()), bundle);
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceUpdate, LinksInTheUsersTreeAreNotFollowed) {
    ASSERT_TRUE(service.start()) << service.stderrText();
    // A link planted where the installer goes: replaced, the target untouched.
    auto outside = testing::writeFile(service.dir / "outside.txt", "precious");
    // The link needs its folder, which the service has not made yet.
    stdfs::create_directories(agentFile().parent_path());
    stdfs::create_symlink(outside, agentFile());
    EXPECT_EQ(rawRequest(service.endpoint(), checkUpdate("acme", "2.1", cloud.host(), "d"), scaled(20000ms)), "200");
    // Writing through the link would have replaced this text with the installer's bytes.
    EXPECT_EQ(testing::readFile(outside), "precious");
    // Looks at the entry itself without following it, so it also shows that a regular file took
    // the link's place.
    EXPECT_FALSE(stdfs::is_symlink(agentFile()));

    // The updates folder itself a link: refused.
    stdfs::remove_all(agentFile().parent_path());
    stdfs::create_directories(service.dir / "elsewhere");
    stdfs::create_directory_symlink(service.dir / "elsewhere", agentFile().parent_path());
    EXPECT_EQ(rawRequest(service.endpoint(), checkUpdate("acme", "2.1", cloud.host(), "d"), scaled(20000ms)), "400");
    // The download succeeded and only the placing was refused, so this folder is where a followed
    // link would have left the file.
    EXPECT_TRUE(stdfs::is_empty(service.dir / "elsewhere"));
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceUpdate, AsRootTheInstallerBelongsToTheUsersOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service gives the file to U's owner by chown";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Only the top folder changes hands, and before the start. Everything the service adds below
    // it must then be given to this owner.
    ASSERT_EQ(::chown(service.user().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_TRUE(service.start()) << service.stderrText();
    EXPECT_EQ(rawRequest(service.endpoint(), checkUpdate("acme", "2.1", cloud.host(), "d"), scaled(20000ms)), "200");
    struct stat st {};
    ASSERT_EQ(::stat(agentFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    // The folder made on the way belongs to the owner as well; otherwise the user could not remove
    // or replace the installer in it.
    ASSERT_EQ(::stat(agentFile().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(service.stop(), 0);
}

// The installer lands in the served user's folder: another account's check
// is refused before any exchange, and the served user's pending installer
// stays as it was; the served user's own check still places the new one.
TEST_F(ServiceUpdate, AnotherUsersCheckDownloadsNothingAndLeavesTheUsersUpdatesAlone) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    // Placed before the start, so that any later change of it must be the service's doing.
    testing::writeFile(agentFile(), "pending installer");
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string endpoint = service.endpoint();
    OtherUserClient other;
    // The port is what follows the last colon of the endpoint. The expected bytes are a ZMTP
    // frame: flags 0, size 3, then the text. The explicit length 2 is needed because a string
    // built from the literal alone would stop at its zero byte.
    other.start(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)),
                OtherUserClient::zmtpRequest(checkUpdate("acme", "2.1", cloud.host(), "intruder")), scaled(20000ms),
                std::string("\x00\x03", 2) + "400");
    // Longer than the client's own wait of 20 seconds, so the client can report its result before
    // this runs out.
    EXPECT_EQ(other.finish(scaled(30000ms)), OtherUserClient::Result::Answered);
    EXPECT_TRUE(service.waitForLog("Refused an update check of uid " + std::to_string(OtherUserClient::UID)));
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(testing::readFile(agentFile()), "pending installer");
    // The pending installer is the single entry: no temporary or partial file lies beside it.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(agentFile().parent_path()), {}), 1);
    EXPECT_FALSE(stdfs::exists(service.state() / "checks" / std::to_string(OtherUserClient::UID)));

    // The refusal belongs to the caller, not to the address or the cloud: the same request from
    // the owner is served right after it.
    EXPECT_EQ(rawRequest(endpoint, checkUpdate("acme", "2.1", cloud.host(), "dev-owner"), scaled(20000ms)), "200");
    EXPECT_EQ(testing::readFile(agentFile()), "agent installer bytes");
    auto downloads = requests("/update/download");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].header("deviceUUID"), "dev-owner");
    EXPECT_EQ(service.stop(), 0);
}

// An answer larger than service.update.max.bytes, declared or streamed, is
// refused with an error naming the bound; nothing of it stays in the state
// folder, and the user's pending installer is kept. One at the bound passes.
TEST_F(ServiceUpdate, AnAnswerPastTheSizeBoundIsRefusedAndLeavesNothingBehind) {
    constexpr std::size_t kBound = 3000;
    service.settings["service.update.max.bytes"] = std::to_string(kBound);
    testing::writeFile(agentFile(), "pending installer");
    ASSERT_TRUE(service.start()) << service.stderrText();
    // 3001 bytes, the smallest size that must be refused.
    const std::string past(kBound + 1, 'x');
    std::vector<std::pair<std::string, int>> pieces;
    // Cuts the body into pieces of 1000, 1000, 1000 and 1 bytes; substr shortens the last one by
    // itself.
    for (std::size_t at = 0; at < past.size(); at += 1000) pieces.emplace_back(past.substr(at, 1000), 0);
    struct Case {
        const char* what;
        testing::CloudReply reply;
        std::string logged;
    };
    // The tail both messages share. Each case puts its own wording and the 3001 in front of it.
    const std::string bound = " bytes, more than the " + std::to_string(kBound) +
                              " bytes an update may have (the bound is service.update.max.bytes)";
    // A declared length can be refused before any of the body is read. The streamed body has no
    // declared length, so it is counted as it arrives: 3000 bytes after three pieces still pass,
    // the fourth makes 3001.
    const Case cases[] = {
        {"a declared length past the bound", {.body = past}, "the answer declares 3001" + bound},
        {"a streamed body past the bound", {.chunks = pieces}, "the answer has reached 3001" + bound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the reply of the download alone; the version offered still comes from the state set
        // in SetUp.
        cloud.setRoutes({{.method = "GET", .path = "/ossory/cloud/acme/update/download", .reply = c.reply}});
        EXPECT_EQ(rawRequest(service.endpoint(), checkUpdate("acme", "2.1", cloud.host(), "d"), scaled(20000ms)),
                  "400");
        EXPECT_TRUE(service.waitForLog("The update download is refused: " + c.logged)) << service.debugText();
        // The folder of the version remains and is empty, so the part received so far was removed
        // with the refusal.
        EXPECT_TRUE(stdfs::is_empty(checkFolder() / "updates/2.1"));
        EXPECT_EQ(testing::readFile(agentFile()), "pending installer");
        EXPECT_EQ(std::distance(stdfs::directory_iterator(agentFile().parent_path()), {}), 1);
    }
    // Exactly 3000 bytes: the bound itself is allowed, so a comparison with "at least" in the
    // service would fail here.
    const std::string atTheBound(kBound, 'y');
    cloud.setRoutes({{.method = "GET", .path = "/ossory/cloud/acme/update/download", .reply = {.body = atTheBound}}});
    EXPECT_EQ(rawRequest(service.endpoint(), checkUpdate("acme", "2.1", cloud.host(), "d"), scaled(20000ms)), "200");
    EXPECT_EQ(testing::readFile(agentFile()), atTheBound);
    EXPECT_EQ(service.stop(), 0);
}

// Root keeps a check of its own waiting on an address that never answers,
// renewed as each ends, while the served user (another account here) checks
// now and again: each of the served user's checks is served, as soon as with
// nobody else asking, places its installer and carries its own device id.
TEST_F(ServiceUpdate, RootsStalledChecksNeverHoldBackTheServedUsers) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    // The account owns U: it is the user the service serves.
    ASSERT_EQ(::chown(service.user().c_str(), OtherUserClient::UID, OtherUserClient::UID), 0);
    const testing::LoopbackSocket hole = testing::bindLoopback();
    ASSERT_GE(hole.fd, 0);
    ASSERT_EQ(::listen(hole.fd, 64), 0);  // connections complete; nothing ever answers
    // Serves as the service's timeouts and as the measure of the test: a stalled check waits at
    // least this long, so a served one that takes less cannot have waited behind it.
    const auto bound = scaled(3000ms);
    service.settings["service.update.connect.timeout.millis"] = std::to_string(bound.count());
    service.settings["service.update.read.timeout.millis"] = std::to_string(bound.count());
    // Without this the retry would go to another port and might fail at once, which would end
    // root's check too early.
    service.settings["service.update.https.port"] = std::to_string(hole.port);  // the retry meets it too
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string endpoint = service.endpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    // Runs one whole check as the served user and returns its result and duration. The number goes
    // into the device id, so the downloads can be told apart at the end.
    const auto servedCheck = [&](int n) {
        const auto before = std::chrono::steady_clock::now();
        OtherUserClient client;
        client.start(
            port, OtherUserClient::zmtpRequest(checkUpdate("acme", "2.1", cloud.host(), "owner-" + std::to_string(n))),
            scaled(20000ms), std::string("\x00\x03", 2) + "200");
        const auto result = client.finish(scaled(30000ms));
        return std::pair{result, std::chrono::steady_clock::now() - before};
    };

    // With nobody else asking: served well within what a stalled check waits.
    const auto [alone, aloneTook] = servedCheck(0);
    EXPECT_EQ(alone, OtherUserClient::Result::Answered);
    // The baseline: if a check with nobody else asking took this long, the comparisons in the loop
    // would prove nothing.
    EXPECT_LT(aloneTook, bound);
    EXPECT_EQ(testing::readFile(agentFile()), "agent installer bytes");
    struct stat placed {};
    ASSERT_EQ(::stat(agentFile().c_str(), &placed), 0);
    EXPECT_EQ(placed.st_uid, OtherUserClient::UID);

    // Shared by the two threads, hence atomic: this one sets the flag and the holder adds to the
    // count.
    std::atomic<bool> over{false};
    std::atomic<int> ended{0};  // root's checks answered so far
    // Keeps one stalled check open at a time and begins the next when it ends. It uses locals of
    // the test by reference, so it has to be joined before they go.
    std::thread holder([&] {
        const std::string stall = checkUpdate("acme", "2.1", "127.0.0.1:" + std::to_string(hole.port), "root");
        while (!over) {
            // Waits far longer than the stall, so the service ends the exchange and not this
            // client.
            rawRequest(endpoint, stall, scaled(30000ms));
            ++ended;
        }
    });
    // The newline makes the match end right after the 0.
    const std::string root = "Caller uid:0\n";
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        // Root's i-th check is under way.
        ASSERT_TRUE(waitFor([&] { return service.countInLog(root) >= static_cast<std::size_t>(i); }, scaled(30000ms)));
        // Begun only after the log has shown root's i-th check, so the two overlap.
        const auto [answer, took] = servedCheck(i);
        EXPECT_EQ(answer, OtherUserClient::Result::Answered);
        EXPECT_LT(took, bound);
        // Proves the overlap: in round 1 no check of root has ended, in round 3 exactly two. A
        // higher count would mean the served check ran with nothing in its way.
        EXPECT_EQ(ended.load(), i - 1) << "root's check was still waiting";
    }
    // Set before the socket is closed: the check that fails through the close is then the last
    // one, and the loop does not begin another.
    over = true;
    ::close(hole.fd);  // root's last check fails at once
    // Joined while the service still runs; with the service gone, a request under way would sit
    // out its 30 seconds.
    holder.join();
    EXPECT_EQ(service.stop(), 0);

    std::vector<std::string> devices;
    for (auto& r : requests("/update/download")) devices.push_back(r.header("deviceUUID").value_or(""));
    // Both the order and the number count: each served check fetched once under its own id, and
    // root's checks never got as far as a download.
    EXPECT_EQ(devices, (std::vector<std::string>{"owner-0", "owner-1", "owner-2", "owner-3"}));
}

TEST_F(ServiceUpdate, AStopDuringASlowDownloadEndsPromptlyAndLeavesNoPart) {
    std::vector<std::pair<std::string, int>> chunks;
    // 30000 bytes in 30 chunks, so the stop can fall between the first and the last.
    for (int i = 0; i < 30; ++i) chunks.push_back({std::string(1000, 'x'), 1000});
    cloud.setRoutes(
        {{.method = "GET",
          .path = "/ossory/cloud/acme/update/download",
          .reply = {.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .chunks = chunks}}});
    ASSERT_TRUE(service.start()) << service.stderrText();
    // In a thread because the request blocks. Its wait is short since the stopped service may
    // never answer it.
    std::thread client(
        [&] { rawRequest(service.endpoint(), checkUpdate("acme", "2.1", cloud.host(), "d"), scaled(3000ms)); });
    // The request must have reached the cloud before the folder is worth watching.
    ASSERT_TRUE(waitFor([&] { return !requests("/update/download").empty(); }, scaled(10000ms)));
    // Part of the body has arrived: the download is under way.
    ASSERT_TRUE(waitFor(
        [&] {
            // The folder may not exist yet. With an error code the iterator is then empty and the
            // poll goes on, where the other overload would throw.
            std::error_code ec;
            for (const auto& e : stdfs::directory_iterator(checkFolder() / "updates/2.1", ec))
                if (e.is_regular_file(ec) && e.file_size(ec) >= 1000) return true;
            return false;
        },
        scaled(10000ms)));
    auto started = std::chrono::steady_clock::now();
    // Exit code 0 as well as the time matters: a service that had to be killed would not pass.
    EXPECT_EQ(service.stop(scaled(5000ms)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(5000ms));
    // The thread uses the fixture by reference, so it has to end before the test does.
    client.join();
    EXPECT_FALSE(stdfs::exists(agentFile()));
    // Asserted first because is_empty throws on a missing path. It also shows the download had
    // begun, so an empty folder means its part was removed.
    ASSERT_TRUE(stdfs::exists(checkFolder() / "updates/2.1"));
    EXPECT_TRUE(stdfs::is_empty(checkFolder() / "updates/2.1"));
}

// As root, the service's log and state folders are its own: folders of
// another account, one that others may write, or root's folders below a
// folder of another account (the run-as-yourself recipe under a /tmp/corvana
// someone made first) hold links to files and folders of the system; the
// service refuses to start, saying which folder, and nothing they point to
// changes. Root's own 0700 folders holding such links: it starts, logs into
// a file of its own and creates nothing through them.
TEST_F(ServiceUpdate, AsRootOnlyTheServicesOwnFoldersAreUsedAndNoLinkInThemIsFollowed) {
    if (!testing::OtherUserClient::possible()) GTEST_SKIP() << "needs root: the folders belong to another account";
    const uid_t other = testing::OtherUserClient::UID;
    // The parent has an owner of its own because a folder owned by root can still be renamed or
    // replaced by whoever owns the folder above it.
    struct Case {
        const char* what;
        const char* parent;  // the folder the state and log folders are made in
        uid_t parentOwner, owner;
        stdfs::perms mode;
        bool starts;
    };
    const Case cases[] = {
        {"folders of another account", "a", 0, other, stdfs::perms::owner_all, false},
        {"root's folders that others may write", "b", 0, 0, stdfs::perms::all, false},
        {"root's folders in a folder of another account", "c", other, 0, stdfs::perms::owner_all, false},
        {"root's own 0700 folders", "d", 0, 0, stdfs::perms::owner_all, true},
    };
    // These targets lie outside the folders of the cases, so a change in them can only have come
    // through a link.
    const auto systemFile = testing::writeFile(service.dir / "system/file", "system file\n");
    const auto systemEarlier = testing::writeFile(service.dir / "system/earlier", "earlier system file\n");
    const auto systemFolder = service.dir / "system/folder";
    stdfs::create_directories(systemFolder);
    // Set explicitly so that the comparison at the end does not depend on the umask.
    stdfs::permissions(systemFile, stdfs::perms(0644));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parent = service.dir / c.parent;
        const auto logs = parent / "logs", state = parent / "state";
        stdfs::create_directories(logs);
        stdfs::create_directories(state);
        for (const auto& folder : {logs, state}) {
            stdfs::permissions(folder, c.mode);
            ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        }
        ASSERT_EQ(::chown(parent.c_str(), c.parentOwner, c.parentOwner), 0);
        // The links carry the names the service uses itself: the current log, the earlier log, and
        // the folders it creates below its state folder.
        stdfs::create_symlink(systemFile, logs / "CorvanaService.debug");
        stdfs::create_symlink(systemEarlier, logs / "CorvanaService.1.debug");
        stdfs::create_directory_symlink(systemFolder, state / "updates");
        stdfs::create_directory_symlink(systemFolder, state / "serviceUpdates");
        stdfs::create_directory_symlink(systemFolder, state / "checks");
        ServiceProcess run;
        // Copied first; the two folders are then overridden for this case, which the other order
        // would undo.
        run.settings = service.settings;
        run.settings["service.log.folder"] = logs.string();
        run.settings["service.state.folder"] = state.string();
        EXPECT_EQ(run.start(), c.starts) << run.stderrText();
        if (c.starts) {
            // The update check of the agent creates its folder below the
            // state folder: not through the link.
            EXPECT_EQ(rawRequest(run.endpoint(), checkUpdate("acme", "2.1", cloud.host(), "d"), scaled(20000ms)),
                      "400");
            EXPECT_EQ(run.stop(), 0);
            // symlink_status does not follow links, so "regular" means the planted link gave way
            // to a file of the service. The next line shows that the log really goes there.
            EXPECT_EQ(stdfs::symlink_status(logs / "CorvanaService.debug").type(), stdfs::file_type::regular);
            EXPECT_NE(testing::readFile(logs / "CorvanaService.debug").find("listening on"), std::string::npos);
        } else {
            // The process ended by itself with status 1. The reason is looked for on standard
            // error, as the refused folder cannot take the log.
            EXPECT_EQ(run.exitedEarly_, 1);
            EXPECT_NE(run.stderrText().find("is refused: "), std::string::npos) << run.stderrText();
        }
        EXPECT_EQ(testing::readFile(systemFile), "system file\n");
        EXPECT_EQ(testing::readFile(systemEarlier), "earlier system file\n");
        // A chmod through the link would leave the text unchanged, so the mode is compared on its
        // own.
        EXPECT_EQ(stdfs::status(systemFile).permissions(), stdfs::perms(0644));
        EXPECT_TRUE(stdfs::is_empty(systemFolder));
    }
}

// The service's own update, from the timer.
class ServiceSelfUpdate : public ServiceUpdate {
  protected:
    // The base fixture fills the settings first, and these are added to them. The short period
    // lets a test wait for a second round of the timer.
    void SetUp() override {
        ServiceUpdate::SetUp();
        service.settings["service.update.first.delay.millis"] = std::to_string(scaled(300ms).count());
        service.settings["service.update.period.millis"] = std::to_string(scaled(1500ms).count());
        // The space is deliberate: the package path then contains one, and a command split at
        // spaces would show two arguments instead of one.
        service.settings["service.state.folder"] = (service.dir / "state dir").string();
        testing::writeFile(service.dir / "service-version", "2.1\n");
    }
    // Writes the settings from which the timer learns the cloud's name and address. Call it before
    // start(): without it the timer finds no cloud name and asks nothing.
    void registerDevice() {
        stdfs::create_directories(service.user() / "Corvana/Quillon/settings");
        ASSERT_TRUE(SharedPreferences(service.user() / "Corvana/Quillon/settings/usersettings")
                        .setData({{"cloud_name", Text("acme")}, {"working_cloud_ip", Text(cloud.host())}}));
    }
    // Has to match the folder set in SetUp.
    stdfs::path stateDir() const { return service.dir / "state dir"; }
    // Picks the timer's downloads from those made for the agent, which the cloud records in the
    // same list under the type "windows".
    std::vector<testing::RecordedRequest> serviceDownloads() const {
        std::vector<testing::RecordedRequest> found;
        for (auto& r : requests("/update/download"))
            if (r.header("version-type") == "service") found.push_back(r);
        return found;
    }
};

TEST_F(ServiceSelfUpdate, WithoutSettingsNoCloudNameAndNoRequest) {
    ASSERT_TRUE(service.start()) << service.stderrText();
    // Waited for first: the empty request list means something only once the timer has fired.
    EXPECT_TRUE(service.waitForLog("No cloud name"));
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceSelfUpdate, AVerifiedPackageIsInstalledByTheCommandEvenWhenTheServiceStopsAtOnce) {
    testing::Publisher publisher(service.dir / "keys");
    service.settings["update.publisher.key"] = publisher.publicKey().string();
    registerDevice();
    setCloud("2.2", publisher.bundle("corvana-service_2.2_amd64", "service package"));
    ASSERT_TRUE(service.start()) << service.stderrText();
    // At this point the script has been started but sleeps for a second, so the stop that follows
    // comes while it runs.
    ASSERT_TRUE(service.waitForLog("After starting the installer's process")) << service.debugText();
    EXPECT_EQ(service.stop(), 0);
    // The command outlives the service and gets the package as one argument.
    ASSERT_TRUE(waitFor([&] { return stdfs::exists(marker); }, scaled(10000ms)));
    const stdfs::path package = stateDir() / "serviceUpdates/corvana-service_2.2_amd64.deb";
    // One line holding the whole path, space included. A path split in two would have given two
    // lines.
    EXPECT_EQ(testing::readFile(marker), package.string() + "\n");
    EXPECT_EQ(testing::readFile(package), "service package");
    // The downloaded bundle is kept under a fixed name beside the package taken out of it.
    EXPECT_TRUE(stdfs::exists(stateDir() / "serviceUpdates/crvnsvcupdate.exe"));
    // The download was moved out of the folder of its version, not copied.
    EXPECT_TRUE(stdfs::is_empty(stateDir() / "serviceUpdates/2.1"));
    // Only the owner may enter: packages that are about to be installed lie below this folder.
    EXPECT_EQ((stdfs::status(stateDir()).permissions() & stdfs::perms::all), stdfs::perms::owner_all);
    auto downloads = requests("/update/download");
    // No exact number is asked for, since the timer may have fired again before the stop.
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads[0].header("version-type"), "service");
    EXPECT_EQ(downloads[0].header("serviceUpdate"), "true");
    // The version comes from the service-version file written in SetUp, trimmed of its newline.
    EXPECT_EQ(requests("/update/details")[0].header("current-version"), "2.1");
    EXPECT_FALSE(stdfs::exists(service.user() / "Corvana/Quillon/serviceUpdates"));
}

// The shipped install command, its package manager a stand-in, on a
// machine without systemd: it runs, outliving the service, gets the package
// with the options that keep edited configuration files without asking, and
// its outcome and output reach the service's log; a failure is logged as one.
TEST_F(ServiceSelfUpdate, TheShippedInstallCommandRunsWithoutSystemdAndItsOutcomeIsLogged) {
    if (stdfs::is_directory("/run/systemd/system"))
        GTEST_SKIP() << "systemd runs here: the command would run in a unit of its own";
    testing::Publisher publisher(service.dir / "keys");
    struct Case {
        const char* what;
        int exitCode;
        const char* logged;
        const char* loggedOutput;
    };
    const Case cases[] = {
        {"installed", 0, "info ServiceUpdateTask - The service update was installed",
         "info ServiceUpdateTask - installer: Setting up corvana-quillon"},
        {"failed", 100, "error ServiceUpdateTask - The service update failed (exit status 100)",
         "error ServiceUpdateTask - installer: E: stand-in failure"},
    };
    // Takes the shipped default, so a change of that command is tested here without touching the
    // test.
    std::string command = InstallSettings::defaultValue(InstallSettings::SERVICE_INSTALL_COMMAND).value_or("");
    const auto standIn = service.dir / "apt-get";
    // Searched with the space behind it but replaced without it, so the program's path changes
    // while its arguments stay in place.
    const auto packageManager = command.find("apt-get ");
    ASSERT_NE(packageManager, std::string::npos) << command;
    command.replace(packageManager, std::string("apt-get").size(), standIn.string());
    const auto arguments = service.dir / "apt-get-arguments";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Prints one line to standard output and writes its arguments to a file in both cases.
        // With exit code 100 it adds a line to standard error; with 0 the comparison holds and
        // nothing is added.
        testing::shellScript(standIn, "echo 'Setting up corvana-quillon'\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                                          arguments.string() + "'\n[ " + std::to_string(c.exitCode) +
                                          " = 0 ] || echo 'E: stand-in failure' >&2\nexit " +
                                          std::to_string(c.exitCode));
        // A process per case, with a log of its own, so a line from the first case cannot satisfy
        // the second.
        ServiceProcess run;
        run.settings = service.settings;
        run.settings["service.log.folder"] = run.logs().string();
        run.settings["service.install.command"] = command;
        run.settings["update.publisher.key"] = publisher.publicKey().string();
        registerDevice();
        setCloud("2.2", publisher.bundle("corvana-quillon_2.2_amd64", "service package"));
        ASSERT_TRUE(run.start()) << run.stderrText();
        EXPECT_TRUE(run.waitForLog(c.logged)) << run.debugText();
        // The level follows the outcome: the same kind of output line is logged as info after a
        // success and as error after a failure.
        EXPECT_TRUE(run.waitForLog(c.loggedOutput)) << run.debugText();
        EXPECT_EQ(run.stop(), 0);
        // The complete list in its order, one argument per line; the package path with its space
        // is again a single one.
        EXPECT_EQ(testing::readFile(arguments),
                  "install\n-y\n-o\nDpkg::Options::=--force-confdef\n-o\nDpkg::Options::=--force-confold\n" +
                      (stateDir() / "serviceUpdates/corvana-quillon_2.2_amd64.deb").string() + "\n");
        // The next case has to download and unpack for itself, not find the files of this one.
        stdfs::remove_all(stateDir());
    }
}

TEST_F(ServiceSelfUpdate, NothingIsLaunchedWhenTheFileCannotBeTrusted) {
    testing::Publisher publisher(service.dir / "keys");
    // As with the agent's bundle, a single letter differs from the text that was signed.
    const std::string tampered =
        publisher.zip({{"svc.deb", "service packagf"}, {"svc.deb.sig", publisher.sign("service package")}});
    struct Case {
        const char* what;
        bool key;
        std::string bundle;
        bool folderAtTarget;
        const char* logged;
    };
    // Each row stops at a different step: the signature does not match, there is no key to check
    // it with, or the verified file cannot be moved into place.
    const Case cases[] = {
        {"tampered", true, tampered, false, "The service update is refused"},
        {"no key", false, publisher.bundle("svc", "service package"), false, "downloaded but not installed"},
        {"a folder at the target", true, publisher.bundle("svc", "service package"), true, "IOException in moveFile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceProcess other;
        other.settings = service.settings;
        // registerDevice() writes below the fixture's user folder, so this process has to read its
        // settings from there.
        other.settings["service.user.data.folder"] = service.user().string();
        other.settings["service.log.folder"] = other.logs().string();
        other.settings["update.publisher.key"] = c.key ? publisher.publicKey().string() : "";
        // A folder with something in it, which a file cannot replace by a rename.
        if (c.folderAtTarget) stdfs::create_directories(stateDir() / "serviceUpdates/crvnsvcupdate.exe/inside");
        registerDevice();
        setCloud("2.2", c.bundle);
        ASSERT_TRUE(other.start()) << other.stderrText();
        EXPECT_TRUE(other.waitForLog(c.logged)) << other.debugText();
        // The log line shows that the step was reached; the stop then rules out a later launch
        // before the checks below.
        EXPECT_EQ(other.stop(), 0);
        expectNothingLaunched(other);
        // The package was not left unpacked at its final place either.
        EXPECT_FALSE(stdfs::exists(stateDir() / "serviceUpdates/svc.deb"));
        stdfs::remove_all(stateDir());
    }
}

// The timer has no device id of its own: it sends the one of the last checkUpdate served, and the
// next timed download must carry it.
TEST_F(ServiceSelfUpdate, TheDeviceIdentifierIsTheLastCheckUpdatesAfterOne) {
    registerDevice();
    ASSERT_TRUE(service.start()) << service.stderrText();
    ASSERT_TRUE(waitFor([&] { return !serviceDownloads().empty(); }, scaled(10000ms)));
    // A missing header and an empty one both pass.
    EXPECT_EQ(serviceDownloads()[0].header("deviceUUID").value_or(""), "") << "no identifier before any checkUpdate";
    EXPECT_EQ(rawRequest(service.endpoint(), checkUpdate("acme", "2.1", cloud.host(), "dev-77"), scaled(20000ms)),
              "200");
    // Counted after the answer, so the download waited for next is one the cloud had not yet seen
    // by then.
    std::size_t seen = serviceDownloads().size();
    ASSERT_TRUE(waitFor([&] { return serviceDownloads().size() > seen; }, scaled(10000ms)));
    EXPECT_EQ(serviceDownloads().back().header("deviceUUID"), "dev-77");
    EXPECT_EQ(service.stop(), 0);
}

// The identifier the service's own update sends is the served user's: a
// check of another account, made later, is refused and does not choose it.
TEST_F(ServiceSelfUpdate, AnotherUsersCheckDoesNotChooseTheServicesDeviceIdentifier) {
    if (!OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    registerDevice();
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string endpoint = service.endpoint();
    // Gives the service an identifier to keep; without it the later refusal would have nothing to
    // overwrite.
    EXPECT_EQ(rawRequest(endpoint, checkUpdate("acme", "2.1", cloud.host(), "dev-owner"), scaled(20000ms)), "200");
    OtherUserClient other;
    other.start(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)),
                OtherUserClient::zmtpRequest(checkUpdate("acme", "2.1", cloud.host(), "intruder")), scaled(20000ms),
                std::string("\x00\x03", 2) + "400");
    // The refusal must have been answered before the count below, or the next timed download could
    // come too early to show its effect.
    ASSERT_EQ(other.finish(scaled(30000ms)), OtherUserClient::Result::Answered);
    // Nothing was fetched for the account.
    for (auto& r : requests("/update/download")) EXPECT_NE(r.header("deviceUUID"), "intruder");
    // The download after this count is later than both checks, so its identifier shows which of
    // them the service kept.
    const std::size_t seen = serviceDownloads().size();
    ASSERT_TRUE(waitFor([&] { return serviceDownloads().size() > seen; }, scaled(10000ms)));
    EXPECT_EQ(serviceDownloads().back().header("deviceUUID"), "dev-owner");
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace quillon
