// The file-exchange documents through CreateXmlObject and Xmlparser.
#include <gtest/gtest.h>

#include <functional>

#include "XmlTestSupport.h"
#include "model/xml/CreateXmlObject.h"
#include "model/xml/XmlRecord.h"
#include "model/xml/Xmlparser.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

using testing::asBytes;
using testing::asText;

// Reader bounds set for one test, back to the installation settings after it
// (an override left behind would change the bounds of every later test).
struct ReaderBounds {
    // Both limits belong to the reader as a whole and not to one call, so they hold for each parse
    // while this object lives. A 0 stands for the installation setting, so a test can pass 0 for a
    // limit it has no interest in.
    ReaderBounds(std::size_t inflated, std::size_t document) {
        xml::setMaxInflatedBytes(inflated);
        xml::setMaxDocumentBytes(document);
    }
    // Runs on an early return from a failed ASSERT too, which a reset written at the end of a test
    // would miss.
    ~ReaderBounds() {
        xml::setMaxInflatedBytes(0);
        xml::setMaxDocumentBytes(0);
    }
    // A copy would reset the limits when it died, while the first object was still meant to hold
    // them.
    ReaderBounds(const ReaderBounds&) = delete;
    ReaderBounds& operator=(const ReaderBounds&) = delete;
};

// Builds an entry with its members filled. The "null" given as metadata, and as a folder's
// checksum, is ordinary text that is written out like any other; it differs from an unset member,
// which gives no element at all.
FileTO fileTo(const std::string& name, bool folder = false) {
    FileTO f;
    f.fileName = name;
    f.abstractFilePath = "/home/alice/docs";
    f.md5checksum = folder ? "null" : "0cc175b9c0f1b6a831c399e269772661";
    f.metaData = "null";
    f.lastModifiedTimestamp = 1700000000000;
    f.isFolder = folder;
    f.isExists = true;
    f.fileSize = 1234;  // never written
    f.fileRevisionId = "rev-1";
    f.miniCloudId = "mc";  // never written
    return f;
}

// Names run f0, f1, f2 and so on, so entries can be told apart and a change of order shows up in a
// comparison.
std::vector<FileTO> manyFiles(std::size_t n) {
    std::vector<FileTO> files;
    for (std::size_t i = 0; i < n; ++i) files.push_back(fileTo("f" + std::to_string(i)));
    return files;
}

// Holds compressed bytes in a string, which may contain zeros, so the length counts and it must
// not be handled as a C string.
std::string gzipText(const std::string& xml) {
    return asText(xml::gzip(xml));
}

TEST(FileDocumentsTest, CrawlWithEmptyListsHasExactlyItsFiveChildren) {
    // The arguments are the new, modified and deleted files, then the time of this crawl, then
    // that of the last one. The document runs the other way round: deleted, modified, new, last
    // time, this time.
    auto bytes = CreateXmlObject::createXmlByteArrayForCrawl({}, {}, {}, "1700000002000", "1700000001000");
    ASSERT_TRUE(bytes);
    // An empty list is written as an empty element and not left out, so the document has its five
    // children whatever the lists hold.
    EXPECT_EQ(CreateXmlObject::decompress(*bytes),
              "<crawl><deleted-file-list/><modified-file-list/><new-file-list/>"
              "<last-succesful-crawl-timestamp>1700000001000</last-succesful-crawl-timestamp>"
              "<crawl-timestamp>1700000002000</crawl-timestamp></crawl>");
}

TEST(FileDocumentsTest, CrawlWithoutItsTimeGivesNoBytesAndLogs) {
    logging::Capture capture;
    // Only the time of this crawl is missing. The two files are perfectly writable, yet nothing of
    // the document is returned.
    EXPECT_FALSE(CreateXmlObject::createXmlByteArrayForCrawl(manyFiles(2), {}, {}, std::nullopt, "1"));
    bool logged = false;
    for (const auto& line : capture.lines()) {
        // Both conditions have to hold for one and the same line; two separate searches could be
        // met by two unrelated lines.
        if (line.text.rfind("Exception ", 0) == 0 && line.text.find("crawl-timestamp") != std::string::npos) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged) << capture.joined();
}

// The pause depends on the length of each list: above 1000 entries it is the count divided by 25,
// in milliseconds, and at 1000 or below there is none. So 2500 gives 100, 1000 gives nothing, and
// 1001 gives 40, the remainder being dropped. The fake sleeper records the pauses for the check.
TEST(FileDocumentsTest, LongListsPauseTheCallerThroughThePlatformSleeper) {
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped(fake);
    logging::Capture capture;
    auto bytes =
        CreateXmlObject::createXmlByteArrayForCrawl(manyFiles(2500), manyFiles(1000), manyFiles(1001), "2", "1");
    ASSERT_TRUE(bytes);
    // 2500 / 25 after the new files, nothing for 1000, 1001 / 25 for the deleted.
    EXPECT_EQ(fake.fakeSleeper.sleeps(),
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100), std::chrono::milliseconds(40)}));
    // The fragments are matched with their exact spacing, double and trailing blanks included, so
    // tidying up a message breaks these checks.
    EXPECT_TRUE(capture.containsFragment("Free memory after converting file  to element "));
    EXPECT_TRUE(capture.containsFragment("Memory available before conversion "));
    EXPECT_TRUE(capture.containsFragment("Free memory creating gzip  "));
}

// Numbers and flags are written even when untouched, as 0 and false, while a text that was not set
// gives no element.
TEST(FileDocumentsTest, FileEntryWritesFlagsAlwaysAndLeavesAbsentTextsOut) {
    FileElement f;
    f.fileName = "a.txt";
    EXPECT_EQ(CreateXmlObject::createXmlForFileElement(f),
              "<file><file-name>a.txt</file-name><modified-timestamp>0</modified-timestamp>"
              "<folder>false</folder><exists>false</exists></file>");
    // The chunk list is itself optional: until this call there is none, and the first document has
    // no trace of it.
    f.chunkFiles.emplace();
    f.chunkFiles->emplace_back();
    f.chunkFiles->back().checksum = "c1";
    f.chunkFiles->back().fileChunks = {"p1", "p2"};  // in memory only
    EXPECT_EQ(CreateXmlObject::createXmlForFileElement(f),
              "<file><file-name>a.txt</file-name><modified-timestamp>0</modified-timestamp>"
              "<folder>false</folder><exists>false</exists><chunk-files><md5>c1</md5></chunk-files></file>");
    // A chunk written alone gives the very text it has inside its file entry.
    EXPECT_EQ(CreateXmlObject::createChunkFileElementXml(f.chunkFiles->back()),
              "<chunk-files><md5>c1</md5></chunk-files>");
}

// Folders and files alike become file elements, told apart by the folder flag. The helper also
// sets a size and a miniCloudId; comparing the whole text shows that neither reaches the document.
TEST(FileDocumentsTest, DownloadListHasOneFileEntryPerObjectAndNoSize) {
    const Text xml = CreateXmlObject::createXmlForDownloadListElement({fileTo("a.txt"), fileTo("sub", true)});
    ASSERT_TRUE(xml);
    EXPECT_EQ(*xml,
              "<files><file><file-name>a.txt</file-name><file-path>/home/alice/docs</file-path>"
              "<checksum>0cc175b9c0f1b6a831c399e269772661</checksum><meta-data>null</meta-data>"
              "<modified-timestamp>1700000000000</modified-timestamp><folder>false</folder><exists>true</exists>"
              "<file-revision-id>rev-1</file-revision-id></file>"
              "<file><file-name>sub</file-name><file-path>/home/alice/docs</file-path><checksum>null</checksum>"
              "<meta-data>null</meta-data><modified-timestamp>1700000000000</modified-timestamp>"
              "<folder>true</folder><exists>true</exists><file-revision-id>rev-1</file-revision-id></file></files>");
    // The worker's two steps give the same text.
    const CrawlResponseElement answer =
        CreateXmlObject::formTheDownloadListElement({fileTo("a.txt"), fileTo("sub", true)});
    // Building the record first and writing it afterwards must match the single call, so a change
    // to one path has to be made in the other as well.
    EXPECT_EQ(CreateXmlObject::createXmlForDownloadListElement1(answer, std::nullopt), xml);
    // Only downloads were given, yet the record's other list exists and is empty, so it can be
    // read without a null test.
    EXPECT_TRUE(answer.deletedFileList->fileElementList.empty());
}

// The two kinds of entry have no wrapper and are mixed: a file, an id pair, another file. Each
// kind goes to its own list in document order, so the pair in between does not split the files.
TEST(FileDocumentsTest, FileListReadsBothInlineLists) {
    auto files = Xmlparser::parseFileListElementResponse(
        "<files><file><file-name>a</file-name></file><md5AndDedupedIds><key>k</key><value>v</value>"
        "</md5AndDedupedIds><file><file-name>b</file-name><folder>true</folder></file></files>");
    ASSERT_TRUE(files);
    ASSERT_EQ(files->fileElementList.size(), 2u);
    ASSERT_EQ(files->md5AndDedupedIdList.size(), 1u);
    EXPECT_EQ(files->fileElementList[0]->fileName, "a");
    // This entry has no folder element at all, and a missing flag reads as false.
    EXPECT_FALSE(files->fileElementList[0]->isFolder);
    EXPECT_TRUE(files->fileElementList[1]->isFolder);
    EXPECT_EQ(files->md5AndDedupedIdList[0].value, "v");
}

// One answer goes through both ways in, as plain text and as gzip, and must give the same picture:
// lists missing from the document are present and empty in the record.
TEST(FileDocumentsTest, CrawlResponseWithOnlyDownloadsHasTheOtherListsEmpty) {
    const std::string xml =
        "<crawl-response><download-file-list><file><file-name>a</file-name></file></download-file-list>"
        "</crawl-response>";
    for (const auto& answer :
         {Xmlparser::parseCrawlXml(Text(xml)), Xmlparser::parseCrawlGzip(asBytes(gzipText(xml)))}) {
        ASSERT_TRUE(answer);
        // The pointers are checked before they are followed; a null list would end the test
        // program instead of failing one test.
        ASSERT_TRUE(answer->deletedFileList && answer->filesNotToAddList && answer->renameList);
        EXPECT_TRUE(answer->deletedFileList->fileElementList.empty());
        EXPECT_TRUE(answer->filesNotToAddList->fileElementList.empty());
        EXPECT_TRUE(answer->renameList->fileElementList.empty());
        EXPECT_EQ(answer->downloadFileList->fileElementList.size(), 1u);
    }
}

// The element names mix an underscore with a hyphen and have to stay that way. Crawl answers are
// read leniently, so a tidied name would not be refused: the child would be skipped and the member
// left unset.
TEST(FileDocumentsTest, RenameListKeepsItsSpelling) {
    auto answer = Xmlparser::parseCrawlXml(
        Text("<crawl-response><rename-list><file><old_file-name>a (1).txt</old_file-name>"
             "<new_file-name>a.txt</new_file-name><folder>false</folder></file></rename-list></crawl-response>"));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->renameList->fileElementList.size(), 1u);
    EXPECT_EQ(answer->renameList->fileElementList[0].oldFileName, "a (1).txt");
    EXPECT_EQ(answer->renameList->fileElementList[0].newfileName, "a.txt");
}

TEST(FileDocumentsTest, BackupAnswerIsStrictAndSyncAnswerLenient) {
    // The same list goes under both roots, so the outcome can differ only through the reader used.
    const std::string list =
        "<files-not-to-add-list><file><file-name>a</file-name><surprise>1</surprise></file>"
        "<md5AndDedupedIds><key>k</key><value>v</value></md5AndDedupedIds></files-not-to-add-list>";
    logging::Capture capture;
    // A single unknown child, deep inside one file entry, refuses the whole backup answer, and the
    // log names the child.
    EXPECT_FALSE(
        Xmlparser::parseBackupListResponse(asBytes(gzipText("<backup-response>" + list + "</backup-response>"))));
    EXPECT_TRUE(capture.containsFragment("Exception :"));
    EXPECT_TRUE(capture.containsFragment("surprise"));

    // The lenient reader drops only the unknown child; the entry around it and its name survive.
    auto answer = Xmlparser::parseCrawlGzip(asBytes(gzipText("<crawl-response>" + list + "</crawl-response>")));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->filesNotToAddList->fileElementList.size(), 1u);
    EXPECT_EQ(answer->filesNotToAddList->fileElementList[0]->fileName, "a");

    // Without the stranger the strict read succeeds.
    const std::string clean =
        "<backup-response><files-not-to-add-list><file><file-name>a</file-name></file><md5AndDedupedIds>"
        "<key>k</key><value>v</value></md5AndDedupedIds></files-not-to-add-list></backup-response>";
    // The id pair was part of the refused answer too, so its being accepted here leaves <surprise>
    // as the cause of that refusal.
    auto backup = Xmlparser::parseBackupListResponse(asBytes(gzipText(clean)));
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->filesNotToAddList->md5AndDedupedIdList.size(), 1u);
    // Media answers are read as strictly: one undeclared child in a media file is enough.
    EXPECT_FALSE(Xmlparser::parseMediaListResponse(
        asBytes(gzipText("<media-response><files-not-to-add-list><media-file><x/></media-file>"
                         "</files-not-to-add-list></media-response>"))));
}

// Whatever is wrong with an answer, the caller sees the same thing: no record, no exception, and a
// log line with the reason.
TEST(FileDocumentsTest, UnreadableAnswersGiveNoRecordAndNoException) {
    // Limits of 65536 bytes let a small payload go over the cap, so the test needs no large one.
    const ReaderBounds bounds(64 * 1024, 64 * 1024);  // the second: the cap of an answer read whole
    const std::string valid = "<crawl-response><download-file-list/></crawl-response>";
    const xml::Bytes good = xml::gzip(valid);
    // Each entity repeats the one before ten times, so &c; would grow to 10 * 10 * 10 = 1000
    // characters. That is far below the limit set above, so size alone would not refuse this
    // document.
    const std::string bomb =
        "<?xml version=\"1.0\"?><!DOCTYPE crawl-response [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
        "<crawl-response><download-file-list><file><file-name>&c;</file-name></file></download-file-list>"
        "</crawl-response>";
    // The payload is a string and not a C string because compressed data may contain zero bytes.
    struct Case {
        const char* what;
        std::string payload;
        bool gzip;  // read through parseCrawlGzip, otherwise parseCrawlXml
    };
    // The truncated case loses six of the eight bytes that end a gzip stream, its checksum and
    // length: the compressed data itself is complete, and the answer must be refused all the same.
    // The last case inflates to a little over 70 * 1024 = 71680 bytes, above the limit of 65536,
    // although it is tiny when compressed.
    const std::vector<Case> cases = {
        {"empty text", "", false},
        {"not XML", "this is not xml", false},
        {"unclosed element", "<crawl-response><download-file-list>", false},
        {"two documents", valid + valid, false},
        {"wrong root", "<crawl><download-file-list/></crawl>", false},
        {"integer abc",
         "<crawl-response><download-file-list><file><modified-timestamp>abc</modified-timestamp>"
         "</file></download-file-list></crawl-response>",
         false},
        {"entity bomb", bomb, false},
        {"entity bomb, compressed", gzipText(bomb), true},
        {"not gzip", valid, true},
        {"truncated gzip", std::string(good.begin(), good.end() - 6), true},
        {"empty gzip", "", true},
        {"inflated size over the cap", gzipText("<crawl-response>" + std::string(70 * 1024, ' ') + "</crawl-response>"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so that a line logged for an earlier one cannot stand in
        // for a missing one.
        logging::Capture capture;
        std::optional<CrawlResponseElement> answer;
        EXPECT_NO_THROW(answer = c.gzip ? Xmlparser::parseCrawlGzip(asBytes(c.payload))
                                        : Xmlparser::parseCrawlXml(Text(c.payload)));
        EXPECT_FALSE(answer);
        EXPECT_TRUE(capture.containsFragment("Exception :")) << capture.joined();
    }
    // An absent text is not the same input as the empty text in the table, but it gives no record
    // either.
    EXPECT_FALSE(Xmlparser::parseCrawlXml(Text(std::nullopt)));
    // The counterpart to the refusals: a good answer is still read under the same limits and after
    // all those failures.
    EXPECT_TRUE(Xmlparser::parseCrawlGzip(good));
}

TEST(FileDocumentsTest, TextsRoundTripThroughOurReaderAndAnIndependentOne) {
    // Each value has its own trap. A reader turns a bare carriage return into a line feed, so it
    // has to be written as a character reference to survive. The sequence "]]>" may not stand in
    // text as it is. Blanks at the ends, or a value of one blank, are lost if a reader trims.
    const std::vector<std::string> values = {
        "& < > \" '", "line\r\nbreak\rCR", "tab\there", "é", "日本", "😀 emoji", "  leading and trailing  ",
        " ",          "]]> end of CDATA",  "",
    };
    testing::TempDir dir;
    std::vector<std::filesystem::path> written;
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        BackupElement b;
        b.fileName = value;
        // The prefix gives the second text a few ordinary characters, so even for the empty value
        // one member is not empty.
        b.clientData = "/x/" + value;
        const Text xml = CreateXmlObject::createBackupElementXml(b);
        ASSERT_TRUE(xml);
        auto back = Xmlparser::parseBackupElementResponse(xml);
        ASSERT_TRUE(back);
        // For the last value this asks for a name that is present and empty; an unset one would
        // not compare equal.
        EXPECT_EQ(back->fileName, value);
        EXPECT_EQ(back->clientData, "/x/" + value);
        written.push_back(testing::writeFile(dir / ("doc" + std::to_string(written.size()) + ".xml"), *xml));
    }
    const auto reads = testing::readIndependently(written);
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i]);
        EXPECT_EQ(reads[i].error, "");
        EXPECT_EQ(reads[i].root, "backup-file");
        // Asserted because front() on an empty list is undefined.
        ASSERT_FALSE(reads[i].leaves.empty());
        // The name is the first element written, so it is the first leaf. Files and values were
        // added in step, which lets one index serve both.
        EXPECT_EQ(reads[i].leaves.front(), (std::pair<std::string, std::string>("backup-file/file-name", values[i])));
    }
}

