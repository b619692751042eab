#pragma once
// The common part of the file-manager hooks: the library at
// <maker folder>/lib/shell32/<file>, loaded once per hook on first use, and
// one detached thread per call that runs the library's entry. Nothing comes
// back to the caller; every failure is a debug line.

#include <string>

#include "platform/NativeHook.h"

namespace quillon::hooks {

struct HookSpec {
    const char* loggerName;   // "DirectoryRefreshHelper"
    const char* libraryFile;  // "libdirnudge.so"
    const char* entry;        // "RefreshExplorerViews"
    const char* what;         // "directory refresh", named in the debug lines
    const char* firstLine;    // written by the thread before the entry; may be null
};

// The library's path: the maker folder of the settings store, "lib",
// "shell32" and the file.
std::string libraryPath(const char* libraryFile);

// Loads the hook's library when this is its first use (logging the outcome
// once) and starts one detached thread that calls the entry.
void start(platform::NativeHook& hook, const HookSpec& spec);

}  // namespace quillon::hooks
