// The streaming reader of the sync delta answer against the whole-answer
// reader: same records on every document, same verdict on unreadable ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "XmlTestSupport.h"
#include "model/xml/CrawlReplyReader.h"
#include "model/xml/XmlRecord.h"
#include "model/xml/Xmlparser.h"
#include "platform/Log.h"

namespace quillon {
namespace {

using testing::asBytes;
using xml::CrawlReplyList;

// Gathers the batches into the record the whole-answer reader makes; a list
// given again starts over, as that reader keeps the last one.
struct Gathered final : xml::CrawlReplyHandler {
    CrawlResponseElement reply;
    std::size_t batches = 0, largest = 0;

    // Any value other than Deleted and Download ends up at filesNotToAddList, Rename included, so
    // renames must be kept away from this function, as listStarted does.
    std::optional<FileListElement>& list(CrawlReplyList l) {
        return l == CrawlReplyList::Deleted    ? reply.deletedFileList
               : l == CrawlReplyList::Download ? reply.downloadFileList
                                               : reply.filesNotToAddList;
    }
    // Assigning a fresh list does two jobs: it drops entries from an earlier list of the same
    // kind, and it gives the optional a value. files() and renames() dereference that optional
    // unchecked, so this call has to come before them. A list without entries still ends up
    // present but empty.
    void listStarted(CrawlReplyList l) override {
        if (l == CrawlReplyList::Rename)
            reply.renameList = FileRenamedListElement{};
        else
            list(l) = FileListElement{};
    }
    void files(CrawlReplyList l, FileEntries&& entries) override {
        note(entries.size());
        auto& into = list(l)->fileElementList;
        into.insert(into.end(), entries.begin(), entries.end());
    }
    void renames(std::vector<RenamedElement>&& entries) override {
        note(entries.size());
        auto& into = reply.renameList->fileElementList;
        into.insert(into.end(), entries.begin(), entries.end());
    }
    // The largest batch is what the tests hold against the requested limit. Both entry callbacks
    // report here before they append.
    void note(std::size_t n) {
        ++batches;
        largest = std::max(largest, n);
    }
};

// A string rather than a byte vector, so that the tests can cut the data short or append to it
// when they build damaged answers.
std::string gz(const std::string& text) {
    auto b = xml::gzip(text);
    return std::string(b.begin(), b.end());
}

// The whole-answer record written back as text, without the digest pairs of
// the file lists (the streaming reader leaves them out: the sync run never
// reads them).
std::string landed(const std::string& gzip) {
    // A refusal becomes the same word that streamed() returns, so one comparison of two strings
    // covers both the verdict and the content.
    auto r = Xmlparser::parseCrawlGzip(asBytes(gzip));
    if (!r) return "unreadable";
    // The lists are optional, and an absent one has to stay absent, since creating it here would
    // make the text differ from the streamed one.
    for (auto* l : {&r->deletedFileList, &r->downloadFileList, &r->filesNotToAddList})
        if (*l) (*l)->md5AndDedupedIdList.clear();
    return xml::toXml(*r);
}

// Returns the record as text, or "unreadable" for the two exceptions a bad answer raises. Anything
// else that is thrown escapes and fails the test. Batches delivered before the failure are dropped
// with g, and out is left untouched in that case.
std::string streamed(const std::string& gzip, std::size_t batch, Gathered* out = nullptr) {
    Gathered g;
    try {
        xml::readCrawlReplyGzip(asBytes(gzip), g, batch);
    } catch (const xml::XmlError&) {
        return "unreadable";
    } catch (const xml::GzipError&) {
        return "unreadable";
    }
    // The text is made before g is moved into out, because afterwards g.reply could no longer be
    // relied on.
    std::string text = xml::toXml(g.reply);
    if (out) *out = std::move(g);
    return text;
}

// The fields vary with the number so that swapped or lost entries show up. entry(10) is f10.bin in
// Corvana\d3, with timestamp 1700000000010, folder true and size 30.
std::string entry(int i) {
    return "<file><file-name>f" + std::to_string(i) + ".bin</file-name><file-path>Corvana\\d" + std::to_string(i % 7) +
           "</file-path><checksum>0123456789abcdef0123456789abcdef</checksum><meta-data>null</meta-data>"
           "<modified-timestamp>" +
           std::to_string(1700000000000 + i) + "</modified-timestamp><folder>" + (i % 5 == 0 ? "true" : "false") +
           "</folder><exists>true</exists><size>" + std::to_string(i * 3) + "</size></file>";
}

// The upper bound is left out: entries(0, 5) makes entries 0 to 4.
std::string entries(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += entry(i);
    return out;
}

// Every kind of entry and every text form the server may use.
const std::string kEveryKind =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<crawl-response xmlns:x=\"urn:x\" version=\"2\">\n"
    "  <!-- lists in another order than written -->\n"
    "  <rename-list><file><old_file-name>a (1).txt</old_file-name><new_file-name>a.txt</new_file-name>"
    "<file-path>Corvana\\docs</file-path><checksum>c1</checksum><meta-data>m</meta-data>"
    "<modified-timestamp>+17</modified-timestamp><folder>TRUE</folder><exists>true</exists><surprise>1</surprise>"
    "</file><not-a-file><old_file-name>x</old_file-name></not-a-file></rename-list>\n"
    "  <deleted-file-list>\n    <file id=\"1\"><file-name>&lt;gone&gt; &amp; &#233;&#x1F600;</file-name>"
    "<file-path>Corvana</file-path><folder>false</folder></file>\n"
    "    <file><file-name> </file-name><file-path>Corvana\\ lead and trail </file-path></file>\n"
    "    <md5AndDedupedIds><key>k</key><value>v</value></md5AndDedupedIds>\n"
    "  </deleted-file-list>\n"
    "  <download-file-list>" +
    entries(0, 5) +
    "<file><file-name><![CDATA[<raw> & ]]>tail</file-name><file-path>Corvana<!-- c -->\\x</file-path>"
    "<checksum>  <![CDATA[cd]]>  </checksum><meta-data><?pi data?>line\r\nbreak\rCR</meta-data></file>"
    "<file><file-name>backup kind</file-name><is-basefolder>true</is-basefolder><client-data>/home/u/x</client-data>"
    "<chunk-files><chunk-file-name>p1</chunk-file-name></chunk-files></file>"
    "<file><file-name>empty</file-name><checksum></checksum><meta-data/><file-user>\t</file-user></file>"
    "<file><file-name>nested<deeper>x</deeper>text</file-name></file>"
    "<unknown><file><file-name>not an entry</file-name></file></unknown>"
    "</download-file-list>\n"
    "  <files-not-to-add-list><file><file-name>same.txt</file-name><checksum>abc</checksum></file>"
    "</files-not-to-add-list>\n"
    "  <unknown-list><file><file-name>skipped</file-name></file></unknown-list>\n"
    "</crawl-response>\n";

TEST(CrawlReplyReader, EveryDocumentReadsAsTheWholeAnswerReaderReadsIt) {
    // In the row with repeated lists, downloads 0 to 2 must give way to 10 and 11, and both the
    // deleted entry 3 and the rename must give way to empty lists. The row with many entries has
    // to remain last, because the check after the loop takes it with back().
    const std::vector<std::pair<const char*, std::string>> documents = {
        {"every kind of entry", kEveryKind},
        {"lists given twice: the last counts",
         "<crawl-response><download-file-list>" + entries(0, 3) + "</download-file-list><deleted-file-list>" +
             entries(3, 4) + "</deleted-file-list><download-file-list>" + entries(10, 12) +
             "</download-file-list><deleted-file-list/><rename-list><file><old_file-name>o</old_file-name></file>"
             "</rename-list><rename-list/></crawl-response>"},
        {"no lists", "<crawl-response/>"},
        {"only downloads",
         "<crawl-response><download-file-list>" + entries(0, 2) + "</download-file-list></crawl-response>"},
        {"latin-1", std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><crawl-response><download-file-list>"
                                "<file><file-name>caf\xE9</file-name></file></download-file-list></crawl-response>")},
        {"many entries", "<crawl-response><download-file-list>" + entries(0, 2500) +
                             "</download-file-list><deleted-file-list>" + entries(5000, 6100) +
                             "</deleted-file-list></crawl-response>"},
    };
    for (const auto& [what, text] : documents) {
        SCOPED_TRACE(what);
        const std::string bytes = gz(text);
        const std::string whole = landed(bytes);
        // These documents are meant to be readable; a refusal by the whole-answer reader would
        // leave no record to compare with.
        ASSERT_NE(whole, "unreadable");
        // A batch of 1 delivers entries singly, 7 makes batch ends fall at uneven places in the
        // lists, and 1000 holds the small lists whole but still splits the one with 2500 entries.
        for (std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
            SCOPED_TRACE(batch);
            Gathered g;
            xml::readCrawlReplyGzip(asBytes(bytes), g, batch);
            EXPECT_EQ(xml::toXml(g.reply), whole);
            EXPECT_LE(g.largest, batch);
        }
    }
    // The entries arrive in bounded batches, not as one list.
    Gathered g;
    // 2500 downloads at a limit of 1000 need at least three batches. A largest batch of exactly
    // 1000 shows that batches are filled up to the limit, and the total of 2500 shows that nothing
    // is lost between them.
    ASSERT_NE(streamed(gz(documents.back().second), 1000, &g), "unreadable");
    EXPECT_EQ(g.largest, 1000u);
    EXPECT_EQ(g.reply.downloadFileList->fileElementList.size(), 2500u);
    // The backup kind of entry is kept as that kind.
    ASSERT_NE(streamed(gz(kEveryKind), 1000, &g), "unreadable");
    // The comparison of texts alone does not check the C++ type. The cast finds the entry from
    // kEveryKind that has is-basefolder and chunk-files, which must arrive as a BackupElement and
    // not be cut down to its base.
    EXPECT_TRUE(std::any_of(g.reply.downloadFileList->fileElementList.begin(),
                            g.reply.downloadFileList->fileElementList.end(),
                            [](const auto& e) { return dynamic_cast<const BackupElement*>(e.get()) != nullptr; }));
}

TEST(CrawlReplyReader, UnreadableAnswersAreUnreadableToBothReaders) {
    // The streamed reader's cap and the whole-document readers' one.
    xml::setMaxInflatedBytes(64 * 1024);
    // Both caps get the same 64 KiB, so the document padded with 70 KiB of spaces is over the
    // limit for either reader. The other cases stay far below it and have to be refused for their
    // own reasons.
    xml::setMaxDocumentBytes(64 * 1024);
    const std::string valid = "<crawl-response><download-file-list/></crawl-response>";
    // Entity b stands for ten times a, and a for ten letters, so the expansion is just 100
    // characters. The size cap cannot be what refuses this document.
    const std::string bomb =
        "<?xml version=\"1.0\"?><!DOCTYPE crawl-response [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
        "<crawl-response><download-file-list><file><file-name>&b;</file-name></file></download-file-list>"
        "</crawl-response>";
    // 300 nested elements take about 2 KB, so it is the depth and not the size that has to be
    // noticed.
    std::string deep = "<crawl-response><download-file-list><file>";
    for (int i = 0; i < 300; ++i) deep += "<x>";
    for (int i = 0; i < 300; ++i) deep += "</x>";
    deep += "</file></download-file-list></crawl-response>";
    const std::string good = gz(valid);
    // Cutting 6 bytes removes part of the 8-byte gzip trailer and leaves the compressed data
    // complete, so a reader that skips the trailer check would accept it. In the "integer abc"
    // case three good entries come first, so an error late in a list must still condemn the whole
    // answer.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not gzip", valid},
        {"empty", ""},
        {"gzip cut short", good.substr(0, good.size() - 6)},
        {"bytes after the gzip data", good + "junk"},
        {"empty text", gz("")},
        {"not XML", gz("this is not xml")},
        {"unclosed", gz("<crawl-response><download-file-list>" + entries(0, 3))},
        {"two documents", gz(valid + valid)},
        {"wrong root", gz("<crawl><download-file-list/></crawl>")},
        {"integer abc", gz("<crawl-response><download-file-list>" + entries(0, 3) +
                           "<file><modified-timestamp>abc</modified-timestamp></file></download-file-list>"
                           "</crawl-response>")},
        {"document type", gz(bomb)},
        {"nested too deep", gz(deep)},
        {"over the inflated-size cap", gz("<crawl-response>" + std::string(70 * 1024, ' ') + "</crawl-response>")},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(landed(bytes), "unreadable");
        EXPECT_EQ(streamed(bytes, 1000), "unreadable");
        // Started after the two readers above have run, so the logged line must come from the
        // readCrawlGzip call below.
        logging::Capture capture;
        Gathered g;
        // This entry point reports a bad answer by returning false and logging, whereas
        // readCrawlReplyGzip throws.
        EXPECT_FALSE(Xmlparser::readCrawlGzip(asBytes(bytes), g));
        EXPECT_TRUE(capture.containsFragment("Exception :")) << capture.joined();
    }
    // The caps outlast this test. Left at 64 KiB, they would make the document with thousands of
    // entries unreadable if that test ran later in the same process. The checks above are EXPECT,
    // so a failed one does not skip this reset.
    xml::setMaxInflatedBytes(0);
    xml::setMaxDocumentBytes(0);
}

