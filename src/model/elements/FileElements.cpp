/*
 * Gives file entries their identity: equality and hash both rest on folder flag, path, name and
 * checksum, leaving size and times out.
 */
#include "model/elements/FileElements.h"

#include "model/Text.h"

namespace quillon {

namespace {}  // namespace

bool operator==(const FileElement& a, const FileElement& b) {
    return a.isFolder == b.isFolder && a.fileCompletePath == b.fileCompletePath && a.fileName == b.fileName &&
           a.md5checksum == b.md5checksum;
}

// Equal entries must hash alike, so change both functions together.
std::size_t hashValue(const FileElement& f) {
    std::size_t seed = 0;
    hashCombine(seed, std::hash<Text>{}(f.fileCompletePath));
    hashCombine(seed, std::hash<Text>{}(f.fileName));
    hashCombine(seed, std::hash<Text>{}(f.md5checksum));
    hashCombine(seed, std::hash<bool>{}(f.isFolder));
    return seed;
}

}  // namespace quillon
