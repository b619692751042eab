/*
 * Exercises CorvanaFileSystemUtils on real files in temporary folders, above all the splitting of
 * a source into numbered parts named by their digest. The split tests join the parts again and
 * compare them with the source, and they use the afterPart hook to alter the source at a chosen
 * moment, when the split has to fail. The other tests cover the base64 code, the drive listing,
 * the doubling sleep and the replacement of a whole file. Drives and sleeping go through a fake
 * platform, so the results do not depend on the machine and no time is spent waiting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/MD5Generator.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "support/InPlaceWrite.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr std::size_t kMiB = 1048576;

// Bytes that compress somewhat but not to nothing.
std::string sampleBytes(std::size_t size, unsigned seed) {
    // The generator's sequence is fixed by the standard, so the same seed and size give the same
    // bytes. A different seed is how the tests below get new content of equal length.
    std::mt19937_64 rng(seed);
    std::string bytes(size, '\0');
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Each letter, from a to h, uses up three bits. A 64-bit draw holds 21 such groups with
        // one bit to spare, so a new draw is due every 21 bytes.
        if (i % 21 == 0) bits = rng();
        bytes[i] = static_cast<char>('a' + (bits & 7));
        bits >>= 3;
    }
    return bytes;
}

// A directory iterator promises no order, so the paths are sorted. The zero-padded numbers make
// that the order of the parts: part000000010 comes after part000000002, which unpadded numbers
// would reverse.
std::vector<stdfs::path> sortedFiles(const stdfs::path& folder) {
    std::vector<stdfs::path> files;
    for (const auto& e : stdfs::directory_iterator(folder)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string gunzip(const std::string& compressed) {
    z_stream zs{};
    // 15 selects the largest window, and adding 16 makes zlib accept only a gzip wrapper, so a raw
    // or zlib-wrapped stream would be refused.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char buffer[65536];
    int rc = Z_OK;
    // inflate returns Z_OK as long as it makes progress. The end of the stream, damaged data, or
    // input that runs out early (Z_BUF_ERROR) each end the loop, and only the first passes the
    // check after it.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - zs.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u) << "one complete gzip stream per part";
    inflateEnd(&zs);
    return out;
}

TEST(SplitAndWrite, PartsAreNumberedNamedByTheirDigestAndRebuildTheSource) {
    struct Case {
        std::size_t sourceSize;
        std::int32_t partSizeMB;
        bool compress;
        std::vector<std::size_t> sliceSizes;
    };
    // 5 MiB by 2 gives two full slices and a rest of 1 MiB. 4 MiB by 2 divides evenly and must not
    // leave an empty third part, and an empty source gives no part at all. 2047 is the largest
    // part size accepted. The slice sizes count bytes before compression.
    const std::vector<Case> cases = {
        {5 * kMiB, 2, false, {2 * kMiB, 2 * kMiB, kMiB}},
        {5 * kMiB / 2, 1, true, {kMiB, kMiB, kMiB / 2}},
        {4 * kMiB, 2, false, {2 * kMiB, 2 * kMiB}},
        {1000, 2047, false, {1000}},
        {0, 2, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sourceSize) + " bytes by " + std::to_string(c.partSizeMB) + " MB" +
                     (c.compress ? " compressed" : ""));
        TempDir tmp;
        const std::string source = sampleBytes(c.sourceSize, 3);
        writeFile(tmp / "source.bin", source);
        stdfs::create_directory(tmp / "parts");
        CorvanaFileSystemUtils().splitAndWrite(tmp / "source.bin", tmp / "parts", c.partSizeMB, c.compress);

        auto parts = sortedFiles(tmp / "parts");
        ASSERT_EQ(parts.size(), c.sliceSizes.size());
        std::string rebuilt;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string name = parts[i].filename().string();
            char prefix[32];
            // The word part, nine digits and a dot make 14 characters, which is why the digest is
            // read from position 14. Numbering starts at 1, hence i + 1.
            std::snprintf(prefix, sizeof prefix, "part%09zu.", i + 1);
            ASSERT_EQ(name.substr(0, 14), prefix);
            EXPECT_EQ(name.substr(14), *MD5Generator::generateMD5OfFile(parts[i])) << "digest of the bytes on disk";
            const std::string bytes = readFile(parts[i]);
            const std::string slice = c.compress ? gunzip(bytes) : bytes;
            EXPECT_EQ(slice.size(), c.sliceSizes[i]);
            rebuilt += slice;
        }
        // With EXPECT_EQ a mismatch would print both strings, which can be several MiB long.
        EXPECT_TRUE(rebuilt == source) << "the parts put together are the source";
    }
}

TEST(SplitAndWrite, APartSizeOutOfRangeIsAnErrorAndWritesNothing) {
    // The accepted range is 1 to 2047. 2048 MiB is 2^31 bytes, one more than a signed 32-bit
    // integer holds, and 4096 MiB is 2^32, which would wrap to 0 in 32 bits.
    for (std::int32_t partSizeMB : {0, -1, 2048, 4096, std::numeric_limits<std::int32_t>::min()}) {
        TempDir tmp;
        writeFile(tmp / "source.bin", sampleBytes(1000, 1));
        stdfs::create_directory(tmp / "parts");
        EXPECT_THROW(CorvanaFileSystemUtils().splitAndWrite(tmp / "source.bin", tmp / "parts", partSizeMB, false),
                     std::invalid_argument)
            << partSizeMB;
        EXPECT_TRUE(stdfs::is_empty(tmp / "parts")) << partSizeMB;
    }
}

TEST(SplitAndWrite, AMissingSourceWritesNothing) {
    TempDir tmp;
    stdfs::create_directory(tmp / "parts");
    // A missing source is not reported by an exception, unlike a part size out of range; the only
    // outward sign checked is the empty folder.
    EXPECT_NO_THROW(CorvanaFileSystemUtils().splitAndWrite(tmp / "missing.bin", tmp / "parts", 1, false));
    EXPECT_TRUE(stdfs::is_empty(tmp / "parts"));
}

TEST(SplitAndWrite, ASourceThatShrinksEndsWithAnErrorAndNoTemporaryPart) {
    TempDir tmp;
    writeFile(tmp / "source.bin", sampleBytes(3 * kMiB, 5));
    stdfs::create_directory(tmp / "parts");
    CorvanaFileSystemUtils utils;
    // The hook gets the number of parts finished so far. After the first part 1 MiB has been
    // consumed, so cutting the file to 1 MiB and 10 bytes leaves 10 bytes where the second part
    // expects a full MiB.
    utils.afterPart = [&](std::int64_t parts) {
        if (parts == 1) stdfs::resize_file(tmp / "source.bin", kMiB + 10);
    };
    EXPECT_THROW(utils.splitAndWrite(tmp / "source.bin", tmp / "parts", 1, false), std::runtime_error);
    auto parts = sortedFiles(tmp / "parts");
    ASSERT_EQ(parts.size(), 1u) << "the finished part stays, the broken one is removed";
    EXPECT_TRUE(parts[0].filename().string().starts_with("part000000001."));
}

// The source looked at again after every part: a change in the middle of
// the split, or after its last part, is an error (the parts would join into
// content that never existed); an untouched source gives its length.
TEST(SplitAndWrite, ASourceChangedWhileItIsSplitIsAnError) {
    // Three full parts and one of 100 bytes make four, so a change after part 4 comes when all the
    // data has been read but the call has not yet returned.
    constexpr std::size_t kSize = 3 * kMiB + 100;
    struct Case {
        const char* name;
        std::int64_t afterPart;  // the change comes after this part (0: none)
        std::function<void(const stdfs::path&)> change;
    };
    // The rewrites keep the length and put the old times back, so neither size nor modification
    // time gives them away. Their seeds 6, 7 and 8 differ from the source's 5, so the bytes really
    // change.
    const std::vector<Case> cases = {
        {"untouched", 0, [](const stdfs::path&) {}},
        {"rewritten in place, same size, old times put back", 1,
         [](const stdfs::path& p) { testing::rewriteKeepingTimes(p, sampleBytes(kSize, 6)); }},
        {"rewritten after the last part", 4,
         [](const stdfs::path& p) { testing::rewriteKeepingTimes(p, sampleBytes(kSize, 7)); }},
        {"rewritten in place, old times put back, while a hard link is made", 1,
         [](const stdfs::path& p) {
             // Making a hard link alters the link count and change time of a file without touching
             // its bytes. Here the bytes are rewritten as well, so the link must not serve as an
             // excuse for the difference.
             testing::rewriteKeepingTimes(p, sampleBytes(kSize, 8));
             stdfs::create_hard_link(p, p.string() + ".link");
         }},
        {"truncated", 2, [](const stdfs::path& p) { stdfs::resize_file(p, kMiB + 10); }},
        {"grown", 1, [](const stdfs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
        {"grown after the last part", 4, [](const stdfs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
    };
    for (const auto& c : cases) {
        for (bool compress : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (compress ? ", compressed" : ""));
            TempDir tmp;
            writeFile(tmp / "source.bin", sampleBytes(kSize, 5));
            stdfs::create_directory(tmp / "parts");
            CorvanaFileSystemUtils utils;
            utils.afterPart = [&](std::int64_t parts) {
                // The count is 1 after the first part, so a case with 0 never matches and its
                // source stays untouched.
                if (parts == c.afterPart) c.change(tmp / "source.bin");
            };
            if (c.afterPart == 0) {
                // The result is the length of the source, also when the parts are compressed and
                // take up a different number of bytes.
                EXPECT_EQ(utils.splitAndWrite(tmp / "source.bin", tmp / "parts", 1, compress),
                          static_cast<std::int64_t>(kSize));
                EXPECT_EQ(sortedFiles(tmp / "parts").size(), 4u);
                continue;
            }
            EXPECT_THROW(utils.splitAndWrite(tmp / "source.bin", tmp / "parts", 1, compress), SourceChangedWhileSplit);
            for (const auto& part : sortedFiles(tmp / "parts"))
                EXPECT_TRUE(part.filename().string().starts_with("part")) << "no temporary part is left";
        }
    }
}

TEST(SplitAndWrite, ALinkPlantedUnderATemporaryNameIsNotWrittenThrough) {
    TempDir tmp;
    writeFile(tmp / "source.bin", sampleBytes(1000, 9));
    writeFile(tmp / "victim.txt", "keep me");
    stdfs::create_directory(tmp / "parts");
    // The link sits where a temporary file named 0 would go. Opening that name for plain writing
    // would follow the link and overwrite victim.txt. Only one entry is expected in the folder at
    // the end, so the link itself must be gone too.
    stdfs::create_symlink(tmp / "victim.txt", tmp / "parts" / "0");
    CorvanaFileSystemUtils().splitAndWrite(tmp / "source.bin", tmp / "parts", 1, false);
    EXPECT_EQ(readFile(tmp / "victim.txt"), "keep me");
    auto parts = sortedFiles(tmp / "parts");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(readFile(parts[0]), readFile(tmp / "source.bin"));
}

TEST(ConvertStringTOBase64, CodeTable) {
    struct Case {
        Text text;
        std::string code;
    };
    // An empty text and an absent one both give an empty code, not the code of zero bytes.
    for (const auto& c : std::vector<Case>{
             {"abc", "kAFQmDzST7DWlj99KOF_cg"}, {"b", "kutf_uauL+w61xx3dTFXjw"}, {"", ""}, {std::nullopt, ""}})
        EXPECT_EQ(CorvanaFileSystemUtils().convertStringTOBase64(c.text), c.code) << orNull(c.text);
}

TEST(GetSystemSpace, ListsOnlyUsableDrives) {
    using platform::FileSystemRoot;
    using platform::RootKind;
    struct Case {
        const char* name;
        platform::FakePlatform machine;
        std::string expected;
    };
    platform::FakePlatform linuxBox = platform::FakePlatform::forLinux();
    // The second number in the output is the total minus the last figure of the root: 1000 - 300 =
    // 700 for "/", not 600 from the 400 beside it. A usable root whose total is 0, such as /gone,
    // is left out like the other kinds.
    linuxBox.roots = {
        {"/", "/dev/sda1", "ext4", RootKind::Usable, 1000, 400, 300},
        {"/proc", "proc", "proc", RootKind::Pseudo, 0, 0, 0},
        {"/media/USB", "/dev/sdb1", "vfat", RootKind::Removable, 500, 100, 100},
        {"/mnt/nfs", "srv:/x", "nfs4", RootKind::Network, 900, 10, 10},
        {"/mnt/cd", "/dev/sr0", "iso9660", RootKind::Optical, 700, 0, 0},
        {"/Data", "/dev/sdc1", "ext4", RootKind::Usable, 2000, 1500, 1500},
        {"/gone", "/dev/sdd1", "ext4", RootKind::Usable, 0, 0, 0},
    };
    platform::FakePlatform windows = platform::FakePlatform::forWindows();
    platform::FakePlatform noDrive = platform::FakePlatform::forWindows();
    noDrive.roots = {windows.roots[2], windows.roots[3]};
    const std::vector<Case> cases = {
        {"linux", linuxBox, "/;1000;700|/Data;2000;500|"},
        {"windows", windows, "c:\\;" + std::to_string(500ull << 30) + ";" + std::to_string(300ull << 30) + "|"},
        {"removable and network only", noDrive, ""},
    };
    for (const auto& c : cases) {
        platform::FakePlatform machine(c.machine);
        platform::ScopedPlatform scoped(machine);
        EXPECT_EQ(CorvanaFileSystemUtils().getSystemSpace(), c.expected) << c.name;
    }
}

TEST(SleepForGivenTime, SleepsAndDoublesSaturating) {
    struct Case {
        std::int64_t millis;
        std::int64_t next;
        std::int64_t slept;
    };
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // max / 2 + 1 is 2^62, and twice that is one more than max, so the result has to stop at max;
    // the plain signed multiplication would overflow, which is undefined. 0 doubles to 0, so a
    // wait that starts there never grows.
    for (const auto& c : std::vector<Case>{{1000, 2000, 1000}, {0, 0, 0}, {max / 2 + 1, max, max / 2 + 1}}) {
        platform::FakePlatform machine;
        platform::ScopedPlatform scoped(machine);
        logging::Capture capture;
        EXPECT_EQ(CorvanaFileSystemUtils().sleepForGivenTime(c.millis), c.next) << c.millis;
        // One sleep is recorded even for 0 milliseconds, and it lasts for the value passed in; the
        // doubled value is only returned for the next call.
        ASSERT_EQ(machine.fakeSleeper.sleeps().size(), 1u);
        EXPECT_EQ(machine.fakeSleeper.sleeps()[0].count(), c.slept);
        EXPECT_TRUE(capture.contains("SleepTime is" + std::to_string(c.millis)));
    }
}

TEST(SleepForGivenTime, AnInterruptedSleepIsLoggedAndStillDoubles) {
    platform::FakePlatform machine;
    platform::ScopedPlatform scoped(machine);
    logging::Capture capture;
    std::stop_source stop;
    // The stop is requested before the call, so the sleep finds itself interrupted at once and no
    // second thread is needed.
    stop.request_stop();
    EXPECT_EQ(CorvanaFileSystemUtils().sleepForGivenTime(500, stop.get_token()), 1000);
    EXPECT_TRUE(capture.contains("Thread interupted error"));
}

TEST(Write, ReplacesTheFileWholeKeepingItsModeAndNeverThroughALink) {
    TempDir tmp;
    CorvanaFileSystemUtils utils;
    utils.write("first", tmp / "new.txt");
    EXPECT_EQ(readFile(tmp / "new.txt"), "first");
    EXPECT_EQ(stdfs::status(tmp / "new.txt").permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);

    writeFile(tmp / "shared.txt", "old");
    // Group read is the bit that a newly created file does not get, so finding it after the write
    // shows that the mode was taken over from the old file.
    stdfs::permissions(tmp / "shared.txt",
                       stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
    utils.write("new", tmp / "shared.txt");
    EXPECT_EQ(readFile(tmp / "shared.txt"), "new");
    EXPECT_EQ(stdfs::status(tmp / "shared.txt").permissions(),
              stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);

    writeFile(tmp / "target.txt", "untouched");
    stdfs::create_symlink(tmp / "target.txt", tmp / "link.txt");
    // Only the directory entry is replaced: link.txt becomes a regular file of its own, and the
    // file it pointed to keeps its bytes.
    utils.write("replaced", tmp / "link.txt");
    EXPECT_EQ(readFile(tmp / "target.txt"), "untouched");
    EXPECT_FALSE(stdfs::is_symlink(tmp / "link.txt"));
    EXPECT_EQ(readFile(tmp / "link.txt"), "replaced");
}

TEST(Write, AFailedWriteLeavesTheOldContent) {
    TempDir tmp;
    writeFile(tmp / "dir" / "keep.txt", "old");
    // A folder the writer may not create files in (as "nobody" when the
    // tests run as root, who writes everywhere).
    const bool root = ::geteuid() == 0;
    // Others need the execute bit here to pass through to dir. Without it the write as another
    // user would fail on the path, not on the missing write permission under test.
    stdfs::permissions(tmp.path(), stdfs::perms::owner_all | stdfs::perms::others_read | stdfs::perms::others_exec);
    // Nobody, the owner included, may add or rename entries in dir now, so a replacement file
    // cannot be put in place there.
    stdfs::permissions(tmp / "dir", stdfs::perms::owner_read | stdfs::perms::owner_exec | stdfs::perms::others_read |
                                        stdfs::perms::others_exec);
    if (root) {
        // Only the effective user changes; the real one stays root, which is what allows the
        // switch back below. Going on as root would let the write succeed, so a failure here has
        // to end the test.
        ASSERT_EQ(::seteuid(65534), 0);
    }
    EXPECT_THROW(CorvanaFileSystemUtils().write("new", tmp / "dir" / "keep.txt"), std::system_error);
    if (root) {
        // Has to come before the remaining steps, since changing the mode of dir takes its owner
        // or root, and later tests in this process expect the original user.
        ASSERT_EQ(::seteuid(0), 0);
    }
    EXPECT_EQ(readFile(tmp / "dir" / "keep.txt"), "old");
    // Without write permission on dir, an owner other than root could not delete keep.txt when the
    // temporary folder is cleared.
    stdfs::permissions(tmp / "dir", stdfs::perms::owner_all);
}

}  // namespace
}  // namespace quillon
