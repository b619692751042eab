// The file-manager hooks against small libraries built with the tests. Each
// case runs in a fresh process (a library is loaded once per process), the
// way the agent meets it: the case's body reports what went wrong on
// standard error and exits 0 when all was well.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "StatusFixture.h"
#include "status/DirectoryRefreshHelper.h"
#include "status/HookRunner.h"
#include "status/IconOverlayHelper.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using testing::waitUntil;

// Sets up a maker folder with a library directory and a marker file. The test libraries write
// lines to the marker, which is how a case sees that an entry was really called.
class HooksTest : public testing::SettingsFixture {
  protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        // The child must start the program anew and not fork from this process, or it would
        // inherit whatever has been loaded here.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SettingHelper::setCorvanaBaseAppDataFolderUrl(Text(maker().string()));
        stdfs::create_directories(shell32());
        ::setenv("QN_HOOK_MARKER", marker().c_str(), 1);
    }
    stdfs::path maker() const { return dir / "maker"; }
    stdfs::path shell32() const { return maker() / "lib" / "shell32"; }
    stdfs::path marker() const { return dir / "marker.txt"; }
    // copy_file fails if the target exists, so a case that installs twice has to remove the first
    // file.
    void install(const char* built, const char* as) { stdfs::copy_file(built, shell32() / as); }

    // Gives an empty list while the marker does not exist yet, so it can be polled before the
    // library has written anything.
    std::vector<std::string> markerLines() const {
        std::ifstream in(marker());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Counts log lines that contain the fragment, not its occurrences; upper and lower case
    // matter.
    std::size_t logCount(const std::string& fragment) const {
        std::size_t n = 0;
        for (const auto& line : logs.lines()) n += line.text.find(fragment) != std::string::npos ? 1 : 0;
        return n;
    }
    // The fresh process runs the case from its start, fixture and all, and
    // ends without destructors: it removes its own folder first.
    void removeOwnFolder() const {
        std::error_code ec;
        stdfs::remove_all(dir.path(), ec);
    }
    // Ends the fresh process: 0 when nothing was reported.
    [[noreturn]] void finish(const std::string& problems) const {
        // _Exit runs no destructors and flushes no streams, so the folder is removed and standard
        // error flushed by hand.
        removeOwnFolder();
        if (!problems.empty()) std::fputs(problems.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(problems.empty() ? 0 : 1);
    }
};

// Takes variable arguments because the preprocessor splits a lambda body at commas that only
// braces enclose. The body is called in the child alone; the parent sees just its exit code.
#define IN_FRESH_PROCESS(...) EXPECT_EXIT(finish((__VA_ARGS__)()), ::testing::ExitedWithCode(0), "")

TEST_F(HooksTest, EachRefreshCallsTheEntryOnce) {
    install(QN_HOOK_MARKER_LIB, DirectoryRefreshHelper::LIBRARY_FILE);
    IN_FRESH_PROCESS([&] {
        std::ostringstream problems;
        DirectoryRefreshHelper().refreshDirectory();
        DirectoryRefreshHelper().refreshDirectory();
        if (!waitUntil([&] { return markerLines().size() >= 2; })) problems << "the entry ran fewer than 2 times\n";
        // Two lines have arrived by now; the pause gives an unwanted third call time to show
        // itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (markerLines() != std::vector<std::string>{"refresh", "refresh"}) problems << "lines differ\n";
        if (logCount("Loaded the directory refresh library") != 1) problems << logs.joined();
        return problems.str();
    });
}

TEST_F(HooksTest, OnlyAnAbsoluteMakerFolderNamesALibrary) {
    // The library is never created: the path is worked out from the setting alone, and an unset,
    // empty or relative folder gives an empty path.
    const std::string built = (shell32() / "libx.so").string();
    const struct {
        Text maker;
        std::string path;
    } cases[] = {{Text(maker().string()), built}, {std::nullopt, ""}, {Text(""), ""}, {Text("maker"), ""}};
    for (const auto& c : cases) {
        SettingHelper::setCorvanaBaseAppDataFolderUrl(c.maker);
        EXPECT_EQ(hooks::libraryPath("libx.so"), c.path) << c.maker.value_or("unset");
    }
}

TEST_F(HooksTest, AMissingBrokenOrEntrylessLibraryGivesOneLoadLineAndOneLinePerCall) {
    const stdfs::path notElf = dir / "not-elf.so";
    testing::writeFile(notElf, "#!/bin/sh\necho not a library\n");
    struct Case {
        const char* name;
        std::string built;  // empty: nothing installed
    };
    for (const Case& c :
         {Case{"missing", ""}, Case{"not ELF", notElf.string()}, Case{"no entry", QN_HOOK_NOENTRY_LIB}}) {
        // Clears what the case before installed; for "missing" nothing takes its place.
        stdfs::remove(shell32() / DirectoryRefreshHelper::LIBRARY_FILE);
        if (!c.built.empty()) install(c.built.c_str(), DirectoryRefreshHelper::LIBRARY_FILE);
        IN_FRESH_PROCESS([&] {
            std::ostringstream problems;
            DirectoryRefreshHelper().refreshDirectory();
            DirectoryRefreshHelper().refreshDirectory();
            const char* perCall = "UnsatisfiedLink error during directory refresh: ";
            if (!waitUntil([&] { return logCount(perCall) >= 2; })) problems << "fewer than 2 per-call lines\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const bool loads = c.built == QN_HOOK_NOENTRY_LIB;  // an entryless library loads
            // Two calls give two per-call lines in each case, but one load line: an error for a
            // missing or broken file, a success for the library without the entry. The search for
            // "Error during" does not also count the per-call lines, as those have a small
            // "error".
            if (logCount("Error during directory refresh: ") != (loads ? 0u : 1u) ||
                logCount("Loaded the directory refresh library") != (loads ? 1u : 0u) || logCount(perCall) != 2)
                problems << c.name << ":\n" << logs.joined() << "\n";
            return problems.str();
        }) << c.name;
    }
}

TEST_F(HooksTest, AMissingListenerIsLoggedAndTheCallerGoesOn) {
    IN_FRESH_PROCESS([&] {
        std::ostringstream problems;
        IconOverlayHelper().startDirectoryListener();
        const char* perCall = "UnsatisfiedLink error during directory listener: ";
        if (!waitUntil([&] { return logCount(perCall) == 1; })) problems << "no per-call line\n";
        // Nothing was installed, so the load fails once and the call is reported once, yet the
        // caller gets here.
        if (logCount("Error during directory listener: ") != 1 ||
            logCount("Trying to start process for directory listener") != 1)
            problems << logs.joined() << "\n";
        return problems.str();
    });
}

TEST_F(HooksTest, EightThreadsOnFirstUseLoadTheLibraryOnce) {
    install(QN_HOOK_MARKER_LIB, DirectoryRefreshHelper::LIBRARY_FILE);
    IN_FRESH_PROCESS([&] {
        std::ostringstream problems;
        // The latch holds the threads until all eight have arrived, so that they compete for the
        // first load.
        std::latch go(8);
        std::vector<std::thread> callers;
        for (int i = 0; i < 8; ++i) {
            callers.emplace_back([&] {
                go.arrive_and_wait();
                DirectoryRefreshHelper().refreshDirectory();
            });
        }
        for (auto& t : callers) t.join();
        // The joined threads have only asked for a refresh; the marker is polled because the entry
        // may run later.
        if (!waitUntil([&] { return markerLines().size() >= 8; })) problems << "fewer than 8 refreshes\n";
        if (logCount("Loaded the directory refresh library") != 1) problems << logs.joined() << "\n";
        return problems.str();
    });
}

// The listener never returns; the process still ends when main returns.
TEST_F(HooksTest, AListenerThatNeverReturnsDoesNotHoldTheProcessUp) {
    install(QN_HOOK_BLOCK_LIB, IconOverlayHelper::LIBRARY_FILE);
    // Does not use finish(), as _Exit would skip the exit handlers this case is about. Code 2
    // means that the listener never began to block, so the exit was not put to the test. The
    // folder is removed by hand because std::exit does not destroy the fixture.
    EXPECT_EXIT(
        {
            IconOverlayHelper().startDirectoryListener();
            const bool blocked = waitUntil([&] { return markerLines() == std::vector<std::string>{"blocking"}; });
            removeOwnFolder();
            if (!blocked) std::_Exit(2);
            // A process that hangs at exit is ended by the alarm (no exit code 0 then).
            ::alarm(3);
            std::exit(0);  // as when main returns: exit handlers and static destructors run
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillon
