#pragma once
// The server's answer to a sync delta ("crawl-response") read as a stream:
// the gzip bytes are inflated and parsed a piece at a time, and the entries of
// its four lists are handed over in batches as they are read, so an answer of
// a million entries never stands in memory as text, tree or records.
//
// Each entry is decoded by the same record tables as the whole-answer reader
// (Xmlparser::parseCrawlGzip), leniently: undeclared children are skipped, a
// list given twice counts only with its last occurrence (the handler is told
// when a list starts, and drops what an earlier one of the same kind gave).
// Text is taken as that reader takes it: the five predefined entities and
// character references expanded, a whitespace-only text kept where it is an
// element's only content, CDATA sections joined to the text. A document type
// declaration is refused before anything is expanded, as is an undefined
// entity.
//
// A failure (not gzip, cut short, over the inflated-size limit, not XML, wrong
// root, a value that does not parse, nesting deeper than 256 levels) throws
// XmlError or GzipError after some batches may have been handed over: the
// handler must hold them apart until the whole answer was read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/elements/FileElements.h"

namespace quillon::xml {

enum class CrawlReplyList { Deleted, Download, NotToAdd, Rename };

class CrawlReplyHandler {
  public:
    virtual ~CrawlReplyHandler() = default;
    // A list element starts (again, when it was given before).
    virtual void listStarted(CrawlReplyList list) = 0;
    // The next entries of a file list (every list but Rename), in document order.
    virtual void files(CrawlReplyList list, FileEntries&& entries) = 0;
    // The next entries of the rename list, in document order.
    virtual void renames(std::vector<RenamedElement>&& entries) = 0;
};

// Reads the gzip answer to its end; `batch` entries at most per hand-over.
void readCrawlReplyGzip(std::span<const std::uint8_t> gzip, CrawlReplyHandler& handler, std::size_t batch = 1000);

}  // namespace quillon::xml
