// The service's parts that need no running service: the update values, the
// endpoint rule, the registrar's platform and arguments.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ScriptFixture.h"
#include "model/InstallSettings.h"
#include "platform/FakePlatform.h"
#include "service/DetachedLaunch.h"
#include "service/Hwserver2.h"
#include "service/ShellIntegrationInstaller.h"
#include "service/UpdateTask.h"
#include "service/VolumeShadowService.h"
#include "support/LoopbackSocket.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Checks the rules the service applies to values from outside, without starting its process:
// update requests, version order, bind endpoints, action names, callers' uids, registrar arguments
// and the words of an install command. Several tests walk a table in which a null column means
// "accepted" in one and "refused" in another, so a new rule is mostly a new row. The caller tests
// hand requests straight to Hwserver2::handle with a chosen uid, then compare the answer, the
// lines a snapshot script appended to a file, and the captured log. Their fixture sets a user home
// through a static function, so SetUp and TearDown must stay paired.
TEST(UpdateValues, RequestValueTable) {
    struct Case {
        const char* cloud;
        const char* version;
        const char* ip;
        const char* device;
        const char* bad;  // nullptr: accepted
    };
    // Named strings because the table holds only pointers: c_str() of a temporary would dangle by
    // the time the loop reads it.
    const std::string longName(129, 'a');
    const std::string longDevice(129, 'd');
    // A refused row has exactly one bad value, so the name reported can only be that one. A space
    // passes in the device ("dev-1 {x}") but not in the cloud name ("ac me"). An address may carry
    // a port, an IPv6 one needs its brackets, and "h:99999" fails because ports end at 65535.
    const Case cases[] = {
        {"acme", "1.2.3", "cloud.example.com", "dev-1 {x}", nullptr},
        {"a.b_c-9", "2.1-beta_1", "10.0.0.1:8443", "x", nullptr},
        {"acme", "2", "[::1]:443", "x", nullptr},
        {"acme", "2", "[fe80::1]", "x", nullptr},
        {"ac/me", "2", "h", "x", "cloudName"},
        {"ac me", "2", "h", "x", "cloudName"},
        {"", "2", "h", "x", "cloudName"},
        {longName.c_str(), "2", "h", "x", "cloudName"},
        {"acme", "..", "h", "x", "productVersion"},
        {"acme", ".", "h", "x", "productVersion"},
        {"acme", "../../etc", "h", "x", "productVersion"},
        {"acme", "1/2", "h", "x", "productVersion"},
        {"acme", "", "h", "x", "productVersion"},
        {"acme", "2", "h/x", "x", "updateIp"},
        {"acme", "2", "user@h", "x", "updateIp"},
        {"acme", "2", "h:", "x", "updateIp"},
        {"acme", "2", "h:99999", "x", "updateIp"},
        {"acme", "2", "h:80:81", "x", "updateIp"},
        {"acme", "2", "[::1", "x", "updateIp"},
        {"acme", "2", "[::1]x", "x", "updateIp"},
        {"acme", "2", "h?x=1", "x", "updateIp"},
        {"acme", "2", "", "x", "updateIp"},
        {"acme", "2", "h", "a\nb", "deviceUUID"},
        {"acme", "2", "h", "caf\xc3\xa9", "deviceUUID"},
        {"acme", "2", "h", longDevice.c_str(), "deviceUUID"},
        {"acme", "2", "h", "", "deviceUUID"},
    };
    for (const auto& c : cases) {
        std::string why;
        bool ok = UpdateTask::validRequest({c.cloud, c.version, c.ip, c.device}, why);
        if (c.bad == nullptr) {
            EXPECT_TRUE(ok) << c.cloud << " " << c.version << " " << c.ip << " " << c.device << ": " << why;
        } else {
            EXPECT_FALSE(ok) << c.cloud << " " << c.version << " " << c.ip << " " << c.device;
            // The reason is the bare field name, compared whole: "h:80:81" must give "updateIp"
            // and nothing more.
            EXPECT_EQ(why, c.bad) << c.ip;
        }
    }
}

