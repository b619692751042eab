#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "ScriptFixture.h"
#include "service/ExecuteCalloutScript.h"
#include "service/PowerShell.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using E = ExecuteCalloutScript;

class ExecuteCalloutScriptTest : public testing::ScriptFixture {};

TEST_F(ExecuteCalloutScriptTest, ExitCodesAndOutputTable) {
    struct Case {
        const char* name;
        std::string body;
        bool result;
        std::string output;
    };
    const Case cases[] = {
        {"exit 0", "exit 0", true, ""},
        {"exit 3", "echo out; exit 3", false, "out\r\n"},
        {"CRLF after each line, the last too", "printf 'a\\nb\\r\\nc'", true, "a\r\nb\r\nc\r\n"},
        {"a line beginning with the sentinel ends reading", "echo a; echo endofvssX; echo b", true, "a\r\n"},
        {"the sentinel elsewhere in a line does not", "echo 'x endofvss'", true, "x endofvss\r\n"},
        {"standard error only: empty output, the code decides", "echo oops >&2; exit 0", true, ""},
        {"standard error only, failing", "echo oops >&2; exit 1", false, ""},
        {"1 MiB on standard error does not stall", "head -c 1048576 /dev/zero >&2; exit 0", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = script("s.sh", c.body);
        auto session = PowerShell::openSession(60s);
        PowerShellResponse response = session->executeCommand(file.string(), {});
        EXPECT_FALSE(response.isError());
        EXPECT_EQ(response.getCommandOutput(), c.output);
        EXPECT_EQ(session->close(false) == 0, c.result);
        EXPECT_EQ(E::executeScript("s.sh", {}), c.result);
    }
}

TEST_F(ExecuteCalloutScriptTest, EveryArgumentArrivesWholeByteForByte) {
    const std::vector<std::string> args = {
        "two words",
        "\"quoted\"",
        "'single'",
        "a;b",
        "$(touch pwned)",
        "`touch pwned`",
        "line\nbreak",
        "n\xc3\xa4me \xe2\x82\xac",
        "",
        "*",
        "-x",
        "back\\slash",
    };
    auto out = dir / "args.bin";
    script("args.sh", "printf '%s\\0' \"$@\" > '" + out.string() + "'");
    ASSERT_TRUE(E::executeScript("args.sh", args));
    std::string expected;
    for (const auto& a : args) expected += a + std::string(1, '\0');
    EXPECT_EQ(testing::readFile(out), expected);
    EXPECT_FALSE(std::filesystem::exists(scripts() / "pwned"));
}

TEST_F(ExecuteCalloutScriptTest, ARefusedNameStartsNoProcess) {
    auto marker = dir / "ran";
    script((dir / "evil.sh").string(), "touch '" + marker.string() + "'");
    script("ok.sh", "touch '" + marker.string() + "'");
    const std::vector<std::string> names = {"",
                                            ".",
                                            "..",
                                            "../evil.sh",
                                            "sub/ok.sh",
                                            "..\\evil.sh",
                                            std::string("ok.sh\0x", 7),
                                            (dir / "evil.sh").string()};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(E::executeScript(name, {}));
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    EXPECT_TRUE(logs.containsFragment("Refused script name"));
}

TEST_F(ExecuteCalloutScriptTest, APs1ScriptRunsThroughTheConfiguredInterpreter) {
    auto out = dir / "argv.bin";
    auto interpreter = script((dir / "fake-pwsh").string(), "printf '%s\\0' \"$@\" > '" + out.string() + "'");
    setInstallSettings({{InstallSettings::SCRIPTS_PS1_INTERPRETER, interpreter.string()}});
    testing::writeFile(scripts() / "pre.ps1", "Write-Output 1");
    ASSERT_TRUE(E::executeScript("pre.ps1", {"a b", "c"}));
    std::string expected;
    for (const std::string a : {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"})
        expected += a + std::string(1, '\0');
    expected += (scripts() / "pre.ps1").string() + std::string(1, '\0') + "a b" + std::string(1, '\0') + "c" +
                std::string(1, '\0');
    EXPECT_EQ(testing::readFile(out), expected);
}

TEST_F(ExecuteCalloutScriptTest, NothingStartableIsFalseWithTheLogLine) {
    script("noint.sh", "exit 0");
    testing::writeFile(scripts() / "noint.sh", "#!/no/such/interpreter\nexit 0\n");
    setInstallSettings({{InstallSettings::SCRIPTS_PS1_INTERPRETER, "no-such-pwsh-here"}});
    testing::writeFile(scripts() / "x.ps1", "exit 0");
    for (const char* name : {"noint.sh", "x.ps1", "missing.sh"}) {
        SCOPED_TRACE(name);
        logs.clear();
        EXPECT_FALSE(E::executeScript(name, {}));
        EXPECT_TRUE(logs.containsFragment("power shell not available exception" +
                                          std::string(PowerShellNotAvailableException::MESSAGE)));
    }
}

TEST_F(ExecuteCalloutScriptTest, PastTheWaitTheGroupIsKilledAndTheScriptFails) {
    setInstallSettings({{InstallSettings::SCRIPTS_AGENT_WAIT_MILLIS, "1000"}});
    auto pidFile = dir / "pid";
    const std::string savePid = "echo $$ > '" + pidFile.string() + "'; ";
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"sleeping", savePid + "sleep 30"},
        {"SIGTERM ignored", savePid + "trap '' TERM; sleep 30 & wait; sleep 30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script("slow.sh", c.body);
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(E::executeScript("slow.sh", {}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        ASSERT_TRUE(std::filesystem::exists(pidFile)) << "the script did not start within the wait";
        const pid_t group = std::stoi(testing::readFile(pidFile));
        std::filesystem::remove(pidFile);
        auto until = std::chrono::steady_clock::now() + 5s;
        while (platform::processGroupAlive(group) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(platform::processGroupAlive(group));
    }
}

TEST_F(ExecuteCalloutScriptTest, TwoScriptsAtOnceKeepTheirCodes) {
    script("fail.sh", "sleep 0.4; exit 3");
    script("pass.sh", "sleep 0.1; exit 0");
    auto failing = std::async(std::launch::async, [] { return E::executeScript("fail.sh", {}); });
    auto passing = std::async(std::launch::async, [] { return E::executeScript("pass.sh", {}); });
    EXPECT_TRUE(passing.get());
    EXPECT_FALSE(failing.get());
}

TEST_F(ExecuteCalloutScriptTest, TerminateScriptsEndsEveryRunningScriptAtOnce) {
    script("long.sh", "touch \"$1\"; sleep 30; exit 0");
    const auto one = (dir / "one").string(), two = (dir / "two").string();
    auto first = std::async(std::launch::async, [&] { return E::executeScript("long.sh", {one}); });
    auto second = std::async(std::launch::async, [&] { return E::executeScript("long.sh", {two}); });
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!(std::filesystem::exists(one) && std::filesystem::exists(two)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    auto terminated = std::chrono::steady_clock::now();
    E::terminateScripts();
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    // The script's group ends on SIGTERM: no 2-second SIGKILL wait. Generous
    // for a loaded machine, far below the script's 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - terminated, 3s);
    // Nothing runs: terminating again is harmless.
    EXPECT_NO_THROW(E::terminateScripts());
}

TEST_F(ExecuteCalloutScriptTest, AForcedCloseIsAFailureNeverAnEarlierCode) {
    script("ok.sh", "exit 0");
    ASSERT_TRUE(E::executeScript("ok.sh", {}));
    auto session = PowerShell::openSession(60s);
    EXPECT_EQ(session->close(true), PowerShell::NOT_EXITED);
    // Closed before it ran: nothing starts, and it stays a failure.
    session->executeCommand((scripts() / "ok.sh").string(), {});
    EXPECT_EQ(session->close(false), PowerShell::NOT_EXITED);
}

}  // namespace
}  // namespace quillon