TEST(FileDocumentsTest, TextsXmlCannotCarryAreRefused) {
    // Most of these are not valid UTF-8: a stray byte, a character cut short, a form longer than
    // needed, an encoded surrogate. U+0001 and U+FFFE are properly encoded but excluded by XML
    // 1.0, so checking the encoding alone would let them through.
    const std::vector<std::string> values = {"bad \xFF byte", "cut \xE6\x97",           "overlong \xC0\xAF",
                                             "U+0001 \x01",   "surrogate \xED\xA0\x80", "U+FFFE \xEF\xBF\xBE"};
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        logging::Capture capture;
        FileElement f;
        f.fileName = value;
        EXPECT_FALSE(CreateXmlObject::createXmlForFileElement(f));
        // The crawl record is good until the bad entry is added, so the refusal below can only
        // come from that entry. It shows that one unwritable text inside a list refuses the whole
        // document and is not just left out.
        CrawlDeviceElement crawl = CreateXmlObject::formTheCrawlDeviceElement({}, {}, {}, "2", "1");
        crawl.deletedFileList->fileElementList.push_back(std::make_shared<FileElement>(f));
        EXPECT_FALSE(CreateXmlObject::createByteArrayUsingSerializer(crawl));
        EXPECT_TRUE(capture.containsFragment("Exception ")) << capture.joined();
    }
}

TEST(FileDocumentsTest, BackupEntriesInAFileListTravelAsFileWithTheirTwoChildren) {
    BackupValidationElement request;
    auto backup = std::make_shared<BackupElement>();
    backup->fileName = "a.txt";
    backup->baseFolder = true;
    backup->clientData = "/home/alice/a.txt";
    request.filesToAddList->fileElementList.push_back(backup);
    request.filesToAddList->fileElementList.push_back(std::make_shared<FileElement>());
    // Written straight from the record, without compression, so that the text can be searched and
    // cut up below.
    const std::string xml = xml::toXml(request);
    EXPECT_NE(xml.find("<exists>false</exists><is-basefolder>true</is-basefolder>"
                       "<client-data>/home/alice/a.txt</client-data></file>"),
              std::string::npos)
        << xml;

    // Read back, the entry that carries a backup child is a backup entry again.
    auto list = Xmlparser::parseFileListElementResponse(
        "<files>" + xml.substr(xml.find("<file>"), xml.find("</added-file-list>") - xml.find("<file>")) + "</files>");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->fileElementList.size(), 2u);
    // The cast succeeds only if the reader created the derived type, so this tests the type chosen
    // and not just the values.
    auto first = std::dynamic_pointer_cast<BackupElement>(list->fileElementList[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->clientData, "/home/alice/a.txt");
    // The second entry came without either backup child and therefore stays a plain one.
    EXPECT_FALSE(std::dynamic_pointer_cast<BackupElement>(list->fileElementList[1]));
}

// A plain entry and a backup entry can be equal, as only folder flag, path, name and checksum
// count. The backup id and the size differ here and are ignored.
TEST(FileDocumentsTest, FileEntriesAreEqualByFolderFlagPathNameAndChecksum) {
    FileElement f;
    f.fileName = "a";
    f.fileCompletePath = "/d";
    f.md5checksum = "m";
    BackupElement b;
    b.fileName = "a";
    b.fileCompletePath = "/d";
    b.md5checksum = "m";
    b.backupId = "other";
    b.size = "10";
    EXPECT_EQ(f, b);
    // Equal entries must have equal hashes, or a hashed container would miss one when asked for
    // the other. A member added to the comparison therefore has to be weighed for the hash too.
    EXPECT_EQ(hashValue(f), hashValue(b));
    // Changing just one of the compared members is enough to make the two differ.
    b.isFolder = true;
    EXPECT_NE(f, b);
    FileListElement one;
    FileListElement two;
    one.fileElementList.push_back(std::make_shared<FileElement>(f));
    two.fileElementList.push_back(std::make_shared<FileElement>(f));
    EXPECT_EQ(one, two);  // entries compared by value, not by pointer
}

