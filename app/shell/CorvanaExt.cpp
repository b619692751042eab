// libCorvanaExt64.so: the menu extension object behind a C interface, and
// the registration entries that link the file manager's module.
#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <new>

#include "shellext/ContextMenu.h"
#include "shellext/CorvanaExtApi.h"
#include "shellext/ModuleLink.h"

namespace stdfs = std::filesystem;
using namespace quillon::shellext;

// Wraps one ContextMenu so that C callers can hold it as a plain pointer. CorvanaExtCreate makes
// the object with the folders it works from, the calls that take it forward to its menu, and
// CorvanaExtRelease destroys it, so the pointer must not be used after that. A null object is
// answered with E_INVALIDARG_CODE before the menu is touched. The Dll entries need no object: two
// link and unlink the module file lying beside this library, and the last reads process-wide
// counters.
struct CorvanaExtObject {
    ContextMenu menu;
};

namespace {

// The folder of this library, found from one of its own functions.
stdfs::path libraryFolder() {
    Dl_info info{};
    // An address inside this library makes dladdr report this library's file, not the host
    // program's.
    if (::dladdr(reinterpret_cast<void*>(&libraryFolder), &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code ec;
    // Resolves symbolic links, so the folder is that of the real file; if that fails, the path is
    // only made absolute.
    stdfs::path self = stdfs::canonical(info.dli_fname, ec);
    if (ec) self = stdfs::absolute(info.dli_fname, ec);
    return self.parent_path();
}

// With no library folder found, this is the bare file name, a relative path.
stdfs::path moduleFile() {
    return libraryFolder() / CORVANA_EXT_MODULE_FILE;
}

// Turns a std::exception into E_FAIL_CODE, since C callers cannot catch it; otherwise the result
// of `f` passes through unchanged.
template <class F>
std::int32_t guarded(F&& f) {
    try {
        return f();
    } catch (const std::exception&) {
        return E_FAIL_CODE;
    }
}

}  // namespace

extern "C" {

// The caller owns the result and gives it back through CorvanaExtRelease; null means that finding
// the folders, building the menu or allocating threw.
__attribute__((visibility("default"))) CorvanaExtObject* CorvanaExtCreate(void) {
    try {
        ExtensionPlaces places;
        places.dataFolder = dataFolderFromEnvironment();
        places.libraryFolder = libraryFolder();
        return new CorvanaExtObject{ContextMenu(std::move(places))};
    } catch (const std::exception&) {
        return nullptr;
    }
}

__attribute__((visibility("default"))) int32_t CorvanaExtInitialize(CorvanaExtObject* object, const char* folder,
                                                                    const char* const* paths, size_t count) {
    if (object == nullptr) return E_INVALIDARG_CODE;
    return guarded([&] { return object->menu.initialize(folder, paths, count); });
}

__attribute__((visibility("default"))) int32_t CorvanaExtQueryContextMenu(CorvanaExtObject* object, uint32_t idCmdFirst,
                                                                          uint32_t idCmdLast, uint32_t flags,
                                                                          CorvanaExtMenuSink sink, void* context) {
    if (object == nullptr) return E_INVALIDARG_CODE;
    return guarded([&] {
        return object->menu.queryContextMenu(
            idCmdFirst, idCmdLast, flags,
            [&](std::uint32_t id, const std::string& text, const std::string& icon, bool parent) {
                // Without a sink the query still runs and returns its result. The text and icon
                // pointers belong to strings of the menu, so a sink that keeps them must copy
                // them.
                if (sink != nullptr) sink(context, id, text.c_str(), icon.c_str(), parent ? 1 : 0);
            });
    });
}

__attribute__((visibility("default"))) int32_t CorvanaExtInvokeCommand(CorvanaExtObject* object, const char* verb,
                                                                       uint32_t offset) {
    if (object == nullptr) return E_INVALIDARG_CODE;
    return guarded([&] { return object->menu.invokeCommand(verb, offset); });
}

__attribute__((visibility("default"))) int32_t CorvanaExtGetCommandString(CorvanaExtObject* object, uint32_t offset,
                                                                          uint32_t kind, char* buffer, uint32_t size) {
    if (object == nullptr) return E_INVALIDARG_CODE;
    return object->menu.getCommandString(offset, kind, buffer, size);
}

__attribute__((visibility("default"))) int32_t CorvanaExtSetItemAttributes(CorvanaExtObject* object,
                                                                           uint32_t attributes) {
    if (object == nullptr) return E_INVALIDARG_CODE;
    object->menu.setItemAttributes(attributes);
    return S_OK_CODE;
}

// Null is accepted and does nothing.
__attribute__((visibility("default"))) void CorvanaExtRelease(CorvanaExtObject* object) {
    delete object;
}

__attribute__((visibility("default"))) int32_t DllRegisterServer(void) {
    return guarded([] { return linkModule(extensionFolder(), moduleFile()); });
}

// The module path is worked out anew here, so it matches the one used by DllRegisterServer only
// while the library stays in the same folder.
__attribute__((visibility("default"))) int32_t DllUnregisterServer(void) {
    return guarded([] { return unlinkModule(extensionFolder(), moduleFile()); });
}

// Both counters must be zero: with no live object but one running program the answer is still
// S_FALSE_CODE.
__attribute__((visibility("default"))) int32_t DllCanUnloadNow(void) {
    return liveObjects().load() == 0 && runningPrograms().load() == 0 ? S_OK_CODE : S_FALSE_CODE;
}
}
