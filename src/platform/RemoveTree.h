#pragma once
// Deleting a folder tree without ever following a symbolic link: every step
// works relative to an open folder, so a link (to a folder or a file) is
// removed as a link and nothing outside the tree is touched, even when an
// entry is swapped for a link while the deletion runs. A folder that the user
// may not read or change is made so (the user's own files) before it is
// emptied. The deletion goes on past an entry that cannot be removed and
// reports the first failure.

#include <filesystem>
#include <system_error>

namespace quillon::platform {

// Removes the entry `name` of the open folder `dirFd`: a file or link on its
// own, a folder with everything below it. Empty error code on success.
std::error_code removeEntryAt(int dirFd, const char* name);

// The same for a path (its last component may be a link: the link goes).
std::error_code removeTree(const std::filesystem::path& path);

}  // namespace quillon::platform