// Parts compare as numbers: 9 is below 10, though as text "2.9" would sort after "2.10". Leading
// zeros do not count, a longer version with an equal start is newer, and letters decide when the
// numbers are equal. For unequal versions only the sign of the result is a rule.
TEST(UpdateValues, VersionsCompareByNumberPerPart) {
    EXPECT_LT(UpdateValues::compareVersions("2.9", "2.10"), 0);
    EXPECT_GT(UpdateValues::compareVersions("2.10", "2.9"), 0);
    EXPECT_EQ(UpdateValues::compareVersions("2.01", "2.1"), 0);
    EXPECT_LT(UpdateValues::compareVersions("2.1", "2.1.1"), 0);
    EXPECT_LT(UpdateValues::compareVersions("2.1-a", "2.1-b"), 0);
}

TEST(Hwserver2, BindsLoopbackOnly) {
    struct Case {
        const char* configured;
        const char* bound;  // nullptr: refused
    };
    // "localhost" comes back as the numeric address, and a port of "*" stays, since ZeroMQ then
    // picks a free one at bind. As a host, "*" means every interface and is refused like 0.0.0.0.
    // The last row is ZeroMQ's source;destination form: it is refused although it ends in a
    // loopback address.
    const Case cases[] = {
        {"tcp://127.0.0.1:4444", "tcp://127.0.0.1:4444"},
        {"tcp://localhost:4444", "tcp://127.0.0.1:4444"},
        {"tcp://127.0.0.1:*", "tcp://127.0.0.1:*"},
        {"tcp://[::1]:4444", "tcp://[::1]:4444"},
        {"tcp://0.0.0.0:4444", nullptr},
        {"tcp://*:4444", nullptr},
        {"tcp://10.1.2.3:4444", nullptr},
        {"tcp://127.0.0.1", nullptr},
        {"tcp://127.0.0.1:0x10", nullptr},
        {"tcp://127.0.0.1:70000", nullptr},
        {"ipc:///tmp/x", nullptr},
        {"tcp://eth0;127.0.0.1:4444", nullptr},
    };
    for (const auto& c : cases) {
        std::string why;
        auto endpoint = Hwserver2::loopbackEndpoint(c.configured, why);
        if (c.bound == nullptr) {
            EXPECT_FALSE(endpoint) << c.configured;
            EXPECT_FALSE(why.empty());
        } else {
            // value_or puts the reason into the failure message, and an unexpected refusal then
            // fails the comparison instead of reading an empty optional.
            EXPECT_EQ(endpoint.value_or("(refused: " + why + ")"), c.bound);
        }
    }
}

// Only letter case is forgiven: a trailing space is not trimmed, and an empty name gives no
// action.
TEST(Hwserver2, ActionsMatchInAnyLetterCase) {
    EXPECT_EQ(Hwserver2::actionNamed("checkUpdate"), Hwserver2::Actions::CHECKUPDATE);
    EXPECT_EQ(Hwserver2::actionNamed("PiNg"), Hwserver2::Actions::PING);
    EXPECT_EQ(Hwserver2::actionNamed("createvss"), Hwserver2::Actions::CREATEVSS);
    EXPECT_FALSE(Hwserver2::actionNamed("ping "));
    EXPECT_FALSE(Hwserver2::actionNamed(""));
}

