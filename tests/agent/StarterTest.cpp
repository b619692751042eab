// The agent's starter as a real process with a fake agent: a script that
// records each start and ends as the test's list says.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "AgentProcess.h"
#include "agent/FileDigest.h"
#include "agent/QuillonAgentStarter.h"
#include "platform/Log.h"
#include "service/ServiceSupport.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::AgentHome;
using testing::AgentProcess;

// Fixture that gives each test a temporary home holding a scripted agent and a scripted install
// command. Tests change home.install and home.extraEnv before they build the AgentProcess. The
// scripts leave their traces as files in home.dir, and the tests read those back once the starter
// has ended.
class StarterTest : public ::testing::Test {
  protected:
    // The script counts the start lines it has written so far, its own included, to pick its line
    // of `codes`. With "33\n0\n" the first start ends with 33 and the second with 0. A start past
    // the end of the list finds no code and ends with 0, so a surplus restart shows up as a wrong
    // count and not as an endless loop.
    void SetUp() override {
        // Each start appends "start <ns>" and its words to `starts`, then
        // takes the next line of `codes`: a number is its exit code, "KILL"
        // kills it with SIGKILL.
        testing::shellScript(home.dir / "fake-agent",
                             "d='" + home.dir.path().string() +
                                 "'\n"
                                 "echo \"start $(date +%s%N)\" >> \"$d/starts\"\n"
                                 "for a in \"$@\"; do echo \"word $a\" >> \"$d/starts\"; done\n"
                                 "n=$(grep -c '^start' \"$d/starts\")\n"
                                 "code=$(sed -n \"${n}p\" \"$d/codes\")\n"
                                 "[ \"$code\" = KILL ] && kill -9 $$\n"
                                 "exit \"${code:-0}\"");
        // The variable points the starter at the script in place of a real agent.
        home.extraEnv[QuillonAgentStarter::AGENT_PROGRAM_ENV] = (home.dir / "fake-agent").string();
        // The install script writes one argument per line, so a path split at a blank would show
        // as two lines. It also copies the package's content, because the folder the package lies
        // in may be gone when the test looks.
        testing::shellScript(home.dir / "fake-install", "for a in \"$@\"; do echo \"$a\"; done > '" +
                                                            (home.dir / "install-argv").string() + "'\ncat \"$1\" > '" +
                                                            (home.dir / "installed-package").string() + "'");
        home.install["agent.install.command"] = (home.dir / "fake-install").string() + " {package}";
    }

    // Line n answers the nth start counted in `starts`, so the list has to be written before the
    // starter runs.
    void codes(const std::string& lines) { testing::writeFile(home.dir / "codes", lines); }
    // No file means that no agent ever started, which gives an empty list and not a read error.
    std::vector<std::string> starts() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!stdfs::exists(home.dir / "starts", ec)) return out;
        std::istringstream in(testing::readFile(home.dir / "starts"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Counts lines that begin with "start "; the argument lines begin with "word " and are left
    // out.
    std::size_t startCount() const {
        std::size_t n = 0;
        for (const auto& l : starts()) n += l.rfind("start ", 0) == 0;
        return n;
    }
    stdfs::path updates() const { return home.product() / "updates"; }

    AgentHome home;
};

TEST_F(StarterTest, ADecoupledAgentIsStartedAgainWithTheSameWords) {
    // 33 asks for another start, and 0 on the second start ends the starter.
    codes("33\n0\n");
    AgentProcess starter(home, {"silent", "acme", "alias"}, QN_STARTER_PROGRAM);
    EXPECT_EQ(starter.waitExit(), 0) << starter.stderrText();
    const auto lines = starts();
    // Two starts of one "start" line and three "word" lines each make 8.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
              (std::vector<std::string>{"word silent", "word acme", "word alias"}));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
              (std::vector<std::string>{"word silent", "word acme", "word alias"}));
}

TEST_F(StarterTest, ExitOneEndsTheStarterWithOne) {
    // The list has one code, so a wrong restart would end with 0 and change both the exit code and
    // the count.
    codes("1\n");
    AgentProcess starter(home, {}, QN_STARTER_PROGRAM);
    EXPECT_EQ(starter.waitExit(), 1);
    EXPECT_EQ(startCount(), 1u);
}

