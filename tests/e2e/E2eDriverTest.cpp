// The driver runner's check of how a run ended: a sanitizer's report or exit
// code, a run that should have killed itself and did not, and one that
// should have exited and was killed, each fail the test that ran it.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2eDriver.h"

namespace quillon::testing {
namespace {

using platform::ProcessEnd;

// One row of the table below. The fields end, exitCode, signal and errors describe a finished
// process, and expected is the end the test asked for.
struct EndCase {
    const char* what;
    ProcessEnd end;
    // Rows for a process that did not exit carry -1 here, and rows without a signal carry 0 in the
    // next field.
    int exitCode;
    int signal;
    const char* errors;
    DriverEnd expected;
    // True when driverEndProblem must return an empty text for the row.
    bool fine;
};

TEST(E2eDriverEnd, OnlyTheExpectedEndWithoutASanitizerReportPasses) {
    // Several rows leave a single cause for the failure. Status 66 comes with no output, so the
    // code alone must count; the UBSan row has status 0, so the report alone must count. The
    // SIGABRT row expects Killed and still fails, because only SIGKILL is the checkpoint's kill.
    const std::vector<EndCase> cases{
        {"clean exit", ProcessEnd::Exited, 0, 0, "log lines\n", DriverEnd::Clean, true},
        {"killed at the checkpoint", ProcessEnd::Signalled, -1, SIGKILL, "", DriverEnd::Killed, true},
        {"AddressSanitizer's exit", ProcessEnd::Exited, 1, 0,
         "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\nSUMMARY: AddressSanitizer: x\n",
         DriverEnd::Clean, false},
        {"LeakSanitizer at exit", ProcessEnd::Exited, 23, 0, "==12==ERROR: LeakSanitizer: detected memory leaks\n",
         DriverEnd::Clean, false},
        {"ThreadSanitizer's exit code alone", ProcessEnd::Exited, 66, 0, "", DriverEnd::Clean, false},
        {"UBSan report with status 0", ProcessEnd::Exited, 0, 0,
         "src/x.cpp:10:5: runtime error: signed integer overflow\n", DriverEnd::Clean, false},
        {"ThreadSanitizer report before the kill", ProcessEnd::Signalled, -1, SIGKILL,
         "==================\nWARNING: ThreadSanitizer: data race (pid=7)\n", DriverEnd::Killed, false},
        {"checkpoint never reached", ProcessEnd::Exited, 0, 0, "", DriverEnd::Killed, false},
        {"killed when it should have exited", ProcessEnd::Signalled, -1, SIGKILL, "", DriverEnd::Clean, false},
        {"aborted", ProcessEnd::Signalled, -1, SIGABRT, "", DriverEnd::Killed, false},
        {"timed out", ProcessEnd::TimedOut, -1, 0, "", DriverEnd::Clean, false},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.what);
        DriverRun run;
        run.end = c.end;
        run.exitCode = c.exitCode;
        run.signal = c.signal;
        run.errorOutput = c.errors;
        // An empty text means no problem, so a mismatch prints the reason found, or nothing if a
        // bad end was missed.
        EXPECT_EQ(driverEndProblem(run, c.expected).empty(), c.fine) << driverEndProblem(run, c.expected);
    }
}

TEST(E2eDriverEnd, TheReportNamesTheSanitizersLine) {
    // The result is the whole line holding the report, without its newline or the lines around it.
    EXPECT_EQ(sanitizerReport("start\n==3==ERROR: AddressSanitizer: stack-buffer-overflow\nmore\n"),
              "==3==ERROR: AddressSanitizer: stack-buffer-overflow");
    // Ordinary log text with a similar word must give the empty string, or sound runs would fail.
    EXPECT_EQ(sanitizerReport("a log line about sanitizing input\n"), "");
}

// The runner itself, with a program standing in for the driver.
TEST(E2eDriverEnd, TheRunnerFailsTheTestOfARunThatDidNotEndAsExpected) {
    // The last echo makes the shell exit with 0, so only the line on the error output can fail
    // this run.
    const std::string asanThenExit0 = "echo '==9==ERROR: AddressSanitizer: heap-use-after-free' >&2; echo outcome=x";
    // The macro intercepts the failure runDriver adds to the current test, and passes only for
    // exactly one non-fatal failure containing the given text.
    EXPECT_NONFATAL_FAILURE(runDriver({"/bin/sh", "-c", asanThenExit0}, ""), "AddressSanitizer: heap-use-after-free");
    // $$ is the shell's own process id, so the run ends by SIGKILL as a named kill point demands,
    // and the report is the only fault left.
    const std::string reportThenKill = "echo 'WARNING: ThreadSanitizer: data race' >&2; kill -9 $$";
    EXPECT_NONFATAL_FAILURE(runDriver({"/bin/sh", "-c", reportThenKill}, "backup.afterStatus"),
                            "ThreadSanitizer: data race");
    EXPECT_NONFATAL_FAILURE(runDriver({"/bin/sh", "-c", "exit 66"}, ""), "status 66");
    // The shell knows nothing of the kill point and exits with 0, which stands for a checkpoint
    // that was never reached.
    EXPECT_NONFATAL_FAILURE(runDriver({"/bin/sh", "-c", "exit 0"}, "backup.afterStatus"), "instead of killing itself");

    // These two runs are not wrapped, so a failure added by runDriver would fail this test.
    const DriverRun clean = runDriver({"/bin/sh", "-c", "echo outcome=uploaded"}, "");
    EXPECT_EQ(clean.value("outcome"), "uploaded");
    const DriverRun killed = runDriver({"/bin/sh", "-c", "kill -9 $$"}, "backup.afterStatus");
    EXPECT_EQ(killed.signal, SIGKILL);
}

// A command line the driver cannot run is refused up front, with a line that
// says what is wrong, before any home folder is made.
TEST(E2eDriverCommandLine, RefusesWhatItCannotRunAndSaysWhy) {
    // The process id keeps test processes running at the same time out of each other's paths.
    const auto home = std::filesystem::temp_directory_path() / ("qn-e2e-args-" + std::to_string(::getpid()));
    const auto ca = std::filesystem::temp_directory_path() / ("qn-e2e-args-ca-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would break the check that no home was
    // made.
    std::filesystem::remove_all(home);
    { std::ofstream(ca) << "not checked before a run\n"; }
    struct Case {
        const char* what;
        std::string kind;
        std::string caFile;
        const char* said;
    };
    // The first row passes a file that exists, so only the kind is wrong. The second names a file
    // below the home, which does not exist. The third path exists but is no regular file.
    const std::vector<Case> cases{
        {"an unknown kind", "sink", ca.string(), "unknown run kind: \"sink\" (one of: backup"},
        {"a missing CA file", "sync", (home / "no-ca.pem").string(), "certificate authority file"},
        {"a CA path that is a folder", "backup", std::filesystem::temp_directory_path().string(),
         "certificate authority file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DriverRun run =
            runProgram(driverArguments(driverProgram(), c.kind, "localhost:9", c.caFile, home, home / "folder"));
        EXPECT_EQ(run.end, ProcessEnd::Exited);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.errorOutput.find(c.said), std::string::npos) << run.errorOutput;
        // The rows share one home path, so it has to be still absent after each run.
        EXPECT_FALSE(std::filesystem::exists(home));
    }
    std::filesystem::remove(ca);
}

}  // namespace
}  // namespace quillon::testing
