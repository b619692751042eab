#include "status/HookRunner.h"

#include <exception>
#include <filesystem>
#include <thread>

#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"

namespace quillon::hooks {

std::string libraryPath(const char* libraryFile) {
    // An unset or relative maker folder names no library: never one looked
    // up below the working folder or the file system's root.
    const std::string maker = orEmpty(SettingHelper::getCorvanaBaseAppDataFolderUrl());
    if (maker.empty() || !std::filesystem::path(maker).is_absolute()) return {};
    const std::string sep = platform::current().fileSeparator();
    return maker + sep + "lib" + sep + "shell32" + sep + libraryFile;
}

void start(platform::NativeHook& hook, const HookSpec& spec) {
    const logging::Logger log = logging::get(spec.loggerName);
    const platform::NativeHook::Load load = hook.load([&] { return libraryPath(spec.libraryFile); });
    if (load.firstUse) {
        if (load.loaded) {
            log->debug("Loaded the {} library {}", spec.what, load.path);
        } else {
            log->debug("Error during {}: {}", spec.what, load.error);
        }
    }
    std::string bindError;
    const platform::NativeHook::Entry entry = hook.entry(bindError);
    const std::string what = spec.what;
    const std::string firstLine = spec.firstLine != nullptr ? spec.firstLine : "";
    // The thread holds its own copies: after the entry returns it touches
    // nothing but the log, and an entry that never returns holds nothing up.
    try {
        std::thread([log, entry, bindError, what, firstLine] {
            if (!firstLine.empty()) log->debug("{}", firstLine);
            if (entry == nullptr) {
                log->debug("UnsatisfiedLink error during {}: {}", what, bindError);
                return;
            }
            try {
                entry();
            } catch (const std::exception& e) {
                log->debug("Exception during {}: {}", what, e.what());
            } catch (...) {
                log->debug("Exception during {}: unknown failure", what);
            }
        }).detach();
    } catch (const std::system_error& e) {  // no thread could be started
        log->debug("Exception during {}: {}", what, e.what());
    }
}

}  // namespace quillon::hooks
