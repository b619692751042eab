/*
 * Inflates a gzip answer piece by piece, feeds the pieces to expat and turns the entries of four
 * known lists into records. readCrawlReplyGzip drives a StreamReader, whose expat callbacks run
 * inside guarded() and build each entry in a small pugixml tree through start(), end() and
 * flushText(). flushBatch() decodes that tree, hands the records to the handler and empties the
 * tree. depth_ tells what an element is by its level: 1 the root, 2 a list, 3 an entry.
 */
#include "model/xml/CrawlReplyReader.h"

#include <expat.h>

#include <cstring>
#include <exception>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "model/xml/Gzip.h"
#include "model/xml/XmlRecord.h"

namespace quillon::xml {

namespace {

// The deepest element nesting accepted (as for a whole answer).
constexpr int kMaxReplyDepth = 256;

// Other names give nullopt, and start() then builds nothing for what lies below such an element.
std::optional<CrawlReplyList> listNamed(std::string_view name) {
    if (name == "deleted-file-list") return CrawlReplyList::Deleted;
    if (name == "download-file-list") return CrawlReplyList::Download;
    if (name == "files-not-to-add-list") return CrawlReplyList::NotToAdd;
    if (name == "rename-list") return CrawlReplyList::Rename;
    return std::nullopt;
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Builds each entry of a list as a small element tree (the record reader's
// input), a batch of entries under one wrapper element, and reads the batch
// with the record tables once it is full or its list ends.
class StreamReader {
  public:
    StreamReader(CrawlReplyHandler& handler, std::size_t batch)
        : parser_(XML_ParserCreate(nullptr)), handler_(handler), batch_(batch == 0 ? 1 : batch) {
        if (!parser_) throw XmlError("the XML reader could not start");
        // Expat hands this address to each callback, so the object must stay where it is while the
        // parser lives. Copying is deleted for that reason, and because two copies would free one
        // parser.
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &StreamReader::onStart, &StreamReader::onEnd);
        XML_SetCharacterDataHandler(parser_, &StreamReader::onText);
        XML_SetCdataSectionHandler(parser_, &StreamReader::onCdataStart, &StreamReader::onCdataEnd);
        XML_SetCommentHandler(parser_, &StreamReader::onComment);
        XML_SetProcessingInstructionHandler(parser_, &StreamReader::onInstruction);
        XML_SetStartDoctypeDeclHandler(parser_, &StreamReader::onDoctype);
        wrapper_ = doc_.append_child("files");
    }
    ~StreamReader() { XML_ParserFree(parser_); }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    void feed(std::string_view bytes, bool last) {
        if (XML_Parse(parser_, bytes.data(), static_cast<int>(bytes.size()), last ? XML_TRUE : XML_FALSE) ==
            XML_STATUS_OK)
            return;
        // Looked at first: after a callback threw, expat itself reports only that parsing was
        // aborted, while the stored exception says why.
        if (failure_) std::rethrow_exception(failure_);
        throw XmlError(std::string("not XML: ") + XML_ErrorString(XML_GetErrorCode(parser_)) + " at line " +
                       std::to_string(XML_GetCurrentLineNumber(parser_)));
    }

  private:
    struct Open {
        pugi::xml_node node;
        bool hasChild = false;  // a child node (element, CDATA, or text after the first)
        bool hasValue = false;  // its first text
    };

    template <class Body>
    static void guarded(void* self, Body&& body) {
        // Exceptions must not unwind through expat's C code, so whatever the body throws, the
        // handler's own exceptions included, is stored here and rethrown by feed(). Expat may
        // still deliver some callbacks after XML_StopParser, hence the early return once failure_
        // is set. XML_FALSE makes the stop final.
        auto* r = static_cast<StreamReader*>(self);
        if (r->failure_) return;
        try {
            body(*r);
        } catch (...) {
            r->failure_ = std::current_exception();
            XML_StopParser(r->parser_, XML_FALSE);
        }
    }

    // The attributes are not passed on; entries are built from elements and text alone.
    static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) {
        guarded(self, [name](StreamReader& r) { r.start(name); });
    }
    static void XMLCALL onEnd(void* self, const XML_Char*) {
        guarded(self, [](StreamReader& r) { r.end(); });
    }
    // Expat may deliver one run of text in several calls, for instance around an entity or at the
    // end of a fed piece, so the run is gathered until markup follows. Text outside an entry is
    // dropped.
    static void XMLCALL onText(void* self, const XML_Char* s, int len) {
        guarded(self, [s, len](StreamReader& r) {
            if (r.entry_.empty()) return;
            (r.inCdata_ ? r.cdata_ : r.text_).append(s, static_cast<std::size_t>(len));
        });
    }
    static void XMLCALL onCdataStart(void* self) {
        guarded(self, [](StreamReader& r) {
            if (r.entry_.empty()) return;
            r.flushText(false);
            r.inCdata_ = true;
            r.cdata_.clear();
        });
    }
    static void XMLCALL onCdataEnd(void* self) {
        guarded(self, [](StreamReader& r) {
            if (r.entry_.empty()) return;
            r.inCdata_ = false;
            // The node is added even when the section is empty or blank, and it counts as a child,
            // so a blank text after it is dropped.
            r.entry_.back().node.append_child(pugi::node_cdata).set_value(r.cdata_.c_str());
            r.entry_.back().hasChild = true;
            r.cdata_.clear();
        });
    }
    static void XMLCALL onComment(void* self, const XML_Char*) {
        guarded(self, [](StreamReader& r) {
            // A comment ends the current run: "ab", a comment and "cd" give two text nodes.
            if (!r.entry_.empty()) r.flushText(false);
        });
    }
    static void XMLCALL onInstruction(void* self, const XML_Char*, const XML_Char*) {
        guarded(self, [](StreamReader& r) {
            if (!r.entry_.empty()) r.flushText(false);
        });
    }
    static void XMLCALL onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        guarded(self, [](StreamReader&) -> void { throw XmlError("a document type declaration is not accepted"); });
    }

