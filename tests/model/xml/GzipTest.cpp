#include <gtest/gtest.h>

#include "XmlTestSupport.h"
#include "model/xml/CreateXmlObject.h"
#include "model/xml/Gzip.h"
#include "model/xml/XmlRecord.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

using testing::asBytes;
using testing::asText;

const std::vector<std::uint8_t> kHeader = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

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
        ASSERT_GE(c.bytes->size(), 18u);
        EXPECT_EQ(std::vector<std::uint8_t>(c.bytes->begin(), c.bytes->begin() + 10), kHeader);
        // The trailer's length is that of the whole text: a single member.
        const auto* t = c.bytes->data() + c.bytes->size() - 4;
        const std::uint32_t isize = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<std::uint32_t>(t[3]) << 24);
        EXPECT_EQ(isize, c.xml.size());
        const auto file = testing::writeFile(dir / "body.gz", asText(*c.bytes));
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
            EXPECT_EQ(xml::gunzip(c.bytes, c.cap).size() % 5000, 0u);
        } else {
            EXPECT_THROW(xml::gunzip(c.bytes, c.cap), xml::GzipError);
        }
    }
}

TEST(GzipTest, DecompressKeepsACharacterThatStraddlesAnInflateStep) {
    // Byte 31 and 32 hold the two bytes of "é", byte 63-66 an emoji.
    const std::string text = std::string(31, 'a') + "é" + std::string(30, 'b') + "😀" + "日本";
    const xml::Bytes bytes = xml::gzip(text);
    EXPECT_EQ(CreateXmlObject::decompress(bytes), text);
    EXPECT_THROW(CreateXmlObject::decompress(xml::Bytes{1, 2, 3}), xml::GzipError);
    // Bytes that are not UTF-8 come back as replacement characters.
    EXPECT_EQ(CreateXmlObject::decompress(xml::gzip("a\xFF")), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillon
