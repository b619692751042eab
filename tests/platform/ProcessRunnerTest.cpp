/*
 * Runs real shell commands through runProcess and checks what is reported about their end and
 * their output. A ProcessSpec carries the arguments, limits, cancel handle and kept descriptors
 * in, and a ProcessOutcome brings back the kind of end, exit code, output and process group. Runs
 * that are cut short are also followed until their whole group is gone, as a shell's children can
 * outlive the shell. A program that cannot be started gives an exception and no outcome.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/ProcessRunner.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

namespace quillon::platform {
namespace {

using namespace std::chrono_literals;

// The script is a single argument to sh, so it needs no further quoting, and the absolute path
// makes the helper independent of a search.
ProcessSpec shell(const std::string& script) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    return spec;
}

// Bounded: the group of a killed run disappears within a few seconds.
bool groupGoneWithin(pid_t group, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    // Polled, because a killed process does not vanish at the moment of the signal. The group is
    // looked at before the clock, so even a limit of zero gets one look.
    while (processGroupAlive(group)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(ProcessRunnerTest, EndsAndLimitsTable) {
    // An exit code of -1 stands for a run that did not exit by itself. `atMost` is far above the
    // limits under test but far below the 30 s sleeps, so only a limit that failed to act can
    // exceed it.
    struct Case {
        const char* name;
        std::string script;
        ProcessLimits limits;
        ProcessEnd end;
        int exitCode;
        std::chrono::milliseconds atMost;
    };
    ProcessLimits total;
    total.total = 300ms;
    ProcessLimits first;
    first.firstOutput = 300ms;
    ProcessLimits idle;
    idle.idleOutput = 300ms;
    ProcessLimits stubborn;
    stubborn.total = 200ms;
    // The script ignores SIGTERM, so the limit at 200 ms does not end it; SIGKILL is due after the
    // grace, at about 700 ms.
    stubborn.killGrace = 500ms;
    const Case cases[] = {
        {"exit 0", "exit 0", {}, ProcessEnd::Exited, 0, 5000ms},
        {"exit 3", "echo hi; exit 3", {}, ProcessEnd::Exited, 3, 5000ms},
        {"past the total limit", "sleep 30", total, ProcessEnd::TimedOut, -1, 8000ms},
        {"no first output", "sleep 30; echo late", first, ProcessEnd::TimedOut, -1, 8000ms},
        // Output keeps it alive only while it comes.
        {"silent after output", "echo a; sleep 30", idle, ProcessEnd::TimedOut, -1, 8000ms},
        {"SIGTERM ignored: SIGKILL", "trap '' TERM; sleep 30 & wait; sleep 30", stubborn, ProcessEnd::TimedOut, -1,
         8000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessSpec spec = shell(c.script);
        spec.limits = c.limits;
        auto started = std::chrono::steady_clock::now();
        ProcessOutcome o = runProcess(spec);
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.atMost);
        EXPECT_EQ(o.end, c.end);
        EXPECT_EQ(o.exitCode, c.exitCode);
        // Rows with -1 are covered too: a run that timed out must not pass as a success.
        EXPECT_FALSE(o.succeeded() && c.exitCode != 0);
        EXPECT_TRUE(groupGoneWithin(o.processGroup, 5000ms));
    }
}

TEST(ProcessRunnerTest, DrainsBothPipesWithoutStalling) {
    // 1 MiB on standard error and 1 MiB on standard output, interleaved: a
    // runner reading one pipe at a time would deadlock here.
    ProcessSpec spec = shell("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
    // A stalled run would end here as timed out and fail the check below, where without a limit
    // the test would hang.
    spec.limits.total = 60s;
    ProcessOutcome o = runProcess(spec);
    EXPECT_EQ(o.end, ProcessEnd::Exited);
    EXPECT_EQ(o.errorOutput.size(), 1u << 20);
    EXPECT_EQ(o.standardOutput.size(), 1u << 20);
    EXPECT_FALSE(o.truncated);

    // The same script runs again, now with far more output than is kept.
    spec.limits.outputCap = 1000;
    o = runProcess(spec);
    // The run still ends by itself, so the output past the cap is taken from the pipe and dropped.
    // Left there, it would fill the pipe and block the writers.
    EXPECT_EQ(o.end, ProcessEnd::Exited);
    EXPECT_EQ(o.errorOutput.size(), 1000u);
    EXPECT_TRUE(o.truncated);
}

TEST(ProcessRunnerTest, CancelFromAnotherThreadKillsTheGroup) {
    // The shell has one sleep in the background and one in front, so killing the shell alone would
    // leave processes behind and the group check would fail.
    ProcessSpec spec = shell("sleep 30 & sleep 30; wait");
    spec.cancel = std::make_shared<ProcessCancel>();
    // The thread takes its own copy of the shared pointer, so the handle stays valid for it
    // whatever becomes of `spec`.
    std::thread canceller([cancel = spec.cancel] {
        std::this_thread::sleep_for(200ms);
        cancel->cancel();
    });
    auto started = std::chrono::steady_clock::now();
    ProcessOutcome o = runProcess(spec);
    canceller.join();
    EXPECT_EQ(o.end, ProcessEnd::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(groupGoneWithin(o.processGroup, 5000ms));
}

TEST(ProcessRunnerTest, ASignalFromOutsideIsReportedAsSuch) {
    // `$$` is the shell's own process id: it is killed without any limit or cancel of the runner,
    // and the outcome must keep those cases apart.
    ProcessOutcome o = runProcess(shell("kill -KILL $$"));
    EXPECT_EQ(o.end, ProcessEnd::Signalled);
    EXPECT_EQ(o.signal, SIGKILL);
    EXPECT_FALSE(o.succeeded());
}

TEST(ProcessRunnerTest, AProgramThatCannotStartThrows) {
    ProcessSpec spec;
    spec.argv = {"/no/such/program"};
    EXPECT_THROW(runProcess(spec), std::system_error);
    spec.argv = {"sh"};
    spec.searchPath = false;  // a bare name is not looked up
    EXPECT_THROW(runProcess(spec), std::system_error);
    // An empty argument list names no program at all and is reported in the same way as one that
    // cannot be found.
    spec.argv = {};
    EXPECT_THROW(runProcess(spec), std::system_error);
}

// A descriptor named in keepOpen reaches the child under its own number
// although it is close-on-exec here (the service hands the snapshot program
// a folder it holds open this way); one not named does not reach it, and the
// parent's stays close-on-exec.
TEST(ProcessRunnerTest, OnlyTheDescriptorsKeptOpenReachTheChild) {
    testing::TempDir tmp;
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the child reads it.
    std::ofstream(tmp.path() / "mark") << "held folder";
    // Both descriptors are opened on the same folder with the same flags, so only the entry in
    // keepOpen can make a difference in the child.
    const UniqueFd kept(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd other(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(kept && other);
    const std::string k = std::to_string(kept.get()), o = std::to_string(other.get());
    ProcessSpec spec = shell("cat /proc/self/fd/" + k + "/mark; test -e /proc/self/fd/" + o + " && echo leaked");
    spec.keepOpen = {kept.get()};
    const ProcessOutcome outcome = runProcess(spec);
    // One comparison covers both descriptors: a missing first one would lose the text, and an
    // inherited second one would add "leaked" to it. The exit code says nothing here, as the
    // script ends with a test that is meant to fail.
    EXPECT_EQ(outcome.standardOutput, "held folder");
    EXPECT_EQ(::fcntl(kept.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "close-on-exec here still";
}

}  // namespace
}  // namespace quillon::platform