    void start(const char* name) {
        if (++depth_ > kMaxReplyDepth)
            throw XmlError("elements nested deeper than " + std::to_string(kMaxReplyDepth) + " levels");
        if (depth_ == 1) {
            if (std::strcmp(name, CrawlResponseElement::ROOT) != 0)
                throw XmlError(std::string("root element <") + name + "> where <" + CrawlResponseElement::ROOT +
                               "> was expected");
        } else if (depth_ == 2) {
            list_ = listNamed(name);
            // The previous list was flushed at its own end tag, so entries of two lists never
            // share a batch.
            if (list_) handler_.listStarted(*list_);
        } else if (!entry_.empty()) {
            flushText(false);
            Open& parent = entry_.back();
            parent.hasChild = true;
            entry_.push_back(Open{parent.node.append_child(name)});
        } else if (depth_ == 3 && list_ && std::strcmp(name, "file") == 0) {
            entry_.push_back(Open{wrapper_.append_child(name)});
        }
    }

    void end() {
        if (!entry_.empty()) {
            flushText(true);
            entry_.pop_back();
            // entry_ is empty only after the entry's own end tag, so pending_ counts finished
            // entries. With a batch of 1000, a list of 2500 is handed over as 1000 and 1000 here
            // and as 500 at the list's end tag.
            if (entry_.empty() && ++pending_ >= batch_) flushBatch();
        } else if (depth_ == 2 && list_) {
            flushBatch();
            list_.reset();
        }
        --depth_;
    }

    // The text gathered since the last markup becomes a text node of the
    // open element; a whitespace-only text only when it is the element's
    // only content so far and its end tag follows.
    void flushText(bool beforeEnd) {
        if (text_.empty()) return;
        Open& o = entry_.back();
        bool blank = true;
        for (char c : text_)
            if (!isXmlSpace(c)) {
                blank = false;
                break;
            }
        // In "<a> </a>" the blank is kept. In "<a> <b/> </a>" the first blank is dropped because a
        // start tag follows it, the second because b has set hasChild.
        if (!blank || (beforeEnd && !o.hasChild)) {
            o.node.append_child(pugi::node_pcdata).set_value(text_.c_str());
            (o.hasChild || o.hasValue ? o.hasChild : o.hasValue) = true;
        }
        text_.clear();
    }

    void flushBatch() {
        // A list without entries stops here, so the handler hears of it through listStarted alone.
        if (pending_ == 0 || !list_) return;
        const XmlNode node(wrapper_.internal_object());
        if (*list_ == CrawlReplyList::Rename) {
            FileRenamedListElement read;
            detail::readRecord(node, read, Mode::Lenient);
            handler_.renames(std::move(read.fileElementList));
        } else {
            FileListElement read;
            detail::readRecord(node, read, Mode::Lenient);
            handler_.files(*list_, std::move(read.fileElementList));
        }
        // Frees the decoded batch, so the tree never grows beyond one batch. Handles into it
        // become invalid: wrapper_ is made anew, and both callers come here with entry_ empty, so
        // no Open still refers to the old tree.
        doc_.reset();
        wrapper_ = doc_.append_child("files");
        pending_ = 0;
    }

    XML_Parser parser_;
    CrawlReplyHandler& handler_;
    const std::size_t batch_;
    std::exception_ptr failure_;
    int depth_ = 0;
    std::optional<CrawlReplyList> list_;  // the list being read
    pugi::xml_document doc_;
    pugi::xml_node wrapper_;  // the batch of entries being built
    std::size_t pending_ = 0;
    std::vector<Open> entry_;  // the open elements of the entry being built
    std::string text_, cdata_;
    bool inCdata_ = false;
};

}  // namespace

void readCrawlReplyGzip(std::span<const std::uint8_t> gzip, CrawlReplyHandler& handler, std::size_t batch) {
    StreamReader reader(handler, batch);
    gunzipTo(gzip, maxInflatedBytes(), [&reader](std::string_view piece) { reader.feed(piece, false); });
    // The empty last piece tells expat that the document is over; an answer cut short, with its
    // root element still open, becomes an error only through this call.
    reader.feed({}, true);
}

}  // namespace quillon::xml
