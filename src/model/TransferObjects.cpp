/*
 * Defines when two transfer records count as the same, the matching hash codes and the log texts.
 * File, backup and media entries share sameEntry and entryHash, while the other records use a
 * single naming field. Equality and hash must cover the same fields, or equal records could land
 * in different buckets of an unordered set. Those fields must also stay unchanged while a record
 * is in such a set.
 */
#include "model/TransferObjects.h"

#include "model/Text.h"

namespace quillon {

namespace {

// Mixes one more hash into a running seed (the 64-bit golden-ratio mix), so
// that the order of the fields matters and equal fields in different places
// do not cancel out.
std::size_t hashText(const Text& t) {
    // A present text hashes like its string. Absent and empty texts are unequal, though their
    // hashes may coincide.
    return std::hash<Text>{}(t);
}

// The identity of a file entry: folder, name, digest and folder flag.
bool sameEntry(const FileTO& a, const FileTO& b) {
    // Two absent texts match, but an absent one never matches "". Size and modification time are
    // not compared, so entries differing only there are equal.
    return a.isFolder == b.isFolder && a.abstractFilePath == b.abstractFilePath && a.fileName == b.fileName &&
           a.md5checksum == b.md5checksum;
}

std::size_t entryHash(const FileTO& r) {
    std::size_t seed = 0;
    hashCombine(seed, hashText(r.abstractFilePath));
    hashCombine(seed, hashText(r.fileName));
    hashCombine(seed, hashText(r.md5checksum));
    hashCombine(seed, std::hash<bool>{}(r.isFolder));
    return seed;
}

}  // namespace

bool operator==(const FileTO& a, const FileTO& b) {
    return sameEntry(a, b);
}
// Binds both records to their FileTO part, so gateway, restart number and the other added fields
// play no role.
bool operator==(const BackupTO& a, const BackupTO& b) {
    return sameEntry(a, b);
}
bool operator==(const MediaTO& a, const MediaTO& b) {
    return sameEntry(a, b);
}
// The id and last sync time are ignored; two folders without a path are equal.
bool operator==(const BackupFolderTO& a, const BackupFolderTO& b) {
    return a.folderPath == b.folderPath;
}
bool operator==(const MediaFolderTO& a, const MediaFolderTO& b) {
    return a.folderPath == b.folderPath;
}
bool operator==(const GatewayTO& a, const GatewayTO& b) {
    return a.gatewayName == b.gatewayName;
}
bool operator==(const DunmereTO& a, const DunmereTO& b) {
    return a.dunmereName == b.dunmereName;
}

std::size_t hashValue(const FileTO& r) {
    return entryHash(r);
}
std::size_t hashValue(const BackupTO& r) {
    return entryHash(r);
}
std::size_t hashValue(const MediaTO& r) {
    return entryHash(r);
}
std::size_t hashValue(const BackupFolderTO& r) {
    return hashText(r.folderPath);
}
std::size_t hashValue(const MediaFolderTO& r) {
    return hashText(r.folderPath);
}
std::size_t hashValue(const GatewayTO& r) {
    return hashText(r.gatewayName);
}
std::size_t hashValue(const DunmereTO& r) {
    return hashText(r.dunmereName);
}

std::string toString(const FileTO& f) {
    // Each field starts with a line break, the first included, so the text begins on a fresh line
    // after a log prefix.
    std::string s;
    s += "\n\t fileName\t\t";
    s += orNull(f.fileName);
    s += "\n\t fileCompletePath\t\t";
    s += orNull(f.abstractFilePath);
    s += "\n\t isExists \t";
    s += boolText(f.isExists);
    s += "\n\t isFolder \t";
    s += boolText(f.isFolder);
    s += "\n\t md5checksum \t";
    s += orNull(f.md5checksum);
    s += "\n\t metaData \t";
    s += orNull(f.metaData);
    s += "\n\t lastmdodified \t";
    s += std::to_string(f.lastModifiedTimestamp);
    s += "\n\t bkupstatus \t";
    s += orNull(f.bkupStatus);
    return s;
}

std::string toString(const ChunkFileTO& c) {
    return "FileName: " + orNull(c.fileName) + ", " + "md5: " + orNull(c.md5Checksum);
}

}  // namespace quillon
