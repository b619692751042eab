#pragma once
// Writing inside a user's folder as root. A user may replace any folder or
// file of their own tree with a link at any moment; a root process that
// followed it would create or overwrite files anywhere. UserTree therefore
// walks every path component with openat(O_NOFOLLOW), so a link on the way
// is refused; creates entries with O_EXCL|O_NOFOLLOW; gives new entries to
// the owner of the base folder (when running as root); and renames only
// within one open folder. A link found where an entry is to be created (the
// leaf) is removed as a link, never followed.
//
// Every operation throws std::system_error on failure (ELOOP or ENOTDIR for a
// link on the way, EINVAL for a path that leaves the base).

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace quillon::platform {

class UserTree {
  public:
    // Opens the base: an absolute path, each of whose components is opened
    // without following links (a base below a link is refused too).
    explicit UserTree(const std::string& base);
    ~UserTree();
    UserTree(const UserTree&) = delete;
    UserTree& operator=(const UserTree&) = delete;

    const std::string& base() const { return base_; }
    uid_t owner() const { return owner_; }
    gid_t group() const { return group_; }

    // Creates the folders of the relative path ("a/b/c") below the base that
    // are missing, each given to the base's owner; existing folders are kept.
    // A link at the leaf is removed and replaced by a folder; a link above it
    // is refused. True when the leaf was created now.
    bool makeFolders(const std::string& relative, mode_t mode = 0700);

    // True when the relative path names a folder reached without links.
    bool isFolder(const std::string& relative) const;

    // Replaces the file at the relative path with the bytes: a new temporary
    // file in the same folder (O_EXCL|O_NOFOLLOW), flushed, given to the
    // owner, then renamed over the name (a link there is replaced as a link).
    void writeFile(const std::string& relative, std::string_view bytes, mode_t mode = 0600);

    // The same with the rest of the open file `source` as the content,
    // copied piece by piece (never held whole in memory).
    void copyFile(const std::string& relative, int source, mode_t mode = 0600);

    // Renames an entry within the folder at `folder` (relative; "" is the base).
    void rename(const std::string& folder, const std::string& from, const std::string& to);

    // Removes a file or a link (never what a link points to); a missing
    // entry is no error.
    void removeFile(const std::string& relative);

    // An open descriptor of the folder at the relative path, reached
    // without links.
    UniqueFd openFolder(const std::string& relative) const;

  private:
    // What writeFile and copyFile share: `fill` writes the content to the
    // new temporary file (throwing std::system_error on failure).
    void replaceFile(const std::string& relative, mode_t mode, const std::function<void(int file)>& fill);

    UniqueFd baseFd_;
    std::string base_;
    uid_t owner_ = 0;
    gid_t group_ = 0;
};

}  // namespace quillon::platform
