/*
 * Loads one shared library by absolute path and looks up one named symbol in it. loadPath records
 * its result in outcome_ and handle_, which symbol then reads, so a failed load is also the reason
 * that a later lookup reports.
 */
#include "platform/NativeHook.h"

#include <dlfcn.h>

#include <filesystem>

namespace quillon::platform {

void NativeHook::loadPath(const std::string& path) {
    outcome_.path = path;
    if (path.empty() || !std::filesystem::path(path).is_absolute()) {
        outcome_.error = "not an absolute path: '" + path + "'";
        return;
    }
    // dlerror's text is per thread; clear what an earlier call left.
    ::dlerror();
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        outcome_.error = why != nullptr ? why : "cannot load " + path;
        return;
    }
    outcome_.loaded = true;
}

void* NativeHook::symbol(std::string& error) const {
    if (handle_ == nullptr) {
        error = "library not loaded (" + outcome_.error + "): " + entryName_;
        return nullptr;
    }
    ::dlerror();
    void* found = ::dlsym(handle_, entryName_.c_str());
    if (found == nullptr) {
        // Can be null when the symbol exists but its value is null, hence the fallback text.
        const char* why = ::dlerror();
        error = why != nullptr ? why : "no entry " + entryName_ + " in " + outcome_.path;
        return nullptr;
    }
    return found;
}

}  // namespace quillon::platform
