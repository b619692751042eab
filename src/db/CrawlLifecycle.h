#pragma once
// The states of a backup or sync run. The activity tables store a run's
// state by its name ("SCANNING", "FINISHED", ...).

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

enum class CrawlLifecycle {
    SCANNING,
    CLOUD_DISCOVERY,
    UPLOAD_DOWNLOAD_RUNNING,
    EXITED,
    UNEXPECTED_TERMINATION,
    ABORTED,
    FINISHED,
    INPROGRESS,
    STOPPED
};

// The state's name as stored.
const char* name(CrawlLifecycle state);
inline const char* toString(CrawlLifecycle state) {
    return name(state);
}

// The state of exactly that name (case-sensitive), absent for any other text.
std::optional<CrawlLifecycle> crawlLifecycleFromName(std::string_view text);

}  // namespace quillon