TEST(FileDocumentsTest, EveryDocumentKindParsesInAnIndependentReader) {
    BackupValidationElement backup;
    auto entry = std::make_shared<BackupElement>();
    entry->fileName = "b.txt";
    backup.filesToDeleteList->fileElementList.push_back(entry);
    MediaValidationElement media;
    media.filesToDeleteList->mediaFileElementList.emplace_back();
    media.filesToDeleteList->mediaFileElementList.back().extension = "jpg";
    ChunkFileElement chunk;
    chunk.fileName = "part-1";
    BackupElement single;
    single.clientData = "/c";

    struct Case {
        const char* root;
        std::string xml;
        std::string leaf;  // one leaf path the reader must see
    };
    // The backup request expects is-basefolder although the entry did not set it, so the flag is
    // written at its default. The "file" row passes a backup entry to the writer for plain files,
    // and the root is then file, not backup-file.
    const std::vector<Case> cases = {
        {"crawl",
         CreateXmlObject::decompress(
             *CreateXmlObject::createXmlByteArrayForCrawl({fileTo("n")}, {fileTo("m")}, {fileTo("d")}, "2", "1")),
         "crawl/modified-file-list/file/file-name"},
        {"backup-request",
         CreateXmlObject::decompress(*CreateXmlObject::createGzipByteArrayForValidateBackUpRequest(backup)),
         "backup-request/deleted-file-list/file/is-basefolder"},
        {"media-request",
         CreateXmlObject::decompress(*CreateXmlObject::createGzipByteArrayForValidateMediaRequest(media)),
         "media-request/deleted-file-list/media-file/extension"},
        {"files", *CreateXmlObject::createXmlForDownloadListElement({fileTo("x")}), "files/file/checksum"},
        {"chunk-files", *CreateXmlObject::createChunkFileElementXml(chunk), "chunk-files/fileName"},
        {"file", *CreateXmlObject::createXmlForFileElement(*entry), "file/exists"},
        {"backup-file", *CreateXmlObject::createBackupElementXml(single), "backup-file/client-data"},
    };
    testing::TempDir dir;
    std::vector<std::filesystem::path> written;
    // Each root occurs once in the table, so it can name the file without overwriting another one.
    for (const auto& c : cases) written.push_back(testing::writeFile(dir / (std::string(c.root) + ".xml"), c.xml));
    const auto reads = testing::readIndependently(written);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].root);
        EXPECT_EQ(reads[i].error, "");
        EXPECT_EQ(reads[i].root, cases[i].root);
        bool found = false;
        // Only the path is compared, because the rows give no values.
        for (const auto& leaf : reads[i].leaves) found = found || leaf.first == cases[i].leaf;
        EXPECT_TRUE(found) << cases[i].xml;
    }
}

// In this overload the response member holds the path of a file with the compressed answer, and
// not the answer itself.
TEST(FileDocumentsTest, CrawlAnswerStoredInAFileIsRead) {
    testing::TempDir dir;
    const auto file = testing::writeFile(
        dir / "answer.gz", gzipText("<crawl-response><deleted-file-list><file><file-name>gone</file-name></file>"
                                    "</deleted-file-list></crawl-response>"));
    ResponseTO stored;
    stored.response = file.string();
    auto answer = Xmlparser::parseCrawlXml(&stored);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->deletedFileList->fileElementList.at(0)->fileName, "gone");
    // The cast picks the overload that takes a pointer. A null pointer gives no record, just as a
    // path to a missing file does below.
    EXPECT_FALSE(Xmlparser::parseCrawlXml(static_cast<const ResponseTO*>(nullptr)));
    stored.response = (dir / "missing.gz").string();
    EXPECT_FALSE(Xmlparser::parseCrawlXml(&stored));
}

