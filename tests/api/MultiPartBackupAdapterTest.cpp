// The gateway's batch upload: the exact body layout, the transport (chunked,
// no request headers of the adapter's own), the rate limiter's permits, the
// status as it comes, and cancelling from another thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "CloudFixture.h"
#include "api/MultiPartBackupAdapter.h"
#include "model/Base64.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The adapter is given kPath, while the test cloud sees kRoute: the adapter itself puts
// "/ZantrexBuilder" in front. Routes set on the cloud must therefore use kRoute, or they would not
// match the upload.
constexpr const char* kPath = "/upload/files/all";
constexpr const char* kRoute = "/ZantrexBuilder/upload/files/all";

// Counts the permits an upload asks for and, with a pause, slows the upload down. Without a pause
// it lets the body through at full speed.
class CountingLimiter : public RateLimiter {
  public:
    explicit CountingLimiter(std::chrono::milliseconds pause = 0ms) : pause_(pause) {}
    void acquire() override {
        // Counted before the sleep, so another thread sees a permit as soon as it is asked for,
        // not 50 ms later.
        ++permits;
        if (pause_ > 0ms) std::this_thread::sleep_for(pause_);
    }
    // Atomic because the cancel test polls it from a second thread while addFilePart() raises it
    // on the test's own.
    std::atomic<int> permits{0};

  private:
    std::chrono::milliseconds pause_;
};

// MIME Base64 as the gateway reads it: 76-character lines joined by CR LF.
std::string mimeLines(std::string_view bytes) {
    std::string plain = base64Encode(bytes);
    std::string out;
    // The break goes in front of the second and later lines, so the text has no trailing CR LF and
    // empty input stays empty. 114 bytes give 152 characters, hence 76 + 2 + 76 = 154.
    for (std::size_t i = 0; i < plain.size(); i += 76) {
        if (i > 0) out += "\r\n";
        out += plain.substr(i, 76);
    }
    return out;
}

// Repeatable content that differs by seed: with seed 1 the first two bytes are 17 and 148. The
// shifted term keeps the pattern from simply repeating after 256 bytes, so a block sent twice or
// out of order would show.
std::string bytesOf(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
    return s;
}

class MultiPartUpload : public CloudFixture {
  protected:
    // One adapter carries one upload up to its finish(), so a test that uploads twice opens two.
    std::unique_ptr<MultiPartBackupAdapter> open() {
        return std::make_unique<MultiPartBackupAdapter>("localhost", port(), kPath, "acme", keystore);
    }
};

// Builds the expected body next to the calls that should produce it, section by section, and
// compares the two as whole strings.
TEST_F(MultiPartUpload, TheBodyIsByteExactForThreeFiles) {
    struct File {
        std::string name;
        std::string content;
    };
    // Empty, a multiple of 3 bytes spanning two lines (no padding), padded.
    const std::vector<File> files = {{"empty.txt", ""}, {"lines.bin", bytesOf(114, 1)}, {"pad.bin", bytesOf(100, 2)}};
    CountingLimiter limiter;
    auto adapter = open();
    // This line is the start of the body, not a request header; the check further down that the
    // request has no Content-Type depends on that.
    std::string expected = "Content-Type: multipart/form-data;boundary=--CORVANAEOF\r\n";
    for (const auto& f : files) {
        auto path = testing::writeFile(dir / f.name, f.content);
        adapter->addFormField();
        adapter->addHeaderField("file-name", f.name);
        // Deliberately not an MD5, so the cloud must report the section as not verified at the end
        // of the test.
        adapter->addHeaderField("fileMD5", "x");
        adapter->addFilePart(path, limiter);
        // The delimiter is "--" followed by the boundary "--CORVANAEOF", which makes four dashes.
        // The empty line after the last header field separates the header from the Base64 text.
        expected += "\r\n----CORVANAEOF\r\nContent-Disposition: form-data;\r\nfile-name: " + f.name +
                    "\r\nfileMD5: x\r\n\r\n" + mimeLines(f.content);
    }
    // The closing delimiter has two more dashes at its end and is followed by 4096 spaces, which
    // belong to the exact layout too.
    expected += "\r\n----CORVANAEOF--\r\n" + std::string(4096, ' ');
    EXPECT_EQ(adapter->finish(), 200);

    auto seen = onlyRequest();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, kRoute);
    EXPECT_EQ(seen.body, expected);
    // The 114-byte file: two full lines, no padding; the 100-byte one ends padded.
    EXPECT_EQ(mimeLines(files[1].content).size(), 76u + 2u + 76u);
    EXPECT_EQ(mimeLines(files[1].content).find('='), std::string::npos);
    EXPECT_EQ(mimeLines(files[2].content).substr(mimeLines(files[2].content).size() - 2), "==");
    // The transport: chunked, and nothing of the adapter's own in the header.
    EXPECT_TRUE(seen.chunked);
    EXPECT_EQ(seen.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(seen.header("Content-Type"));
    EXPECT_FALSE(seen.header("token"));
    // The list is empty although Transfer-Encoding was just read, so requestHeaders() leaves the
    // transport's own headers out.
    EXPECT_EQ(seen.requestHeaders(), testing::HeaderPairs{});
    // The test cloud reads the files back out of the sections.
    EXPECT_NE(seen.notes["sections"].find("\"verified\": false"), std::string::npos);  // "x" is not the digest
}

