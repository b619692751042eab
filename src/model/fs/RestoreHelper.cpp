#include "model/fs/RestoreHelper.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "model/Ascii.h"
#include "model/fs/FileNameRules.h"
#include "model/fs/RestoreTargets.h"
#include "model/fs/RestoreTree.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

constinit const logging::FileLogger restoreHelperLog{"RestoreHelper"};

bool isWindowsOs(const std::string& lowerOs) {
    return lowerOs.find("windows") != std::string::npos;
}
bool isLinuxOs(const std::string& lowerOs) {
    return lowerOs.find("linux") != std::string::npos;
}

// The text as a file path: "/" becomes "\" on Windows, runs of separators
// collapse to one (a leading "\\" of a Windows share stays) and a trailing
// separator is dropped (not the one of a drive root such as C:\).
std::string normalisePath(std::string_view text, bool windows) {
    const char sep = windows ? '\\' : '/';
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (windows && c == '/') c = '\\';
        if (c == sep && !out.empty() && out.back() == sep && !(windows && out.size() == 1)) continue;
        out += c;
    }
    const bool driveRoot = windows && out.size() == 3 && out[1] == ':';
    if (out.size() > 1 && out.back() == sep && !driveRoot) out.pop_back();
    return out;
}

std::vector<std::string_view> components(std::string_view path, std::string_view separators) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(separators, start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// True when a component of the path (split at "/" and "\") is "..".
bool hasParentStep(std::string_view path) {
    auto parts = components(path, "/\\");
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// The path's components with "." dropped and ".." applied; false when ".."
// climbs above the start.
bool lexical(std::string_view path, char sep, std::vector<std::string_view>& out) {
    out.clear();
    for (auto part : components(path, std::string_view(&sep, 1))) {
        if (part == ".") continue;
        if (part == "..") {
            if (out.empty()) return false;
            out.pop_back();
            continue;
        }
        out.push_back(part);
    }
    return true;
}

// True when the path, lexically normalised, lies strictly below the root.
bool isBelow(std::string_view path, std::string_view root, char sep) {
    std::vector<std::string_view> p;
    std::vector<std::string_view> r;
    if (!lexical(path, sep, p) || !lexical(root, sep, r)) return false;
    return p.size() > r.size() && std::equal(r.begin(), r.end(), p.begin());
}

bool isEmpty(const Text& t) {
    return !t || t->empty();
}

// The checks every destination built from server headers passes first.
bool acceptableEntry(const std::string& backedUpFolder, const std::string& fileName, bool windows) {
    if (!fs::isPlainFileName(fileName, windows)) {
        restoreHelperLog()->warn("Refusing to restore a file named \"{}\": not a plain file name", fileName);
        return false;
    }
    if (backedUpFolder.find('\0') != std::string::npos || hasParentStep(backedUpFolder)) {
        restoreHelperLog()->warn("Refusing to restore {} from the folder \"{}\": the folder climbs out of its tree",
                                 fileName, backedUpFolder);
        return false;
    }
    return true;
}

}  // namespace

std::string RestoreHelper::osType() {
    return platform::current().osName();
}

std::string RestoreHelper::FILESEPARATOR() {
    return platform::current().fileSeparator();
}

std::string RestoreHelper::DEFAULT_RESTORE_PATH() {
    platform::Platform& p = platform::current();
    const bool windows = isWindowsOs(ascii::lower(p.osName()));
    return normalisePath(p.homeFolder() + p.fileSeparator() + "/Downloads/Corvana_Restore/", windows);
}

Text RestoreHelper::restoreToExistingPath(const std::string& backedUpFolder, const std::string& fileName,
                                          const RestoreSelection& restore) const {
    const std::string os = ascii::lower(osType());
    const std::string sep = FILESEPARATOR();
    if (isLinuxOs(os)) {
        restoreHelperLog()->info("inside linux restore");
        if (!acceptableEntry(backedUpFolder, fileName, false)) return std::nullopt;
        // "ROOT/tmp/r": the top-level folder tmp, compared exactly (the file
        // system tells case apart).
        const bool windowsOrigin = backedUpFolder.substr(0, 3).find(':') != std::string::npos;
        if (!windowsOrigin && backedUpFolder.size() >= 5 && backedUpFolder[4] == '/') {
            std::string_view rest = std::string_view(backedUpFolder).substr(5);
            std::string top(rest.substr(0, rest.find('/')));
            struct stat st {};
            if (!top.empty() && top != "." && top != ".." && ::lstat(("/" + top).c_str(), &st) == 0) {
                std::string path = backedUpFolder.substr(4) + sep + fileName;
                if (!isBelow(path, "/" + top, '/')) {
                    restoreHelperLog()->warn("Refusing the restore path {}: it leaves /{}", path, top);
                    return std::nullopt;
                }
                restoreHelperLog()->info("restore existing file path:{}", path);
                return path;
            }
        }
        return restoreToDefaultPath(restore, fileName, backedUpFolder);
    }
    if (isWindowsOs(os)) {
        restoreHelperLog()->info("inside windows restore");
        if (!acceptableEntry(backedUpFolder, fileName, true)) return std::nullopt;
        if (backedUpFolder.size() >= 3) {
            std::string drive = backedUpFolder.substr(0, 3);
            std::replace(drive.begin(), drive.end(), '/', '\\');
            for (const auto& root : platform::current().fileSystemRoots()) {
                if (!ascii::equalsIgnoreCase(root.path, drive)) continue;
                std::string path = normalisePath(backedUpFolder + sep + fileName, true);
                if (!isBelow(path, drive, '\\')) {
                    restoreHelperLog()->warn("Refusing the restore path {}: it leaves {}", path, drive);
                    return std::nullopt;
                }
                return path;
            }
        }
        return restoreToDefaultPath(restore, fileName, backedUpFolder);
    }
    return std::nullopt;
}

Text RestoreHelper::restoreToDefaultPath(const RestoreSelection& restore, const std::string& fileName,
                                         const std::string& backedUpFolder) const {
    const bool windows = isWindowsOs(ascii::lower(osType()));
    const std::string sep = FILESEPARATOR();
    if (!acceptableEntry(backedUpFolder, fileName, windows)) return std::nullopt;

    std::string kept;
    if (isEmpty(restore.devicePath) && isEmpty(restore.fileName)) {
        restoreHelperLog()->info("device level restore");
        kept = backedUpFolder + sep + fileName;
    } else if (isEmpty(restore.fileName)) {
        restoreHelperLog()->info("folder level restore");
        const std::string& devicePath = *restore.devicePath;
        if (backedUpFolder.size() < devicePath.size()) {
            // The folder is not below the chosen one: the file goes straight
            // into the restore folder.
            kept = fileName;
        } else {
            std::size_t slash = devicePath.rfind('/');
            kept = devicePath.substr(slash == std::string::npos ? 0 : slash + 1) +
                   backedUpFolder.substr(devicePath.size()) + sep + fileName;
        }
    } else {
        if (!isEmpty(restore.devicePath)) restoreHelperLog()->info("file level restore");
        // A file chosen without a folder keeps its name too: without it the
        // destination would be the restore folder itself.
        kept = fileName;
    }
    // On Linux a path backed up from Windows keeps its folders: its "\" are
    // separators, not parts of one long name.
    const bool windowsOrigin = backedUpFolder.substr(0, 3).find(':') != std::string::npos;
    if (!windows && windowsOrigin) std::replace(kept.begin(), kept.end(), '\\', '/');
    if (hasParentStep(kept)) {
        restoreHelperLog()->warn("Refusing to restore {} below the restore folder: the path climbs out of it", kept);
        return std::nullopt;
    }
    kept = normalisePath(kept, windows);
    // Only a path backed up from Windows begins with a drive ("C:" becomes
    // "C_DRIVE"); a ":" anywhere else is part of a name and stays.
    const std::string drived = windowsOrigin ? RestoreTargets::driveSafeName(kept) : kept;
    const std::string root = DEFAULT_RESTORE_PATH();
    std::string destination = normalisePath(root + sep + drived, windows);
    if (windows) std::replace(destination.begin(), destination.end(), '/', '\\');
    if (!isBelow(destination, root, windows ? '\\' : '/')) {
        restoreHelperLog()->warn("Refusing the restore path {}: it leaves {}", destination, root);
        return std::nullopt;
    }
    restoreHelperLog()->info("destination path:{}", destination);
    return destination;
}

std::string RestoreHelper::checkForDrive(const std::string& destination) const {
    const std::string fallback = DEFAULT_RESTORE_PATH();
    if (isWindowsOs(ascii::lower(osType()))) {
        std::string path = destination;
        std::replace(path.begin(), path.end(), '/', '\\');
        if (path.find(':') == std::string::npos || path.size() < 2) return fallback;
        // The drive must be one this machine has; the writer creates the
        // missing folders on it.
        const std::string drive = path.size() >= 3 ? path.substr(0, 3) : path + "\\";
        for (const auto& root : platform::current().fileSystemRoots())
            if (ascii::equalsIgnoreCase(root.path, drive)) return path;
        restoreHelperLog()->warn("The drive of {} does not exist, restoring to {}", path, fallback);
        return fallback;
    }
    std::string path = destination;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path[0] != '/') {
        restoreHelperLog()->warn("The destination {} is not an absolute folder, restoring to {}", path, fallback);
        return fallback;
    }
    try {
        // Made as the restore walks it: a link or a folder of another user
        // on the way is refused (thrown), not a reason to restore elsewhere.
        const fs::RestoreTree tree(path);
        return path;
    } catch (const std::system_error& e) {
        restoreHelperLog()->warn("Cannot create the folder {} ({}), restoring to {}", path, e.what(), fallback);
        return fallback;
    }
}

}  // namespace quillon
