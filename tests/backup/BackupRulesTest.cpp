// The backup run's and the upload pipeline's rules on their own: the split
// decision, the base-path rule, the part folder's place, the order of the
// parts, the fail-code branch after a run that stopped short, the resume
// point, and the run's mutual exclusion.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backup/MultiThreadBackupUpload.h"
#include "backup/NewBackUpJob.h"
#include "model/Checkpoints.h"
#include "model/NotificationHelper.h"
#include "platform/FakePlatform.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

// Each table pairs hand-built inputs with an expected answer and feeds them to the static rule
// functions, so a new case is one more row. The part-folder tests swap in a fake platform for a
// scope, or read real files from a temporary directory. The remaining tests work on process-wide
// state, namely the started flag behind NotificationHelper and BackupSlot, and the armed
// checkpoint with its kill action. They set that state first and clear it at the end, so the order
// of the steps inside them matters.
constexpr std::int64_t MiB = 1048576;

struct SplitCase {
    const char* what;
    SplitInputs in;
    bool split;
};

class SplitDecision : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitDecision, FollowsThePolicyDedupAndFreeSpace) {
    EXPECT_EQ(MultiThreadBackupUpload::currentFileChunkable(GetParam().in), GetParam().split) << GetParam().what;
}

// Sets both size fields to the same value and free space to 2^40 KiB, so that neither a size
// mismatch nor the free-space rule decides a row by accident. The fields not named here keep their
// defaults.
SplitInputs file(std::int32_t pft, std::int32_t chunk, std::int64_t bytes) {
    SplitInputs in;
    in.pftSize = pft;
    in.chunkSize = chunk;
    in.length = bytes;
    in.fileSize = bytes;
    in.freeKiB = 1LL << 40;
    return in;
}

// Takes the inputs by value, so a row changes one field of its own copy and the rest stays as
// file() built it.
SplitInputs with(SplitInputs in, auto change) {
    change(in);
    return in;
}

// The two numbers in a row's name are pftSize and chunkSize in MiB. The threshold is inclusive: 10
// * 1048576 = 10485760 bytes is split and one byte less is not. In the 2/4 row 3 MiB is past the
// threshold, but a 4 MiB part would hold the whole file.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitDecision,
    ::testing::Values(SplitCase{"10/4: exactly 10 MiB is split", file(10, 4, 10 * MiB), true},
                      SplitCase{"10/4: 10485759 bytes go whole", file(10, 4, 10 * MiB - 1), false},
                      SplitCase{"2/4: 3 MiB goes whole (the part would be larger)", file(2, 4, 3 * MiB), false},
                      SplitCase{"pftSize 0 never splits", file(0, 4, 100 * MiB), false},
                      SplitCase{"a de-duplicated file goes whole",
                                with(file(10, 4, 20 * MiB), [](SplitInputs& i) { i.deduplicated = true; }), false},
                      // The free-space rule compares KiB with KiB: a file of 2048 KiB needs more than 2048 KiB free.
                      SplitCase{"2048 KiB with exactly 2048 KiB free goes whole",
                                with(file(1, 1, 2 * MiB), [](SplitInputs& i) { i.freeKiB = 2048; }), false},
                      SplitCase{"one KiB more free space splits it",
                                with(file(1, 1, 2 * MiB), [](SplitInputs& i) { i.freeKiB = 2049; }), true},
                      SplitCase{"a failed free-space probe keeps the answer",
                                with(file(10, 4, 10 * MiB), [](SplitInputs& i) { i.freeKiB.reset(); }), true},
                      SplitCase{"a directory is never split",
                                with(file(1, 0, 10 * MiB), [](SplitInputs& i) { i.isDirectory = true; }), false}));

// A prefix counts only at the start and only when the separator follows it, which is why ROOTS and
// a ROOT further inside the path stay. The separator itself is kept: "ROOT\x" becomes "\x".
TEST(BasePathRule, StripsTheMacAndRootPrefixesOnly) {
    struct Case {
        const char* path;
        const char* separator;
        const char* expected;
    };
    for (const Case& c : {Case{"Macintosh/Users/a/f", "/", "/Users/a/f"}, Case{"ROOT/home/f", "/", "/home/f"},
                          Case{"C:\\a\\f", "\\", "C:\\a\\f"}, Case{"ROOTS/home/f", "/", "ROOTS/home/f"},
                          Case{"/home/ROOT/f", "/", "/home/ROOT/f"}, Case{"ROOT\\x", "\\", "\\x"}})
        EXPECT_EQ(MultiThreadBackupUpload::checkForMacBasePath(c.path, c.separator), c.expected) << c.path;
}

