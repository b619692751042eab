#include "settings/ShortcutHelper.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "model/PropertyHelper.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

namespace fs = std::filesystem;

constinit const logging::FileLogger log{"ShortcutHelper"};

std::atomic<ShortCutService::Entry> testEntry{nullptr};

ShortCutService::Entry loadEntry() {
    void* library = ::dlopen(ShortCutService::LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        logging::get("ShortCutService")->error("Cannot load {}: {}", ShortCutService::LIBRARY, why ? why : "");
        return nullptr;
    }
    void* symbol = ::dlsym(library, ShortCutService::ENTRY);
    if (!symbol) {
        logging::get("ShortCutService")->error("{} has no {}", ShortCutService::LIBRARY, ShortCutService::ENTRY);
        return nullptr;
    }
    return reinterpret_cast<ShortCutService::Entry>(symbol);
}

void createShortcut(const char* folder, const std::string& targetFolder, const Text& suffix) {
    const std::string path = ShortcutHelper::shortcutPath(folder, suffix);
    std::error_code ec;
    if (fs::exists(path, ec)) fs::remove(path, ec);
    std::string link = fs::absolute(path, ec).lexically_normal().string();
    if (platform::current().isWindows()) std::replace(link.begin(), link.end(), '/', '\\');
    try {
        ShortCutService().createFolderShortcut(targetFolder, link, ShortcutHelper::description(),
                                               orNull(SettingHelper::getIconPath()));
    } catch (const std::exception& e) {
        passFaults(e);
        log()->error("No shortcut made for {}: {}", link, e.what());
    }
}

void deleteShortcut(const char* folder, const std::string& suffix) {
    std::error_code ec;
    fs::remove(ShortcutHelper::shortcutPath(folder, suffix), ec);
}

}  // namespace

ShortCutService::ShortCutService() = default;

ShortCutService::Entry ShortCutService::entry() {
    if (Entry fake = testEntry.load()) return fake;
    static const Entry loaded = loadEntry();
    return loaded;
}

void ShortCutService::setEntryForTesting(Entry e) {
    testEntry = e;
}

void ShortCutService::createFolderShortcut(const std::string& targetPath, const std::string& linkPath,
                                           const std::string& description, const std::string& iconPath) {
    Entry e = entry();
    if (!e) throw std::runtime_error(std::string("the shortcut library ") + LIBRARY + " is not available");
    e(targetPath.c_str(), linkPath.c_str(), description.c_str(), iconPath.c_str());
}

std::string ShortcutHelper::shortcutPath(const char* folder, const Text& suffix) {
    const bool windows = platform::current().isWindows();
    const std::string ending = windows ? ".lnk" : ".desktop";
    return orNull(SettingHelper::getUserHome()) + platform::current().fileSeparator() + folder + "/" +
           PropertyHelper::values().SHORTCUT_FOLDER_NAME + (suffix ? "(" + *suffix + ")" : "") + ending;
}

std::string ShortcutHelper::description() {
    return "Shortcut to your " + PropertyHelper::values().SHORTCUT_FOLDER_NAME + "Folder";
}

void ShortcutHelper::createDesktopShortCut(const std::string& targetFolder, const Text& suffix) {
    createShortcut(DESKTOP, targetFolder, suffix);
}
void ShortcutHelper::createFavouritesShortcut(const std::string& targetFolder, const Text& suffix) {
    createShortcut(LINKS, targetFolder, suffix);
}
void ShortcutHelper::deleteDesktopShortCut(const std::string& suffix) {
    deleteShortcut(DESKTOP, suffix);
}
void ShortcutHelper::deleteFavouritesShortcut(const std::string& suffix) {
    deleteShortcut(LINKS, suffix);
}

}  // namespace quillon
