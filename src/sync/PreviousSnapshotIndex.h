#pragma once
// The previous snapshot as the crawl needs it: for each recorded path its
// modification time and whether it existed, nothing else. Entries are two
// independent 64-bit hashes of the absolute path with the time and the flag,
// 24 bytes each in one sorted array with a directory of buckets by the top
// bits of the hash (a million entries take 25 MB, where a map of records took
// several hundred).
//
// A lookup matches only when both hashes agree; two different paths would
// have to collide in 96 bits and carry the same time for a changed file to be
// taken as unchanged.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "model/fs/FileSystemUtility.h"

namespace quillon {

class PreviousSnapshotIndex {
  public:
    void add(std::string_view absolutePath, std::int64_t lastModifiedTimestamp, bool isExists);
    // Sorts the entries; lookups before it find nothing. A path added twice
    // keeps its last entry.
    void seal();

    std::optional<PreviousEntry> find(std::string_view absolutePath) const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

    // A lookup for FileSystemUtility's crawl (empty when the index is). It
    // notes each path it finds recorded as existing.
    PreviousLookup lookup() const;
    // Takes the note of a path back: the crawl hashes it (it changed), so it
    // was not skipped as unchanged.
    void changed(std::string_view absolutePath) const;
    // True when the crawl's lookup found the path recorded as existing and
    // it was not hashed since: the crawl skipped it as unchanged, so it was
    // on the disk a moment ago and the carry-over need not look again. Safe
    // to call while other threads look paths up or take notes back.
    bool skippedAsUnchanged(std::string_view absolutePath) const;
    // Notes a path the crawl wrote a record of (a folder, a changed file): it
    // is there, and its row is written again.
    void written(std::string_view absolutePath) const;
    // True when the crawl skipped or wrote again every path recorded as
    // existing (none of them can be gone); false before seal(). Read after
    // the crawl.
    bool skippedEveryExisting() const;

  private:
    struct Entry {
        std::uint64_t hash;
        std::int64_t mtime;
        std::uint32_t check;
        std::uint32_t order : 31;
        std::uint32_t exists : 1;
    };
    static_assert(sizeof(Entry) == 24);
    // The entry of a path, or null.
    const Entry* entryOf(std::string_view absolutePath) const;

    // The bucket of a hash: its top bits_ bits.
    std::size_t bucketOf(std::uint64_t hash) const;

    std::vector<Entry> entries_;
    // Where each bucket's entries start in entries_ (one more slot for the
    // end); about four entries a bucket, one byte an entry.
    std::vector<std::uint32_t> starts_;
    unsigned bits_ = 0;
    // One note per entry (set by the lookup, cleared by changed()).
    std::unique_ptr<std::atomic<std::uint8_t>[]> noted_;
    bool sealed_ = false;
};

}  // namespace quillon
