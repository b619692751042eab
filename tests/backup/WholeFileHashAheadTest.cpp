#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup/HeldContent.h"
#include "backup/WholeFileHashAhead.h"
#include "model/Base64.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

// A section body as the gateway reads it: Base64 in 76-character lines
// joined by CR LF.
std::string mimeLines(std::string_view bytes) {
    const std::string plain = base64Encode(bytes);
    std::string out;
    for (std::size_t i = 0; i < plain.size(); i += 76) {
        if (i > 0) out += "\r\n";
        out += plain.substr(i, 76);
    }
    return out;
}

// A reader that fails for the files named "bad" and gives the name as the
// digest of the others, so a test sees which file each result belongs to.
AheadDigest fakeReading(const std::string& source, std::stop_token) {
    if (source.starts_with("bad")) throw std::runtime_error("reading failed");
    AheadDigest d;
    d.size = static_cast<std::int64_t>(source.size());
    d.md5 = source;
    return d;
}

TEST(WholeFileHashAhead, AFailedReadingCostsOnlyItsOwnDigest) {
    struct Case {
        const char* name;
        std::vector<std::string> offered;  // rows 1, 2, ... in order
        std::int64_t taken;
        Text expected;  // the digest handed over; none: the producer reads itself
    };
    const std::vector<Case> cases = {
        {"skipped failure before the row", {"bad-1", "bad-2", "three"}, 3, std::string("three")},
        {"the row's own failure", {"one", "bad-2"}, 2, std::nullopt},
        {"skipped good rows", {"one", "two", "three"}, 3, std::string("three")},
        {"row never offered", {"one"}, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WholeFileHashAhead ahead(2, {}, &fakeReading);
        std::int64_t id = 0;
        for (const auto& source : c.offered) ahead.offer(++id, source, 1);
        std::optional<AheadDigest> got;
        ASSERT_NO_THROW(got = ahead.take(c.taken));
        EXPECT_EQ(got ? got->md5 : Text(), c.expected);
    }
}

TEST(WholeFileHashAhead, DigestsComeBackInRowOrderAcrossGroups) {
    // More rows than several groups hold, some of them skipped by the
    // producer: each digest taken is its own row's, and the rows offered
    // last (an open group) are read when they are reached.
    const std::int64_t rows = 3 * static_cast<std::int64_t>(WholeFileHashAhead::GROUP_FILES) + 5;
    WholeFileHashAhead ahead(3, {}, &fakeReading);
    for (std::int64_t id = 1; id <= rows; ++id) ahead.offer(id, "row" + std::to_string(id), 1);
    for (const std::int64_t id :
         {std::int64_t{1}, std::int64_t{2}, std::int64_t{17}, std::int64_t{18}, std::int64_t{40}, rows - 1, rows}) {
        SCOPED_TRACE(id);
        const auto got = ahead.take(id);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->md5, Text("row" + std::to_string(id)));
    }
    EXPECT_FALSE(ahead.take(rows + 1).has_value());
}

TEST(WholeFileHashAhead, AReadingTakesOnlyRegularFilesAndNeverWaitsOnAFifo) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qn-hash-ahead-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "folder");
    std::ofstream(dir / "file") << "some bytes";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        int statError;
        Text md5;
    };
    const Case cases[] = {
        {"file", 0, MD5Generator::generateMD5OfString("some bytes")},
        {"folder", 0, std::nullopt},
        {"fifo", 0, std::nullopt},  // a FIFO put in a file's place: no writer ever comes
        {"missing", ENOENT, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reading = std::async(std::launch::async, [&] { return WholeFileHashAhead::digestOf(dir / c.name); });
        const bool ended = reading.wait_for(testing::scaled(std::chrono::seconds(10))) == std::future_status::ready;
        if (!ended) {
            // A writer that leaves at once lets a reading stuck in the open end.
            const int writer = ::open((dir / c.name).c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        ASSERT_TRUE(ended);
        const AheadDigest d = reading.get();
        EXPECT_EQ(d.statError, c.statError);
        EXPECT_EQ(d.md5, c.md5);
        EXPECT_EQ(d.usable(), c.md5.has_value());
        if (c.md5) {
            EXPECT_EQ(d.size, 10);
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(WholeFileHashAhead, TheBytesKeptAreTheBytesHashedWithinTheGroupsRoomAndTheBudget) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qn-hash-keep-" + std::to_string(::getpid()));
    constexpr std::uint64_t KiB = 1024;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> sizes;  // rows 1, 2, ... in order
        std::uint64_t bound;               // of the budget
        std::vector<bool> kept;
    };
    const std::vector<Case> cases = {
        // Whole lines of 57 bytes, one byte more, an empty file.
        {"small files", {10, 4000, 0, 7000, 114, 58}, 1024 * KiB, {true, true, true, true, true, true}},
        // The first two close one group; the third one starts another.
        {"the group's room", {600 * KiB, 600 * KiB, 100 * KiB}, 64 * 1024 * KiB, {true, false, true}},
        {"the budget's room", {3000, 3000, 3000, 500}, 7000, {true, true, false, true}},
        {"larger than a group", {WholeFileHashAhead::GROUP_BYTES + 1}, 64 * 1024 * KiB, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::vector<std::string> contents;
        const auto budget = HeldContentBudget::create(c.bound);
        {
            WholeFileHashAhead ahead(2, {}, {}, budget);
            for (std::size_t i = 0; i < c.sizes.size(); ++i) {
                contents.emplace_back(c.sizes[i], static_cast<char>('a' + i));
                std::ofstream(dir / std::to_string(i), std::ios::binary) << contents.back();
                ahead.offer(static_cast<std::int64_t>(i + 1), (dir / std::to_string(i)).string(), c.sizes[i]);
            }
            std::vector<AheadDigest> taken;  // kept alive: what is kept stays counted
            for (std::size_t i = 0; i < c.sizes.size(); ++i) {
                SCOPED_TRACE(i);
                const auto d = ahead.take(static_cast<std::int64_t>(i + 1));
                ASSERT_TRUE(d && d->usable());
                EXPECT_EQ(d->md5, Text(MD5Generator::generateMD5OfString(contents[i])));
                EXPECT_EQ(d->body != nullptr, c.kept[i]);
                if (d->body) {
                    EXPECT_TRUE(*d->body == mimeLines(contents[i])) << "the section body of the bytes hashed";
                }
                taken.push_back(*d);
            }
            EXPECT_LE(budget->peak(), c.bound);
        }
        EXPECT_EQ(budget->held(), 0u) << "given back when the digests are let go";
    }
    std::filesystem::remove_all(dir);
}

TEST(WholeFileHashAhead, AStopStillEndsTheTake) {
    std::stop_source stop;
    WholeFileHashAhead ahead(1, stop.get_token(), [](const std::string&, std::stop_token token) {
        while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw InterruptedException();
        return AheadDigest{};
    });
    ahead.offer(1, "slow", 1);
    ahead.offer(2, "slow", 1);
    stop.request_stop();
    EXPECT_THROW(ahead.take(2), InterruptedException);
}

}  // namespace
}  // namespace quillon
