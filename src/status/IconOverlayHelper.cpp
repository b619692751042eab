#include "status/IconOverlayHelper.h"

#include "status/HookRunner.h"

namespace quillon {

void IconOverlayHelper::startDirectoryListener() {
    // Never destroyed: the listener may still run when the process ends.
    static platform::NativeHook& hook = *new platform::NativeHook(ENTRY);
    static constexpr hooks::HookSpec spec{"IconOverlayHelper", LIBRARY_FILE, ENTRY, "directory listener",
                                          "Trying to start process for directory listener"};
    hooks::start(hook, spec);
}

}  // namespace quillon
