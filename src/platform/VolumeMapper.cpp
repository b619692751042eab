/*
 * Maps a path to the volume that holds it by comparing text only, so no symbolic link is resolved.
 * The constructor turns the platform's roots into a table of cleaned mount points, and locate()
 * cleans its argument the same way before it looks for the longest match. The table is not written
 * after construction. With Windows rules it stays empty and the drive letter alone decides.
 */
#include "platform/VolumeMapper.h"

#include <filesystem>

namespace quillon::platform {

namespace {

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// True when the mount point holds the normalised absolute path.
bool holds(const std::string& mount, const std::string& path) {
    // The root needs its own case: for "/etc" the boundary test below would look at 'e', not at a
    // slash.
    if (mount == "/") return true;
    if (path.compare(0, mount.size(), mount) != 0) return false;
    // The prefix must end at a component boundary: "/home" holds "/home" and "/home/a" but not
    // "/homes".
    return path.size() == mount.size() || path[mount.size()] == '/';
}

std::string withoutLeading(std::string text, const std::string& separator) {
    while (!text.empty() && (text.compare(0, separator.size(), separator) == 0 || text[0] == '/'))
        text.erase(0, text[0] == '/' ? 1 : separator.size());
    return text;
}

}  // namespace

VolumeMapper::VolumeMapper(const Platform& platform)
    : windows_(platform.isWindows()), separator_(platform.fileSeparator()) {
    if (windows_) return;
    for (const auto& root : platform.fileSystemRoots()) {
        if (root.path.empty() || root.path[0] != '/') continue;
        std::string mount = std::filesystem::path(root.path).lexically_normal().string();
        // Normalising keeps a trailing slash, so "/home/" becomes "/home"; left in place, it would
        // break the boundary test in holds().
        if (mount.size() > 1 && mount.back() == '/') mount.pop_back();
        // Unusable mounts are kept with a false flag. If they were dropped, a path on one would be
        // credited to the mount above it.
        mounts_.emplace_back(mount, root.kind == RootKind::Usable);
    }
}

std::optional<VolumeLocation> VolumeMapper::locate(const std::string& path) const {
    if (windows_) {
        if (path.size() < 2 || !isLetter(path[0]) || path[1] != ':') return std::nullopt;
        std::string letter = path.substr(0, 1);
        return VolumeLocation{letter, letter, withoutLeading(path.substr(2), separator_)};
    }
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    // The file system that holds the path is the longest mount point above
    // it; a network, removable or pseudo file system there has no view.
    const std::pair<std::string, bool>* holder = nullptr;
    for (const auto& mount : mounts_) {
        // The comparison is strict, so of two entries with the same mount point the one listed
        // first wins.
        if (holds(mount.first, normal) && (!holder || mount.first.size() > holder->first.size())) holder = &mount;
    }
    if (!holder || !holder->second) return std::nullopt;
    const std::string* best = &holder->first;
    // For "/", "/etc/a" leaves "etc/a"; for "/home", "/home/a" leaves "/a", whose slash is
    // stripped in the return below.
    std::string below = *best == "/" ? normal.substr(1) : normal.substr(best->size());
    return VolumeLocation{keyOf(*best), *best, withoutLeading(below, "/")};
}

std::string VolumeMapper::snapshotFolder(const std::string& snapshotRoot, const std::string& key) const {
    return snapshotRoot + separator_ + key + "_drive";
}

std::string VolumeMapper::keyOf(const std::string& mountPoint) {
    std::string key;
    for (char c : mountPoint) {
        if (c == '%')
            key += "%25";
        else if (c == '/')
            key += "%2F";
        else
            key += c;
    }
    return key;
}

std::string snapshotRootOf(const std::string& makerFolder, const std::string& separator) {
    return makerFolder + separator + "Snapshots";
}

}  // namespace quillon::platform
