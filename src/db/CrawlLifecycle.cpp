/*
 * Translates run states to their stored names and back by walking one table in both directions.
 */
#include "db/CrawlLifecycle.h"

#include <array>
#include <utility>

namespace quillon {

namespace {

// A new state needs a row here and a larger count: without the row, name() returns an empty text
// for it, and a count above the rows leaves a null name for crawlLifecycleFromName to compare.
constexpr std::array<std::pair<CrawlLifecycle, const char*>, 9> kNames = {{
    {CrawlLifecycle::SCANNING, "SCANNING"},
    {CrawlLifecycle::CLOUD_DISCOVERY, "CLOUD_DISCOVERY"},
    {CrawlLifecycle::UPLOAD_DOWNLOAD_RUNNING, "UPLOAD_DOWNLOAD_RUNNING"},
    {CrawlLifecycle::EXITED, "EXITED"},
    {CrawlLifecycle::UNEXPECTED_TERMINATION, "UNEXPECTED_TERMINATION"},
    {CrawlLifecycle::ABORTED, "ABORTED"},
    {CrawlLifecycle::FINISHED, "FINISHED"},
    {CrawlLifecycle::INPROGRESS, "INPROGRESS"},
    {CrawlLifecycle::STOPPED, "STOPPED"},
}};

}  // namespace

const char* name(CrawlLifecycle state) {
    for (const auto& [s, n] : kNames) {
        if (s == state) return n;
    }
    return "";
}

std::optional<CrawlLifecycle> crawlLifecycleFromName(std::string_view text) {
    for (const auto& [s, n] : kNames) {
        if (text == n) return s;
    }
    return std::nullopt;
}

}  // namespace quillon
