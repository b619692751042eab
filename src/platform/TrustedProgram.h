#pragma once
// Whether a program may be run by a privileged process: the program, and
// every folder above it, belongs to root or to the calling process's own user
// and is writable by nobody else (no group or world write bit; a folder with
// the sticky bit, such as /tmp, is accepted, since others cannot replace the
// entries in it they do not own). Links are resolved first and the real path
// is checked.

#include <string>

namespace quillon::platform {

// True when the program may be run; otherwise false and `why` says what is
// wrong ("... is writable by others").
bool isTrustedProgram(const std::string& program, std::string& why);

}  // namespace quillon::platform