TEST(PartFolder, LiesBesideTheFileUnderItsNameCode) {
    // One record serves both platforms. The Linux folder is derived from clientData and the
    // Windows one from abstractFilePath, so the two differ on purpose.
    BackupTO r;
    r.fileName = "big.iso";
    r.abstractFilePath = "C:\\Users\\a";
    r.clientData = "/home/a/docs/big.iso";
    {
        // Declared before the scope that installs it, so it is destroyed after that scope ends.
        platform::FakePlatform linux = platform::FakePlatform::forLinux();
        platform::ScopedPlatform scoped(linux);
        const std::string folder = MultiThreadBackupUpload::partFolderFor(r);
        EXPECT_TRUE(folder.starts_with("/home/a/docs/.cvchnkz")) << folder;
        EXPECT_EQ(folder.size(), std::string("/home/a/docs/.cvchnkz").size() + 22);
        // The search starts at 21, the length of "/home/a/docs/.cvchnkz", to pass over the slashes
        // of the parent path and look at the name code alone.
        EXPECT_EQ(folder.find('/', 21), std::string::npos) << "the name code has no '/'";
    }
    {
        platform::FakePlatform windows = platform::FakePlatform::forWindows();
        platform::ScopedPlatform scoped(windows);
        const std::string folder = MultiThreadBackupUpload::partFolderFor(r);
        EXPECT_TRUE(folder.starts_with("C:\\Users\\a\\cvchnkz")) << folder;
    }
}

TEST(PartFolder, PartsOfOneTickKeepTheirNumberOrder) {
    testing::TempDir dir;
    const auto folder = dir / "parts";
    std::filesystem::create_directories(folder);
    // Written in reverse, then given one and the same time.
    const auto when = std::filesystem::file_time_type::clock::now();
    // The number is padded with zeros to nine digits, so the names sort the same as text and as
    // numbers.
    const std::string a = "part000000001.0cc175b9c0f1b6a831c399e269772661";
    const std::string b = "part000000002.92eb5ffee6ae2fec3ad71c777531578f";
    const std::string c = "part000000003.4a8a08f09d37b73795649038408b5f33";
    for (const std::string& name : {c, a, b}) {
        testing::writeFile(folder / name, name);
        // Has to follow the write, which would set a new time of its own. With equal times only
        // the names can settle the order.
        std::filesystem::last_write_time(folder / name, when);
    }
    // None of these is a part: a sub-folder, names the split does not leave,
    // a link named like a part.
    std::filesystem::create_directories(folder / "sub");
    testing::writeFile(folder / "0", "a part being written");
    testing::writeFile(folder / "keep.txt", "not a part");
    // Its target is a regular file and its name would sort fourth, so following the link would
    // make the count below 4.
    std::filesystem::create_symlink(folder / "keep.txt", folder / "part000000004.0cc175b9c0f1b6a831c399e269772661");
    const auto parts = MultiThreadBackupUpload::getExistingFileNames(*fs::PartFolder::open(folder.string()));
    // Fatal on a mismatch, because the loop indexes the three expected names by the position of
    // each part.
    ASSERT_EQ(parts.size(), 3u);
    const std::vector<std::string> names{a, b, c};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].fileName, names[i]);
        EXPECT_EQ(parts[i].filePath, folder.string());
        EXPECT_EQ(parts[i].chunkFileNames, names) << "every part names the whole list";
        EXPECT_EQ(parts[i].md5Checksum->size(), 32u);
    }
}

TEST(FailCodeBranch, FollowsTheCodeAndTheCloudsPing) {
    struct Case {
        int code;
        int ping;
        bool statistics;
        bool pinged;
        std::optional<int> jobStatus;
        std::optional<int> stored;
    };
    // An empty {} means that no code is set. The first two codes do nothing, and the next three
    // only mark the statistics as failed, without a ping. The others ping: with an answer of 400
    // they also fail the statistics and store a code, while with 0, 200 or 503 they give just the
    // job status. Code 1 is the one that changes: at 400 it becomes status 913 and is stored as
    // 909.
    const std::vector<Case> cases{
        {911, 400, false, false, {}, {}}, {912, 400, false, false, {}, {}}, {1992, 400, true, false, {}, {}},
        {1981, 400, true, false, {}, {}}, {1996, 500, true, false, {}, {}}, {2304, 400, true, true, 2304, 2304},
        {2304, 0, false, true, 2304, {}}, {909, 400, true, true, 909, 909}, {909, 503, false, true, 909, {}},
        {1, 400, true, true, 913, 909},   {1, 200, false, true, 1, {}},
    };
    for (const Case& c : cases) {
        const FailCodeBranch b = NewBackUpJob::failCodeBranch(c.code, c.ping);
        EXPECT_EQ(b.statisticsFailed, c.statistics) << c.code << " ping " << c.ping;
        EXPECT_EQ(b.pinged, c.pinged) << c.code << " ping " << c.ping;
        // Two optionals are equal when both are empty or both hold the same value, so an
        // unexpected code fails here as well as a wrong one.
        EXPECT_EQ(b.jobStatusCode, c.jobStatus) << c.code << " ping " << c.ping;
        EXPECT_EQ(b.storedFailCode, c.stored) << c.code << " ping " << c.ping;
    }
}