TEST(FileDocumentsTest, CrawlWrittenToAFileMatchesTheBytesInMemory) {
    testing::TempDir dir;
    const auto target = dir / "crawl.gz";
    // Success is reported by handing back the path that was written, so an empty result is the
    // sign of failure.
    auto written = CreateXmlObject::createGzipFileForCrawl({fileTo("a")}, {}, {}, "2", "1", target);
    ASSERT_EQ(written, target);
    // The two are compared after decompression: the rule checked is that the documents are the
    // same, not their compressed form.
    const std::string fromFile = CreateXmlObject::decompress(asBytes(testing::readFile(target)));
    EXPECT_EQ(fromFile, CreateXmlObject::decompress(
                            *CreateXmlObject::createXmlByteArrayForCrawl({fileTo("a")}, {}, {}, "2", "1")));
    logging::Capture capture;
    // The parent folder is not created on demand; the call gives no path and logs the reason.
    EXPECT_FALSE(CreateXmlObject::createGzipFileForCrawl({}, {}, {}, "2", "1", dir / "no-such-folder" / "x.gz"));
    EXPECT_TRUE(capture.containsFragment("Exception "));
}

// The text mixes both kinds of line end, and each line is logged separately behind the same
// prefix.
TEST(FileDocumentsTest, GzipAnswerIsLoggedLineByLine) {
    logging::Capture capture;
    Xmlparser::printGzipString(asBytes(gzipText("<a>\r\n<b/>\n</a>")));
    EXPECT_TRUE(capture.contains("GZIP RESPONSE:<a>"));
    EXPECT_TRUE(capture.contains("GZIP RESPONSE:<b/>"));
    EXPECT_TRUE(capture.contains("GZIP RESPONSE:</a>"));
    // Bytes that are not gzip are answered with a log line, and the call still returns normally.
    Xmlparser::printGzipString(asBytes("no gzip"));
    EXPECT_TRUE(capture.containsFragment("Exception happened in printGzip string>>>>"));
}

TEST(FileDocumentsTest, AnswersNestedTooDeepGiveNoRecordInEveryReader) {
    // 64 MiB is far above the seven million bytes used here, so the cap on inflated size is not
    // what refuses them. The 0 leaves the other limit at the installation setting.
    const ReaderBounds bounds(64 * 1024 * 1024, 0);
    // One level costs seven characters, three for <x> and four for </x>, so a million levels make
    // 7,000,000. The extra 64 leave room for the root's two tags.
    auto nested = [](const std::string& root, std::size_t levels) {
        std::string text = "<" + root + ">";
        text.reserve(levels * 7 + 64);
        for (std::size_t i = 0; i < levels; ++i) text += "<x>";
        for (std::size_t i = 0; i < levels; ++i) text += "</x>";
        return text + "</" + root + ">";
    };
    const std::string deepCrawl = nested("crawl-response", 1000000);
    const std::string deepBackup = nested("backup-response", 1000000);
    // The read is stored as a function and runs only in the loop, once the capture is there to
    // catch its log lines.
    struct Case {
        const char* what;
        std::function<bool()> read;  // true when a record came back
        const char* why;             // the refusal's reason
    };
    // Seven megabytes of tags compress more than a thousand times: read whole
    // from gzip, they are refused before they are parsed.
    const std::vector<Case> cases = {
        {"lenient text", [&] { return Xmlparser::parseCrawlXml(Text(deepCrawl)).has_value(); }, "nested deeper"},
        {"lenient gzip", [&] { return Xmlparser::parseCrawlGzip(xml::gzip(deepCrawl)).has_value(); }, "times its"},
        {"strict gzip", [&] { return Xmlparser::parseBackupListResponse(xml::gzip(deepBackup)).has_value(); },
         "times its"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logging::Capture capture;
        EXPECT_FALSE(c.read());
        EXPECT_TRUE(capture.containsFragment("Exception :")) << capture.joined();
        // The reason is checked as well as the refusal, since a reader that gave up for some other
        // cause would otherwise pass.
        EXPECT_TRUE(capture.containsFragment(c.why)) << capture.joined();
    }
    // A modest depth in an undeclared child is still skipped by a lenient read.
    EXPECT_TRUE(Xmlparser::parseCrawlGzip(xml::gzip(nested("crawl-response", 50))));
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// Turns a list into a source that hands its entries to the visitor in order and returns true to
// say that the list is complete. It keeps a reference, not a copy, so the list has to outlive the
// source.
CreateXmlObject::FileToSource sourceOf(const std::vector<FileTO>& list) {
    return [&list](const CreateXmlObject::FileToVisitor& visit) {
        for (const auto& f : list) visit(f);
        return true;
    };
}

TEST(FileDocumentsTest, TheStreamedCrawlEqualsTheRecordWritersBytes) {
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    // Two of the long lists pass the length at which the record writer pauses, 1200 / 25 = 48 and
    // 2600 / 25 = 104 milliseconds, so the pauses go to the fake sleeper.
    platform::ScopedPlatform scoped(fake);
    // The name combines characters that need escaping, a line end and letters of two and three
    // bytes, because both writers must treat them alike.
    FileTO odd = fileTo("a & <b> \"c\"\r\n\xC3\xA9\xE2\x82\xAC.txt");
    odd.abstractFilePath = "Corvana\\x & y";
    // With these three unset their elements are left out, so the writers must also agree on what
    // to omit.
    odd.md5checksum.reset();
    odd.metaData.reset();
    odd.fileRevisionId.reset();
    FileTO bare;
    bare.fileName = "bare";
    struct Case {
        const char* name;
        std::vector<FileTO> deleted, modified, added;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}},
        {"one each", {fileTo("d")}, {fileTo("m")}, {fileTo("n", true)}},
        {"texts to escape and absent values", {odd}, {bare}, {odd, bare}},
        {"long lists", manyFiles(1200), manyFiles(3), manyFiles(2600)},
    };
    for (const auto& c : cases) {
        // The argument orders differ: this writer takes the new files first, while the streaming
        // one below takes its sources in document order, with the deleted files first. All three
        // have the same type, so the compiler would not notice a swap.
        auto expected = CreateXmlObject::createXmlByteArrayForCrawl(c.added, c.modified, c.deleted, "1700000002000",
                                                                    "1700000001000");
        auto streamed = CreateXmlObject::createCrawlGzipFromSources(
            sourceOf(c.deleted), sourceOf(c.modified), sourceOf(c.added), "1700000002000", "1700000001000");
        ASSERT_TRUE(expected) << c.name;
        ASSERT_TRUE(streamed) << c.name;
        // Here the compressed bytes themselves are compared, not the text inside, so both writers
        // have to compress in the same way. Changing the compression in one of them alone breaks
        // this test.
        EXPECT_EQ(*streamed, *expected) << c.name;
    }
}

