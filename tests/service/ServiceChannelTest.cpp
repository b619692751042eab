// The service program as a real process: start-up and binding, the command
// channel through the agent's client (and a raw socket for what the client
// never sends), the registrar, and the stop.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <sstream>

#include "ServiceProcess.h"
#include "ServiceSupport.h"
#include "api/ListnerAdapter.h"
#include "support/OtherUser.h"
#include "support/SourceTree.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::rawRequest;
using testing::scaled;
using testing::ServiceProcess;

ListnerAdapter::Waits waits() {
    ListnerAdapter::Waits w;
    w.ping = scaled(5000ms);
    w.shadowCopies = scaled(20000ms);
    w.updateCheck = scaled(20000ms);
    return w;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A service with a fake snapshot program that records each call.
class ServiceChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        calls = service.dir / "snapshot-calls";
        testing::shellScript(service.dir / "snapshot",
                             "echo \"$1 $3\" >> '" + calls.string() +
                                 "'\n"
                                 "if [ \"$1\" = Create ]; then sleep \"${SNAPSHOT_DELAY:-0}\"; mkdir -p \"$3\"; "
                                 "touch \"$3/entry\"; touch '" +
                                 finished().string() + "'; fi");
        service.settings["service.snapshot.script"] = (service.dir / "snapshot").string();
    }
    // Made when a Create call has ended.
    std::filesystem::path finished() const { return service.dir / "create-finished"; }
    std::vector<std::string> snapshotCalls() const {
        std::error_code ec;
        return std::filesystem::exists(calls, ec) ? lines(testing::readFile(calls)) : std::vector<std::string>{};
    }
    std::string request(const std::string& text) {
        return rawRequest(service.endpoint(), text).value_or("(no answer)");
    }

    ServiceProcess service;
    std::filesystem::path calls;
};

