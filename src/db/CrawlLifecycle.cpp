#include "db/CrawlLifecycle.h"

#include <array>
#include <utility>

#include "model/NotificationHelper.h"

namespace quillon {

namespace {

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

std::string shownStateText(std::string_view storedName) {
    using N = NotificationHelper;
    switch (crawlLifecycleFromName(storedName).value_or(CrawlLifecycle::FINISHED)) {
        case CrawlLifecycle::SCANNING:
            return N::statusText(N::MAIN_STATUS_QUILLON_ACTIVE, N::STATUS_QUILLON_SCANNING);
        case CrawlLifecycle::UPLOAD_DOWNLOAD_RUNNING:
            return N::statusText(N::MAIN_STATUS_QUILLON_ACTIVE, N::STATUS_QUILLON_UPLOADING);
        default:
            return std::string(storedName);
    }
}

}  // namespace quillon
