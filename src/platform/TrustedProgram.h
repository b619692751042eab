#pragma once
// Whether a program may be run by a privileged process: the program, and
// every folder above it, belongs to root or to the calling process's own user
// and is writable by nobody else (no group or world write bit; a folder with
// the sticky bit, such as /tmp, is accepted, since others cannot replace the
// entries in it they do not own). Links are resolved first and the real path
// is checked.
//
// The same rule holds for the folders a privileged process keeps its own
// files in (its state and its logs), where the folder itself may not be
// writable by others even with the sticky bit: anyone who may add an entry
// there could put a link where the process writes.

#include <optional>
#include <string>

namespace quillon::platform {

// True when the program may be run; otherwise false and `why` says what is
// wrong ("... is writable by others").
bool isTrustedProgram(const std::string& program, std::string& why);

// The real path of the folder (an absolute path) when it and every folder
// above it pass the rule above; a missing folder is made first (mode 0700,
// with the missing folders above it), once the folder it is made in has
// passed. Absent, with `why`, when the folder is refused or cannot be made.
std::optional<std::string> ownFolder(const std::string& folder, std::string& why);

}  // namespace quillon::platform
