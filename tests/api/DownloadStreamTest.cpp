// The download-stream tokenizer and its three readers, fed from memory in
// pieces of every size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "model/MD5Generator.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "model/fs/RestoreTree.h"
#include "model/stream/DownloadStreamReaders.h"
#include "model/stream/MultipartStream.h"
#include "model/xml/Gzip.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

namespace fsys = std::filesystem;
using stream::MalformedStreamException;
using stream::MultipartStreamParser;
using stream::PartHeaders;

// Writes the events as text: "[name=value|...]" for a part's headers, its
// body, "/" at its end, "$" at the end marker.
class Recorder : public stream::MultipartListener {
  public:
    // Writes the headers in the order the parser's container yields them, joined by "|". A value
    // is written untouched, so a blank behind the colon stays visible, as in "[fileName= a.txt]".
    void partBegin(const PartHeaders& headers) override {
        text += "[";
        bool first = true;
        for (const auto& [n, v] : headers) {
            text += (first ? "" : "|") + n + "=" + v;
            first = false;
        }
        text += "]";
    }
    // The body may come in any number of pieces; appending them makes the text the same however
    // the input was cut. An empty piece counts as a failure.
    void partData(std::string_view bytes) override {
        EXPECT_FALSE(bytes.empty());
        text += bytes;
    }
    void partEnd() override { text += "/"; }
    void streamEnd() override { text += "$"; }
    std::string text;
};

// Feeds the bytes in pieces of the given size (0: all at once).
std::string parse(const std::string& bytes, std::size_t piece) {
    Recorder recorder;
    MultipartStreamParser parser(recorder);
    if (piece == 0) {
        parser.feed(bytes);
    } else {
        // substr() shortens the last piece by itself when fewer bytes are left than asked for.
        for (std::size_t i = 0; i < bytes.size(); i += piece) parser.feed(std::string_view(bytes).substr(i, piece));
    }
    // Needed even after the last byte: feed() cannot know that no more will come, so a stream that
    // stops inside a part shows itself here.
    parser.finish();
    return recorder.text;
}

// The delimiter inside a stream: 16 bytes, a CRLF and the 14 of ----CORVANAEOF. A body ends where
// this begins, so the CRLF is no part of the body. The first delimiter of a stream can stand
// without the CRLF, and "--" behind a delimiter ends the stream.
const std::string D = "\r\n----CORVANAEOF";

TEST(MultipartStream, ReadsTheLayoutWhateverTheSizeOfThePieces) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string events;
    };
    // In the look-alike case the first candidate lacks its final F and the second has no CRLF in
    // front, so both stay in the body. The preamble case shows that the first delimiter is found
    // even in the middle of a line.
    const std::vector<Case> cases = {
        {"first delimiter at the very start, value keeps its blank",
         "----CORVANAEOF\r\nfileName: a.txt\r\n\r\nabc" + D + "--", "[fileName= a.txt]abc/$"},
        {"preamble ignored", "junk\r\nmore----CORVANAEOF\r\nk:v\r\n\r\nx" + D + "--\r\nepilogue", "[k=v]x/$"},
        {"lone LF after a delimiter", "----CORVANAEOF\nk:v\r\n\r\nx" + D + "\nk:w\r\n\r\ny" + D + "--",
         "[k=v]x/[k=w]y/$"},
        {"first colon only, lines without colon skipped, last repeat wins",
         "----CORVANAEOF\r\na:b:c\r\nnocolon\r\nd:1\r\nd:2\r\n\r\n" + D + "--", "[a=b:c|d=2]/$"},
        {"delimiter look-alikes stay in the body",
         "----CORVANAEOF\r\nk:v\r\n\r\n\r\n----CORVANAEO----CORVANAEOF\n\r\r\n---" + D + "--",
         "[k=v]\r\n----CORVANAEO----CORVANAEOF\n\r\r\n---/$"},
        {"a part without headers", "----CORVANAEOF\r\n\r\nbody" + D + "--", "[]body/$"},
        {"empty stream", "", ""},
        {"no delimiter at all", "just text, no parts", ""},
    };
    for (const auto& c : cases) {
        // 0 is the whole stream at once. 15, 16 and 17 lie around the 16 bytes of the delimiter,
        // and 1 cuts it at every possible place.
        for (std::size_t piece : {0, 1, 2, 3, 7, 15, 16, 17, 64, 100}) {
            SCOPED_TRACE(std::string(c.name) + " / pieces of " + std::to_string(piece));
            EXPECT_EQ(parse(c.bytes, piece), c.events);
        }
    }
}

TEST(MultipartStream, BodiesMadeOfTheDelimitersOwnCharactersEndAtTheirDelimiterOnly) {
    // Bodies of the delimiter's characters (near misses at every offset) and
    // bodies of other bytes, of every length around the delimiter's: each
    // ends exactly at its own delimiter, wherever the pieces cut.
    std::mt19937 random(7);
    // Each alphabet is used for 40 lengths, 0 to 39, so the stream has 200 parts. The fixed seed
    // makes the same bodies in each run, and a failure can be repeated.
    const std::string alphabets[] = {"\r\n-CORVANEF", "-", "O", "\r\n", "xyz\r"};
    std::string bytes = "----CORVANAEOF";
    std::string events;
    for (const std::string& alphabet : alphabets) {
        for (std::size_t length = 0; length < 40; ++length) {
            std::string body;
            // Draws again while the body would hold a delimiter itself or form one with the bytes
            // behind it, because its part would then really end earlier than the expected text
            // says. Length 0 gives an empty body and passes at once.
            do {
                body.clear();
                for (std::size_t i = 0; i < length; ++i) body += alphabet[random() % alphabet.size()];
            } while ((body + "\r\n").find(D) != std::string::npos || (body + D).find(D) != body.size());
            // The text so far ends in a delimiter; the CRLF completes its line and the next header
            // follows, so one delimiter closes a part and opens the next.
            bytes += "\r\nk:v\r\n\r\n" + body + D;
            events += "[k=v]" + body + "/";
        }
    }
    bytes += "--";
    events += "$";
    for (std::size_t piece : {0, 1, 5, 15, 16, 17, 31, 4096}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        EXPECT_EQ(parse(bytes, piece), events);
    }
}

TEST(MultipartStream, MalformedAndTruncatedStreamsFail) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"unexpected bytes after a delimiter", "----CORVANAEOFxx"},
        {"ends inside a body", "----CORVANAEOF\r\nk:v\r\n\r\nabc"},
        {"ends inside the headers", "----CORVANAEOF\r\nk:v\r\n"},
        {"ends right after a delimiter", "----CORVANAEOF\r\nk:v\r\n\r\nabc" + D},
        {"header block without its empty line", "----CORVANAEOF\r\n" + std::string(20000, 'h')},
    };
    for (const auto& [name, bytes] : cases) {
        for (std::size_t piece : {0, 1, 5, 4096}) {
            SCOPED_TRACE(std::string(name) + " / pieces of " + std::to_string(piece));
            // The exception may come from feed() or from finish(), as parse() runs both; input
            // that was cut off can be known as such at the end only.
            EXPECT_THROW(parse(bytes, piece), MalformedStreamException);
        }
    }
}

// ---------------------------------------------------------------------------
// Readers

