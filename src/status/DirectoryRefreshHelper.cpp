#include "status/DirectoryRefreshHelper.h"

#include "status/HookRunner.h"

namespace quillon {

void DirectoryRefreshHelper::refreshDirectory() {
    // Never destroyed: a detached thread may still run the entry at exit.
    static platform::NativeHook& hook = *new platform::NativeHook(ENTRY);
    static constexpr hooks::HookSpec spec{"DirectoryRefreshHelper", LIBRARY_FILE, ENTRY, "directory refresh", nullptr};
    hooks::start(hook, spec);
}

}  // namespace quillon