// Compares encodeBody() with the independent mimeLines(), and encodedSize() with the length that
// results.
TEST(MultiPartBodyText, EncodedBeforehandItIsTheTextTheFilePartWrites) {
    // Around the line of 57 bytes and the padding.
    for (std::size_t size : {0, 1, 2, 3, 56, 57, 58, 113, 114, 115, 4096, 5000, 58368}) {
        SCOPED_TRACE(size);
        const std::string bytes = bytesOf(size, 7);
        // "#" is not a Base64 character, so a position that encodeBody() leaves unwritten shows up
        // in the comparison.
        std::string text(MultiPartBackupAdapter::encodedSize(size), '#');
        MultiPartBackupAdapter::encodeBody(reinterpret_cast<const unsigned char*>(bytes.data()), size, text.data());
        EXPECT_EQ(text, mimeLines(bytes));
    }
}

// Sends the same contents twice, first from files and then as text encoded beforehand, and expects
// identical bodies and permit counts.
TEST_F(MultiPartUpload, ABodyEncodedBeforehandGoesOutAsTheFileWithTheSamePermits) {
    // Empty, two whole lines, padded, more than one block of 4096 characters.
    const std::vector<std::string> contents = {"", bytesOf(114, 1), bytesOf(100, 2), bytesOf(9000, 3)};
    CountingLimiter fromFiles, encoded;
    std::string bodies[2];
    for (int pass = 0; pass < 2; ++pass) {
        auto adapter = open();
        for (std::size_t i = 0; i < contents.size(); ++i) {
            adapter->addFormField();
            adapter->addHeaderField("file-name", "f" + std::to_string(i));
            if (pass == 0) {
                adapter->addFilePart(testing::writeFile(dir / ("f" + std::to_string(i)), contents[i]), fromFiles);
            } else {
                std::string text(MultiPartBackupAdapter::encodedSize(contents[i].size()), '\0');
                MultiPartBackupAdapter::encodeBody(reinterpret_cast<const unsigned char*>(contents[i].data()),
                                                   contents[i].size(), text.data());
                adapter->addEncodedPart(text, encoded);
            }
        }
        EXPECT_EQ(adapter->finish(), 200);
        // The cloud is not reset between the passes, so the second pass has to pick the latest of
        // two requests.
        bodies[pass] = lastRequest().body;
    }
    std::string expected = "Content-Type: multipart/form-data;boundary=--CORVANAEOF\r\n";
    for (std::size_t i = 0; i < contents.size(); ++i)
        expected += "\r\n----CORVANAEOF\r\nContent-Disposition: form-data;\r\nfile-name: f" + std::to_string(i) +
                    "\r\n\r\n" + mimeLines(contents[i]);
    expected += "\r\n----CORVANAEOF--\r\n" + std::string(4096, ' ');
    EXPECT_EQ(bodies[0], expected);
    EXPECT_EQ(bodies[1], expected);
    // One permit per block of 4096 characters: none, 1, 1, 4 (12 314 characters).
    EXPECT_EQ(fromFiles.permits.load(), 6);
    EXPECT_EQ(encoded.permits.load(), 6);
}

