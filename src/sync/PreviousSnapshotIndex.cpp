#include "sync/PreviousSnapshotIndex.h"

#include <algorithm>
#include <functional>

namespace quillon {

namespace {

// FNV-1a, 32 bits: independent of the standard library's hash of the path.
std::uint32_t checkOf(std::string_view path) {
    std::uint32_t h = 2166136261U;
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
    noted_ = std::make_unique<std::atomic<std::uint8_t>[]>(entries_.size());
    sealed_ = true;
}

const PreviousSnapshotIndex::Entry* PreviousSnapshotIndex::entryOf(std::string_view absolutePath) const {
    if (!sealed_) return nullptr;
    const std::uint64_t h = hashOf(absolutePath);
    const std::uint32_t check = checkOf(absolutePath);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(h, check),
                               [](const Entry& e, const std::pair<std::uint64_t, std::uint32_t>& key) {
                                   return e.hash != key.first ? e.hash < key.first : e.check < key.second;
                               });
    if (it == entries_.end() || it->hash != h || it->check != check) return nullptr;
    return &*it;
}

std::optional<PreviousEntry> PreviousSnapshotIndex::find(std::string_view absolutePath) const {
    const Entry* e = entryOf(absolutePath);
    if (e == nullptr) return std::nullopt;
    return PreviousEntry{e->mtime, e->exists != 0};
}

PreviousLookup PreviousSnapshotIndex::lookup() const {
    if (entries_.empty()) return {};
    return [this](std::string_view path) -> std::optional<PreviousEntry> {
        const Entry* e = entryOf(path);
        if (e == nullptr) return std::nullopt;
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

}  // namespace quillon