TEST_F(ServiceChannel, AnswersTheAgentsClientAndRefusesBadInputOneAnswerEach) {
    ASSERT_TRUE(service.start()) << service.stderrText();
    EXPECT_TRUE(std::regex_match(service.endpoint(), std::regex(R"(tcp://127\.0\.0\.1:[0-9]+)"))) << service.endpoint();
    ListnerAdapter client(service.endpoint(), waits());

    for (const char* action : {"ping", "PING", "PiNg"})
        EXPECT_EQ(request(std::string(R"({"action":")") + action + "\"}"), "200") << action;
    EXPECT_TRUE(client.checkForService());

    // No folders: "400" and no snapshot program call.
    EXPECT_EQ(request(R"({"action":"createvss","folderPaths":[]})"), "400");
    EXPECT_EQ(request(R"({"action":"createvss"})"), "400");
    EXPECT_TRUE(snapshotCalls().empty());

    // Empty strings and nulls are skipped, each with its event.
    const std::string folder = service.dir.path().string();
    EXPECT_EQ(request(R"({"action":"createvss","folderPaths":["", null, ")" + folder + "\"]}"), "200");
    EXPECT_EQ(service.countInLog("FolderPath:\n"), 1u);
    EXPECT_EQ(service.countInLog("FolderPath:null\n"), 1u);
    EXPECT_EQ(service.countInLog("FolderPath:" + folder + "\n"), 1u);
    auto afterCreate = snapshotCalls();
    ASSERT_EQ(afterCreate.size(), 1u);
    EXPECT_EQ(afterCreate[0].rfind("Create ", 0), 0u) << afterCreate[0];

    // One folder to delete: one call of the program, "OK".
    EXPECT_EQ(request(R"({"action":"deletevss","folderPaths":[")" + folder + "\"]}"), "OK");
    auto afterDelete = snapshotCalls();
    ASSERT_EQ(afterDelete.size(), 2u);
    EXPECT_EQ(afterDelete[1].rfind("delete ", 0), 0u) << afterDelete[1];

    const char* bad[] = {
        "not json",
        "[1,2]",
        "\"ping\"",
        "{}",
        R"({"action":null})",
        R"({"action":"reboot"})",
        R"({"action":5})",
        R"({"action":["ping"]})",
        R"({"action":"createvss","folderPaths":"/x"})",
        R"({"action":"createvss","folderPaths":["/x", 5]})",
        R"({"action":"deletevss","folderPaths":{"a":"/x"}})",
        R"({"action":"checkUpdate","cloudName":5,"productVersion":"1","updateIp":"h","deviceUUID":"d"})",
        R"({"action":"checkUpdate"})",
        "{\"action\":\"ping\"",
    };
    for (const char* text : bad) {
        EXPECT_EQ(request(text), "400") << text;
        EXPECT_EQ(request(R"({"action":"ping"})"), "200") << "after " << text;
    }
    EXPECT_EQ(snapshotCalls().size(), 2u) << "no bad request reached the snapshot program";

    // Too large for the channel: dropped without an answer; later clients
    // are served.
    std::string huge = R"({"action":"ping","pad":")" + std::string(100 * 1024, 'x') + "\"}";
    EXPECT_FALSE(rawRequest(service.endpoint(), huge, scaled(1000ms)));
    EXPECT_EQ(request(R"({"action":"ping"})"), "200");
    EXPECT_TRUE(client.checkForService());

    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceChannel, RequestsAreServedOneAtATime) {
    service.extraEnv["SNAPSHOT_DELAY"] = "1";
    ASSERT_TRUE(service.start()) << service.stderrText();
    using Clock = std::chrono::steady_clock;
    const std::string folder = service.dir.path().string();
    auto slow = std::async(std::launch::async, [&] {
        ListnerAdapter client(service.endpoint(), waits());
        client.createVsnapshot({folder});
    });
    // The second client asks while the first request is being handled.
    auto deadline = Clock::now() + scaled(5000ms);
    while (snapshotCalls().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(snapshotCalls().size(), 1u);
    ListnerAdapter second(service.endpoint(), waits());
    EXPECT_TRUE(second.checkForService());
    // The ping was answered only after the snapshot program had ended.
    EXPECT_TRUE(std::filesystem::exists(finished()));
    slow.get();
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceChannel, StopsCleanlyWithTheEventsInOrder) {
    ASSERT_TRUE(service.start()) << service.stderrText();
    ASSERT_EQ(rawRequest(service.endpoint(), R"({"action":"ping"})"), "200");
    // Idle: the receive waits without a time-out.
    auto ticks = [&] {
        int fd = ::open(("/proc/" + std::to_string(service.pid()) + "/stat").c_str(), O_RDONLY);
        char buffer[1024] = {};
        ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        std::string stat(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> f;
        for (std::string s; fields >> s;) f.push_back(s);
        return std::stoll(f.at(11)) + std::stoll(f.at(12));  // utime + stime
    };
    long long before = ticks();
    std::this_thread::sleep_for(2s);
    EXPECT_LE(ticks() - before, 2 * testing::kTimeScale);

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(service.stop(scaled(2000ms)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(2000ms));
    std::string log = service.debugText();
    std::size_t at = 0;
    for (const char* event :
         {"Stopping the Service>>>>>>true", "in shutdown%%%%", "in shutdown\n", "CLOSE CONTEXT", "EXIT finally 0"}) {
        auto found = log.find(event, at);
        ASSERT_NE(found, std::string::npos) << event << " after position " << at << " in\n" << log;
        at = found;
    }
}

TEST_F(ServiceChannel, ABindThatFailsEndsTheServiceWithoutReady) {
    // A port another program holds.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string taken = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    for (const std::string& endpoint : {std::string("tcp://0.0.0.0:4444"), std::string("tcp://*:4444"), taken}) {
        ServiceProcess other;
        other.settings["service.command.endpoint"] = endpoint;
        EXPECT_FALSE(other.start()) << endpoint;
        EXPECT_FALSE(other.ready()) << endpoint;
        ASSERT_TRUE(other.exitedEarly_) << endpoint;
        EXPECT_NE(*other.exitedEarly_, 0) << endpoint;
        EXPECT_NE(other.debugText().find("exception in init.........."), std::string::npos) << endpoint;
        // The journal names the endpoint that failed.
        EXPECT_NE(other.stderrText().find("cannot bind the command channel " + endpoint + ": "), std::string::npos)
            << other.stderrText();
    }
    ::close(holder);
}

TEST_F(ServiceChannel, TheBoundEndpointIsLoggedAtStart) {
    ASSERT_TRUE(service.start()) << service.stderrText();
    ASSERT_EQ(service.endpoint().rfind("tcp://127.0.0.1:", 0), 0u) << service.endpoint();
    EXPECT_NE(service.stderrText().find("listening on " + service.endpoint() + "\n"), std::string::npos)
        << service.stderrText();
    EXPECT_NE(service.debugText().find("listening on " + service.endpoint()), std::string::npos);
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceChannel, EachRequestIsLoggedWithItsCallersUidAndEveryUserIsServed) {
    ASSERT_TRUE(service.start()) << service.stderrText();
    EXPECT_EQ(request(R"({"action":"ping"})"), "200");
    EXPECT_EQ(service.countInLog("Caller uid:" + std::to_string(::geteuid()) + "\n"), 1u) << service.debugText();
    if (!testing::OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    const std::string endpoint = service.endpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    testing::OtherUserClient other;
    other.start(port, testing::OtherUserClient::zmtpRequest(R"({"action":"ping"})"), scaled(10s),
                std::string("\x00\x03"
                            "200",
                            5));
    EXPECT_EQ(other.finish(scaled(15s)), testing::OtherUserClient::Result::Answered);
    EXPECT_EQ(service.countInLog("Caller uid:" + std::to_string(testing::OtherUserClient::UID) + "\n"), 1u)
        << service.debugText();
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceChannel, TheSnapshotProgramActsOnTheCheckedViewWhileTheUsersTreeIsSwappedForALink) {
    // The user owns the tree (as root: a uid of nobody's); the folder holding
    // the views is the one place of it the user cannot change.
    constexpr uid_t kUser = 4000123;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(service.user().c_str(), kUser, kUser), 0);
    }
    const auto snapshots = service.user() / "Corvana/Snapshots";
    const auto moved = service.user() / "Corvana/Snapshots.moved";
    const auto elsewhere = service.dir / "elsewhere";
    const auto acted = service.dir / "acted-on";
    // The program first lets the user swap the folder for a link to a tree
    // of the user's choosing, then works on what it was given and records
    // where that really was. On delete the user's tree holds a file of the
    // same name, which must stay.
    testing::shellScript(
        service.dir / "snapshot",
        "leaf=$(basename \"$3\")\n"
        "mkdir -p '" +
            elsewhere.string() +
            "'/\"$leaf\"\n"
            "[ \"$1\" = delete ] && touch '" +
            elsewhere.string() +
            "'/\"$leaf\"/entry\n"
            "mv '" +
            snapshots.string() + "' '" + moved.string() + "' && ln -s '" + elsewhere.string() + "' '" +
            snapshots.string() +
            "' || exit 3\n"
            "if [ \"$1\" = Create ]; then mkdir -p \"$3\" && touch \"$3/entry\"; else rm -f \"$3/entry\"; fi\n"
            "(cd \"$3\" && pwd -P) >> '" +
            acted.string() + "'");
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string folder = service.dir.path().string();
    struct Case {
        const char* request;
        const char* answer;
        bool entryInView;       // the view holds "entry" afterwards
        bool entryInElsewhere;  // the user's tree holds "entry" afterwards
    };
    const Case cases[] = {
        {"createvss", "200", true, false},
        {"deletevss", "OK", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::filesystem::remove_all(elsewhere);
        std::filesystem::remove(acted);
        EXPECT_EQ(request(std::string(R"({"action":")") + c.request + R"(","folderPaths":[")" + folder + "\"]}"),
                  c.answer);
        ASSERT_TRUE(std::filesystem::is_symlink(snapshots)) << "the program swapped the folder";
        const auto lines = testing::readFile(acted);
        ASSERT_FALSE(lines.empty());
        const std::filesystem::path view = lines.substr(0, lines.find('\n'));
        EXPECT_EQ(view.parent_path(), std::filesystem::canonical(moved)) << view;
        EXPECT_EQ(std::filesystem::exists(view / "entry"), c.entryInView);
        EXPECT_EQ(std::filesystem::exists(elsewhere / view.filename() / "entry"), c.entryInElsewhere);
        if (::geteuid() == 0) {
            struct stat st {};
            ASSERT_EQ(::stat(moved.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u) << "the views' folder is root's";
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            ASSERT_EQ(::stat((service.user() / "Corvana").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kUser) << "the rest of the tree stays the user's";
        }
        // The user puts the folder back for the next request.
        std::filesystem::remove(snapshots);
        std::filesystem::rename(moved, snapshots);
    }
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceChannel, AnotherUserGetsPingsButNoSnapshots) {
    ASSERT_TRUE(service.start()) << service.stderrText();
    if (!testing::OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    const std::string endpoint = service.endpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    const std::string folder = service.dir.path().string();
    struct Case {
        std::string request;
        const char* answer;
    };
    const Case cases[] = {
        {R"({"action":"createvss","folderPaths":[")" + folder + "\"]}", "400"},
        {R"({"action":"deletevss","folderPaths":[")" + folder + "\"]}", "400"},
        {R"({"action":"ping"})", "200"},
    };
    // The owner's own view, which another user must not be able to delete.
    EXPECT_EQ(request(R"({"action":"createvss","folderPaths":[")" + folder + "\"]}"), "200");
    ASSERT_EQ(snapshotCalls().size(), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        testing::OtherUserClient other;
        other.start(port, testing::OtherUserClient::zmtpRequest(c.request), scaled(10s),
                    std::string("\x00\x03", 2) + c.answer);
        EXPECT_EQ(other.finish(scaled(15s)), testing::OtherUserClient::Result::Answered);
    }
    EXPECT_EQ(snapshotCalls().size(), 1u) << "no request of another user reached the snapshot program";
    EXPECT_EQ(service.countInLog("Refused a snapshot request of uid " + std::to_string(testing::OtherUserClient::UID)),
              2u);
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceChannel, TheServedUserGetsSnapshotsOnTheSamePort) {
    if (!testing::OtherUserClient::possible()) GTEST_SKIP() << "only root can make a client of another user";
    // The user folder is the other account's: that account is the served user.
    ASSERT_EQ(::chown(service.user().c_str(), testing::OtherUserClient::UID, testing::OtherUserClient::UID), 0);
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string endpoint = service.endpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    const std::string folder = service.dir.path().string();
    testing::OtherUserClient owner;
    owner.start(port,
                testing::OtherUserClient::zmtpRequest(R"({"action":"createvss","folderPaths":[")" + folder + "\"]}"),
                scaled(10s), std::string("\x00\x03", 2) + "200");
    EXPECT_EQ(owner.finish(scaled(15s)), testing::OtherUserClient::Result::Answered);
    EXPECT_EQ(snapshotCalls().size(), 1u);
    EXPECT_EQ(service.countInLog("Caller uid:" + std::to_string(testing::OtherUserClient::UID) + "\n"), 1u);
    // Root too, and the ping program.
    EXPECT_EQ(request(R"({"action":"deletevss","folderPaths":[")" + folder + "\"]}"), "OK");
    EXPECT_EQ(snapshotCalls().size(), 2u);
    EXPECT_TRUE(testing::run({QN_PING_PROGRAM, endpoint}).succeeded());
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceChannel, ThePingProgramTellsWhetherTheServiceAnswers) {
    ASSERT_TRUE(service.start()) << service.stderrText();
    const auto answered = testing::run({QN_PING_PROGRAM, service.endpoint()});
    EXPECT_TRUE(answered.succeeded()) << answered.standardOutput << answered.errorOutput;
    EXPECT_EQ(answered.standardOutput, "the service answers on " + service.endpoint() + "\n");
    const std::string endpoint = service.endpoint();
    EXPECT_EQ(service.stop(), 0);
    // Nobody on the channel any more.
    const auto unanswered = testing::run({QN_PING_PROGRAM, endpoint});
    EXPECT_EQ(unanswered.exitCode, 1) << unanswered.standardOutput << unanswered.errorOutput;
    EXPECT_EQ(unanswered.standardOutput, "no answer from " + endpoint + "\n");
}

