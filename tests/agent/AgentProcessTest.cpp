/*
 * Starts the real agent program in throwaway user profiles and checks how it starts, refuses to
 * start and ends. The evidence comes from outside the process: exit status, standard error, the
 * log files and the lock file in the profile. Tests usually wait for a log line that marks a
 * completed start, send a signal, and then check that the lock file is gone. Agents sharing a
 * profile also share its logs, so the counts expected there grow with each agent started.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "AgentProcess.h"
#include "platform/InstanceLock.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::AgentHome;
using testing::AgentProcess;

// Taken as the sign that an agent came up fully. The line stays in the profile's log after that
// agent ends, so a later wait in the same profile must ask for a higher count.
constexpr const char* UP = "Load SystemTrayUI";
constexpr const char* REFUSED = "Exception in Main : Application instance already exists";

// Uses lstat, so a symbolic link gives its own inode and not its target's. 0 stands for a file
// that cannot be examined, which is why the caller first asserts a value other than 0.
ino_t inodeOf(const stdfs::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own registered
// profile and empty counts. AgentProcess keeps a reference to its home, which must therefore
// outlive it.
class AgentProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { home.registered(); }
    AgentHome home;
};

TEST_F(AgentProcessTest, ASecondAgentIsRefusedAndTheFirstKeepsRunningWithItsFile) {
    AgentProcess first(home, {});
    ASSERT_TRUE(first.waitForLog("info", UP)) << first.stderrText();
    const ino_t inode = inodeOf(home.lockFile());
    ASSERT_NE(inode, 0u);

    AgentProcess second(home, {});
    EXPECT_EQ(second.waitExit(), 0) << second.stderrText();
    EXPECT_EQ(home.count("error", REFUSED), 1u);
    EXPECT_TRUE(first.running());
    // The same inode shows that the second agent did not replace the lock file with a new one at
    // the same path; its mere existence would not show that.
    EXPECT_EQ(inodeOf(home.lockFile()), inode);
    EXPECT_TRUE(platform::agentIsRunning(home.lockFile()));
    EXPECT_EQ(home.count("info", UP), 1u) << "the second agent started nothing";

    EXPECT_EQ(first.terminate(SIGTERM), 0);
    EXPECT_FALSE(stdfs::exists(home.lockFile()));
    EXPECT_TRUE(home.log("info").find("Running during app shutdown") != std::string::npos);
}

TEST_F(AgentProcessTest, AStaleFileOrAShortProbeDoesNotStopAStart) {
    // An empty file that no process has locked, as a start may find it: the file's presence alone
    // must not count as a running agent.
    testing::writeFile(home.lockFile(), "");
    {
        AgentProcess agent(home, {});
        ASSERT_TRUE(agent.waitForLog("info", UP)) << agent.stderrText();
        EXPECT_EQ(agent.terminate(SIGINT), 0);
    }
    EXPECT_FALSE(stdfs::exists(home.lockFile()));

    // A file-manager probe holds a shared lock while the agent starts.
    testing::writeFile(home.lockFile(), "");
    // O_CLOEXEC matters here: a flock belongs to the open file description, so an agent that
    // inherited this descriptor would keep the shared lock alive after the close below.
    int probe = ::open(home.lockFile().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(::flock(probe, LOCK_SH | LOCK_NB), 0);
    AgentProcess agent(home, {});
    // The probe's hold lasts 200 ms of the start (the case itself, not a wait
    // for an event); the start retries meanwhile and then runs.
    std::this_thread::sleep_for(200ms);
    ::close(probe);
    // Two lines, because the log already holds the one from the agent in the block above; waiting
    // for one would succeed at once.
    ASSERT_TRUE(agent.waitForLog("info", UP, 2)) << agent.stderrText();
    EXPECT_EQ(agent.terminate(SIGHUP), 0);
    EXPECT_EQ(home.count("error", REFUSED), 0u);
}

TEST_F(AgentProcessTest, OfTwoAgentsStartedTogetherExactlyOneRuns) {
    // Counts from 1 because round is also the expected total of log lines: all rounds share one
    // profile, and each adds one refusal and one completed start. After round 3 the log holds
    // three of both.
    for (std::size_t round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        AgentProcess a(home, {});
        AgentProcess b(home, {});
        // One of them ends (refused); the other keeps running.
        const auto end = std::chrono::steady_clock::now() + testing::scaled(30000ms);
        while (a.running() && b.running() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        // Fails both when two agents still run at the deadline and when both have ended.
        ASSERT_NE(a.running(), b.running()) << "exactly one agent runs";
        AgentProcess& winner = a.running() ? a : b;
        AgentProcess& loser = a.running() ? b : a;
        // running() has already collected the loser's exit status, so this returns the stored
        // value without waiting.
        EXPECT_EQ(loser.waitExit(), 0) << loser.stderrText();
        EXPECT_EQ(home.count("error", REFUSED), round);
        ASSERT_TRUE(winner.waitForLog("info", UP, round)) << winner.stderrText();
        EXPECT_EQ(winner.terminate(), 0);
        // Ends the test at once, since a leftover file would change the starting conditions of the
        // next round.
        ASSERT_FALSE(stdfs::exists(home.lockFile()));
    }
}

TEST_F(AgentProcessTest, CommandLineTable) {
    struct Case {
        std::vector<std::string> args;
        bool runs;            // reaches the tray (then SIGTERM)
        int code;             // the exit status
        const char* logLine;  // a line of the info log, or of the error log when it fails
    };
    // Lower-case "silent" with one or two words in all is refused and with four it runs, while a
    // lone "x" or a capitalized "Silent" with three words starts normally.
    const std::vector<Case> cases = {
        {{}, true, 0, "arg lngth 0"},
        {{"x"}, true, 0, "arg lngth 1"},
        // Refused before anything is set up: the usage line, no log line.
        {{"silent"}, false, 1, "usage: QuillonAgent"},
        {{"silent", "c"}, false, 1, "usage: QuillonAgent"},
        {{"silent", "c", "a", "z"}, true, 0, "CloudName for silentccert Name&&&&&a"},
        {{"Silent", "c", "a"}, true, 0, "After starting UI"},
    };
    for (const auto& c : cases) {
        std::string words;
        for (const auto& w : c.args) words += "[" + w + "]";
        SCOPED_TRACE(words);
        // A new profile for each case keeps one case's log lines from satisfying or spoiling the
        // counts of another.
        AgentHome fresh;
        fresh.registered();
        AgentProcess agent(fresh, c.args);
        if (c.runs) {
            ASSERT_TRUE(agent.waitForLog("info", UP)) << agent.stderrText();
            EXPECT_EQ(agent.terminate(), 0);
            EXPECT_GE(fresh.count("info", c.logLine), 1u);
        } else {
            EXPECT_EQ(agent.waitExit(), c.code);
            // The usage text is looked for on standard error; the logs must show neither a failure
            // in Main nor any loading of the UI.
            EXPECT_NE(agent.stderrText().find(c.logLine), std::string::npos) << agent.stderrText();
            EXPECT_EQ(fresh.count("error", "Exception in Main : "), 0u);
            EXPECT_EQ(fresh.count("info", UP), 0u);
            EXPECT_EQ(fresh.count("info", "Loading UI"), 0u);
        }
        EXPECT_FALSE(stdfs::exists(fresh.lockFile()));
    }
}

TEST_F(AgentProcessTest, ALockPathThatIsAFolderOrALinkEndsTheStartWithOne) {
    stdfs::create_directories(home.lockFile());
    {
        AgentProcess agent(home, {});
        EXPECT_EQ(agent.waitExit(), 1);
        EXPECT_EQ(home.count("error", "Exception in Main : "), 1u);
    }
    // remove() deletes a folder only when it is empty and throws otherwise, so this also shows
    // that the agent put nothing inside.
    stdfs::remove(home.lockFile());
    const auto target = testing::writeFile(home.dir / "elsewhere", "keep");
    stdfs::create_symlink(target, home.lockFile());
    AgentProcess agent(home, {});
    EXPECT_EQ(agent.waitExit(), 1);
    // The target keeps its text and the link stays a link, so the agent neither wrote through it
    // nor replaced it.
    EXPECT_EQ(testing::readFile(target), "keep");
    EXPECT_TRUE(stdfs::is_symlink(home.lockFile()));
}

TEST_F(AgentProcessTest, SettingsThatCannotBeMadeEndTheStartWithOneAndNoLock) {
    AgentHome broken;
    stdfs::create_directories(broken.appData());
    // A plain file takes the name of the folder that product() lies in, so no settings, logs or
    // lock can be created below it. That is why the message is looked for on standard error.
    testing::writeFile(broken.appData() / "Corvana", "a file where the folder belongs");
    AgentProcess agent(broken, {});
    EXPECT_EQ(agent.waitExit(), 1);
    EXPECT_NE(agent.stderrText().find("Error in  initialize settings"), std::string::npos) << agent.stderrText();
    EXPECT_FALSE(stdfs::exists(broken.lockFile()));
}

TEST_F(AgentProcessTest, AnInstallationFileThatCannotBeReadEndsTheStartNamingTheFileAndWhy) {
    struct Case {
        const char* what;
        stdfs::path file;
        const char* why;  // the system's reason
        bool rootReadsIt = false;
    };
    const stdfs::path folder = home.dir / "settings-folder";
    stdfs::create_directories(folder);
    const stdfs::path closed = testing::writeFile(home.dir / "closed.properties", "api.host.address=x\n");
    // Without any permission bits the owner cannot open the file either; root can, hence the skip
    // in the loop.
    stdfs::permissions(closed, stdfs::perms::none);
    const stdfs::path plain = testing::writeFile(home.dir / "plain-file", "x");
    const std::vector<Case> cases = {
        {"missing", home.dir / "missing.properties", "No such file or directory"},
        {"a folder", folder, "Is a directory"},
        {"below a file", plain / "quillon.properties", "Not a directory"},
        {"no permission", closed, "Permission denied", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootReadsIt && ::geteuid() == 0) continue;  // root reads it anyway
        // Set before the process is built, because the AgentProcess constructor reads the
        // environment. The entry replaces the installation file that the profile would otherwise
        // name.
        home.extraEnv["QUILLON_INSTALL_CONFIG"] = c.file.string();
        AgentProcess agent(home, {});
        const auto code = agent.waitExit();
        ASSERT_TRUE(code.has_value());
        EXPECT_NE(*code, 0);
        const std::string said = agent.stderrText();
        EXPECT_NE(said.find(c.file.string() + " cannot be read: " + c.why), std::string::npos) << said;
        EXPECT_EQ(said.find("Cloud Not Reachable"), std::string::npos) << said;
        EXPECT_FALSE(stdfs::exists(home.lockFile())) << "the start stops before it takes the agent's lock";
    }
}

TEST_F(AgentProcessTest, AnUnregisteredAgentShowsTheRegistrationWindowAndASignalEndsItWithZero) {
    // registered() is not called, so the profile has no settings or token and the agent has to ask
    // for a registration.
    AgentHome fresh;
    AgentProcess agent(fresh, {});
    ASSERT_TRUE(agent.waitForLog("info", "Registration window shown")) << fresh.log("info") << fresh.log("error");
    // Taken before the signal is sent, so the measured time covers the whole shutdown. The wait
    // for the exit is longer than the limit checked afterwards, so a slow end is reported as slow
    // and not as a missing exit status.
    const auto asked = std::chrono::steady_clock::now();
    ::kill(agent.pid(), SIGTERM);
    EXPECT_EQ(agent.waitExit(testing::scaled(30000ms)), 0) << agent.stderrText();
    // The window's loop ended and the launcher ended the agent, well before
    // the signal's last resort (10 s).
    EXPECT_LT(std::chrono::steady_clock::now() - asked, testing::scaled(4000ms)) << "the login window stayed";
    EXPECT_EQ(fresh.count("info", "Shell closed"), 1u) << fresh.log("info");
    EXPECT_EQ(fresh.count("info", UP), 0u);
    EXPECT_FALSE(stdfs::exists(fresh.lockFile()));
}

}  // namespace
}  // namespace quillon
