/*
 * Keeps the previous snapshot's paths as hashed entries in one array and notes, per entry, whether
 * the running crawl has accounted for it. Entries are added first, then seal() sorts them, builds
 * the bucket directory and allocates the notes. Every path query after that goes through
 * entryOf(), whose position in the array also picks the note. The query and note methods are const
 * because they change only the atomic notes, not the entries.
 */
#include "sync/PreviousSnapshotIndex.h"

#include <algorithm>
#include <functional>

namespace quillon {

namespace {

// FNV-1a, 32 bits: independent of the standard library's hash of the path.
std::uint32_t checkOf(std::string_view path) {
    std::uint32_t h = 2166136261U;
    // Read as unsigned char so that bytes above 0x7F, as in UTF-8 names, are not sign-extended
    // before the XOR.
    for (unsigned char c : path) {
        h ^= c;
        h *= 16777619U;
    }
    return h;
}

std::uint64_t hashOf(std::string_view path) {
    return static_cast<std::uint64_t>(std::hash<std::string_view>{}(path));
}

}  // namespace

void PreviousSnapshotIndex::add(std::string_view absolutePath, std::int64_t lastModifiedTimestamp, bool isExists) {
    Entry e{};
    e.hash = hashOf(absolutePath);
    e.check = checkOf(absolutePath);
    e.mtime = lastModifiedTimestamp;
    e.order = static_cast<std::uint32_t>(entries_.size() & 0x7FFFFFFFU);
    e.exists = isExists ? 1U : 0U;
    entries_.push_back(e);
    // The directory and notes no longer match the array, so lookups find nothing until seal() runs
    // again.
    sealed_ = false;
}

void PreviousSnapshotIndex::seal() {
    // Sorted by path hashes, the later of two equal paths first so that find
    // takes it.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        if (a.check != b.check) return a.check < b.check;
        return a.order > b.order;
    });
    entries_.shrink_to_fit();
    // The bucket directory: the path hashes are uniform, so the top bits of
    // a hash tell where its entry lies within a few entries; a lookup reads
    // one directory slot and one or two cache lines of entries instead of
    // the twenty scattered reads of a search over the whole array.
    const std::size_t n = entries_.size();
    // Picks the smallest power of two of at least n / 4 buckets: 1,000,000 entries give 250,000,
    // so 18 bits and 262,144 buckets. Below 8 entries bits_ stays 0 and one bucket holds
    // everything.
    bits_ = 0;
    while (bits_ < 40 && (std::size_t{1} << bits_) < n / 4) ++bits_;
    const std::size_t buckets = std::size_t{1} << bits_;
    starts_.assign(buckets + 1, 0);
    std::size_t i = 0;
    // An empty bucket gets the same start as the next one, so its range in entryOf() is empty.
    for (std::size_t b = 0; b < buckets; ++b) {
        while (i < n && bucketOf(entries_[i].hash) < b) ++i;
        starts_[b] = static_cast<std::uint32_t>(i);
    }
    starts_[buckets] = static_cast<std::uint32_t>(n);
    // Allocated after the sort because notes share the entries' positions; make_unique zeroes
    // them, so sealing again drops earlier notes.
    noted_ = std::make_unique<std::atomic<std::uint8_t>[]>(n);
    sealed_ = true;
}

std::size_t PreviousSnapshotIndex::bucketOf(std::uint64_t hash) const {
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for no bits.
    return bits_ == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - bits_));
}

const PreviousSnapshotIndex::Entry* PreviousSnapshotIndex::entryOf(std::string_view absolutePath) const {
    if (!sealed_) return nullptr;
    const std::uint64_t h = hashOf(absolutePath);
    const std::uint32_t check = checkOf(absolutePath);
    const std::size_t b = bucketOf(h);
    const auto first = entries_.begin() + starts_[b];
    const auto last = entries_.begin() + starts_[b + 1];
    // Lands on the first entry with both hashes, which the sort made the last one added.
    auto it = std::lower_bound(first, last, std::make_pair(h, check),
                               [](const Entry& e, const std::pair<std::uint64_t, std::uint32_t>& key) {
                                   return e.hash != key.first ? e.hash < key.first : e.check < key.second;
                               });
    if (it == last || it->hash != h || it->check != check) return nullptr;
    return &*it;
}

std::optional<PreviousEntry> PreviousSnapshotIndex::find(std::string_view absolutePath) const {
    const Entry* e = entryOf(absolutePath);
    if (e == nullptr) return std::nullopt;
    return PreviousEntry{e->mtime, e->exists != 0};
}

PreviousLookup PreviousSnapshotIndex::lookup() const {
    if (entries_.empty()) return {};
    // The returned function holds this index by pointer, so the index must outlive it and stay
    // where it is.
    return [this](std::string_view path) -> std::optional<PreviousEntry> {
        const Entry* e = entryOf(path);
        if (e == nullptr) return std::nullopt;
        // Relaxed order is enough: a note stands alone and publishes no other data.
        if (e->exists != 0) noted_[static_cast<std::size_t>(e - entries_.data())].store(1, std::memory_order_relaxed);
        return PreviousEntry{e->mtime, e->exists != 0};
    };
}

void PreviousSnapshotIndex::changed(std::string_view absolutePath) const {
    if (const Entry* e = entryOf(absolutePath))
        noted_[static_cast<std::size_t>(e - entries_.data())].store(0, std::memory_order_relaxed);
}

bool PreviousSnapshotIndex::skippedAsUnchanged(std::string_view absolutePath) const {
    const Entry* e = entryOf(absolutePath);
    return e != nullptr && noted_[static_cast<std::size_t>(e - entries_.data())].load(std::memory_order_relaxed) != 0;
}

void PreviousSnapshotIndex::written(std::string_view absolutePath) const {
    if (const Entry* e = entryOf(absolutePath); e != nullptr && e->exists != 0)
        noted_[static_cast<std::size_t>(e - entries_.data())].store(1, std::memory_order_relaxed);
}

bool PreviousSnapshotIndex::skippedEveryExisting() const {
    if (!sealed_) return false;
    // Entries recorded as not existing are passed over, so a sealed index without existing ones
    // yields true.
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].exists != 0 && noted_[i].load(std::memory_order_relaxed) == 0) return false;
    return true;
}

}  // namespace quillon
