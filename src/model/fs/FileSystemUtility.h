#pragma once
// The crawler of the sync folder: walks a folder tree and turns every entry
// that survives the skip rules into a FileTO (or a MediaTO for the media
// crawl), removing the agent's own temporary files and left-over chunk
// folders on the way.
//
// The walk never leaves the tree it was given: symbolic links are neither
// followed nor recorded (a link named like an artefact is removed as a link),
// and only regular files and folders are recorded. A file that disappears
// between listing and hashing is left out; a file that cannot be read is
// recorded without a checksum. A folder below the top that cannot be listed
// is recorded itself, and named in unlistedFolders. Names that are not valid
// UTF-8 or hold a character XML cannot carry are skipped with a warning; so
// are, in the sync crawl, names no sync path can carry (fs::SyncPath: a
// backslash, read as a separator by every device), and all below them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/Text.h"
#include "model/TransferObjects.h"

namespace quillon {

// The extension filter of a crawl: "extensionName" holds comma-separated
// extensions without dots ("ALL" matches every extension), "filterType" is
// "inclusion" (or absent or empty) or anything else for exclusion.
using CrawlFilter = std::map<std::string, std::string>;

// The previous crawl: absolute path to the record it produced.
using PreviousCrawl = std::unordered_map<std::string, FileTO>;
// What a lookup of the previous crawl knows of a path.
struct PreviousEntry {
    std::int64_t lastModifiedTimestamp = 0;
    bool isExists = false;
};
// A lookup of the previous crawl by absolute path (absent: not recorded), for
// callers that keep the previous crawl in a more compact form than a map of
// records.
using PreviousLookup = std::function<std::optional<PreviousEntry>(std::string_view absolutePath)>;
// Takes the records of a crawl in order, a batch at a time; it may move them
// out (the batch is cleared after the call).
using CrawlSink = std::function<void(std::vector<FileTO>& batch)>;
// The previous media crawl: absolute path to last-modified milliseconds.
using PreviousMediaCrawl = std::unordered_map<std::string, std::int64_t>;

// The extension filter of the media crawl.
class ExtIOFilter {
  public:
    ExtIOFilter() = default;
    explicit ExtIOFilter(std::span<const std::string_view> extensions_);

    // True when the lower-cased extension of the name is in the set.
    bool accept(std::string_view file) const;
    // Every folder is searched.
    bool accept(std::string_view folder, std::string_view name) const;

    std::unordered_set<std::string> extensions;
};

class FileSystemUtility {
  public:
    FileSystemUtility();

    // Every entry below `folder` that passes the skip rules, parents before
    // their contents and siblings oldest first (equal times by name); nothing
    // when `folder` cannot be listed. `basePath` is the path in front of the
    // sync folder; `maxSizeMB` -1 means no size limit.
    // Throws std::system_error when the machine runs out of file handles or
    // memory, or a folder fails while being read (a partial listing would
    // look like deleted files).
    std::optional<std::vector<FileTO>> crawlFolderEfficient(const std::filesystem::path& folder,
                                                            const std::string& basePath, const PreviousCrawl& previous,
                                                            const Text& miniCloudId, const CrawlFilter& filter,
                                                            std::int32_t maxSizeMB);

    // As crawlFolderEfficient, except at the top level: the extension filter
    // applies to files only and the names in `excluded` are left out (a name
    // holding a "/" is a folder further down, by its path below `folder`).
    std::optional<std::vector<FileTO>> crawlFolderEfficientExcludingMiniClouds(
        const std::filesystem::path& folder, const std::string& basePath, const PreviousCrawl& previous,
        const Text& miniCloudId, const std::vector<std::string>& excluded, const CrawlFilter& filter,
        std::int32_t maxSizeMB);

    // The records of crawlFolderEfficient (or, with `excluded`, of
    // crawlFolderEfficientExcludingMiniClouds), the same entries in the same
    // order under the same rules, handed to `sink` in batches of `batchSize`
    // (the last one shorter) instead of being collected; the previous crawl
    // is asked through `previous` (may be empty: nothing is unchanged). False
    // when `folder` cannot be listed. Throws as crawlFolderEfficient does.
    static constexpr std::size_t kSinkBatchSize = 5000;
    bool crawlFolderInto(const std::filesystem::path& folder, const std::string& basePath,
                         const PreviousLookup& previous, const Text& miniCloudId,
                         const std::vector<std::string>* excluded, const CrawlFilter& filter, std::int32_t maxSizeMB,
                         const CrawlSink& sink, std::size_t batchSize = kSinkBatchSize);

    // Every file below `folder` (all sub-folders searched) whose extension is
    // in `extensions`, except unchanged ones.
    std::vector<MediaTO> crawlFolderEfficientStoringFullPathsForMedia(const std::filesystem::path& folder,
                                                                      const PreviousMediaCrawl& previous,
                                                                      std::span<const std::string_view> extensions,
                                                                      const Text& mediaType);

    // True when the filter lets the entry (a name or a path) through.
    static bool checkExtensions(const CrawlFilter& filter, std::string_view file);
    // True when the file is too large for the limit (0: everything is, -1:
    // nothing is). A folder counts as empty.
    static bool checkFileSize(const std::filesystem::path& file, std::int32_t maxSizeMB);
    // The same rule for a length in bytes.
    static bool exceedsMaxSize(std::int64_t length, std::int32_t maxSizeMB);

    std::int32_t lengthOfCorvana;
    std::int32_t lastSuccessfulCrawledTime = 0;
    std::int32_t count = 1;

    // Called with a file's absolute path just before its content is hashed
    // (tests use it to change the tree in the middle of a crawl), on the
    // crawl's own thread.
    std::function<void(const std::string& absolutePath)> beforeHash;
    // Threads that read files for their checksums while the crawl walks on
    // (same records in the same order with any number); 0: one per hardware
    // thread, 1: read in the crawl's own thread. The media crawl reads in its
    // own thread.
    unsigned hashThreads = 0;

    // The folders below the top that the last crawl could not list (no
    // permission to read them or their entries), by absolute path: the crawl
    // holds nothing of what they contain, which does not mean it is gone.
    std::vector<std::string> unlistedFolders;

  private:
    class Walk;
    // The two crawls; `excluded` only for the one that leaves names out.
    std::optional<std::vector<FileTO>> crawl(const std::filesystem::path& folder, const std::string& basePath,
                                             const PreviousCrawl& previous, const Text& miniCloudId,
                                             const std::vector<std::string>* excluded, const CrawlFilter& filter,
                                             std::int32_t maxSizeMB);
    // The walk behind both forms: without a sink the records are collected
    // in `collected`.
    bool walkInto(const std::filesystem::path& folder, const std::string& basePath, const PreviousLookup& previous,
                  const Text& miniCloudId, const std::vector<std::string>* excluded, const CrawlFilter& filter,
                  std::int32_t maxSizeMB, const CrawlSink* sink, std::size_t batchSize, std::vector<FileTO>& collected);
};

}  // namespace quillon