TEST_F(StarterTest, AVerifiedUpdateIsInstalledWithThePackageAsOneArgument) {
    testing::Publisher publisher(home.dir / "publisher");
    home.install["update.publisher.key"] = publisher.publicKey().string();
    testing::writeFile(updates() / "qnupdate.exe", publisher.bundle("quillon_2.2", "package bytes"));
    // A temporary folder with a blank: the path still reaches the command whole.
    stdfs::create_directories(home.dir / "tmp dir");
    home.extraEnv["TMPDIR"] = (home.dir / "tmp dir").string();
    // 34 sends the starter to the waiting update before it starts the agent again; the second
    // start ends with 0.
    codes("34\n0\n");
    AgentProcess starter(home, {}, QN_STARTER_PROGRAM);
    EXPECT_EQ(starter.waitExit(), 0) << starter.stderrText();
    EXPECT_EQ(startCount(), 2u);
    const std::string argv = testing::readFile(home.dir / "install-argv");
    // One newline means one argument. Split at the blank, the path would have arrived as ".../tmp"
    // and "dir/...", on two lines.
    EXPECT_EQ(std::count(argv.begin(), argv.end(), '\n'), 1) << argv;
    EXPECT_EQ(argv.rfind((home.dir / "tmp dir").string(), 0), 0u) << argv;
    EXPECT_NE(argv.find("/quillon_2.2.deb\n"), std::string::npos) << argv;
    EXPECT_EQ(testing::readFile(home.dir / "installed-package"), "package bytes");
    // The recorded line ends with a newline, which is cut off before the path's parent, the
    // package's temporary folder, is taken.
    EXPECT_FALSE(stdfs::exists(stdfs::path(argv.substr(0, argv.size() - 1)).parent_path())) << "the folder is removed";
    EXPECT_FALSE(stdfs::exists(updates() / "qnupdate.exe"));
    EXPECT_FALSE(stdfs::exists(updates() / "qnupdate.refused"));
}

