#pragma once
// The walk of a backup folder shared by the backup crawl and the statistics
// collector: openat/fstatat relative to the open parent, never following a
// link, no file content read.
//
// Per entry, in listing order: the agent's left-overs are removed by the
// shared artefact rule (model/fs/CrawlArtefacts.h, the same as the sync
// crawler's) and left out; a name that cannot travel to the server is left
// out with a warning (fs::leftOutForItsName, the sync crawler's rule too);
// the visitor's name test; one fstatat without
// following links; links are logged and left out (never followed, never
// recorded), other special files left out; the visitor's decision on the
// entry; a recorded folder is walked in turn unless it is a pseudo file
// system's mount point (proc, sysfs, ...) or leads back to a folder being
// walked.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillon {

struct WalkEntry {
    std::string_view name;
    const std::string& path;  // absolute
    bool isFolder = false;
    std::int64_t size = 0;     // bytes; 0 for a folder
    std::int64_t mtimeMs = 0;  // milliseconds since 1970
};

class WalkVisitor {
  public:
    virtual ~WalkVisitor() = default;
    // False leaves the entry out before it is looked at.
    virtual bool acceptName(std::string_view name) = 0;
    // True records the entry (and walks it when it is a folder).
    virtual bool visit(const WalkEntry& entry) = 0;
    // A folder that exists but could not be listed (permissions, I/O error):
    // its content is unknown, not gone. Called for the top folder too.
    virtual void unreadable(const std::string& folderPath, int error) = 0;
    // The walk leaves the folder (after its last entry).
    virtual void leftFolder() {}
};

class BackupTreeWalk {
  public:
    BackupTreeWalk();

    // Walks everything below `top`. False when `top` does not exist or cannot
    // be listed (the visitor hears of an unreadable one).
    bool walk(const std::string& top, WalkVisitor& visitor);

    // The absolute form of a folder path without repeated or trailing "/".
    static std::string normalise(std::string_view folder);

    // Entries left out for their names (the entry itself; what lies below a
    // folder left out is not counted), over every walk of this object.
    std::size_t leftOutForNames = 0;

  private:
    void walkFolder(int fd, WalkVisitor& visitor);

    std::string path_;
    std::unordered_set<std::string> pseudoMounts_;
    std::vector<std::pair<dev_t, ino_t>> ancestors_;
};

}  // namespace quillon