TEST(FileDocumentsTest, TheStreamedCrawlGivesNoBytesWhenAListOrATimeFails) {
    logging::Capture capture;
    const std::vector<FileTO> files = manyFiles(3);
    // Delivers one good entry and then reports failure, so the writer has already taken in part of
    // the list when it learns that the list is incomplete.
    const CreateXmlObject::FileToSource failing = [&files](const CreateXmlObject::FileToVisitor& visit) {
        visit(files.front());
        return false;
    };
    // The length is given because the text holds a zero byte, at which a string made from the bare
    // literal would end. It counts three letters, the zero and six more letters. XML has no way to
    // carry that character.
    FileTO unwritable = fileTo(std::string("nul\0inside", 10));
    const std::vector<FileTO> bad = {unwritable};
    // The failing list is the middle one, so the deleted files were visited before it. Even so no
    // bytes come back, and a caller cannot mistake half a document for a whole one.
    EXPECT_FALSE(CreateXmlObject::createCrawlGzipFromSources(sourceOf(files), failing, sourceOf(files), "2", "1"));
    // This call lacks the time of this crawl and the next one that of the last crawl; either is
    // enough to refuse the document.
    EXPECT_FALSE(CreateXmlObject::createCrawlGzipFromSources(sourceOf(files), sourceOf(files), sourceOf(files),
                                                             std::nullopt, "1"));
    EXPECT_FALSE(CreateXmlObject::createCrawlGzipFromSources(sourceOf(files), sourceOf(files), sourceOf(files), "2",
                                                             std::nullopt));
    // The sources all succeed this time; it is the text of one entry that cannot be written.
    EXPECT_FALSE(
        CreateXmlObject::createCrawlGzipFromSources(sourceOf(bad), sourceOf(files), sourceOf(files), "2", "1"));
    EXPECT_TRUE(capture.containsFragment("Exception ")) << capture.joined();
    // The log has to name the list whose source failed, as the empty result alone does not tell
    // which of the three it was.
    EXPECT_TRUE(capture.containsFragment("modified-file-list")) << capture.joined();
}

}  // namespace
}  // namespace quillon