// Covers the three kinds of section: a whole file, the chunks of a split file, and the list that
// names the chunks.
TEST_F(MultiPartUpload, TheTestCloudVerifiesWholeFilesAndChunksAgainstTheirDigests) {
    CountingLimiter limiter;
    auto adapter = open();
    const std::string whole = bytesOf(5000, 3);
    const std::string first = bytesOf(3000, 4), second = bytesOf(1234, 5);
    auto header = [&](const std::string& name, const std::string& value) { adapter->addHeaderField(name, value); };
    adapter->addFormField();
    header("file-path", "/home/alice/docs");
    header("file-name", "whole.bin");
    header("fileMD5", MD5Generator::generateMD5OfString(whole));
    adapter->addFilePart(testing::writeFile(dir / "whole.bin", whole), limiter);
    for (auto [name, content] : {std::pair{"p1", first}, std::pair{"p2", second}}) {
        adapter->addFormField();
        header("file-path", "/home/alice/docs");
        header("file-name", "split.bin");
        // A chunk carries two digests: fileMD5 belongs to the joined file and is the same in both
        // chunks, chunkFileMD5 belongs to this piece alone.
        header("fileMD5", MD5Generator::generateMD5OfString(first + second));
        header("chunkFileMD5", MD5Generator::generateMD5OfString(content));
        header("chunkFileName", name);
        header("isAChunkFile", "true");
        adapter->addFilePart(testing::writeFile(dir / name, content), limiter);
    }
    // The closing section's body is the list "p1,p2", but its fileMD5 is that of the joined
    // content. It can be verified only by putting the chunks together in the listed order.
    adapter->addFormField("list");
    header("file-path", "/home/alice/docs");
    header("file-name", "split.bin");
    header("fileMD5", MD5Generator::generateMD5OfString(first + second));
    header("isAChunkFile", "false");
    adapter->addFilePart(testing::writeFile(dir / "chunkvalues", "p1,p2"), limiter);
    EXPECT_EQ(adapter->finish(), 200);

    auto notes = onlyRequest().notes;
    const std::string& sections = notes["sections"];
    EXPECT_EQ(sections.find("\"verified\": false"), std::string::npos) << sections;
    std::size_t verified = 0;
    // Stepping one character past a hit lets the next search find the following one. Four are
    // expected: the whole file, two chunks and the joined file.
    for (std::size_t at = 0; (at = sections.find("\"verified\": true", at)) != std::string::npos; ++at) ++verified;
    EXPECT_EQ(verified, 4u);
}

// Line breaks count towards a block: 3072 bytes are exactly 4096 Base64 characters, but 53 breaks
// make them 4202, which takes two permits.
TEST_F(MultiPartUpload, OnePermitIsTakenPerBlockOfUpTo4096Base64Characters) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{3072}, std::size_t{10000}, std::size_t{65536}}) {
        SCOPED_TRACE(size);
        // Forgets the previous size's upload, since onlyRequest() below expects a single one.
        cloud().reset();
        const std::string content = bytesOf(size, 6);
        CountingLimiter limiter;
        auto adapter = open();
        adapter->addFormField();
        adapter->addFilePart(testing::writeFile(dir / "f.bin", content), limiter);
        EXPECT_EQ(adapter->finish(), 200);
        const std::size_t textLength = mimeLines(content).size();
        // Adding 4095 rounds the division up, so a last partial block costs a full permit while an
        // empty file costs none.
        EXPECT_EQ(static_cast<std::size_t>(limiter.permits.load()), (textLength + 4095) / 4096);
        EXPECT_NE(onlyRequest().body.find(mimeLines(content) + "\r\n----CORVANAEOF--"), std::string::npos);
    }
}

// An HTTP error is a return value of finish(), not an exception, even when the reply has a body of
// 100 000 bytes.
TEST_F(MultiPartUpload, AStatusOtherThan200IsReturnedAsItIs) {
    cloud().setRoutes({{.path = kRoute, .reply = {.status = 500, .body = std::string(100000, 'e')}}});
    CountingLimiter limiter;
    auto adapter = open();
    adapter->addFormField();
    adapter->addHeaderField("file-name", "a");
    adapter->addFilePart(testing::writeFile(dir / "a", "abc"), limiter);
    EXPECT_EQ(adapter->finish(), 500);
}

TEST_F(MultiPartUpload, AHeaderValueThatWouldBreakTheLayoutIsRefused) {
    auto adapter = open();
    adapter->addFormField();
    // A CR or LF would end the header line early; the first value would add an isAChunkFile line
    // to the section.
    for (const char* value : {"a\r\nisAChunkFile: true", "a\nb", "a\rb"}) {
        try {
            adapter->addHeaderField("file-name", value);
            ADD_FAILURE() << "accepted " << value;
        } catch (const CrawlAdapterException& e) {
            EXPECT_EQ(orEmpty(e.getMessage()), "IO Exception");
        }
    }
    // A refused value leaves the adapter usable: the upload still completes, and nothing of the
    // value is in the body.
    EXPECT_EQ(adapter->finish(), 200);
    EXPECT_EQ(onlyRequest().body.find("isAChunkFile"), std::string::npos);
}