TEST(ServiceSettings, ANamedSettingsFileThatCannotBeReadEndsTheServiceWithStatusOne) {
    testing::TempDir scratch;
    testing::writeFile(scratch / "folder" / "inside", "");
    for (const auto& path : {scratch / "missing.properties", scratch / "folder"}) {
        ServiceProcess service;
        service.settingsFile = path;
        EXPECT_FALSE(service.start()) << path;
        EXPECT_FALSE(service.ready()) << path;
        ASSERT_TRUE(service.exitedEarly_) << path;
        EXPECT_EQ(*service.exitedEarly_, 1) << path;
        EXPECT_NE(service.stderrText().find("the installation settings " + path.string() + " cannot be read: "),
                  std::string::npos)
            << service.stderrText();
        EXPECT_EQ(service.stderrText().find("listening on"), std::string::npos) << service.stderrText();
    }
}

TEST_F(ServiceChannel, RegistrarGetsFiveWholeArgumentsAndItsOutputsAreDrained) {
    auto argvFile = service.dir / "registrar-argv";
    testing::shellScript(service.dir / "registrar",
                         "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                         "head -c 1048576 /dev/zero | tr '\\0' o\n"
                         "for a in \"$@\"; do echo \"$a\"; done > '" +
                             argvFile.string() + ".tmp'; mv '" + argvFile.string() + ".tmp' '" + argvFile.string() +
                             "'");
    service.settings["service.registrar.command"] = (service.dir / "registrar").string();
    service.settings["service.registrar.component.folder"] = (service.dir / "my components").string();
    service.extraEnv["PROCESSOR_ARCHITECTURE"] = "x86";
    service.extraEnv["PROCESSOR_ARCHITEW6432"] = "AMD64";
    ASSERT_TRUE(service.start()) << service.stderrText();
    // The loop serves once the registrar has ended.
    EXPECT_EQ(rawRequest(service.endpoint(), R"({"action":"ping"})", scaled(20000ms)), "200");
    ASSERT_TRUE(std::filesystem::exists(argvFile));
    const std::string folder = (service.dir / "my components").string();
    EXPECT_EQ(lines(testing::readFile(argvFile)),
              (std::vector<std::string>{folder + "/libCorvanaExt64.so", folder + "/libCorvanaIOS64.so",
                                        folder + "/libCorvanaIONS64.so", "64", "install"}));
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceChannel, TheBuiltRegistrarLinksTheFileManagerModuleAtStart) {
    const std::filesystem::path extensions = service.dir / "extensions";
    std::filesystem::create_directories(extensions);
    service.settings["service.registrar.command"] = std::string(QN_SHELL_DIR) + "/Corvana-Quillon-Extensions";
    service.settings["service.registrar.component.folder"] = QN_SHELL_DIR;
    service.extraEnv["QUILLON_FM_EXTENSION_DIR"] = extensions.string();
    ASSERT_TRUE(service.start()) << service.stderrText();
    // The loop serves once the registrar has ended.
    EXPECT_EQ(rawRequest(service.endpoint(), R"({"action":"ping"})", scaled(60000ms)), "200");
    const std::filesystem::path link = extensions / "libcorvana-nautilus.so";
    ASSERT_TRUE(std::filesystem::is_symlink(link)) << service.stderrText();
    EXPECT_EQ(std::filesystem::read_symlink(link), std::filesystem::path(QN_SHELL_DIR) / "libcorvana-nautilus.so");
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceChannel, AStopWhileTheRegistrarRunsEndsIt) {
    auto started = service.dir / "registrar-started";
    testing::shellScript(service.dir / "registrar", "touch '" + started.string() + "'\nexec sleep 60");
    service.settings["service.registrar.command"] = (service.dir / "registrar").string();
    ASSERT_TRUE(service.start()) << service.stderrText();
    auto deadline = std::chrono::steady_clock::now() + scaled(5000ms);
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(started));
    EXPECT_EQ(service.stop(scaled(5000ms)), 0);
}