TEST(ResumePoint, TakesTheLowerOfServerAndWatermark) {
    struct Case {
        std::int64_t server, watermark, first;
    };
    // The result is the lower id plus one, but at least 1: 41 and 60 give 42, while 5 and -3 would
    // give -2 and are raised to 1.
    for (const Case& c : {Case{0, 0, 1}, Case{0, 41, 42}, Case{41, 60, 42}, Case{80, 60, 61}, Case{5, -3, 1}})
        EXPECT_EQ(NewBackUpJob::firstIdToResume(c.server, c.watermark), c.first) << c.server << "/" << c.watermark;
}

TEST(BackUpStarted, OfManyStartsAtOnceExactlyOneWins) {
    NotificationHelper::setBackUpStarted(false);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (NotificationHelper::tryStartBackUp()) ++winners;
        });
    // The count is final only once all the threads have ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    // No thread gave the slot back, so it stays taken after the winning thread is gone, until the
    // flag is cleared.
    EXPECT_FALSE(NotificationHelper::tryStartBackUp());
    NotificationHelper::setBackUpStarted(false);
    EXPECT_TRUE(NotificationHelper::tryStartBackUp());
    NotificationHelper::setBackUpStarted(false);
}

TEST(BackUpStarted, TheSlotIsGivenBackOnlyByItsHolder) {
    NotificationHelper::setBackUpStarted(false);
    {
        const BackupSlot holder;
        ASSERT_TRUE(holder);
        {
            // Goes out of scope without having won the slot, so its destructor must leave the flag
            // alone.
            const BackupSlot other;
            EXPECT_FALSE(other);
        }
        // The run that found it taken left it to its holder.
        EXPECT_TRUE(NotificationHelper::isBackUpStarted());
        // The same check when the losing slot is destroyed by stack unwinding instead of a normal
        // scope exit.
        try {
            const BackupSlot again;
            EXPECT_FALSE(again);
            throw std::runtime_error("run failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(NotificationHelper::isBackUpStarted());
    }
    EXPECT_FALSE(NotificationHelper::isBackUpStarted());
    // Given back on an exception too.
    try {
        const BackupSlot holder;
        ASSERT_TRUE(holder);
        throw std::runtime_error("run failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(NotificationHelper::isBackUpStarted());
}

// At namespace scope because the kill action's lambda captures nothing and can still reach it
// here.
std::atomic<int> killed{0};

TEST(Checkpoints, OnlyTheArmedPassEndsTheProcess) {
    // Counts instead of ending the process, which would take the test run down with it.
    Checkpoints::setKillAction([](std::string_view) { ++killed; });
    killed = 0;
    // The number after the colon picks the pass that fires. The batchOpened pass below has another
    // name and does not count, so the third batchConfirmed is the one.
    ASSERT_TRUE(Checkpoints::arm("backup.batchConfirmed:3"));
    Checkpoints::pass("backup.batchOpened");
    Checkpoints::pass("backup.batchConfirmed");
    Checkpoints::pass("backup.batchConfirmed");
    EXPECT_EQ(killed.load(), 0);
    Checkpoints::pass("backup.batchConfirmed");
    EXPECT_EQ(killed.load(), 1);
    Checkpoints::pass("backup.batchConfirmed");
    EXPECT_EQ(killed.load(), 1) << "only the k-th pass";
    // The count must be a whole number of at least 1 with nothing after it.
    for (const char* bad : {"x:0", "x:", "x:2a"}) EXPECT_FALSE(Checkpoints::arm(bad)) << bad;
    Checkpoints::disarm();
    Checkpoints::pass("backup.batchConfirmed");
    EXPECT_EQ(Checkpoints::armed(), "");
    // The action outlives the test, so the counting lambda must not stay installed for later ones.
    Checkpoints::setKillAction(nullptr);
}

}  // namespace
}  // namespace quillon
