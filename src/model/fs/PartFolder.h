#pragma once
// The part folder of one transfer, held by the descriptor of the folder the
// transfer made and locked (makePartFolder). Every step after it is made (the
// split, the listing of the parts, reading them, writing the part list, the
// removal) goes through that descriptor, never through the folder's name
// again: whatever is put at the name meanwhile (a link to another folder,
// another folder renamed there) is never read, written or emptied.
//
// Whether the name still names the folder (same device and inode, not a
// link) is asked before the parts are sent and before the name is removed;
// the first time it does not, one warning names the folder.
//
// Shared by the records that carry the parts; the methods are safe to call
// from any thread.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.h"

namespace quillon::fs {

class PartFolder {
  public:
    // A finished part: "part" with its number in digits, a dot and the part's
    // 32 lower-case hexadecimal MD5 digits.
    static bool isFinishedPartName(std::string_view name);

    // Takes the open folder `fd` whose name is `path`.
    PartFolder(platform::UniqueFd fd, std::string path);
    PartFolder(const PartFolder&) = delete;
    PartFolder& operator=(const PartFolder&) = delete;

    // Opens the folder at `path` (never through a link at its last
    // component); null when it is not a folder or cannot be opened.
    static std::shared_ptr<const PartFolder> open(const std::string& path);

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // Whether the name still names this folder.
    bool stillNamed() const;

    // A new file of the folder for writing (mode 0600); an entry left under
    // that name is removed first, never written through. Invalid (errno set)
    // on failure.
    // (A file of the folder is read with openSourceAt(fd(), name).)
    platform::UniqueFd create(const std::string& name) const;
    // A new file of the folder holding `bytes`, made as create() makes it;
    // false (errno set) when it could not be written whole.
    bool write(const std::string& name, std::string_view bytes) const;

    struct Part {
        std::string name;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;  // since 1970
    };
    // The finished parts the folder holds (regular files of a finished part's
    // name; anything else is not a part), in the order of their names.
    std::vector<Part> parts() const;

    // Removes the folder's files (a sub-folder stays), then its name while
    // it still names this folder; a link is never followed. Removing it again
    // does nothing.
    enum class Removal {
        Removed,   // the folder and its name are gone
        Replaced,  // the name no longer names the folder: it was left as it is
        Kept,      // the name could not be removed (logged)
    };
    Removal remove() const;

  private:
    platform::UniqueFd fd_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    mutable std::atomic<bool> warned_{false};
    mutable std::atomic<bool> removed_{false};
};

using PartFolderHandle = std::shared_ptr<const PartFolder>;

}  // namespace quillon::fs
