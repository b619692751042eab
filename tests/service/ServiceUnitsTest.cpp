// The service's parts that need no running service: the update timer, the
// update values, the endpoint rule, the registrar's platform and arguments.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "service/DetachedLaunch.h"
#include "service/FixedRateTimer.h"
#include "service/Hwserver2.h"
#include "service/ShellIntegrationInstaller.h"
#include "service/UpdateTask.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillon::testing::scaled;

// Records the start of every run; the runs listed in `slow` take `overrun`.
struct RunLog {
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    std::size_t count() {
        std::lock_guard lock(mutex);
        return starts.size();
    }
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(FixedRateTimer, KeepsItsRateFromEachStartAndCatchesUpAfterAnOverrun) {
    const auto period = scaled(100ms);
    const auto overrun = period * 11 / 5;  // the third run
    RunLog runs;
    auto created = Clock::now();
    FixedRateTimer timer("test", [&] {
        std::size_t n;
        {
            std::lock_guard lock(runs.mutex);
            runs.starts.push_back(Clock::now());
            n = runs.starts.size();
        }
        std::this_thread::sleep_for(n == 3 ? overrun : period / 2);
    });
    timer.schedule(scaled(150ms), period);
    ASSERT_TRUE(waitFor([&] { return runs.count() >= 9; }, scaled(5000ms)));
    EXPECT_TRUE(timer.cancel());
    std::vector<Clock::time_point> starts;
    {
        std::lock_guard lock(runs.mutex);
        starts = runs.starts;
    }
    const auto slack = scaled(40ms);
    // First run after the delay, not before.
    EXPECT_GE(starts[0] - created, scaled(150ms));
    // Runs 1 and 2 keep the rate although each takes half a period.
    EXPECT_LT(starts[1] - starts[0] - period, slack);
    EXPECT_LT(starts[2] - starts[1] - period, slack);
    // Runs 4 and 5 fell due during run 3: each follows the one before at
    // once; from run 7 on, the schedule of the first run holds again.
    EXPECT_GE(starts[3] - starts[2], overrun);
    EXPECT_LT(starts[3] - starts[2] - overrun, slack);
    EXPECT_LT(starts[4] - starts[3] - period / 2, slack);
    for (std::size_t i = 6; i < 9; ++i) {
        auto due = starts[0] + period * static_cast<int>(i);
        EXPECT_LT(starts[i] - due, slack) << "run " << i;
        EXPECT_GE(starts[i] - due, -slack) << "run " << i;
    }
}

TEST(FixedRateTimer, CancelStopsLaterRunsAndCallsTheHookDuringARun) {
    std::atomic<int> runs{0};
    std::atomic<bool> stopAsked{false};
    FixedRateTimer timer(
        "test",
        [&] {
            ++runs;
            // A run that ends only when asked to.
            waitFor([&] { return stopAsked.load(); }, scaled(10000ms));
        },
        [&] { stopAsked = true; });
    timer.schedule(0ms, 10ms);
    ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }, scaled(2000ms)));
    auto before = Clock::now();
    EXPECT_TRUE(timer.cancel(scaled(5000ms)));
    EXPECT_LT(Clock::now() - before, scaled(1000ms));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 1);
}

TEST(FixedRateTimer, AFailingRunDoesNotEndTheSchedule) {
    std::atomic<int> runs{0};
    FixedRateTimer timer("test", [&] {
        ++runs;
        throw std::runtime_error("boom");
    });
    timer.schedule(0ms, 10ms);
    EXPECT_TRUE(waitFor([&] { return runs.load() >= 3; }, scaled(2000ms)));
}

TEST(UpdateValues, RequestValueTable) {
    struct Case {
        const char* cloud;
        const char* version;
        const char* ip;
        const char* device;
        const char* bad;  // nullptr: accepted
    };
    const std::string longName(129, 'a');
    const std::string longDevice(129, 'd');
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
            EXPECT_EQ(why, c.bad) << c.ip;
        }
    }
}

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
            EXPECT_EQ(endpoint.value_or("(refused: " + why + ")"), c.bound);
        }
    }
}

TEST(Hwserver2, ActionsMatchInAnyLetterCase) {
    EXPECT_EQ(Hwserver2::actionNamed("checkUpdate"), Hwserver2::Actions::CHECKUPDATE);
    EXPECT_EQ(Hwserver2::actionNamed("PiNg"), Hwserver2::Actions::PING);
    EXPECT_EQ(Hwserver2::actionNamed("createvss"), Hwserver2::Actions::CREATEVSS);
    EXPECT_FALSE(Hwserver2::actionNamed("ping "));
    EXPECT_FALSE(Hwserver2::actionNamed(""));
}

TEST(ShellIntegrationInstaller, PlatformBitsTable) {
    using O = std::optional<std::string>;
    struct Case {
        O arch, wow, machine;
        const char* bits;
    };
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

TEST(ShellIntegrationInstaller, FiveArgumentsWithTheComponentPathsWhole) {
    ShellIntegrationInstaller installer("/opt/reg", "/opt/My Components");
    EXPECT_EQ(installer.arguments("64"),
              (std::vector<std::string>{"/opt/My Components/CorvanaExt64.dll", "/opt/My Components/CorvanaIOS64.dll",
                                        "/opt/My Components/CorvanaIONS64.dll", "64", "install"}));
}

TEST(DetachedLaunch, ThePlaceholderStaysOneArgument) {
    EXPECT_EQ(commandWords("systemd-run --unit=u apt-get install -y {package}", "{package}", "/var/a b;$(x).deb"),
              (std::vector<std::string>{"systemd-run", "--unit=u", "apt-get", "install", "-y", "/var/a b;$(x).deb"}));
    std::string why;
    EXPECT_FALSE(launchDetached({"/nonexistent/program"}, why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

}  // namespace
}  // namespace quillon