TEST_F(MultiPartUpload, CancelFromAnotherThreadEndsASlowUploadWithinASecond) {
    // 500 000 bytes make 684 210 characters with their line breaks, so 168 permits of 50 ms each,
    // about 8.4 s.
    CountingLimiter slow(50ms);  // 20 blocks a second: the file would take about 9 s
    auto adapter = open();
    adapter->addFormField();
    auto file = testing::writeFile(dir / "big.bin", bytesOf(500000, 7));
    auto canceller = std::async(std::launch::async, [&] {
        // Cancelled while the body is on its way: a few blocks have gone.
        const auto limit = Clock::now() + testing::scaled(10s);
        while (slow.permits.load() < 4 && Clock::now() < limit) std::this_thread::sleep_for(5ms);
        // Also reached when the time limit runs out, so the test fails on its checks instead of
        // hanging.
        adapter->cancelUpload();
        return Clock::now();
    });
    std::string message;
    try {
        adapter->addFilePart(file, slow);
    } catch (const CrawlAdapterException& e) {
        message = orEmpty(e.getMessage());
    }
    // Taken before canceller.get(), which may block; otherwise the wait would count as part of the
    // upload's time.
    const auto ended = Clock::now();
    // The capitals differ from the "IO Exception" of a refused header value, and the comparison is
    // exact.
    EXPECT_EQ(message, "IO EXCeption");
    EXPECT_LT(ended - canceller.get(), testing::scaled(1s));
    EXPECT_THROW(adapter->finish(), CrawlAdapterException);
    adapter->cancelUpload();  // nothing open any more: only logs
}

TEST_F(MultiPartUpload, AGatewayThatCannotBeReachedFailsTheWriter) {
    MultiPartBackupAdapter adapter("localhost", testing::closedLoopbackPort(), kPath, "acme", keystore);
    CountingLimiter limiter;
    // The three calls share one check because the failure may surface in whichever of them first
    // notices it. The constructor stands outside, so it must not throw for a closed port.
    EXPECT_THROW(
        {
            adapter.addFormField();
            adapter.addFilePart(testing::writeFile(dir / "a", std::string(300000, 'a')), limiter);
            adapter.finish();
        },
        CrawlAdapterException);
}

// A file changed while a section's body is read from it: the read that would
// end the body fails instead, so the section is never completed.
TEST(SteadyFileTest, AFileThatChangesWhileItIsReadFailsItsLastRead) {
    struct Case {
        const char* what;
        std::size_t size;
        std::function<void(const std::filesystem::path&)> change;  // after the first read; none: unchanged
        bool fails;
    };
    namespace fs = std::filesystem;
    const std::vector<Case> cases = {
        {"unchanged", 300000, nullptr, false},
        {"truncated", 300000, [](const fs::path& p) { fs::resize_file(p, 1000); }, true},
        {"extended", 300000, [](const fs::path& p) { fs::resize_file(p, 400000); }, true},
        {"rewritten at the same size", 300000,
         [](const fs::path& p) {
             // Opening for both reading and writing keeps the file from being truncated, so it is
             // overwritten in place at an unchanged size.
             std::ofstream(p, std::ios::in | std::ios::out | std::ios::binary) << std::string(300000, 'R');
             // With the size unchanged, the modification time has to tell. Moving it 5 s ahead
             // makes the difference certain even if the rewrite falls within one tick of the file
             // system's clock.
             fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
         },
         true},
        {"replaced by a new file (the open one stays as it was)", 300000,
         [](const fs::path& p) {
             // The rename gives the name to another file, while the open descriptor still refers
             // to the old one and reads it to its end.
             testing::writeFile(p.string() + ".new", "other");
             fs::rename(p.string() + ".new", p);
         },
         false},
        {"empty, then written", 0, [](const fs::path& p) { fs::resize_file(p, 10); }, true},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = testing::writeFile(dir / "f.bin", std::string(c.size, 'a'));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The state at opening, handed to SteadyFile as what the file looked like before the
        // change.
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        SteadyFile file(platform::UniqueFd(fd), path.string(), st);
        // Smaller than the 300 000 bytes, so one read cannot reach the end and the change falls in
        // the middle of the file.
        std::vector<unsigned char> buffer(65536);
        std::size_t total = 0;
        long n = 0;
        bool changed = false;
        // An empty file has no successful first read to hook the change to, so it is changed
        // before the loop.
        if (c.change && c.size == 0) {
            c.change(path);
            changed = true;
        }
        // The loop ends on 0 for a regular end and on -1 for a failure; n keeps the value for the
        // checks below.
        while ((n = file.read(buffer.data(), buffer.size())) > 0) {
            total += static_cast<std::size_t>(n);
            if (c.change && !changed) {
                c.change(path);  // after the first read
                changed = true;
            }
        }
        if (c.fails) {
            EXPECT_EQ(n, -1);
            EXPECT_TRUE(file.changed());
            // For the empty file the limit is 1, which means that not a single byte may have been
            // handed out.
            EXPECT_LT(total, c.size == 0 ? 1u : c.size) << "the last bytes never go out";
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_FALSE(file.changed());
            EXPECT_EQ(total, c.size);
        }
        // The next case starts from a file of its own, with no trace of this one's change.
        fs::remove(path);
    }
}

}  // namespace
}  // namespace quillon
