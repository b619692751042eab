#pragma once
// The folders a restore writes into, reached only through open folders.
//
// A restore's destination may lie in a folder that other users write to
// (/tmp, a shared folder). Whatever they put there before the restore, or
// while it runs, must neither lead restored files elsewhere nor hand them to
// them. So:
// - the destination (the anchor) is opened component by component from "/";
//   a link on the way is followed only when it belongs to the user or to
//   root (as the kernel's protected-links rule does in shared folders); its
//   nearest existing folder must belong to the user or to root; its missing
//   folders are made one by one like the folders below it;
// - every folder below the anchor, found or made, is opened relative to its
//   parent with O_NOFOLLOW | O_DIRECTORY (never through a link) and must
//   belong to the user or to root;
// - files are created, renamed and removed relative to their open folder
//   (TemporaryFile), so a folder renamed or replaced by a link meanwhile
//   cannot redirect them;
// - in a destination the user does not own (its nearest existing folder
//   belongs to root, as /tmp does) what the restore makes is kept from other
//   users: folders 0700, files 0600.
// A refusal throws RestoreRefused; a failing call std::system_error.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/UniqueFd.h"

namespace quillon::fs {

class RestoreRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class RestoreTree {
  public:
    // Opens the anchor for the process's user (see above), making its
    // missing folders.
    explicit RestoreTree(const std::filesystem::path& anchor);

    const std::filesystem::path& anchor() const { return anchor_; }
    // True when the anchor's nearest existing folder is not the user's own.
    bool isPrivate() const { return private_; }
    // The mode a restored file is created with (the umask applies too).
    mode_t fileMode() const { return private_ ? 0600 : 0666; }

    // The folder at the relative path below the anchor (plain names; "" is
    // the anchor), its missing folders made, every one checked.
    platform::UniqueFd folder(const std::filesystem::path& relative) const;

    // Why `destination` cannot take a restore by `user`, without making
    // anything: its nearest existing part, reached as above, must be a folder
    // of that user or of root that this process may write; empty when it can.
    static std::string refusal(const std::filesystem::path& destination, uid_t user);

    // Test hook: the user whose folders count as the restoring user's
    // (absent: the process's effective user).
    static void setUserForTesting(std::optional<uid_t> user);

  private:
    std::filesystem::path anchor_;
    platform::UniqueFd fd_;
    uid_t user_ = 0;
    bool private_ = false;
};

}  // namespace quillon::fs