// The requests as callers of several uids send them: the snapshot program
// records each call it gets.
class Hwserver2Callers : public testing::ScriptFixture {
  protected:
    // The base fixture goes first. The folder must exist before chown, and the settings, roots and
    // config must be complete before a test constructs its server from them.
    void SetUp() override {
        testing::ScriptFixture::SetUp();
        std::filesystem::create_directories(userFolder);
        // As root the user folder goes to a uid of nobody's, so the owner is
        // not root.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(userFolder.c_str(), kOwnerWhenRoot, kOwnerWhenRoot), 0);
        }
        // Without root the folder keeps the uid of this process, which has just created it.
        owner = ::geteuid() == 0 ? kOwnerWhenRoot : ::geteuid();
        // Writes one line per call, which programCalls() counts. Create also leaves an entry in
        // the folder given as third argument. The final "exit 0" is needed because the test before
        // && is false for other verbs, and that status would look like a failed program.
        script((dir / "bin/snapshot").string(),
               "echo \"$1\" >> '" + calls.string() + "'; [ \"$1\" = Create ] && touch \"$3/entry\"; exit 0");
        setInstallSettings({{InstallSettings::SERVICE_SNAPSHOT_SCRIPT, (dir / "bin/snapshot").string()}});
        // One usable root at "/" lets a request for /home/a be resolved whatever disks the machine
        // has.
        fake.roots = {{"/", "/dev/sda1", "ext4", platform::RootKind::Usable}};
        VolumeShadowService::setUserHome(userFolder.string());
        config.userFolder = userFolder.string();
        config.stateFolder = (dir / "state").string();
        config.httpsPort = closedPort();
    }
    void TearDown() override {
        VolumeShadowService::setUserHome("");
        testing::ScriptFixture::TearDown();
    }
    // A file that does not exist yet means no call so far. The count grows over the whole test, so
    // callers compare it with an earlier count.
    std::size_t programCalls() const {
        std::error_code ec;
        if (!std::filesystem::exists(calls, ec)) return 0;
        const std::string text = testing::readFile(calls);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // A loopback port nobody listens on (bound, then closed).
    static int closedPort() {
        // Bound but never listening: a later connection is refused at once, so an update check
        // that is let through ends quickly with "400".
        const testing::LoopbackSocket socket = testing::bindLoopback();
        ::close(socket.fd);
        return socket.port;
    }

    static constexpr uid_t kOwnerWhenRoot = 4000123;
    // These initializers use dir of the base fixture, which is constructed before the members
    // here.
    std::filesystem::path userFolder = dir / "home/.local/share";
    std::filesystem::path calls = dir / "calls";
    uid_t owner = 0;
    ServiceConfig config;
};

// A caller whose uid is unknown is treated like a stranger, not like the owner: only its ping is
// answered with "200".
TEST_F(Hwserver2Callers, SnapshotsAndUpdateChecksOnlyForRootAndTheUserFoldersOwnerPingForAll) {
    Hwserver2 server(config);
    const std::string create = R"({"action":"createvss","folderPaths":["/home/a"]})";
    const std::string remove = R"({"action":"deletevss","folderPaths":["/home/a"]})";
    const std::string ping = R"({"action":"ping"})";
    const std::string update =
        R"({"action":"checkUpdate","cloudName":"acme","productVersion":"2.1","updateIp":"127.0.0.1:)" +
        std::to_string(config.httpsPort) + R"(","deviceUUID":"d"})";
    // Neither the owner nor root, since the owner is at least 1 here.
    const uid_t other = owner + 1;
    struct Case {
        const char* who;
        std::optional<uid_t> caller;
        std::string request;
        const char* answer;
        bool runs;     // the snapshot program is called
        bool refused;  // the refusal is logged
        bool checks;   // an update check is made
    };
    // One server takes the rows in order, and each served deletion comes after a served creation.
    // A creation answers "200" but a deletion "OK"; a refusal of either is "400".
    const Case cases[] = {
        {"another uid creates", other, create, "400", false, true, false},
        {"an unknown caller creates", std::nullopt, create, "400", false, true, false},
        {"the owner creates", owner, create, "200", true, false, false},
        {"another uid deletes", other, remove, "400", false, true, false},
        {"an unknown caller deletes", std::nullopt, remove, "400", false, true, false},
        {"root deletes", uid_t{0}, remove, "OK", true, false, false},
        {"root creates", uid_t{0}, create, "200", true, false, false},
        {"the owner deletes", owner, remove, "OK", true, false, false},
        {"another uid pings", other, ping, "200", false, false, false},
        {"an unknown caller pings", std::nullopt, ping, "200", false, false, false},
        {"another uid asks for an update", other, update, "400", false, true, false},
        {"an unknown caller asks for an update", std::nullopt, update, "400", false, true, false},
        // Served to its end: the address refuses, so "400" without a refusal.
        {"the owner asks for an update", owner, update, "400", false, false, true},
        {"root asks for an update", uid_t{0}, update, "400", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        logs.clear();
        // Taken per row because the file is never emptied: the owner's creation moves the count
        // from 0 to 1, root's deletion from 1 to 2.
        const std::size_t before = programCalls();
        EXPECT_EQ(server.handle(c.request, c.caller), c.answer);
        EXPECT_EQ(programCalls(), before + (c.runs ? 1 : 0));
        EXPECT_EQ(logs.containsFragment(c.request == update ? "Refused an update check" : "Refused a snapshot request"),
                  c.refused)
            << logs.joined();
        // Tells the two kinds of "400" apart: a refused caller never reaches this log line, while
        // a check that fails at the closed port has passed it.
        EXPECT_EQ(logs.containsFragment("Inside check for update"), c.checks) << logs.joined();
    }
}