TEST_F(ServiceChannel, WithoutARegistrarOneInformationEvent) {
    ASSERT_TRUE(service.start()) << service.stderrText();
    EXPECT_EQ(rawRequest(service.endpoint(), R"({"action":"ping"})"), "200");
    EXPECT_EQ(service.countInLog("No file-manager registrar is configured"), 1u);
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceChannel, WithoutAUserFolderAnErrorAndNoPathFromNothing) {
    service.settings["service.user.data.folder"] = "relative/folder";
    ASSERT_TRUE(service.start()) << service.stderrText();
    EXPECT_EQ(request(R"({"action":"createvss","folderPaths":["/tmp"]})"), "400");
    EXPECT_EQ(
        request(R"({"action":"checkUpdate","cloudName":"acme","productVersion":"1","updateIp":"h","deviceUUID":"d"})"),
        "400");
    EXPECT_TRUE(snapshotCalls().empty());
    EXPECT_EQ(service.stop(), 0);
    std::string log = service.debugText();
    EXPECT_NE(log.find("the user folder is not an absolute path: relative/folder"), std::string::npos) << log;
    EXPECT_EQ(log.find("null/"), std::string::npos);
}

TEST(ServicePackaging, TheUnitFilePassesSystemdAnalyze) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    const auto unit = testing::sourceTree() / "packaging" / "corvana-service.service";
    testing::TempDir dir;
    // The unit names its installed program; verify checks that it exists.
    std::string text = testing::readFile(unit);
    auto exec = text.find("ExecStart=");
    auto end = text.find('\n', exec);
    text.replace(exec, end - exec, std::string("ExecStart=") + QN_SERVICE_PROGRAM);
    auto copy = testing::writeFile(dir / "corvana-service.service", text);
    auto outcome = testing::run({"systemd-analyze", "verify", copy.string()});
    EXPECT_TRUE(outcome.succeeded()) << outcome.standardOutput << outcome.errorOutput;
    EXPECT_NE(text.find("Type=notify"), std::string::npos);
    EXPECT_NE(text.find("Restart=on-failure"), std::string::npos);
    // A high descriptor limit: idle local peers must not silence the channel.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nLimitNOFILE=[1-9][0-9]{4,}\n)")));
}

}  // namespace
}  // namespace quillon
