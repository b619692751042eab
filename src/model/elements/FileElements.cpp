#include "model/elements/FileElements.h"

namespace quillon {

namespace {

void combine(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 12) + (seed >> 4);
}

}  // namespace

bool operator==(const FileElement& a, const FileElement& b) {
    return a.isFolder == b.isFolder && a.fileCompletePath == b.fileCompletePath && a.fileName == b.fileName &&
           a.md5checksum == b.md5checksum;
}

std::size_t hashValue(const FileElement& f) {
    std::size_t seed = 0;
    combine(seed, std::hash<Text>{}(f.fileCompletePath));
    combine(seed, std::hash<Text>{}(f.fileName));
    combine(seed, std::hash<Text>{}(f.md5checksum));
    combine(seed, std::hash<bool>{}(f.isFolder));
    return seed;
}

}  // namespace quillon
