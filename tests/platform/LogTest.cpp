/*
 * Exercises logging from named loggers down to one file per level, along with rotation, flushing,
 * masking of secrets and escaping of outside text. The file tests share a fixture that points the
 * process-wide logging setup at a temporary folder and closes the files afterwards; some configure
 * it again with small bounds to force rotations. The other tests need no files: they read lines
 * back through a Capture or call the text functions directly. Registered secrets are process-wide
 * too, so a test that registers one must forget it again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/LogFlush.h"
#include "platform/LogRotation.h"
#include "platform/LogText.h"
#include "platform/Platform.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon::logging {
namespace {

using quillon::testing::readFile;
using quillon::testing::TempDir;

// TearDown runs before the members are destroyed, so the log files are closed while their folder
// still exists.
class LogFilesTest : public ::testing::Test {
  protected:
    void SetUp() override { configureFiles(dir.path()); }
    void TearDown() override { closeFiles(); }
    // Flushes first, because lines below the warning level may still be in a buffer and a plain
    // read would miss them.
    std::string file(const char* name) {
        flush();
        return readFile(dir / name);
    }
    TempDir dir;
};

TEST_F(LogFilesTest, EachLevelLandsInExactlyItsOwnFile) {
    auto log = get("LogFilesTest");
    log->debug("line at debug");
    log->info("line at info");
    log->warn("line at warn");
    log->error("line at error");
    log->critical("line at critical");

    struct Case {
        const char* file;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    // Critical has no file of its own and shares Quillon.error, which is why that row expects two
    // lines. The absent lists catch a file that takes its own level and everything above it.
    const std::vector<Case> cases = {
        {"Quillon.debug", {"line at debug"}, {"at info", "at warn", "at error", "at critical"}},
        {"Quillon.info", {"line at info"}, {"at debug", "at warn", "at error", "at critical"}},
        {"Quillon.warn", {"line at warn"}, {"at debug", "at info", "at error", "at critical"}},
        {"Quillon.error", {"line at error", "line at critical"}, {"at debug", "at info", "at warn"}},
    };
    for (const auto& c : cases) {
        std::string text = file(c.file);
        for (auto* p : c.present) EXPECT_NE(text.find(p), std::string::npos) << c.file << " lacks " << p;
        for (auto* a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.file << " has " << a;
    }
}

// Every level's file stays within its bound however much is written: past it
// Quillon.info moves to Quillon.1.info (and on up) and the oldest goes.
TEST_F(LogFilesTest, EveryLevelFileRotatesAtItsBoundAndKeepsTheLatestLines) {
    // This replaces the setup made by SetUp. Each level gets 500 lines of over 200 bytes, more
    // than 100000 bytes in all, while three files of 4096 bytes hold 12288, so old files must be
    // dropped many times.
    configureFiles(dir.path(), Rotation{.maxBytes = 4096, .earlierFiles = 2});
    auto log = get("LogFilesTest");
    const std::string line(200, 'x');
    for (int i = 0; i < 500; ++i) {
        log->debug("{} {}", i, line);
        log->info("{} {}", i, line);
        log->warn("{} {}", i, line);
        log->error("{} {}", i, line);
    }
    log->info("the last line");
    flush();
    for (const char* level : {"debug", "info", "warn", "error"}) {
        SCOPED_TRACE(level);
        for (const std::string& name :
             {std::string("Quillon.") + level, std::string("Quillon.1.") + level, std::string("Quillon.2.") + level}) {
            ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
            EXPECT_LE(std::filesystem::file_size(dir / name), 4096u) << name;
        }
        EXPECT_FALSE(std::filesystem::exists(dir / (std::string("Quillon.3.") + level)));
    }
    // Rotation must discard from the old end: the newest line is in the file without a number.
    EXPECT_NE(file("Quillon.info").find("the last line"), std::string::npos);
}

// Under a umask that lets others read, the files a rotation makes are the
// user's alone like the first ones.
TEST_F(LogFilesTest, EveryFileARotationMakesIsReadableByTheUserAlone) {
    // With 022 a file created with mode 0666 would come out as 0644, so the private mode has to be
    // set on purpose. The umask belongs to the whole process and is put back before the ASSERT
    // lines, which may leave the test early.
    const mode_t before = ::umask(022);
    // 40 lines of over 200 bytes make more than 8000 bytes per level against 3 * 1024 kept, so all
    // three files of a level exist at the end and come from rotations.
    configureFiles(dir.path(), Rotation{.maxBytes = 1024, .earlierFiles = 2});
    auto log = get("LogFilesTest");
    for (int i = 0; i < 40; ++i) {
        log->debug("{} {}", i, std::string(200, 'x'));
        log->info("{} {}", i, std::string(200, 'x'));
        log->warn("{} {}", i, std::string(200, 'x'));
        log->error("{} {}", i, std::string(200, 'x'));
    }
    flush();
    ::umask(before);
    for (const char* level : {"debug", "info", "warn", "error"}) {
        for (const char* index : {"", "1.", "2."}) {
            const auto name = std::string("Quillon.") + index + level;
            ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
            EXPECT_EQ(std::filesystem::status(dir / name).permissions(),
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << name;
        }
    }
}

// Links at the files' names are never followed, at the start nor at a
// rotation: the files they point to keep their bytes and mode, and the lines
// go to plain files of the folder, as they would without the links.
TEST_F(LogFilesTest, ALinkAtAFilesNameIsReplacedNeverFollowed) {
    // Mode 0644 is set explicitly, whatever the umask, and differs from the 0600 of log files, so
    // a chmod that went through a link would show.
    const auto outside = [&](const char* name) {
        auto file = quillon::testing::writeFile(dir / "outside" / name, "kept\n");
        std::filesystem::permissions(file, std::filesystem::perms(0644));
        return file;
    };
    const auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    // Quillon.debug and Quillon.warn are met when the files are opened, whereas Quillon.1.info is
    // a name that only a rotation writes to.
    const std::pair<const char*, std::filesystem::path> links[] = {
        {"Quillon.debug", outside("debug")},
        {"Quillon.1.info", outside("earlier-info")},
        {"Quillon.warn", outside("warn")},
    };
    for (const auto& [name, target] : links) std::filesystem::create_symlink(target, logs / name);
    configureFiles(logs, Rotation{.maxBytes = 1024, .earlierFiles = 2});
    auto log = get("LogFilesTest");
    // 20 lines of over 100 bytes exceed the 1024 byte bound, so every level used here rotates at
    // least once.
    for (int i = 0; i < 20; ++i) {
        log->debug("debug {} {}", i, std::string(100, 'x'));
        log->info("info {} {}", i, std::string(100, 'x'));
        log->warn("warn {} {}", i, std::string(100, 'x'));
    }
    flush();
    for (const auto& [name, target] : links) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readFile(target), "kept\n");
        EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0644));
    }
    for (const char* level : {"debug", "info", "warn"}) {
        const auto file = logs / (std::string("Quillon.") + level);
        // symlink_status looks at the name itself; status would follow a link that was still there
        // and report its target as a regular file.
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), std::filesystem::file_type::regular) << level;
        EXPECT_NE(readFile(file).find(std::string(level) + " 19 "), std::string::npos) << level;
    }
}

TEST_F(LogFilesTest, LineCarriesLoggerNameAndFullThreadName) {
    // The name is set on a thread of its own, so the test's thread keeps its name. It has 22
    // characters, while the Linux kernel keeps 15 and would cut it to "multipartupload"; the full
    // name must therefore come from somewhere else.
    std::thread t([] {
        platform::setThreadName("multipartupload-$$12$$");
        get("MultiPartUploadTask")->info("uploading");
    });
    t.join();
    std::string text = file("Quillon.info");
    EXPECT_NE(text.find("[multipartupload-$$12$$] info MultiPartUploadTask - uploading"), std::string::npos) << text;
}

// Lines below the warning level reach the file within the flusher's period;
// with nothing logged its thread does not flush (nor wake) again.
TEST_F(LogFilesTest, TheFlusherWritesOutBufferedLinesAndStaysAsleepWhileNothingIsLogged) {
    using namespace std::chrono_literals;
    const auto within = quillon::testing::scaled(50ms);
    // Declared after the fixture's setup and destroyed at the end of the test body, so the flusher
    // stops before TearDown closes the files.
    FlushAfterWrites flusher(within);
    const auto until = [](const std::function<bool()>& done) { return quillon::testing::eventually(done, 10s); };
    // Reads the file directly instead of through file(), whose own flush would put the line there
    // and hide a flusher that does nothing.
    const auto inFile = [&](const std::string& text) {
        return [this, text] { return readFile(dir / "Quillon.info").find(text) != std::string::npos; };
    };
    get("LogFilesTest")->info("first buffered line");
    EXPECT_TRUE(until(inFile("first buffered line")));
    // Polled as well, since the text can be visible in the file a moment before the count goes up.
    EXPECT_TRUE(until([&] { return flusher.flushes() == 1; }));
    std::this_thread::sleep_for(within * 5);
    EXPECT_EQ(flusher.flushes(), 1u) << "an idle period flushes nothing";
    get("LogFilesTest")->info("second buffered line");
    EXPECT_TRUE(until(inFile("second buffered line")));
    // A second line must wake the flusher from its idle sleep, for exactly one more flush.
    EXPECT_TRUE(until([&] { return flusher.flushes() == 2; }));
}

TEST_F(LogFilesTest, RegisteredSecretNeverReachesAFileOrACapture) {
    const std::string token = "tok-8f3a9c1e77d2";
    registerSecret(token);
    // The capture has to exist before the line is logged, so that it sees the same line as the
    // files.
    Capture capture;
    get("TokenUser")->error("token read: {} (again {})", token, token);
    // Forgotten before the files are flushed and read, so the masking must already have happened
    // when the line was logged.
    forgetSecret(token);

    for (const char* f : {"Quillon.error", "Quillon.debug"}) {
        EXPECT_EQ(file(f).find(token), std::string::npos) << f;
    }
    EXPECT_NE(file("Quillon.error").find("token read: **** (again ****)"), std::string::npos);
    EXPECT_TRUE(capture.contains("token read: **** (again ****)"));
}

TEST(LogRedaction, MasksLongestSecretFirstAndIgnoresShortValues) {
    registerSecret("abc");  // too short to mask safely: ignored
    registerSecret("pass-1234");
    registerSecret("pass-1234-extended");
    // Were the shorter secret masked first, the longer one would come out as "****-extended" and
    // show its ending.
    EXPECT_EQ(redact("x pass-1234-extended y pass-1234 abc"), "x **** y **** abc");
    forgetSecret("pass-1234");
    forgetSecret("pass-1234-extended");
    EXPECT_EQ(redact("pass-1234"), "pass-1234");
}

TEST(LogCapture, RecordsLoggerLevelAndExactText) {
    Capture capture;
    get("PropertyHelper")->error("Exception getting Script Resource String :{}", "missing");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].logger, "PropertyHelper");
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    // The text is the formatted message alone; the logger's name and the level have fields of
    // their own.
    EXPECT_EQ(lines[0].text, "Exception getting Script Resource String :missing");
}

TEST(LogLoggers, SameNameGivesSameLogger) {
    // Compares the pointers, so both calls must return one object and not two loggers of equal
    // name.
    EXPECT_EQ(get("A"), get("A"));
}

// constinit demands initialization at compile time, so the object is usable during the start of
// other static objects. The logger behind it can then only be made on first use.
constinit const FileLogger fileLog{"FileLoggerTest"};

TEST(LogLoggers, AFileLoggerIsMadeOnceAndWritesUnderItsName) {
    // First use from several threads at once: all get the one logger.
    std::vector<const spdlog::logger*> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = fileLog().get(); });
    for (auto& t : threads) t.join();
    for (const auto* logger : seen) EXPECT_EQ(logger, get("FileLoggerTest").get());

    Capture capture;
    fileLog()->warn("written {}", 1);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].logger, "FileLoggerTest");
    EXPECT_EQ(lines[0].text, "written 1");
}

TEST(LogOutsideText, EscapesControlBytesAndBoundsTheLength) {
    const std::string big(64 * 1024, 'a');
    std::string accents(241, 'b');
    for (int i = 0; i < 8; ++i) accents += "\xc3\xa9";  // 257 bytes
    struct Case {
        std::string in;
        std::string out;
    };
    // A backslash is doubled so that a typed "\n" stays distinct from an escaped newline. The
    // string with a NUL is given its length, 14, as it would otherwise end at the NUL. The tail
    // counts against the bound: "...(65536 bytes)" takes 16 of the 256 bytes, leaving 240 for the
    // text.
    const Case cases[] = {
        {"plain text {\"action\":\"ping\"}", "plain text {\"action\":\"ping\"}"},
        {"a\nfake line\r\tend", "a\\nfake line\\r\\tend"},
        {std::string("nul\0bell\a del\x7f", 14), "nul\\x00bell\\x07 del\\x7f"},
        {"back\\nslash", "back\\\\nslash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {std::string(256, 'x'), std::string(256, 'x')},
        {big, std::string(256 - 16, 'a') + "...(65536 bytes)"},
        // The cut (242 bytes before the tail) falls inside the first "é":
        // it goes whole or not at all.
        {accents, std::string(241, 'b') + "...(257 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        EXPECT_EQ(outside(c.in), c.out);
        EXPECT_LE(outside(c.in).size(), OUTSIDE_TEXT_LIMIT);
    }
    // Escapes count against the bound: 200 newlines take 400 bytes.
    const std::string lines(200, '\n');
    const std::string bounded = outside(lines);
    EXPECT_LE(bounded.size(), OUTSIDE_TEXT_LIMIT);
    EXPECT_EQ(bounded.find('\n'), std::string::npos);
    // The tail gives the size of the input, 200, not the 400 bytes of its escaped form.
    EXPECT_EQ(bounded.substr(bounded.size() - 14), "...(200 bytes)");
}

}  // namespace
}  // namespace quillon::logging
