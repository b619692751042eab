/*
 * Checks gzip output and input from both sides: what the program compresses must be readable by
 * the system's gzip tool, and what it inflates must stay within its bounds. Two bounds are at work
 * on a whole document, one on its size and one on how far it expands compared with its compressed
 * form. The low-level functions throw GzipError when a bound is crossed, while the Xmlparser
 * readers turn that into an empty result and a log line. The document size bound is shared by the
 * whole process, so a test that overrides it must put it back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "XmlTestSupport.h"
#include "model/MD5Generator.h"
#include "model/xml/CreateXmlObject.h"
#include "model/xml/Gzip.h"
#include "model/xml/XmlRecord.h"
#include "model/xml/Xmlparser.h"
#include "platform/Log.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

using testing::asBytes;
using testing::asText;

// Compared byte for byte with the first ten bytes of each result, so a header that varied between
// runs or between callers would fail.
const std::vector<std::uint8_t> kHeader = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The entries differ in name alone, and two calls with the same n give equal lists. That lets a
// test build the compressed form and the expected text from separate calls. n must not be
// negative, because it is cast to an unsigned size.
std::vector<FileTO> someFiles(int n) {
    std::vector<FileTO> files(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        files[static_cast<std::size_t>(i)].fileName = "file" + std::to_string(i) + ".txt";
        files[static_cast<std::size_t>(i)].abstractFilePath = "/home/alice/docs";
        files[static_cast<std::size_t>(i)].md5checksum = "d41d8cd98f00b204e9800998ecf8427e";
    }
    return files;
}

TEST(GzipTest, EveryCompressedResultIsOneMemberWithTheFixedHeader) {
    BackupValidationElement validation;
    auto backup = std::make_shared<BackupElement>();
    backup->fileName = "a.txt";
    backup->clientData = "/home/alice/a.txt";
    validation.filesToAddList->fileElementList.push_back(backup);
    MediaValidationElement media;
    media.filesToAddList->mediaFileElementList.emplace_back();
    media.filesToAddList->mediaFileElementList.back().mediaType = "image";
    const CrawlDeviceElement crawl =
        CreateXmlObject::formTheCrawlDeviceElement(someFiles(3), {}, someFiles(1), "2000", "1000");

    struct Case {
        const char* what;
        std::optional<xml::Bytes> bytes;
        std::string xml;
    };
    // Each case pairs the compressed bytes with text serialized separately from the same data, so
    // the comparison does not depend on the project's own inflater.
    const std::vector<Case> cases = {
        {"crawl", CreateXmlObject::createByteArrayUsingSerializer(crawl), xml::toXml(crawl)},
        {"backup-request", CreateXmlObject::createGzipByteArrayForValidateBackUpRequest(validation),
         xml::toXml(validation)},
        {"media-request", CreateXmlObject::createGzipByteArrayForValidateMediaRequest(media), xml::toXml(media)},
        {"download", CreateXmlObject::createXmlByteArrayForDownload(someFiles(2)),
         *CreateXmlObject::createXmlForDownloadListElement(someFiles(2))},
        {"zipRequest", GZIPHelper::zipRequest("plain text é"), "plain text é"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.bytes);
        // A gzip member has at least a ten-byte header and an eight-byte trailer. Stopping here on
        // shorter output keeps the reads of the first ten and last four bytes in range.
        ASSERT_GE(c.bytes->size(), 18u);
        EXPECT_EQ(std::vector<std::uint8_t>(c.bytes->begin(), c.bytes->begin() + 10), kHeader);
        // The trailer's length is that of the whole text: a single member.
        const auto* t = c.bytes->data() + c.bytes->size() - 4;
        // The length is stored lowest byte first: 0x88 0x13 0x00 0x00 gives 136 + 19 * 256 = 5000.
        // The top byte is widened to unsigned before the shift, since a value of 0x80 or more
        // would otherwise reach the sign bit of an int. With two members this field would cover
        // just the last one and fall short of the full text.
        const std::uint32_t isize = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<std::uint32_t>(t[3]) << 24);
        EXPECT_EQ(isize, c.xml.size());
        const auto file = testing::writeFile(dir / "body.gz", asText(*c.bytes));
        // Starts at a failing value, so a status that was never filled in cannot pass for success.
        int status = -1;
        const std::string out = testing::runCommand("gzip -dc '" + file.string() + "'", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, c.xml);
    }
}

TEST(GzipTest, BrokenOrOversizedInputIsRefused) {
    const xml::Bytes good = xml::gzip(std::string(5000, 'x'));
    xml::Bytes twoMembers = good;
    twoMembers.insert(twoMembers.end(), good.begin(), good.end());
    xml::Bytes trailing = good;
    trailing.push_back('!');
    struct Case {
        const char* what;
        xml::Bytes bytes;
        std::size_t cap;
        bool readable;
    };
    // The cap counts inflated bytes, so 5000 lets the text through and 4999 does not. Cutting five
    // bytes removes the four-byte length and one byte of the checksum, which shows that complete
    // data with a damaged trailer is still refused. Further members are accepted, but a stray byte
    // after a member is not.
    const std::vector<Case> cases = {
        {"whole", good, 1 << 20, true},
        {"exactly at the cap", good, 5000, true},
        {"one byte over the cap", good, 4999, false},
        {"two members", twoMembers, 1 << 20, true},
        {"cut short", xml::Bytes(good.begin(), good.end() - 5), 1 << 20, false},
        {"header only", xml::Bytes(good.begin(), good.begin() + 10), 1 << 20, false},
        {"not gzip", xml::Bytes{'<', 'a', '/', '>'}, 1 << 20, false},
        {"empty", xml::Bytes{}, 1 << 20, false},
        {"garbage after the member", trailing, 1 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.readable) {
            // One member inflates to 5000 bytes and two to 10000, so the remainder check serves
            // both readable kinds.
            EXPECT_EQ(xml::gunzip(c.bytes, c.cap).size() % 5000, 0u);
        } else {
            EXPECT_THROW(xml::gunzip(c.bytes, c.cap), xml::GzipError);
        }
    }
}

// An answer document of n entries in one folder with sequential names and no
// digest: the most repetitive list a server sends (about 40:1 compressed).
std::string sequentialList(const char* root, int n) {
    // Counting from 100000 keeps the number at six digits while n is at most 900000, so all
    // entries have the same length and differ in a few digits.
    std::string xml = std::string("<") + root + "><files-not-to-add-list>";
    for (int i = 0; i < n; ++i) {
        const std::string number = std::to_string(100000 + i);
        xml += "<file><file-name>IMG_" + number + ".jpg</file-name><file-path>/home/u/Pictures/2024</file-path>" +
               "<checksum>null</checksum><meta-data>null</meta-data><modified-timestamp>17000000" + number +
               "</modified-timestamp><folder>false</folder><exists>true</exists></file>";
    }
    return xml + "</files-not-to-add-list></" + root + ">";
}

TEST(GzipTest, AWholeDocumentBombIsRefusedAfterAboutOneMebibyte) {
    // 16 MiB of empty elements in 16 KB: what deflate makes of repeated text.
    std::string text = "<media-response><files-not-to-add-list>";
    // 4 << 20 elements of four bytes make 16 MiB. The extra 64 bytes cover the 41 bytes of closing
    // tags, so the string does not have to grow on the way.
    text.reserve(text.size() + (std::size_t{16} << 20) + 64);
    for (int i = 0; i < (4 << 20); ++i) text += "<a/>";
    text += "</files-not-to-add-list></media-response>";
    const xml::Bytes bomb = xml::gzip(text);
    // Swapping with an empty temporary releases the 16 MiB buffer, which clear() need not do.
    std::string().swap(text);
    // Below 20000 bytes, the 16 MiB text means an expansion of more than 800 to 1.
    ASSERT_LT(bomb.size(), 20000u);

    // The reader's own count: what it inflated before it refused.
    std::size_t handed = 0;
    // The callback receives pieces as they are inflated, before the verdict on the whole input is
    // known. A consumer of gunzipTo must therefore be ready to discard what it was given when the
    // call throws.
    EXPECT_THROW(xml::gunzipTo(
                     bomb, xml::maxDocumentBytes(), [&](std::string_view piece) { handed += piece.size(); },
                     xml::MAX_DOCUMENT_RATIO),
                 xml::GzipError);
    // The limit leaves slack above one mebibyte, yet is an eighth of the full text, so inflating
    // everything and refusing afterwards would fail.
    EXPECT_LE(handed, std::size_t{2} << 20);
    EXPECT_THROW(xml::gunzipDocument(bomb), xml::GzipError);
    EXPECT_THROW(CreateXmlObject::decompress(bomb), xml::GzipError);

    // Each whole-document reader refuses it with one line.
    for (const auto& read :
         std::vector<std::function<bool()>>{[&] { return Xmlparser::parseMediaListResponse(bomb).has_value(); },
                                            [&] { return Xmlparser::parseMediaSyncResponse(bomb).has_value(); },
                                            [&] { return Xmlparser::parseBackupListResponse(bomb).has_value(); },
                                            [&] { return Xmlparser::parseCrawlGzip(bomb).has_value(); }}) {
        // A new capture for each reader keeps the line count from including the lines of the one
        // before.
        logging::Capture capture;
        EXPECT_FALSE(read());
        ASSERT_EQ(capture.lines().size(), 1u) << capture.joined();
        EXPECT_TRUE(capture.containsFragment("times its")) << capture.joined();
    }
}

TEST(GzipTest, RealAnswersPassTheDocumentBounds) {
    // A list of sequential names, and one with a digest per entry.
    std::string digests = "<backup-response><files-not-to-add-list>";
    // A distinct digest in each entry compresses poorly, so this list expands far less than the
    // sequential one, and the two cover both ends of ordinary answers.
    for (int i = 0; i < 20000; ++i)
        digests += "<file><file-name>report " + std::to_string(i) + ".pdf</file-name><file-path>/home/u/Work/" +
                   std::to_string(i % 97) + "</file-path><checksum>" +
                   MD5Generator::generateMD5OfString(std::to_string(i)) +
                   "</checksum><meta-data>null</meta-data><modified-timestamp>1700000000000</modified-timestamp>"
                   "<folder>false</folder><exists>true</exists></file>";
    digests += "</files-not-to-add-list></backup-response>";
    for (const std::string& text : {sequentialList("backup-response", 30000), digests}) {
        const xml::Bytes bytes = xml::gzip(text);
        // Below this size the ratio is not held against a document, so a smaller text would pass
        // without testing the ratio bound.
        ASSERT_GT(text.size(), xml::DOCUMENT_RATIO_FREE_BYTES);
        EXPECT_EQ(xml::gunzipDocument(bytes), text);
        auto parsed = Xmlparser::parseBackupListResponse(bytes);
        ASSERT_TRUE(parsed);
        EXPECT_GE(parsed->filesNotToAddList->fileElementList.size(), 20000u);
    }
    // The size bound holds whatever the ratio, and a setting moves it.
    const xml::Bytes list = xml::gzip(sequentialList("backup-response", 100));
    // One hundred entries of 244 bytes come to about 24 KB, well over this limit. The override
    // stays in force after the call, for later tests too, until it is reset.
    xml::setMaxDocumentBytes(10000);
    EXPECT_THROW(xml::gunzipDocument(list), xml::GzipError);
    EXPECT_FALSE(Xmlparser::parseBackupListResponse(list));
    // Zero does not forbid everything: it drops the override, and the same list is readable again.
    xml::setMaxDocumentBytes(0);
    EXPECT_TRUE(Xmlparser::parseBackupListResponse(list));
}

TEST(GzipTest, DecompressKeepsACharacterThatStraddlesAnInflateStep) {
    // Byte 31 and 32 hold the two bytes of "é", byte 63-66 an emoji.
    const std::string text = std::string(31, 'a') + "é" + std::string(30, 'b') + "😀" + "日本";
    // The text is laid out so that the two-byte character crosses offset 32 and the four-byte one
    // crosses offset 64. Converting each 32-byte step on its own would split both and damage them.
    const xml::Bytes bytes = xml::gzip(text);
    EXPECT_EQ(CreateXmlObject::decompress(bytes), text);
    EXPECT_THROW(CreateXmlObject::decompress(xml::Bytes{1, 2, 3}), xml::GzipError);
    // Bytes that are not UTF-8 come back as replacement characters.
    EXPECT_EQ(CreateXmlObject::decompress(xml::gzip("a\xFF")), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillon
