// The registrar and its registration tool run as programs: the module link in
// an extension folder, and the user's "nautilus" processes left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/ProcessRunner.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon::registrar {
namespace {

namespace stdfs = std::filesystem;
using testing::scaled;
using testing::TempDir;
using testing::writeFile;

const stdfs::path SHELL = QN_SHELL_DIR;

platform::ProcessOutcome run(std::vector<std::string> argv) {
    platform::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.searchPath = false;
    spec.limits.total = scaled(std::chrono::seconds(60));
    return platform::runProcess(spec);
}

class RegistrarProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        stdfs::create_directories(extensions());
        ::setenv("QUILLON_FM_EXTENSION_DIR", extensions().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("QUILLON_FM_EXTENSION_DIR"); }
    stdfs::path extensions() const { return dir / "extensions"; }
    stdfs::path link() const { return extensions() / "libcorvana-nautilus.so"; }
    TempDir dir;
};

TEST_F(RegistrarProcess, ToolLinksAndUnlinksOnlyOurModule) {
    const std::string tool = (SHELL / "corvana-regsvr32").string();
    const std::string ext = (SHELL / "libCorvanaExt64.so").string();
    auto out = run({tool, "-s", ext});
    EXPECT_EQ(out.exitCode, 0) << out.standardOutput;
    ASSERT_TRUE(stdfs::is_symlink(link()));
    EXPECT_EQ(stdfs::read_symlink(link()), SHELL / "libcorvana-nautilus.so");
    EXPECT_EQ(run({tool, "-s", ext}).exitCode, 0);  // renewed
    EXPECT_EQ(run({tool, "-u", "-s", ext}).exitCode, 0);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(link())));
    EXPECT_EQ(run({tool, "-u", "-s", ext}).exitCode, 0);  // nothing to remove

    // A file of ours' name that is not our link is left alone.
    writeFile(link(), "someone else's");
    EXPECT_EQ(run({tool, "-s", ext}).exitCode, 5);
    EXPECT_EQ(run({tool, "-u", "-s", ext}).exitCode, 5);
    EXPECT_EQ(testing::readFile(link()), "someone else's");

    EXPECT_EQ(run({tool, "-s", (dir / "missing.so").string()}).exitCode, 3);
    EXPECT_EQ(run({tool, "-s", (SHELL / "libdirnudge.so").string()}).exitCode, 4);
    EXPECT_EQ(run({tool}).exitCode, 2);
}

TEST_F(RegistrarProcess, ArgumentCountsWithoutTouchingAnything) {
    const std::string registrar = (SHELL / "Corvana-Quillon-Extensions").string();
    auto none = run({registrar});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.standardOutput, "");
    auto four = run({registrar, "a", "b", "c", "64"});
    EXPECT_EQ(four.exitCode, 2);
    EXPECT_NE((four.standardOutput + four.errorOutput).find("usage:"), std::string::npos);
    EXPECT_EQ(four.standardOutput.find("begin"), std::string::npos);
    // It never stops the file manager, and its help says so.
    const auto help = run({registrar, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.standardOutput.find("stops the file manager"), std::string::npos) << help.standardOutput;
    EXPECT_NE(help.standardOutput.find("a running file manager is left alone"), std::string::npos);
}

// A helper copied under the given name, started and ready.
pid_t startHelper(const stdfs::path& folder, const char* name, const char* mode) {
    const stdfs::path program = folder / name;
    if (!stdfs::exists(program)) stdfs::copy_file(QN_FM_HELPER, program);
    const stdfs::path ready = folder / (std::string(name) + "-" + mode + ".ready");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), name, mode, ready.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (!stdfs::exists(ready) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(stdfs::exists(ready)) << name << " " << mode;
    return pid;
}

// The user's file manager may be copying files while the service starts the
// registrar: whether the link is new or already in place, every running
// "nautilus" of the user is left running (the stand-ins here are the test's
// own, under its folder), and the components are registered.
TEST_F(RegistrarProcess, LeavesTheRunningFileManagerAloneAndRegisters) {
    const std::string registrar = (SHELL / "Corvana-Quillon-Extensions").string();
    const std::string ext = (SHELL / "libCorvanaExt64.so").string();
    struct Case {
        const char* name;
        bool linkInPlace;
    };
    for (const Case& c : {Case{"new link", false}, Case{"link in place", true}}) {
        SCOPED_TRACE(c.name);
        const stdfs::path folder = dir / (c.linkInPlace ? "in-place" : "new");
        stdfs::create_directories(folder);
        stdfs::remove(link());
        if (c.linkInPlace) stdfs::create_symlink(SHELL / "libcorvana-nautilus.so", link());
        const pid_t polite = startHelper(folder, "nautilus", "term");
        const pid_t stubborn = startHelper(folder, "nautilus", "ignore");
        auto out = run({registrar, ext, (dir / "libCorvanaIOS64.so").string(), (dir / "libCorvanaIONS64.so").string(),
                        "64", "install"});
        EXPECT_EQ(out.exitCode, 0) << out.standardOutput;
        EXPECT_NE(out.standardOutput.find("missing component " + (dir / "libCorvanaIOS64.so").string()),
                  std::string::npos);
        EXPECT_NE(out.standardOutput.find("register " + ext + ": exit code 0"), std::string::npos);
        EXPECT_TRUE(stdfs::is_symlink(link()));
        // Only the user's file managers are named: not this test's process.
        EXPECT_EQ(out.standardOutput.find("The process id is" + std::to_string(::getpid()) + "\n"), std::string::npos)
            << out.standardOutput;
        for (const pid_t pid : {polite, stubborn}) {
            EXPECT_NE(out.standardOutput.find("file manager " + std::to_string(pid) + " keeps running"),
                      std::string::npos)
                << out.standardOutput;
            int status = 0;
            EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "ended by signal " << WTERMSIG(status);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }

    // Any word but "install" unregisters.
    auto out = run({registrar, ext, ext, ext, "64", "Install"});
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(link())));
    // A component that fails makes the exit code 1.
    out = run({registrar, ext, (SHELL / "libdirnudge.so").string(), ext, "64", "install"});
    EXPECT_EQ(out.exitCode, 1);
}

}  // namespace
}  // namespace quillon::registrar