struct Part {
    // A list and not a map: the order is kept, and tests can append a header or repeat a name.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Builds a whole stream: the opening delimiter without CRLF, then per part the line end,
// "name:value" lines, an empty line, the body and the next delimiter, and "--" at the end. No
// blank follows the colon, since the parser would keep it in the value.
std::string streamOf(const std::vector<Part>& parts) {
    std::string out = "----CORVANAEOF";
    for (const auto& p : parts) {
        out += "\r\n";
        for (const auto& [n, v] : p.headers) out += n + ":" + v + "\r\n";
        out += "\r\n" + p.body + D;
    }
    return out + "--";
}

std::string md5Text(std::string_view bytes) {
    return MD5Generator::generateMD5OfString(bytes);
}

// One chunk of a file. Without a digest the body's own is used; a test passes another to make the
// check fail.
Part chunkPart(const std::string& folder, const std::string& name, const std::string& body,
               const std::string& digest = "") {
    return {{{"fileName", name},
             {"filePath", folder},
             {"md5Checksum", digest.empty() ? md5Text(body) : digest},
             {"isAChunkFile", "true"}},
            body};
}

// Closes a file whose chunks went before: no body, the time in milliseconds and the progress as
// "1/2". Folder and name must be those of the chunks, or the open file fails.
Part endPart(const std::string& folder, const std::string& name, const std::string& modified,
             const std::string& count) {
    return {{{"fileName", name},
             {"filePath", folder},
             {"md5Checksum", ""},
             {"isAChunkFile", "false"},
             {"clientModifiedTime", modified},
             {"count", count}},
            ""};
}

// The default of 7 bytes cuts each 16-byte delimiter at least twice, so tests that do not choose a
// size still cross its borders. finish() throws on a cut-off stream, so tests of such streams call
// consume() themselves.
void feed(stream::DownloadStreamReader& reader, const std::string& bytes, std::size_t piece = 7) {
    for (std::size_t i = 0; i < bytes.size(); i += piece) reader.consume(std::string_view(bytes).substr(i, piece));
    reader.finish();
}

// File times count from another epoch than the system clock, so the time is converted with
// to_sys() before it is compared with the stream's Unix milliseconds.
std::int64_t modifiedMillis(const fsys::path& file) {
    auto since = fsys::last_write_time(file).time_since_epoch();
    auto sys = std::chrono::file_clock::to_sys(fsys::last_write_time(file));
    (void)since;
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// Every file below the folder.
std::set<std::string> filesUnder(const fsys::path& folder) {
    std::set<std::string> out;
    // Lists regular files by their path relative to the folder; empty folders go unseen. The
    // iterator throws when the folder itself is not there, so a test that may have written nothing
    // asks exists() first.
    for (const auto& e : fsys::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out.insert(fsys::relative(e.path(), folder).string());
    return out;
}

// dest is a name inside the temporary folder and is not created here. dir stands first because
// dest is built from it. The element collects progress and counts, so loops that use it set it
// back before each new reader.
class Readers : public ::testing::Test {
  protected:
    testing::TempDir dir;
    fsys::path dest = dir / "restore";
    RestoreElement element;
};

TEST_F(Readers, AChunkStreamRestoresTwoFilesWithTheirTimesAndProgress) {
    const std::string folder = "/home/u/docs";
    std::string bytes = streamOf({chunkPart(folder, "a.txt", "hel"), chunkPart(folder, "a.txt", "lo"),
                                  endPart(folder, "a.txt", "1600000000123", "1/2"),
                                  chunkPart(folder + "/sub", "b.txt", "wor"), chunkPart(folder + "/sub", "b.txt", "ld"),
                                  endPart(folder + "/sub", "b.txt", "1600000000456", "2/2")});
    for (std::size_t piece : {1, 7, 4096}) {
        SCOPED_TRACE(piece);
        // Starts afresh, since files or progress left by the last piece size could hide a failure
        // in this one.
        fsys::remove_all(dest);
        element = RestoreElement{};
        stream::ChunkStreamReader reader(dest.string(), element);
        feed(reader, bytes, piece);
        // The readers' result: 4 when all went well, 2 as soon as one file failed, as the tests
        // below show.
        EXPECT_EQ(reader.result(), 4);
        EXPECT_EQ(testing::readFile(dest / "home/u/docs/a.txt"), "hello");
        EXPECT_EQ(testing::readFile(dest / "home/u/docs/sub/b.txt"), "world");
        EXPECT_EQ(modifiedMillis(dest / "home/u/docs/a.txt"), 1600000000123);
        EXPECT_EQ(modifiedMillis(dest / "home/u/docs/sub/b.txt"), 1600000000456);
        // The trailing blank belongs to the value the reader stores.
        EXPECT_EQ(element.restoreCount, "2/2 ");
        EXPECT_EQ(element.fileBeingRestored, "b.txt");
        EXPECT_EQ(filesUnder(dest).size(), 2u);  // no temporary file left
    }
}

TEST_F(Readers, ACompressedChunkIsCheckedPackedAndWrittenUnpacked) {
    const std::string text(10000, 'z');
    auto packed = xml::gzip(text);
    std::string body(packed.begin(), packed.end());
    // The digest is taken over the packed bytes, the only ones chunkPart() sees, so the reader
    // must check before it unpacks. The header's value is accepted in upper case.
    Part chunk = chunkPart("/d", "c.txt", body);
    chunk.headers.emplace_back("isCompressed", "TRUE");
    stream::ChunkStreamReader reader(dest.string(), element);
    feed(reader, streamOf({chunk, endPart("/d", "c.txt", "0", "1/1")}));
    EXPECT_EQ(reader.result(), 4);
    EXPECT_EQ(testing::readFile(dest / "d/c.txt"), text);
}

TEST_F(Readers, ABadDigestLeavesThatFileAloneAndRestoresTheOthers) {
    testing::writeFile(dest / "d/bad.txt", "the user's own content");
    stream::ChunkStreamReader reader(dest.string(), element);
    // The first chunk of bad.txt fails its digest, and the good second chunk does not rescue the
    // file. The user's content can stay because the chunks gather in a temporary file and do not
    // touch the target on the way.
    feed(reader, streamOf({chunkPart("/d", "bad.txt", "new", md5Text("other")), chunkPart("/d", "bad.txt", "er"),
                           endPart("/d", "bad.txt", "1600000000000", "1/2"), chunkPart("/d", "good.txt", "fine"),
                           endPart("/d", "good.txt", "1600000000000", "2/2")}));
    EXPECT_EQ(reader.result(), 2);
    EXPECT_EQ(testing::readFile(dest / "d/bad.txt"), "the user's own content");
    EXPECT_EQ(testing::readFile(dest / "d/good.txt"), "fine");
    EXPECT_EQ(filesUnder(dest), (std::set<std::string>{"d/bad.txt", "d/good.txt"}));
}

TEST_F(Readers, AChunkOrEndPartNamingAnotherFileFailsTheOpenFile) {
    // The letters' case tells the chunks apart: "aaAA" is a.txt whole and in order.
    const Part a1 = chunkPart("/d", "a.txt", "aa"), a2 = chunkPart("/d", "a.txt", "AA");
    const Part b1 = chunkPart("/d/sub", "b.txt", "bb"), b2 = chunkPart("/d/sub", "b.txt", "BB");
    const Part aEnd = endPart("/d", "a.txt", "1600000000000", "1/2");
    const Part bEnd = endPart("/d/sub", "b.txt", "1600000000000", "2/2");
    struct Case {
        const char* what;
        std::vector<Part> parts;
        int result;
        std::map<std::string, std::string> files;  // what the destination holds afterwards
    };
    // A file is known by folder and name together. In the case "a closed by b's end part, then b
    // whole", the stray end part fails a and does not count for b; b's chunks then open a new file
    // that its own end part places, and the result stays 2 because of a.
    const std::vector<Case> cases = {
        {"a then b, no end part of a", {a1, a2, b1, b2, bEnd}, 2, {{"d/sub/b.txt", "bbBB"}}},
        {"b then a, no end part of b", {b1, b2, a1, a2, aEnd}, 2, {{"d/a.txt", "aaAA"}}},
        {"same folder, other name",
         {a1, chunkPart("/d", "c.txt", "cc"), endPart("/d", "c.txt", "0", "1/1")},
         2,
         {{"d/c.txt", "cc"}}},
        {"a failed file followed by another without its end part",
         {chunkPart("/d", "a.txt", "aa", md5Text("x")), a2, b1, b2, bEnd},
         2,
         {{"d/sub/b.txt", "bbBB"}}},
        {"a's chunks closed by b's end part", {a1, a2, bEnd}, 2, {}},
        {"a's chunks closed by an end part of a's name in another folder",
         {a1, a2, endPart("/d/sub", "a.txt", "1600000000000", "1/1")},
         2,
         {}},
        {"a closed by b's end part, then b whole", {a1, bEnd, b1, b2, bEnd}, 2, {{"d/sub/b.txt", "bbBB"}}},
        {"each file with its end part",
         {a1, a2, aEnd, b1, b2, bEnd},
         4,
         {{"d/a.txt", "aaAA"}, {"d/sub/b.txt", "bbBB"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fsys::remove_all(dest);
        element = RestoreElement{};
        stream::ChunkStreamReader reader(dest.string(), element);
        feed(reader, streamOf(c.parts));
        EXPECT_EQ(reader.result(), c.result);
        std::map<std::string, std::string> files;
        // The cases that restore no file may leave no destination at all, and filesUnder() would
        // throw.
        if (fsys::exists(dest))
            for (const auto& name : filesUnder(dest)) files[name] = testing::readFile(dest / name);
        // Comparing the full map also shows that no temporary file is left behind.
        EXPECT_EQ(files, c.files);
    }
}

TEST_F(Readers, EachReaderWritesNothingOutsideTheDestination) {
    struct Entry {
        const char* folder;
        const char* name;
    };
    // Parent steps with either slash, absolute and empty names and control characters: in each
    // pair the folder or the name gives no acceptable place below the destination.
    const std::vector<Entry> hostile = {{"/d", "../escape.txt"},
                                        {"/d/../../..", "escape.txt"},
                                        {"/d", "/tmp/escape.txt"},
                                        {"/d", ".."},
                                        {"/d", "del\x7Fname"},
                                        {"..\\..", "escape.txt"},
                                        {"/d", ""},
                                        {"/d\x01", "ctl.txt"}};
    for (const auto& h : hostile) {
        SCOPED_TRACE(std::string(h.folder) + " | " + h.name);
        // Empties the whole temporary folder, not just the destination, because the check at the
        // end looks for files beside it too.
        fsys::remove_all(dir.path());
        fsys::create_directories(dest);
        RestoreElement e;
        stream::ChunkStreamReader chunks(dest.string(), e);
        // The file behind the refused one shows that a refusal costs one file and the stream goes
        // on.
        feed(chunks, streamOf({chunkPart(h.folder, h.name, "x"), endPart(h.folder, h.name, "0", "1/1"),
                               chunkPart("/ok", "ok.txt", "y"), endPart("/ok", "ok.txt", "0", "1/1")}));
        EXPECT_EQ(chunks.result(), 2);
        stream::WholeFileStreamReader whole(dest.string(), e);
        feed(whole,
             streamOf({Part{{{"fileName", h.name}, {"filePath", h.folder}, {"md5Checksum", md5Text("x")}}, "x"}}));
        EXPECT_EQ(whole.result(), 2);
        stream::SyncStreamReader sync(fs::SyncRoot(dest, "d"), {});
        feed(sync,
             streamOf({Part{{{"fileName", h.name}, {"filePath", h.folder}, {"md5Checksum", md5Text("x")}}, "x"}}));
        EXPECT_EQ(sync.result(), 2);
        // Only the good file, inside the destination.
        EXPECT_EQ(filesUnder(dir.path()), (std::set<std::string>{"restore/ok/ok.txt"}));
    }
}

TEST_F(Readers, TheRestoreLevelDecidesThePathBelowTheDestination) {
    struct Case {
        const char* level;
        Text devicePath;
        Text fileName;
        bool allVersions;
        const char* partFolder;
        const char* expected;  // below the destination; empty: refused
    };
    // With no device path the part's full path is kept. With a chosen folder that folder is cut
    // off the front, by whole components: /home/u/docsX begins with the same letters as
    // /home/u/docs and is still refused. With a file name too, the chosen name wins over the
    // part's x.txt, except when all versions are restored and the part's own name is kept.
    const std::vector<Case> cases = {
        {"device", {}, {}, false, "/home/u/docs/sub", "home/u/docs/sub/x.txt"},
        {"folder", "/home/u/docs", {}, false, "/home/u/docs/sub", "sub/x.txt"},
        {"folder, the chosen folder itself", "/home/u/docs", {}, false, "/home/u/docs", "x.txt"},
        {"folder, a look-alike sibling", "/home/u/docs", {}, false, "/home/u/docsX", ""},
        {"folder, another tree", "/home/u/docs", {}, false, "/etc", ""},
        {"file", "/home/u/docs", "chosen.txt", false, "/home/u/docs", "chosen.txt"},
        {"file, all versions", "/home/u/docs", "chosen.txt", true, "/home/u/docs", "x.txt"},
        {"device, from Windows", {}, {}, false, "C:\\Users\\u\\docs", "C_DRIVE/Users/u/docs/x.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        RestoreElement e;
        e.devicePath = c.devicePath;
        e.fileName = c.fileName;
        e.restoreAllVersions = c.allVersions;
        if (std::string(c.expected).empty()) {
            EXPECT_THROW(stream::restoreDestination(c.partFolder, "x.txt", e, dest.string(), true),
                         stream::PartFailure);
        } else {
            EXPECT_EQ(stream::restoreDestination(c.partFolder, "x.txt", e, dest.string(), true), dest / c.expected);
        }
    }
}

TEST_F(Readers, OnlyTheDriveOfAPathBackedUpFromWindowsIsRenamed) {
    // A ":" is a legal character of a Linux name; only a path backed up from
    // Windows begins with a drive, and "C:" lands in "C_DRIVE".
    struct Case {
        const char* what;
        const char* partFolder;
        const char* partName;
        const char* chosenFolder;  // the folder of a folder or file restore
        const char* device;        // below the destination: the whole device
        const char* folder;        // the chosen folder
        const char* file;          // the file alone
    };
    // The third case traced: C:\data becomes C_DRIVE/data for the whole device, data once the
    // chosen C: is cut off, and nothing but a.txt for the file alone. In the second, C: is not the
    // first component and stays as it is.
    const std::vector<Case> cases = {
        {"a ':' in a Linux name", "ROOT/home/u/docs", "a:b.txt", "ROOT/home/u/docs", "ROOT/home/u/docs/a:b.txt",
         "a:b.txt", "a:b.txt"},
        {"a Linux folder named like a drive", "ROOT/home/u/docs/C:", "in.txt", "ROOT/home/u/docs",
         "ROOT/home/u/docs/C:/in.txt", "C:/in.txt", "in.txt"},
        {"a path from Windows", "C:\\data", "a.txt", "C:", "C_DRIVE/data/a.txt", "data/a.txt", "a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreElement device;
        EXPECT_EQ(stream::restoreDestination(c.partFolder, c.partName, device, dest.string(), true), dest / c.device);
        RestoreElement folder;
        folder.devicePath = c.chosenFolder;
        // An empty file name counts as none, which makes this a folder restore; both fields set,
        // as below, mean one file.
        folder.fileName = "";
        EXPECT_EQ(stream::restoreDestination(c.partFolder, c.partName, folder, dest.string(), true), dest / c.folder);
        RestoreElement file;
        file.devicePath = c.partFolder;
        file.fileName = c.partName;
        EXPECT_EQ(stream::restoreDestination(c.partFolder, c.partName, file, dest.string(), true), dest / c.file);
    }
}

TEST_F(Readers, TheFolderAskedForAndTheStreamsFoldersCompareInTheStoredForm) {
    // The backup stores a Linux folder as "ROOT" + its path; a restore may
    // ask for it in that form, with a "/" in front (the restore window), with
    // a trailing "/", or by its local path.
    struct Case {
        const char* asked;
        const char* partFolder;
        const char* expected;  // below the destination; empty: refused
    };
    // A leading or trailing "/" and the ROOT in front make no difference: "/ROOT/home/u/docs/" and
    // "ROOT/home/u/docs" both mean home/u/docs. ROOTX is a name like any other, and a part's
    // "home/u/docs" with neither ROOT nor "/" does not match, so both are refused. A folder above
    // the one asked for is refused as well.
    const std::vector<Case> cases = {
        {"/home/u/docs", "ROOT/home/u/docs/sub", "sub/x.txt"},
        {"/home/u/docs/", "ROOT/home/u/docs", "x.txt"},
        {"ROOT/home/u/docs", "ROOT/home/u/docs/sub", "sub/x.txt"},
        {"ROOT/home/u/docs/", "ROOT/home/u/docs/sub", "sub/x.txt"},
        {"/ROOT/home/u/docs", "ROOT/home/u/docs/sub", "sub/x.txt"},
        {"/ROOT/home/u/docs/", "ROOT/home/u/docs", "x.txt"},
        {"/ROOT/home/u/docs", "/ROOT/home/u/docs/sub/", "sub/x.txt"},
        {"/ROOT", "ROOT/", "x.txt"},
        {"/", "ROOT/home", "home/x.txt"},
        {"/ROOT/home/u/docs", "ROOT/home/u/docsX", ""},
        {"/ROOT/home/u/docs", "ROOT/home/u", ""},
        {"/ROOT/home/u/docs", "home/u/docs", ""},
        {"/home/u/docs", "ROOTX/home/u/docs", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.asked) + " | " + c.partFolder);
        RestoreElement e;
        e.devicePath = c.asked;
        e.fileName = "";
        if (std::string(c.expected).empty()) {
            EXPECT_THROW(stream::restoreDestination(c.partFolder, "x.txt", e, dest.string(), true),
                         stream::PartFailure);
            // restoreDestination() counts the refusal itself; the element is new for each case, so
            // the count is 1 or 0.
            EXPECT_EQ(e.filesRefused, 1u);
        } else {
            EXPECT_EQ(stream::restoreDestination(c.partFolder, "x.txt", e, dest.string(), true), dest / c.expected);
            EXPECT_EQ(e.filesRefused, 0u);
        }
    }
}

TEST_F(Readers, EachReaderCountsTheFilesItRestoredAndRefused) {
    // b.txt lies outside the folder asked for: two files are restored, one is refused, and the
    // refusal alone makes the result 2. The others land below the destination without the leading
    // d.
    const std::string bytes =
        streamOf({chunkPart("ROOT/d", "a.txt", "aa"), endPart("ROOT/d", "a.txt", "0", "1/3"),
                  chunkPart("ROOT/elsewhere", "b.txt", "bb"), endPart("ROOT/elsewhere", "b.txt", "0", "2/3"),
                  chunkPart("ROOT/d/sub", "c.txt", "cc"), endPart("ROOT/d/sub", "c.txt", "0", "3/3")});
    RestoreElement chunks;
    chunks.devicePath = "/ROOT/d";
    stream::ChunkStreamReader reader(dest.string(), chunks);
    feed(reader, bytes);
    EXPECT_EQ(reader.result(), 2);
    EXPECT_EQ(chunks.filesRestored, std::size_t{2});
    EXPECT_EQ(chunks.filesRefused, 1u);
    EXPECT_EQ(filesUnder(dest), (std::set<std::string>{"a.txt", "sub/c.txt"}));

    fsys::remove_all(dest);
    RestoreElement whole;
    whole.devicePath = "/d";
    stream::WholeFileStreamReader wholeReader(dest.string(), whole);
    // The one file lies outside the folder asked for, so the counts are 0 restored and 1 refused;
    // a whole-file stream is held to the same folder rule as a chunk stream.
    feed(wholeReader,
         streamOf({Part{{{"fileName", "a.txt"}, {"filePath", "ROOT/other"}, {"md5Checksum", md5Text("x")}}, "x"}}));
    EXPECT_EQ(wholeReader.result(), 2);
    EXPECT_EQ(whole.filesRestored, std::size_t{0});
    EXPECT_EQ(whole.filesRefused, 1u);
}

// The parts of `content` as the backup's splitter writes them with
// compression on (parts of `partMiB` MiB), each with the digest its name
// carries, as chunks of one file "/d/c.bin" followed by its end part.
std::string streamOfSplitFile(const fsys::path& work, const std::string& content, std::int32_t partMiB) {
    // Parts of an earlier case would otherwise be read back as parts of this one.
    fsys::remove_all(work);
    fsys::create_directories(work / "parts");
    testing::writeFile(work / "source.bin", content);
    CorvanaFileSystemUtils().splitAndWrite(work / "source.bin", work / "parts", partMiB, true);
    // A directory is listed in no fixed order; the set sorts the parts by name, and the chunks
    // must go out in the file's order.
    std::set<fsys::path> parts;
    for (const auto& e : fsys::directory_iterator(work / "parts")) parts.insert(e.path());
    std::vector<Part> stream;
    for (const auto& part : parts) {
        const std::string name = part.filename().string();
        // A part's name holds its digest behind the first dot; sending that one puts the
        // splitter's digest to the test and not one made here.
        Part chunk = chunkPart("/d", "c.bin", testing::readFile(part), name.substr(name.find('.') + 1));
        chunk.headers.emplace_back("isCompressed", "true");
        stream.push_back(chunk);
    }
    stream.push_back(endPart("/d", "c.bin", "0", "1/1"));
    return streamOf(stream);
}

TEST_F(Readers, AChunkRestoresWhateverPartABackupWritesAndNoMore) {
    // Deflate packs zeros about 1000 times: disk images and preallocated
    // files make such parts. The reader knows no policy: a part written
    // under a larger part size than the restoring device's policy names
    // today, or on another device, restores all the same.
    std::string text;
    // 8 MiB of digests of 0, 1, 2 and so on, text that packs far less well than zeros.
    for (int i = 0; text.size() < (std::size_t{8} << 20); ++i) text += md5Text(std::to_string(i));
    const auto zeros = [](std::size_t mib) { return std::string(mib << 20, '\0'); };
    struct Case {
        const char* what;
        std::int32_t partMiB;  // the part size the backup split the file with
        std::string content;
    };
    // The last case has 32 MiB in two parts: the first is 8 MiB of text and 8 MiB of zeros, the
    // second 16 MiB of zeros.
    const std::vector<Case> restored = {
        {"4 MiB of zeros in a part of 4 MiB", 4, zeros(4)},
        {"16 MiB of zeros in one part", 16, zeros(16)},
        {"64 MiB of zeros in one part", 64, zeros(64)},
        {"8 MiB of text then 24 MiB of zeros in parts of 16 MiB", 16, text + zeros(24)},
    };
    for (const auto& c : restored) {
        SCOPED_TRACE(c.what);
        fsys::remove_all(dest);
        element = RestoreElement{};
        const std::string bytes = streamOfSplitFile(dir / "work", c.content, c.partMiB);
        stream::ChunkStreamReader reader(dest.string(), element);
        // 64 KiB at a time, since the default of 7 bytes would take a great many calls on streams
        // of this size.
        feed(reader, bytes, 1 << 16);
        EXPECT_EQ(reader.result(), 4);
        // file_size() below throws for a file that is not there, which would end the test and drop
        // the cases still to come.
        if (!fsys::exists(dest / "d/c.bin")) {
            ADD_FAILURE() << "not restored";
            continue;
        }
        ASSERT_EQ(fsys::file_size(dest / "d/c.bin"), c.content.size());
        // Digests are compared, not the contents, so a failure does not print megabytes.
        EXPECT_EQ(md5Text(testing::readFile(dest / "d/c.bin")), md5Text(c.content));
    }

    // A chunk that adds more to its file than the bound is refused before
    // more than the bound reaches the disk, and the file there stays as it
    // was: one byte over the largest part a backup writes (2047 MiB, a
    // packed chunk made of gzip members of 1 MiB of zeros each), and, under
    // a smaller bound, a packed and a plain chunk one byte over it.
    const auto packed = [](std::string_view content) {
        const auto bytes = xml::gzip(content);
        return std::string(bytes.begin(), bytes.end());
    };
    std::string overTheProtocol;
    const std::string mebibyte = packed(zeros(1));
    // Gzip members set end to end unpack to their contents joined, so this text unpacks to 2047
    // times 1 MiB, and the member added below makes it one byte more, without the test holding
    // that much in memory.
    for (std::size_t i = 0; i < (stream::MAX_CHUNK_BYTES >> 20); ++i) overTheProtocol += mebibyte;
    overTheProtocol += packed(std::string(1, '\0'));
    const std::size_t small = std::size_t{1} << 20;
    struct Refused {
        const char* what;
        std::size_t bound;
        std::string body;
        bool compressed;
    };
    // In each row the unpacked body is one byte longer than the bound, so a limit that is off by
    // one shows up.
    const std::vector<Refused> refused = {
        {"one byte over the largest part a backup writes", stream::MAX_CHUNK_BYTES, overTheProtocol, true},
        {"packed, one byte over a smaller bound", small, packed(std::string(small + 1, 'z')), true},
        {"plain, one byte over a smaller bound", small, std::string(small + 1, 'z'), false},
    };
    const std::string own = "the user's own content";
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        fsys::remove_all(dest);
        testing::writeFile(dest / "d/c.bin", own);
        element = RestoreElement{};
        Part chunk = chunkPart("/d", "c.bin", c.body);
        if (c.compressed) chunk.headers.emplace_back("isCompressed", "true");
        const std::string bytes = streamOf({chunk, endPart("/d", "c.bin", "0", "1/1")});
        stream::ChunkStreamReader reader(dest.string(), element, c.bound);
        // All of the chunk's body, not its end: what went to the temporary
        // file so far stays within the bound.
        const std::size_t bodyEnd = bytes.find(D, bytes.find("\r\n\r\n"));
        reader.consume(std::string_view(bytes).substr(0, bodyEnd));
        std::uintmax_t written = 0;
        // Counts the user's own file as well as the temporary one, hence own.size() on top of the
        // bound.
        for (const auto& e : fsys::directory_iterator(dest / "d")) written += e.file_size();
        EXPECT_LE(written, c.bound + own.size());
        // The chunk's delimiter and the file's end part arrive after all; they must not bring the
        // refused file back.
        reader.consume(std::string_view(bytes).substr(bodyEnd));
        reader.finish();
        EXPECT_EQ(reader.result(), 2);
        EXPECT_EQ(filesUnder(dest), std::set<std::string>{"d/c.bin"});
        EXPECT_EQ(testing::readFile(dest / "d/c.bin"), own);
    }
}

TEST_F(Readers, InADestinationTheUserDoesNotOwnWhatTheRestoreMakesIsKeptFromOthers) {
    // The destination belongs to the user running the test (their own), or,
    // as with /tmp, to root while another user restores (made as root, the
    // restoring user set through the ownership seam).
    struct AsUser {
        explicit AsUser(std::optional<uid_t> user) { fs::RestoreTree::setUserForTesting(user); }
        // Undoes the setting on any way out of the case, a failed ASSERT included; the setting is
        // static and would otherwise reach the tests that follow.
        ~AsUser() { fs::RestoreTree::setUserForTesting(std::nullopt); }
    };
    // The mask can be read only by setting it, so 0 is put in for a moment and the old value goes
    // straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct Case {
        const char* what;
        std::optional<uid_t> user;
        unsigned folders, files;  // permission bits
    };
    // With the common mask 022 the first row expects folders 0755 and files 0644. 4242 is a user
    // id that does not own the destination, which root has made.
    const std::vector<Case> cases = {
        {"the user's own destination: as the umask makes them", std::nullopt, 0777 & ~mask, 0666 & ~mask},
        {"root's destination: private", 4242, 0700, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The skip leaves the whole test, so the row that works for any user comes first.
        if (c.user && ::geteuid() != 0) GTEST_SKIP() << "root's folder for another user needs root";
        const AsUser as(c.user);
        fsys::remove_all(dest);
        fsys::create_directories(dest);
        element = RestoreElement{};
        // The reader's folder lies two levels below the checked destination; e2e and Docs are
        // therefore made by the restore, and their bits are checked with the rest.
        element.checkedDestination = dest.string();
        stream::ChunkStreamReader reader((dest / "e2e" / "Docs").string(), element);
        feed(reader, streamOf({chunkPart("/d", "a.txt", "alpha"), endPart("/d", "a.txt", "0", "1/2"),
                               chunkPart("/d/sub", "b.txt", "beta"), endPart("/d/sub", "b.txt", "0", "2/2")}));
        EXPECT_EQ(reader.result(), 4);
        const auto bits = [](const fsys::path& p) { return static_cast<unsigned>(fsys::status(p).permissions()); };
        for (const char* folder : {"e2e", "e2e/Docs", "e2e/Docs/d", "e2e/Docs/d/sub"})
            EXPECT_EQ(bits(dest / folder), c.folders) << folder;
        for (const char* file : {"e2e/Docs/d/a.txt", "e2e/Docs/d/sub/b.txt"})
            EXPECT_EQ(bits(dest / file), c.files) << file;
        EXPECT_EQ(testing::readFile(dest / "e2e/Docs/d/sub/b.txt"), "beta");
    }
}

TEST_F(Readers, TheTemporaryFilesOfDeadProcessesAreRemoved) {
    // A process that has ended: its pid names no process.
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    // _exit() leaves without running the exit steps of the test program, which belong to the
    // parent.
    if (dead == 0) ::_exit(0);
    // Until it is waited for, an ended child still holds its pid and would look alive.
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string deadPid = std::to_string(dead), ownPid = std::to_string(::getpid()),
                      parentPid = std::to_string(::getppid());
    struct Case {
        std::string name;
        bool removed;
    };
    // What is removed has the form dot, name, pid, a field such as 1f2e or abc, a number and
    // .qntmp, with a pid that names no process. A living pid, a name without the leading dot, xyz
    // in the field after the pid or anything behind .qntmp keeps the file.
    const std::vector<Case> cases = {
        {".a.txt." + deadPid + ".1f2e.0.qntmp", true},      {".b.with.dots.txt." + deadPid + ".abc.12.qntmp", true},
        {".a.txt." + ownPid + ".1f2e.0.qntmp", false},      {".a.txt." + parentPid + ".1f2e.0.qntmp", false},
        {"a.txt." + deadPid + ".1f2e.0.qntmp", false},      {".a.txt." + deadPid + ".xyz.0.qntmp", false},
        {".a.txt." + deadPid + ".1f2e.0.qntmp.bak", false}, {"report.qntmp", false},
    };
    fsys::create_directories(dest);
    for (const auto& c : cases) testing::writeFile(dest / c.name, "x");
    fsys::create_directories(dest / "sub");
    // Fits the pattern in full but lies one folder down: the cleanup does not go into subfolders.
    testing::writeFile(dest / "sub" / (".deep." + deadPid + ".1.2.qntmp"), "x");
    stream::removeLeftoverTemporaries(dest);
    for (const auto& c : cases) EXPECT_EQ(fsys::exists(dest / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fsys::exists(dest / "sub" / (".deep." + deadPid + ".1.2.qntmp")));
}

TEST_F(Readers, AWholeFileStreamChecksEachFile) {
    testing::writeFile(dest / "d/b.txt", "kept");
    stream::WholeFileStreamReader reader(dest.string(), element);
    // A part is a whole file here, with no end part to close it. b.txt fails its digest and keeps
    // its old content, but the progress still moves on to 2/2.
    feed(reader,
         streamOf({Part{{{"fileName", "a.txt"},
                         {"filePath", "/d"},
                         {"md5Checksum", md5Text("alpha")},
                         {"clientModifiedTime", "1500000000000"},
                         {"count", "1/2"}},
                        "alpha"},
                   Part{{{"fileName", "b.txt"}, {"filePath", "/d"}, {"md5Checksum", md5Text("nope")}, {"count", "2/2"}},
                        "beta"}}));
    EXPECT_EQ(reader.result(), 2);
    EXPECT_EQ(testing::readFile(dest / "d/a.txt"), "alpha");
    EXPECT_EQ(modifiedMillis(dest / "d/a.txt"), 1500000000000);
    EXPECT_EQ(testing::readFile(dest / "d/b.txt"), "kept");
    EXPECT_EQ(element.restoreCount, "2/2 ");
}

TEST_F(Readers, TheSyncReaderTellsDataPartsFromStatusParts) {
    struct Status {
        bool success;
        std::string name, path;
        int status;
    };
    std::vector<Status> statuses;
    testing::writeFile(dest / "docs/sub/bad.txt", "local");
    stream::SyncStreamReader::Hooks hooks;
    hooks.onStatus = [&](bool ok, const std::string& n, const std::string& p, int s) {
        statuses.push_back({ok, n, p, s});
    };
    stream::SyncStreamReader reader(fs::SyncRoot(dest, "docs"), hooks);
    // An absent kind or digest leaves the header out, which is not the same as an empty one; a
    // part must count as data with either form of kind.
    auto data = [](const char* path, const char* name, const std::string& body, Text kind, Text digest) {
        Part p{{{"fileName", name}, {"filePath", path}}, body};
        if (digest) p.headers.emplace_back("md5Checksum", *digest);
        if (kind) p.headers.emplace_back("isAChunkFile", *kind);
        return p;
    };
    auto status = [](const char* path, const char* name, const char* kind, const char* code) {
        return Part{{{"fileName", name}, {"filePath", path}, {"isAChunkFile", kind}, {"downloadStatus", code}}, ""};
    };
    // Parts whose isAChunkFile is absent, empty or TRUE are data; "false", "no" and "x" all make a
    // status part. A data part waits for its status part before it is placed: a.txt and b.txt get
    // one, c.txt and nodigest.txt do not, and bad.txt gets one with 507 after failing its digest.
    feed(reader, streamOf({data("docs", "a.txt", "A", {}, md5Text("A")), status("docs", "a.txt", "false", "0"),
                           data("docs\\sub", "b.txt", "B", "TRUE", md5Text("B")),
                           status("docs\\sub", "b.txt", "no", ""), data("docs\\sub", "c.txt", "C", "", md5Text("C")),
                           data("docs/sub", "bad.txt", "new", {}, md5Text("x")),
                           status("docs/sub", "bad.txt", "x", "507"), data("docs", "nodigest.txt", "N", {}, {})}));
    EXPECT_EQ(reader.result(), 2);
    EXPECT_EQ(testing::readFile(dest / "docs/a.txt"), "A");
    EXPECT_EQ(testing::readFile(dest / "docs/sub/b.txt"), "B");
    // A file whose status part never came is not placed.
    EXPECT_FALSE(fsys::exists(dest / "docs/sub/c.txt"));
    EXPECT_EQ(testing::readFile(dest / "docs/sub/bad.txt"), "local");
    EXPECT_FALSE(fsys::exists(dest / "docs/nodigest.txt"));
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_TRUE(statuses[0].success);
    // The hook gets the folder as the status part spells it, backslash included, and an empty
    // downloadStatus reads as 0.
    EXPECT_EQ(statuses[1].path, "docs\\sub");
    EXPECT_EQ(statuses[1].status, 0);
    EXPECT_FALSE(statuses[2].success);
    EXPECT_EQ(statuses[2].status, 507);
}

TEST_F(Readers, AStatusPartNamesItsDataPartsFolderByComponents) {
    struct Case {
        const char* dataFolder;
        const char* statusFolder;
        bool placed;
    };
    // Either slash separates components, and the components must then be equal, case included.
    // "docs//sub" is no match, so the doubled slash is not folded into one.
    const std::vector<Case> cases = {
        {"docs\\sub", "docs/sub", true},    {"docs/sub", "docs\\sub", true},
        {"docs\\sub", "docs\\sub", true},   {"docs\\sub", "docs/Sub", false},
        {"docs\\sub", "docs/sub/x", false}, {"docs\\sub", "docs", false},
        {"docs\\sub", "docs//sub", false},  {"docs", "DOCS", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dataFolder) + " then " + c.statusFolder);
        fsys::remove_all(dest);
        bool success = false;
        stream::SyncStreamReader::Hooks hooks;
        hooks.onStatus = [&](bool ok, const std::string&, const std::string&, int) { success = ok; };
        stream::SyncStreamReader reader(fs::SyncRoot(dest, "docs"), hooks);
        feed(reader,
             streamOf({{{{"fileName", "a.txt"}, {"filePath", c.dataFolder}, {"md5Checksum", md5Text("A")}}, "A"},
                       {{{"fileName", "a.txt"}, {"filePath", c.statusFolder}, {"isAChunkFile", "false"}}, ""}}));
        EXPECT_EQ(success, c.placed);
        EXPECT_EQ(fsys::exists(dest / "docs/sub/a.txt") || fsys::exists(dest / "docs/a.txt"), c.placed);
        EXPECT_EQ(reader.result(), c.placed ? 4 : 2);
    }
}

// A folder of the sync folder the hooks keep from being made (a shared
// folder the run holds back): a part below it is placed only while it is
// there; other missing folders are made as before.
TEST_F(Readers, ASyncPartNeverMakesAFolderTheHooksKeepUnmade) {
    const std::vector<std::tuple<bool, const char*, const char*>> cases = {
        // the kept folder there, the part's folder, the file it lands in
        {false, "docs\\shared", "docs/shared/a.txt"},
        {false, "docs\\shared\\sub", "docs/shared/sub/a.txt"},
        {true, "docs\\shared", "docs/shared/a.txt"},
        {true, "docs\\shared\\sub", "docs/shared/sub/a.txt"},
    };
    for (const auto& [there, folder, file] : cases) {
        SCOPED_TRACE(std::string(folder) + (there ? " (there)" : " (missing)"));
        fsys::remove_all(dest);
        fsys::create_directories(dest / "docs");
        if (there) fsys::create_directories(dest / "docs/shared");
        std::map<std::string, bool> closed;
        stream::SyncStreamReader::Hooks hooks;
        // The name is asked relative to the sync folder: "shared", not "docs/shared". The part in
        // docs\shared\sub is held back by the same answer, since its parent would have to be made
        // first.
        hooks.notToMake = [](const std::string& name) { return name == "shared"; };
        hooks.onStatus = [&](bool ok, const std::string&, const std::string& path, int) { closed[path] = ok; };
        stream::SyncStreamReader reader(fs::SyncRoot(dest, "docs"), hooks);
        const auto part = [](const std::string& path) -> std::vector<Part> {
            return {{{{"fileName", "a.txt"}, {"filePath", path}, {"md5Checksum", md5Text("A")}}, "A"},
                    {{{"fileName", "a.txt"}, {"filePath", path}, {"isAChunkFile", "false"}}, ""}};
        };
        std::vector<Part> parts = part(folder);
        // A second file in a folder that is not held back: it must be placed in each case, also
        // behind a failed one.
        for (Part& p : part("docs\\other")) parts.push_back(std::move(p));
        feed(reader, streamOf(parts));
        EXPECT_EQ(fsys::exists(dest / "docs/shared"), there);
        EXPECT_EQ(fsys::exists(dest / file), there);
        // A held-back part is reported as failed, not left out, under the folder as the stream
        // spells it.
        EXPECT_EQ(closed, (std::map<std::string, bool>{{folder, there}, {"docs\\other", true}}));
        EXPECT_EQ(testing::readFile(dest / "docs/other/a.txt"), "A") << "a folder not kept is made";
        EXPECT_EQ(reader.result(), there ? 4 : 2);
    }
}

TEST_F(Readers, ASyncStreamCutAnywhereLeavesOnDiskExactlyTheEntriesItClosed) {
    auto data = [](const char* name, const std::string& body) {
        return Part{{{"fileName", name}, {"filePath", "docs"}, {"md5Checksum", md5Text(body)}}, body};
    };
    auto status = [](const char* name) {
        return Part{{{"fileName", name}, {"filePath", "docs"}, {"isAChunkFile", "false"}, {"downloadStatus", "0"}}, ""};
    };
    const std::string bytes =
        streamOf({data("a.txt", "alpha"), status("a.txt"), data("b.txt", "bravo"), status("b.txt")});
    // Each cut is where a cancel or a broken connection could end the
    // reply: the reader is then abandoned.
    for (std::size_t cut = 0; cut <= 2 * bytes.size() + 1; ++cut) {
        // Both ways of receiving a file: without a name, and named.
        const bool nameless = cut <= bytes.size();
        // One loop does both ways. With a stream of 10 bytes, cuts 0 to 10 are the nameless runs
        // at 0 to 10, and cuts 11 to 21 are the named runs at 0 to 10 again.
        const std::size_t at = nameless ? cut : cut - bytes.size() - 1;
        SCOPED_TRACE(std::to_string(at) + (nameless ? " nameless" : " named"));
        fsys::create_directories(dest / "docs");
        for (const auto& f : filesUnder(dest / "docs")) fsys::remove(dest / "docs" / f);
        std::set<std::string> closed;
        stream::SyncStreamReader::Hooks hooks;
        hooks.nameless = nameless;
        hooks.onStatus = [&](bool ok, const std::string& n, const std::string&, int) {
            if (ok) closed.insert(n);
        };
        stream::SyncStreamReader reader(fs::SyncRoot(dest, "docs"), hooks);
        reader.consume(std::string_view(bytes).substr(0, at));
        // finish() is for the whole stream; one that stops earlier is given up with abandon(),
        // which has to clear what was received but not closed.
        if (at < bytes.size()) {
            reader.abandon();
        } else {
            reader.finish();
            EXPECT_EQ(closed, (std::set<std::string>{"a.txt", "b.txt"}));
        }
        // Holds both ways: a file on disk has been reported, and a reported one is on disk. A
        // leftover temporary file would fail it too.
        EXPECT_EQ(filesUnder(dest / "docs"), closed);
    }
}

TEST_F(Readers, WithPlacementThreadsACutStreamStillLeavesExactlyTheClosedEntries) {
    // The files are written and placed on threads of their own; finish()
    // and abandon() wait for them, so what is on disk afterwards is what the
    // status handler closed, in stream order, wherever the stream ends.
    auto data = [](const std::string& name, const std::string& body) {
        return Part{{{"fileName", name}, {"filePath", "docs"}, {"md5Checksum", md5Text(body)}}, body};
    };
    auto status = [](const std::string& name, const char* code = "0") {
        return Part{{{"fileName", name}, {"filePath", "docs"}, {"isAChunkFile", "false"}, {"downloadStatus", code}},
                    ""};
    };
    std::vector<Part> parts;
    std::vector<std::string> expectedOrder;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        // One larger than what is kept in memory, one the server fails, two
        // with a wrong digest (one small, one large), one status part alone.
        const std::string body = i == 7 || i == 29 ? std::string((1 << 20) + 10, 'L') : "body " + name;
        // The digest is that of the body while one more "x" is sent, so the check fails. 29 is the
        // large one of the two, just over 1 MiB; 21 falls through both branches and gets no data
        // part.
        if (i == 13 || i == 29)
            parts.push_back(
                Part{{{"fileName", name}, {"filePath", "docs"}, {"md5Checksum", md5Text(body)}}, body + "x"});
        else if (i != 21)
            parts.push_back(data(name, body));
        // Each name gets a status part, so the hook is called 40 times for the whole stream and
        // expectedOrder is simply the order of the names.
        parts.push_back(status(name, i == 5 ? "507" : "0"));
        expectedOrder.push_back(name);
    }
    const std::string bytes = streamOf(parts);
    const std::set<std::string> failing = {"f5.txt", "f13.txt", "f21.txt", "f29.txt"};
    std::vector<std::size_t> cuts;
    // At most 47 cuts at even steps, then one at the end for the whole stream; cutting at each
    // byte would take far too long with these large bodies. The 1 added keeps the step above 0.
    for (std::size_t at = 0; at < bytes.size(); at += bytes.size() / 47 + 1) cuts.push_back(at);
    cuts.push_back(bytes.size());
    for (const std::size_t threads : {1, 3}) {
        for (const bool nameless : {true, false}) {
            for (const std::size_t at : cuts) {
                SCOPED_TRACE(std::to_string(threads) + " threads, cut at " + std::to_string(at) +
                             (nameless ? " nameless" : " named"));
                fsys::remove_all(dest / "docs");
                fsys::create_directories(dest / "docs");
                std::set<std::string> closed;
                std::vector<std::string> order;
                std::thread::id statusThread;
                stream::SyncStreamReader::Hooks hooks;
                hooks.nameless = nameless;
                hooks.placementThreads = threads;
                hooks.onStatus = [&](bool ok, const std::string& n, const std::string&, int) {
                    // These variables are written on another thread; the test reads them only
                    // after finish() or abandon(), which wait for the placement work.
                    statusThread = std::this_thread::get_id();
                    order.push_back(n);
                    if (ok) closed.insert(n);
                };
                stream::SyncStreamReader reader(fs::SyncRoot(dest, "docs"), hooks);
                reader.consume(std::string_view(bytes).substr(0, at));
                if (at < bytes.size()) {
                    reader.abandon();
                } else {
                    reader.finish();
                    std::set<std::string> all(expectedOrder.begin(), expectedOrder.end());
                    for (const auto& f : failing) all.erase(f);
                    EXPECT_EQ(closed, all);
                    EXPECT_EQ(order, expectedOrder);
                    EXPECT_EQ(reader.result(), stream::RESULT_FAILED);  // the digest and the lone status part
                    // Placement threads take the hook off the reading thread as well, so a hook
                    // must not count on running where consume() is called.
                    EXPECT_NE(statusThread, std::this_thread::get_id());
                }
                // Status parts are reported in stream order, each once.
                EXPECT_TRUE(std::equal(order.begin(), order.end(), expectedOrder.begin()));
                EXPECT_EQ(filesUnder(dest / "docs"), closed);
                for (const auto& n : closed)
                    EXPECT_EQ(testing::readFile(dest / "docs" / n),
                              n == "f7.txt" ? std::string((1 << 20) + 10, 'L') : "body " + n);
            }
        }
    }
}

TEST_F(Readers, WhenTheNamelessFileCannotBeLinkedItsBytesAreCopiedAndPlaced) {
    // Where /proc is missing and the empty-path link is refused, a file
    // received without a name is copied into a ".cvsdn.tmp" file and placed
    // from there: new names, a file replaced, one larger than what is kept in
    // memory, on the reading thread and with placement threads.
    struct Refusing {
        // The switch is static and reaches all readers, so it is set back when the scope ends,
        // before the files on disk are checked.
        Refusing() { fs::SyncFolder::refuseUnnamedLinksForTesting(true); }
        ~Refusing() { fs::SyncFolder::refuseUnnamedLinksForTesting(false); }
    };
    auto data = [](const std::string& name, const std::string& body) {
        return Part{{{"fileName", name}, {"filePath", "docs"}, {"md5Checksum", md5Text(body)}}, body};
    };
    auto status = [](const std::string& name) {
        return Part{{{"fileName", name}, {"filePath", "docs"}, {"isAChunkFile", "false"}, {"downloadStatus", "0"}}, ""};
    };
    // The map also gives the order in the stream: big.bin, empty.txt, new.txt, old.txt. empty.txt
    // has no body bytes, so its file must come into being without any data arriving.
    const std::map<std::string, std::string> files = {{"new.txt", "fresh bytes"},
                                                      {"old.txt", "replacing bytes"},
                                                      {"big.bin", std::string((1 << 20) + 333, 'B')},
                                                      {"empty.txt", ""}};
    std::vector<Part> parts;
    for (const auto& [name, body] : files) {
        parts.push_back(data(name, body));
        parts.push_back(status(name));
    }
    const std::string bytes = streamOf(parts);
    for (const std::size_t threads : {0, 2}) {
        SCOPED_TRACE(std::to_string(threads) + " placement threads");
        fsys::remove_all(dest / "docs");
        testing::writeFile(dest / "docs/old.txt", "what was there");
        std::set<std::string> closed;
        stream::SyncStreamReader::Hooks hooks;
        hooks.placementThreads = threads;
        hooks.onStatus = [&](bool ok, const std::string& n, const std::string&, int) {
            if (ok) closed.insert(n);
        };
        // The old file is replaced without a try for a new name first.
        hooks.place = [](const stream::SyncStreamReader::Received& r) {
            // When placeNew() returns false the choice is left to the hook, which then replaces
            // what is there.
            if (r.fileName == "old.txt" || !r.placeNew()) r.placeOver();
        };
        {
            // Declared ahead of the reader, so the reader is gone before links are allowed again.
            Refusing refusing;
            stream::SyncStreamReader reader(fs::SyncRoot(dest, "docs"), hooks);
            feed(reader, bytes, 4096);
            EXPECT_EQ(reader.result(), stream::RESULT_SUCCESS);
        }
        EXPECT_EQ(closed, (std::set<std::string>{"new.txt", "old.txt", "big.bin", "empty.txt"}));
        // Exactly the files, with their bytes: no temporary file is left.
        EXPECT_EQ(filesUnder(dest / "docs"), closed);
        for (const auto& [name, body] : files) EXPECT_EQ(testing::readFile(dest / "docs" / name), body) << name;
    }
}

TEST_F(Readers, ALargeFileThatCannotBeWrittenFailsAloneAndTheNextFilesArePlaced) {
    // Writes beyond the file size limit fail (EFBIG, the signal ignored):
    // the large file fails, nothing of it is left, and the files after it
    // are placed, on the reading thread and with placement threads.
    struct SizeLimit {
        rlimit before{};
        void (*handler)(int) = nullptr;
        explicit SizeLimit(rlim_t bytes) {
            ::getrlimit(RLIMIT_FSIZE, &before);
            // By default SIGXFSZ ends the process; ignored, it lets the write return its error.
            handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = before;
            // Lowers the soft limit and leaves the hard one, since a process may raise the soft
            // limit back up to the hard one without special rights.
            limit.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ~SizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &before);
            // Comes after the limit is lifted, so no write can meet the default action in between.
            std::signal(SIGXFSZ, handler);
        }
    };
    auto data = [](const std::string& name, const std::string& body) {
        return Part{{{"fileName", name}, {"filePath", "docs"}, {"md5Checksum", md5Text(body)}}, body};
    };
    auto status = [](const std::string& name) {
        return Part{{{"fileName", name}, {"filePath", "docs"}, {"isAChunkFile", "false"}, {"downloadStatus", "0"}}, ""};
    };
    // 6 MiB against a limit of 2 MiB, so the file cannot be written whole, while the small files
    // stay far below the limit.
    const std::string huge(6 << 20, 'H');
    std::vector<Part> parts{data("before.txt", "first"), status("before.txt"),      data("huge.bin", huge),
                            status("huge.bin"),          data("after.txt", "last"), status("after.txt")};
    const std::string bytes = streamOf(parts);
    for (const std::size_t threads : {0, 2}) {
        SCOPED_TRACE(std::to_string(threads) + " placement threads");
        fsys::remove_all(dest / "docs");
        fsys::create_directories(dest / "docs");
        std::map<std::string, bool> outcome;
        stream::SyncStreamReader::Hooks hooks;
        hooks.placementThreads = threads;
        hooks.onStatus = [&](bool ok, const std::string& n, const std::string&, int) { outcome[n] = ok; };
        {
            // The limit holds for the whole process, so it ends with this scope, before the
            // checks.
            SizeLimit limit(2 << 20);
            stream::SyncStreamReader reader(fs::SyncRoot(dest, "docs"), hooks);
            feed(reader, bytes, 64 << 10);
            EXPECT_EQ(reader.result(), stream::RESULT_FAILED);
        }
        EXPECT_EQ(outcome,
                  (std::map<std::string, bool>{{"before.txt", true}, {"huge.bin", false}, {"after.txt", true}}));
        EXPECT_EQ(filesUnder(dest / "docs"), (std::set<std::string>{"before.txt", "after.txt"}));
        EXPECT_EQ(testing::readFile(dest / "docs/after.txt"), "last");
    }
}

TEST_F(Readers, ABrokenStreamLeavesNoTemporaryFile) {
    std::string bytes = streamOf({chunkPart("/d", "a.txt", std::string(5000, 'a'))});
    stream::ChunkStreamReader reader(dest.string(), element);
    // 3000 bytes end inside the 5000-byte body: the headers are far shorter, so part of it has
    // been received and the chunk is still open.
    reader.consume(std::string_view(bytes).substr(0, 3000));
    // finish() reports the cut by raising; abandon() is then called, and after it the temporary
    // file must be gone.
    EXPECT_THROW(reader.finish(), MalformedStreamException);
    reader.abandon();
    EXPECT_TRUE(filesUnder(dest).empty());
}

}  // namespace
}  // namespace quillon