TEST_F(StarterTest, ARefusedUpdateRunsNothingRecordsItsHashAndStartsTheAgentAgain) {
    testing::Publisher publisher(home.dir / "publisher");
    std::string tampered = publisher.bundle("quillon_2.2", "package bytes");
    // Flipping one bit in the middle keeps the length, so the size alone can't give the change
    // away.
    tampered[tampered.size() / 2] ^= 0x01;
    struct Case {
        const char* name;
        std::string bytes;
        bool key;
    };
    // The last case carries an intact bundle: what it lacks is the publisher's key in the
    // settings.
    const std::vector<Case> cases = {
        {"tampered", tampered, true},
        {"not a zip", "MZ this is no archive", true},
        {"no key", publisher.bundle("quillon_2.2", "package bytes"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script appends to `starts` and counts all of it. Two starts left from the case
        // before would make the next one number 3, past the end of `codes`.
        stdfs::remove(home.dir / "starts");
        home.install["update.publisher.key"] = c.key ? publisher.publicKey().string() : "";
        testing::writeFile(updates() / "qnupdate.exe", c.bytes);
        codes("34\n0\n");
        AgentProcess starter(home, {}, QN_STARTER_PROGRAM);
        EXPECT_EQ(starter.waitExit(), 0) << starter.stderrText();
        EXPECT_EQ(startCount(), 2u);
        EXPECT_FALSE(stdfs::exists(home.dir / "install-argv"));
        // The refused file stays in place, and the record beside it holds its SHA-256 and a
        // newline.
        EXPECT_EQ(testing::readFile(updates() / "qnupdate.refused"), sha256OfFile(updates() / "qnupdate.exe") + "\n");
    }
}

TEST_F(StarterTest, AnUpdateFileThatIsALinkIsRemovedNotFollowed) {
    testing::Publisher publisher(home.dir / "publisher");
    home.install["update.publisher.key"] = publisher.publicKey().string();
    // The link leads to a correctly signed bundle, so being a link is the one reason left for not
    // installing it.
    const auto target = testing::writeFile(home.dir / "elsewhere", publisher.bundle("quillon_2.2", "package bytes"));
    stdfs::create_directories(updates());
    stdfs::create_symlink(target, updates() / "qnupdate.exe");
    codes("34\n0\n");
    AgentProcess starter(home, {}, QN_STARTER_PROGRAM);
    EXPECT_EQ(starter.waitExit(), 0) << starter.stderrText();
    EXPECT_EQ(startCount(), 2u);
    EXPECT_FALSE(stdfs::exists(home.dir / "install-argv"));
    // is_symlink looks at the link itself, and the next check shows that its target was left
    // alone.
    EXPECT_FALSE(stdfs::is_symlink(updates() / "qnupdate.exe"));
    EXPECT_TRUE(stdfs::exists(target));
}

TEST_F(StarterTest, AKilledAgentIsStartedAgainAfterTheBackOff) {
    codes("KILL\n0\n");
    AgentProcess starter(home, {}, QN_STARTER_PROGRAM);
    // The back-off passes in real time in the other process, so this wait gets a longer limit.
    EXPECT_EQ(starter.waitExit(testing::scaled(60000ms)), 0) << starter.stderrText();
    std::vector<long long> times;
    for (const auto& l : starts()) {
        if (l.rfind("start ", 0) == 0) times.push_back(std::stoll(l.substr(6)));
    }
    ASSERT_EQ(times.size(), 2u);
    // The script stamps its starts in nanoseconds, so 5 s are 5,000,000,000.
    EXPECT_GE(times[1] - times[0], 5'000'000'000LL) << "5 s back-off";
}

TEST_F(StarterTest, ASignalToTheStarterEndsTheAgentWithoutARestart) {
    // The fake agent waits for its signal.
    testing::shellScript(home.dir / "fake-agent", "echo 'start 0' >> '" + (home.dir / "starts").string() +
                                                      "'\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done");
    AgentProcess starter(home, {}, QN_STARTER_PROGRAM);
    // The signal may be sent once the agent has recorded its start; sent earlier, it could end the
    // starter before there was an agent to end.
    const auto end = std::chrono::steady_clock::now() + testing::scaled(10000ms);
    while (startCount() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(startCount(), 1u);
    EXPECT_EQ(starter.terminate(SIGTERM), 0);
    EXPECT_EQ(startCount(), 1u);
}

// An agent that cannot reach its display ends at once on every start: the
// starter gives up after a few such ends in a row and says why; a display
// that answers in between starts the count again.
TEST_F(StarterTest, AnAgentWithoutItsDisplayIsNotStartedForeverAndTheLogSaysWhy) {
    struct Case {
        const char* name;
        std::string codes;
        std::vector<bool> reachable;  // the probe's answers, one per abnormal end; the last repeats
        int exitCode;
        std::size_t starts;
        bool gaveUp;
    };
    // In the first case the fifth unreachable end in a row stops the starter with 1. In the
    // second, six crashes are followed by a clean seventh start. In the third, four misses, a
    // reachable answer and two more misses never make five in a row, so the eighth start ends with
    // 0.
    const std::vector<Case> cases = {
        {"never reachable", "KILL\nKILL\nKILL\nKILL\nKILL\nKILL\nKILL\n0\n", {false}, 1, 5, true},
        {"reachable: a crash is restarted", "KILL\nKILL\nKILL\nKILL\nKILL\nKILL\n0\n", {true}, 0, 7, false},
        {"not in a row",
         "KILL\nKILL\nKILL\nKILL\nKILL\nKILL\nKILL\n0\n",
         {false, false, false, false, true, false, false, false},
         0,
         8,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(home.dir / "starts");
        codes(c.codes);
        logging::Capture capture;
        // The starter runs inside the test process here, which lets the test hand it a probe and
        // back-offs of milliseconds.
        QuillonAgentStarter::Options o;
        o.agentProgram = home.dir / "fake-agent";
        o.productFolder = home.dir / "product";
        o.firstBackoff = 1ms;
        o.longestBackoff = 2ms;
        std::size_t asked = 0;
        o.displayReachable = [&] {
            // Past the end of the list the index stays on the last answer, so {false} answers
            // false however often it is asked.
            const bool answer = c.reachable[std::min(asked, c.reachable.size() - 1)];
            ++asked;
            return answer;
        };
        QuillonAgentStarter starter(std::move(o));
        EXPECT_EQ(starter.run(), c.exitCode);
        EXPECT_EQ(startCount(), c.starts);
        EXPECT_EQ(capture.containsFragment("could not be reached after 5 starts in a row"), c.gaveUp);
    }
}

TEST(StarterBackoffTest, DoublesToFiveMinutesAndStartsOverAfterALongRun) {
    QuillonAgentStarter starter(QuillonAgentStarter::Options{});
    using ms = std::chrono::milliseconds;
    struct Case {
        ms previous, ranFor, next;
    };
    // Doubling 160 s would give 320 s, which is cut to the 300 s ceiling. A run of 600000 ms
    // brings the wait back to 5 s, while 599999 ms is still too short and 20 s doubles to 40 s.
    const std::vector<Case> cases = {
        {ms(0), ms(100), ms(5000)},        {ms(5000), ms(100), ms(10000)},     {ms(160000), ms(100), ms(300000)},
        {ms(300000), ms(100), ms(300000)}, {ms(300000), ms(600000), ms(5000)}, {ms(20000), ms(599999), ms(40000)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(starter.nextBackoff(c.previous, c.ranFor), c.next) << c.previous.count() << " " << c.ranFor.count();
    }
}

}  // namespace
}  // namespace quillon
