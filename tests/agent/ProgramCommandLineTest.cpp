// Every program of the build as a process: "--help" and "--version" answer
// on the standard output without starting anything, and a command line the
// program cannot take gets the usage line on the error output and its exit
// code. Each runs with a home, installation settings and a PATH of the
// test's own, so that a program that did start would touch only those.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ProcessRunner.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;

struct Program {
    std::string name;
    stdfs::path path;
};

const std::vector<Program>& programs() {
    static const std::vector<Program> all = {
        {"CorvanaService", QN_SERVICE_PROGRAM},
        {"CorvanaServicePing", QN_PING_PROGRAM},
        {"QuillonAgent", QN_AGENT_PROGRAM},
        {"QuillonAgentStarter", QN_STARTER_PROGRAM},
        {"corvana-regsvr32", stdfs::path(QN_SHELL_DIR) / "corvana-regsvr32"},
        {"Corvana-Quillon-Extensions", stdfs::path(QN_SHELL_DIR) / "Corvana-Quillon-Extensions"},
        {"corvana-shell-command", stdfs::path(QN_SHELL_DIR) / "corvana-shell-command"},
        {"quillon-e2e", QN_E2E_PROGRAM},
    };
    return all;
}

class ProgramCommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        stdfs::create_directories(dir / "home" / ".local" / "share");
        stdfs::create_directories(dir / "state");
        stdfs::create_directories(dir / "logs");
        testing::writeFile(dir / "install.properties",
                           "service.command.endpoint=tcp://127.0.0.1:*\n"
                           "service.user.data.folder=" +
                               (dir / "home").string() + "\n" + "service.state.folder=" + (dir / "state").string() +
                               "\n" + "service.log.folder=" + (dir / "logs").string() + "\n" +
                               "service.registrar.command=\n"
                               "update.publisher.key=\n");
        // The desktop notice of the menu's program, recorded instead of shown.
        testing::writeFile(dir / "bin" / "notify-send", "#!/bin/sh\nexit 0\n");
        stdfs::permissions(dir / "bin" / "notify-send", stdfs::perms::owner_all);
    }

    platform::ProcessOutcome run(const Program& program, const std::vector<std::string>& words) {
        platform::ProcessSpec spec;
        spec.argv = {"/usr/bin/env",
                     "-i",
                     "HOME=" + (dir / "home").string(),
                     "XDG_DATA_HOME=" + (dir / "home" / ".local" / "share").string(),
                     "XDG_CONFIG_HOME=" + (dir / "home" / ".config").string(),
                     "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                     "QUILLON_INSTALL_CONFIG=" + (dir / "install.properties").string(),
                     "QT_QPA_PLATFORM=offscreen",
                     program.path.string()};
        spec.argv.insert(spec.argv.end(), words.begin(), words.end());
        // A program that starts for real instead is ended here.
        spec.limits.total = testing::scaled(std::chrono::milliseconds(20000));
        return platform::runProcess(spec);
    }

    testing::TempDir dir;
};

TEST_F(ProgramCommandLine, HelpAndVersionAnswerWithoutStartingAnything) {
    for (const Program& program : programs()) {
        SCOPED_TRACE(program.name);
        const platform::ProcessOutcome help = run(program, {"--help"});
        EXPECT_EQ(help.end, platform::ProcessEnd::Exited);
        EXPECT_EQ(help.exitCode, 0) << help.errorOutput;
        EXPECT_TRUE(help.standardOutput.starts_with("usage: " + program.name)) << help.standardOutput;
        EXPECT_NE(help.standardOutput.find("--version"), std::string::npos) << help.standardOutput;
        EXPECT_EQ(help.errorOutput, "");

        const platform::ProcessOutcome version = run(program, {"--version"});
        EXPECT_EQ(version.end, platform::ProcessEnd::Exited);
        EXPECT_EQ(version.exitCode, 0) << version.errorOutput;
        EXPECT_EQ(version.standardOutput, program.name + " " + QN_BUILD_VERSION + "\n");
        EXPECT_EQ(version.errorOutput, "");
    }
    // Nothing was started: no state, logs or settings were made.
    EXPECT_TRUE(stdfs::is_empty(dir / "state"));
    EXPECT_TRUE(stdfs::is_empty(dir / "logs"));
    EXPECT_TRUE(stdfs::is_empty(dir / "home" / ".local" / "share"));
}

TEST_F(ProgramCommandLine, ABadCommandLineGetsTheUsageLineAndItsExitCode) {
    struct Case {
        std::size_t program;  // in programs()
        std::vector<std::string> words;
        int code;
    };
    const std::vector<Case> cases = {
        {0, {"--bogus"}, 2},
        {0, {"run"}, 2},
        {1, {"--bogus"}, 2},
        {1, {"not-an-endpoint"}, 2},
        {1, {"tcp://127.0.0.1:1", "extra"}, 2},
        {2, {"--bogus"}, 2},
        {2, {"silent", "acme"}, 1},  // the code it always had
        {3, {"--bogus"}, 2},
        {3, {"silent"}, 1},  // the agent's own refusal and code
        {4, {"--bogus", "lib.so"}, 2},
        {4, {}, 2},
        {5, {"--bogus"}, 2},
        {6, {"--bogus"}, 2},
        {7, {"--bogus"}, 2},
    };
    for (const Case& c : cases) {
        const Program& program = programs().at(c.program);
        std::string words;
        for (const auto& w : c.words) words += " [" + w + "]";
        SCOPED_TRACE(program.name + words);
        const platform::ProcessOutcome outcome = run(program, c.words);
        EXPECT_EQ(outcome.end, platform::ProcessEnd::Exited);
        EXPECT_EQ(outcome.exitCode, c.code) << outcome.errorOutput;
        EXPECT_NE(outcome.errorOutput.find("usage: "), std::string::npos) << outcome.errorOutput;
    }
    EXPECT_TRUE(stdfs::is_empty(dir / "state")) << "the service never started";
    // Nor did an agent: no profile, no logs.
    EXPECT_TRUE(stdfs::is_empty(dir / "home" / ".local" / "share"));
}

}  // namespace
}  // namespace quillon