TEST(CrawlReplyReader, ADocumentCutAnywhereIsReadAlikeByBothReaders) {
    // The CDATA section and the entity are there so that some cuts fall inside them. The two
    // spaces at the end give cuts after the root element has closed.
    const std::string text = "<crawl-response><deleted-file-list>" + entries(0, 2) +
                             "</deleted-file-list><download-file-list>" + entries(2, 5) +
                             "<file><file-name><![CDATA[c]]> &amp; x</file-name></file></download-file-list>"
                             "<rename-list><file><old_file-name>o</old_file-name><new_file-name>n</new_file-name>"
                             "</file></rename-list></crawl-response>  ";
    logging::Capture quiet;
    // The bound is inclusive, so the full text is tried as well. The last three cuts hold a
    // complete document with zero, one or two spaces after it, which is why the readers are
    // compared with each other and not with "unreadable".
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string bytes = gz(text.substr(0, cut));
        ASSERT_EQ(streamed(bytes, 2), landed(bytes)) << "cut at " << cut << ": " << text.substr(0, cut);
    }
    // And the gzip bytes of the whole document cut anywhere.
    const std::string whole = gz(text);
    // The full length is left out here because the uncut data is readable. Every shorter piece,
    // from the empty one on, must be refused by both, even when all the XML could already be
    // inflated.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const std::string bytes = whole.substr(0, cut);
        ASSERT_EQ(streamed(bytes, 2), "unreadable") << "gzip cut at " << cut;
        ASSERT_EQ(landed(bytes), "unreadable") << "gzip cut at " << cut;
    }
}

TEST(CrawlReplyReader, WhatTheHandlerThrowsEndsTheReadingAndPassesThrough) {
    struct Refusing final : xml::CrawlReplyHandler {
        int calls = 0;
        void listStarted(CrawlReplyList) override {}
        void files(CrawlReplyList, FileEntries&&) override {
            // The second batch throws, not the first, so that reading is well under way when the
            // handler gives up.
            if (++calls == 2) throw std::runtime_error("disk full");
        }
        void renames(std::vector<RenamedElement>&&) override {}
    } refusing;
    const std::string bytes =
        gz("<crawl-response><download-file-list>" + entries(0, 50) + "</download-file-list></crawl-response>");
    EXPECT_THROW(xml::readCrawlReplyGzip(asBytes(bytes), refusing, 10), std::runtime_error);
    // 50 entries at 10 a batch would make five calls. A count of 2 shows that the handler is not
    // called again once it has thrown, not even to deliver what was already gathered.
    EXPECT_EQ(refusing.calls, 2);
}

}  // namespace
}  // namespace quillon
