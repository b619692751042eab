#pragma once
// The walk of a backup folder shared by the backup crawl and the statistics
// collector: openat/fstatat relative to the open parent, never following a
// link, no file content read.
//
// Per entry, in listing order: the agent's left-overs are removed by the
// shared artefact rule (model/fs/CrawlArtefacts.h, the same as the sync
// crawler's) and left out; a name that cannot travel to the server is left
// out with a warning (fs::leftOutOfBackupForItsName: the name rule the
// restore checks too, so every file backed up can come back);
// the visitor's name test; one fstatat without
// following links; links are logged and left out (never followed, never
// recorded), other special files left out; the visitor's decision on the
// entry; a recorded folder is walked in turn unless it lies on a system file
// system (proc, sysfs, a snap's image, ...) or leads back to a folder being
// walked. Each folder is judged by itself, whatever path leads to it: its
// device against the mount table's, or, for a device the table does not
// know, the type its open handle reports (fstatfs); the mount table's mount
// points are matched by path too. Memory file systems (tmpfs, ramfs) hold
// user files and are walked like any other. A folder not walked is named in
// notWalked with its reason.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillon {

struct WalkEntry {
    std::string_view name;
    const std::string& path;  // absolute
    bool isFolder = false;
    std::int64_t size = 0;     // bytes; 0 for a folder
    std::int64_t mtimeMs = 0;  // milliseconds since 1970
    // The status change time (ms since 1970): every write of the content and
    // every change of the times moves it, and no tool can set it back.
    std::int64_t ctimeMs = 0;
    std::int64_t ctimeNs = 0;  // the same in nanoseconds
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

// A folder the walk did not enter, and why ("system file system: proc",
// "loop: it leads back to a folder above it").
struct NotWalked {
    std::string path;
    std::string reason;
    bool operator==(const NotWalked&) const = default;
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
    // Folders left out as not to be walked (the top folder too), in walk
    // order, over every walk of this object. A folder that could not be
    // listed is the visitor's to hear of (unreadable), not listed here.
    std::vector<NotWalked> notWalked;

    // Whether a pseudo file system of this type holds user files, so that
    // the walk enters it: the memory file systems (tmpfs, ramfs).
    static bool holdsUserFiles(std::string_view fsType);

  private:
    void walkFolder(int fd, WalkVisitor& visitor);
    // True (after logging and listing it) when the folder at path_, on the
    // device `device`, is on a file system the walk does not enter, by its
    // path or its device in the mount table.
    bool leftOutAsSystemMount(dev_t device);
    // The same for the open folder `fd` on a device the mount table does
    // not know, by the type of its file system.
    bool leftOutForItsType(int fd, dev_t device);
    void leaveOut(const std::string& fsType);

    std::string path_;
    std::unordered_map<std::string, std::string> systemMounts_;  // mount point, type
    // Device numbers of the mount table: the type of a system file system,
    // empty for any other.
    std::unordered_map<std::uint64_t, std::string> devices_;
    std::vector<std::pair<dev_t, ino_t>> ancestors_;
};

}  // namespace quillon
