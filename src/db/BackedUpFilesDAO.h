#pragma once
// What the backup holds of each file: the size, modification time and
// status change time the file had when the content the server confirmed was
// read, and that content's digest (table BackedUpFileState of the crawl
// database, one row per local path, keyed by a 64-bit hash of the path so
// that an unchanged crawl reads a small table). A file sent in parts has
// the size and times its parts were cut at, and no digest.
//
// The crawl compares every file with its row instead of with one crawl time:
// a file whose size or modification time differs is looked at, whatever the
// clock said at either crawl; one whose status change time alone moved
// (permissions, owner, links, times set back to the same content) is read
// and looked at only when its digest differs from the one backed up (always,
// without a read, when the row has none).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/BaseDAO.h"

namespace quillon {

struct BackedUpFile {
    std::int64_t size = 0;
    std::int64_t modifiedMs = 0;
    std::int64_t changeNs = 0;
    // The MD5 digest as lower-case hex (all zero bytes: none).
    std::array<char, 32> checksum{};

    // The digest of a checksum text (any case); none when it is no MD5 text.
    static std::array<char, 32> checksumOf(std::string_view text);
    bool operator==(const BackedUpFile&) const = default;
};

// The rows read for a crawl, in key order.
class BackedUpFiles {
  public:
    struct Row {
        std::int64_t key = 0;
        BackedUpFile file;
    };
    // The row of the path, or null.
    const BackedUpFile* find(std::string_view path) const;
    std::vector<Row> rows;
};

class BackedUpFilesDAO : public BaseDAO {
  public:
    explicit BackedUpFilesDAO(std::filesystem::path crawlDb);

    // The key of a path (FNV-1a, 64 bits: the same in every build).
    static std::int64_t keyOf(std::string_view path);

    // Every row (none when there are none or on failure).
    BackedUpFiles readAll();
    // Stores (replaces) the rows in one transaction.
    bool record(const std::vector<std::pair<std::string, BackedUpFile>>& files);
    // The new status change time of files whose content was found equal to
    // the one backed up.
    bool updateChangeTimes(const std::vector<std::pair<std::string, std::int64_t>>& changes);
    // Drops the rows of files gone from the backup.
    bool forget(const std::vector<std::string>& paths);
};

}  // namespace quillon