TEST(ShellIntegrationInstaller, PlatformBitsTable) {
    using O = std::optional<std::string>;
    struct Case {
        // Optional, so that an unset variable differs from an empty one.
        O arch, wow, machine;
        const char* bits;
    };
    // The second variable outranks the first, and uname() counts only when both are unset: "x86"
    // alone gives 32 even on an x86_64 machine.
    const Case cases[] = {
        {"AMD64", {}, "i686", "64"},     // the variables win over uname()
        {"x86", "AMD64", "i686", "64"},  // a 32-bit process on a 64-bit system
        {"x86", {}, "x86_64", "32"},    {{}, {}, "x86_64", "64"}, {{}, {}, "aarch64", "64"},
        {{}, {}, "i686", "32"},         {{}, {}, "armv7l", "32"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platformBits(c.arch, c.wow, c.machine), c.bits)
            << c.arch.value_or("-") << "/" << c.wow.value_or("-") << "/" << c.machine.value_or("-");
}

// The arguments form a vector that no shell splits, so the space in "My Components" needs no
// quoting. The order is fixed: three libraries, the bits, the verb.
TEST(ShellIntegrationInstaller, FiveArgumentsWithTheComponentPathsWhole) {
    // Linux: the shared libraries of the installation's shell folder.
    EXPECT_EQ(
        ShellIntegrationInstaller("/opt/reg", "/opt/My Components").arguments("64"),
        (std::vector<std::string>{"/opt/My Components/libCorvanaExt64.so", "/opt/My Components/libCorvanaIOS64.so",
                                  "/opt/My Components/libCorvanaIONS64.so", "64", "install"}));
    // The closing slash of the folder must not be doubled in the path.
    EXPECT_EQ(ShellIntegrationInstaller("/opt/reg", "/opt/Corvana/Quillon/shell/").arguments("32")[0],
              "/opt/Corvana/Quillon/shell/libCorvanaExt32.so");
    // Where the platform plays Windows: the DLL names and its separator.
    platform::FakePlatform windows = platform::FakePlatform::forWindows();
    // In force until the end of the test, so the Linux expectations have to stay above it.
    platform::ScopedPlatform scoped(windows);
    EXPECT_EQ(ShellIntegrationInstaller("C:\\reg.exe", "C:\\U I\\Corvana\\lib\\shell").arguments("32"),
              (std::vector<std::string>{"C:\\U I\\Corvana\\lib\\shell\\CorvanaExt32.dll",
                                        "C:\\U I\\Corvana\\lib\\shell\\CorvanaIOS32.dll",
                                        "C:\\U I\\Corvana\\lib\\shell\\CorvanaIONS32.dll", "32", "install"}));
}

TEST(ShellIntegrationInstaller, TheShippedSettingsNameTheInstalledRegistrar) {
    // The package's layout: the registrar and the components side by side.
    EXPECT_EQ(InstallSettings::defaultValue(InstallSettings::SERVICE_REGISTRAR_COMMAND),
              "/opt/Corvana/Quillon/shell/Corvana-Quillon-Extensions");
    EXPECT_EQ(InstallSettings::defaultValue(InstallSettings::SERVICE_REGISTRAR_COMPONENT_FOLDER),
              "/opt/Corvana/Quillon/shell");
}

TEST(DetachedLaunch, ThePlaceholderStaysOneArgument) {
    // The command is split into words before the placeholder is filled in, so the space, the
    // semicolon and the "$(x)" of the path remain plain text inside one word.
    EXPECT_EQ(commandWords("systemd-run --unit=u apt-get install -y {package}", "{package}", "/var/a b;$(x).deb"),
              (std::vector<std::string>{"systemd-run", "--unit=u", "apt-get", "install", "-y", "/var/a b;$(x).deb"}));
    std::string why;
    // A program that cannot be started is reported to the caller, with the system's error text in
    // why.
    EXPECT_FALSE(launchDetached({"/nonexistent/program"}, why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

}  // namespace
}  // namespace quillon
