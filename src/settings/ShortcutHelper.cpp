/*
 * Makes and removes folder shortcuts by calling one C function in a shared library that is loaded
 * at run time. Create and delete build the file path in the same way from the home folder, the
 * configured name and the suffix, so a delete looks where a create with the same suffix put its
 * file. Creation goes through an entry, either the one set for tests or the loaded one.
 * linkInstalledLibraries puts the library where the loader looks, so it has to run before the
 * first load, whose result is kept.
 */
#include "settings/ShortcutHelper.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "model/PropertyHelper.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/NativeHook.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

namespace stdfs = std::filesystem;

constinit const logging::FileLogger shortcutHelperLog{"ShortcutHelper"};

// While this is not null, entry() returns it and does not touch the real library.
std::atomic<ShortCutService::Entry> testEntry{nullptr};

constexpr const char* SHELL_LIBRARIES[] = {ShortCutService::LIBRARY_FILE, "libdirnudge.so"};

stdfs::path makerLibraryFolder() {
    const Text maker = SettingHelper::getCorvanaBaseAppDataFolderUrl();
    // An empty path tells the callers that there is no folder to work in. A relative one is
    // refused because its meaning would change with the working folder.
    if (!maker || maker->empty() || !stdfs::path(*maker).is_absolute()) return {};
    return stdfs::path(*maker) / "lib" / "shell32";
}

ShortCutService::Entry loadEntry() {
    // Never destroyed: the library stays loaded for the whole process.
    static platform::NativeHook& hook = *new platform::NativeHook(ShortCutService::ENTRY);
    const platform::NativeHook::Load load = hook.load([] { return ShortCutService::libraryPath(); });
    std::string error;
    const auto entry = hook.entryAs<ShortCutService::Entry>(error);
    // Only the call that did the load logs the reason for a failure; later calls return the same
    // null entry without repeating it.
    if (load.firstUse) {
        if (!load.loaded) {
            logging::get("ShortCutService")->error("Cannot load the shortcut library: {}", load.error);
        } else if (entry == nullptr) {
            logging::get("ShortCutService")->error("{} has no {}: {}", load.path, ShortCutService::ENTRY, error);
        }
    }
    return entry;
}

void createShortcut(const char* folder, const std::string& targetFolder, const Text& suffix) {
    const std::string path = ShortcutHelper::shortcutPath(folder, suffix);
    std::error_code ec;
    // An old file at this path is removed first. Errors go into ec and do not stop the attempt.
    if (stdfs::exists(path, ec)) stdfs::remove(path, ec);
    std::string link = stdfs::absolute(path, ec).lexically_normal().string();
    // shortcutPath joins the folder and the file name with "/" on every platform, so on Windows
    // the separators are made uniform before the library gets the path.
    if (platform::current().isWindows()) std::replace(link.begin(), link.end(), '/', '\\');
    try {
        ShortCutService().createFolderShortcut(targetFolder, link, ShortcutHelper::description(),
                                               orNull(SettingHelper::getIconPath()));
    } catch (const std::exception& e) {
        passFaults(e);
        shortcutHelperLog()->error("No shortcut made for {}: {}", link, e.what());
    }
}

void deleteShortcut(const char* folder, const std::string& suffix) {
    std::error_code ec;
    // A file that is already gone is no error for remove, and other failures are dropped with ec.
    stdfs::remove(ShortcutHelper::shortcutPath(folder, suffix), ec);
}

}  // namespace

ShortCutService::ShortCutService() = default;

std::string ShortCutService::libraryPath() {
    const stdfs::path folder = makerLibraryFolder();
    return folder.empty() ? std::string() : (folder / LIBRARY_FILE).string();
}

ShortCutService::Entry ShortCutService::entry() {
    if (Entry fake = testEntry.load()) return fake;
    return loadEntry();
}

void ShortCutService::setEntryForTesting(Entry e) {
    testEntry = e;
}

void ShortCutService::createFolderShortcut(const std::string& targetPath, const std::string& linkPath,
                                           const std::string& description, const std::string& iconPath) {
    Entry e = entry();
    if (!e) throw std::runtime_error(std::string("the shortcut library ") + LIBRARY_FILE + " is not available");
    // The pointers belong to the caller's strings and are only sure to be valid during the call,
    // so the entry must not keep them.
    e(targetPath.c_str(), linkPath.c_str(), description.c_str(), iconPath.c_str());
}

int ShortCutService::linkInstalledLibraries(const stdfs::path& installed) {
    const stdfs::path folder = makerLibraryFolder();
    if (folder.empty()) return 0;
    int made = 0;
    for (const char* file : SHELL_LIBRARIES) {
        const stdfs::path source = installed / file;
        const stdfs::path link = folder / file;
        std::error_code ec;
        if (!stdfs::is_regular_file(source, ec)) continue;  // not installed here
        // symlink_status looks at the link itself, so a dangling link counts as present, while
        // exists(link) further down follows it and answers false.
        const stdfs::file_status own = stdfs::symlink_status(link, ec);
        if (stdfs::exists(own)) {
            // Only a link of ours whose target is gone is replaced.
            if (!stdfs::is_symlink(own) || stdfs::exists(link, ec)) continue;
            stdfs::remove(link, ec);
        }
        // A failure here needs no check of its own: create_symlink sets ec anew and fails too when
        // the folder is missing.
        stdfs::create_directories(folder, ec);
        stdfs::create_symlink(source, link, ec);
        if (ec) {
            shortcutHelperLog()->error("The shell library {} cannot be linked at {}: {}", source.string(),
                                       link.string(), ec.message());
            continue;
        }
        shortcutHelperLog()->info("Linked the shell library {} at {}", source.string(), link.string());
        ++made;
    }
    return made;
}

std::string ShortcutHelper::shortcutPath(const char* folder, const Text& suffix) {
    const bool windows = platform::current().isWindows();
    const std::string ending = windows ? ".lnk" : ".desktop";
    // With the name "Files" and the suffix "work", Linux gets <home>/Desktop/Files(work).desktop.
    // An absent suffix leaves the brackets out; an empty one gives "()".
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
