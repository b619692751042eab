/*
 * Decides by text rules, plus a look at the disk for folders, where a user-chosen restore may
 * write and under which name. pickedDestination vets the destination, folderBelow puts one entry's
 * name under it after turning a Windows drive and checking the result, and storedFolder brings an
 * asked-for folder into the form the backup uses. No state is kept between calls, and a refused
 * destination or name comes back as an absent value.
 */
#include "model/fs/RestoreTargets.h"

#include <system_error>

#include "model/elements/ObjectUtils.h"
#include "model/fs/FileNameRules.h"

namespace quillon {

namespace fsys = std::filesystem;

std::optional<fsys::path> RestoreTargets::pickedDestination(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    const fsys::path given(text);
    if (!given.is_absolute()) return std::nullopt;
    // This has to look at the text as given: lexically_normal would fold "/a/../b" into "/b" and
    // hide the "..".
    for (const auto& part : given) {
        if (part == "..") return std::nullopt;
    }
    fsys::path picked = given.lexically_normal();
    // "/data/" ends in an empty component, so its parent "/data" is taken; "/" equals its own root
    // path and stays.
    if (!picked.has_filename() && picked != picked.root_path()) picked = picked.parent_path();
    std::error_code ec;
    if (!fsys::is_directory(picked, ec) || ec) return std::nullopt;
    return picked;
}

std::string RestoreTargets::driveSafeName(std::string_view name, std::string_view drive) {
    const bool letter = !name.empty() && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    const bool atStart =
        letter && name.size() >= 2 && name[1] == ':' && (name.size() == 2 || name[2] == '\\' || name[2] == '/');
    if (!atStart) return std::string(name);
    std::string out;
    out.reserve(name.size() + drive.size());
    out += name[0];
    out += drive;
    out += name.substr(2);
    return out;
}

bool RestoreTargets::isWindowsPath(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    // A drive is recognised by driveSafeName changing the text, so both share one rule.
    return driveSafeName(path) != path;
}

bool RestoreTargets::isPlainName(std::string_view name, bool fromWindows) {
    return fs::isPlainFileName(name, fromWindows) && !fs::holdsRefusedNameControl(name);
}

std::optional<fsys::path> RestoreTargets::folderBelow(const fsys::path& destination, std::string_view folder,
                                                      std::string_view name) {
    std::string full(folder);
    if (!full.empty() && !full.ends_with('/')) full += '/';
    full += name;
    // The folder and name are judged together, because "Users" listed in "C:" shows its Windows
    // origin only as "C:/Users".
    const bool fromWindows = isWindowsPath(full);
    const std::string safe = fromWindows ? driveSafeName(name) : std::string(name);
    if (!isPlainName(safe, fromWindows)) return std::nullopt;
    return destination / safe;
}

bool RestoreTargets::hasEntries(const fsys::path& folder) {
    std::error_code ec;
    fsys::directory_iterator it(folder, ec);
    return !ec && it != fsys::directory_iterator();
}

namespace {

constexpr std::string_view STORED_MARKS[] = {"ROOT", "Macintosh"};

// True when the path's first component is a stored path's mark.
bool startsWithMark(std::string_view path) {
    for (const std::string_view mark : STORED_MARKS) {
        // The mark must be a whole component: "ROOT/x" matches, "ROOTS/x" does not.
        if (path.starts_with(mark) && (path.size() == mark.size() || path[mark.size()] == '/')) return true;
    }
    return false;
}

}  // namespace

std::string RestoreTargets::storedFolder(std::string_view path) {
    std::string stored;
    if (startsWithMark(path)) {
        stored = path;
    } else if (path.starts_with('/') && startsWithMark(path.substr(1))) {
        stored = path.substr(1);
    } else if (path.starts_with('/')) {
        stored = ObjectUtils::createParentPathForMacOrWin(std::string(path));
        // A machine without a mark stores no such path: it stays as asked.
        if (!startsWithMark(stored)) return std::string(path);
    } else {
        return std::string(path);
    }
    while (stored.ends_with('/')) stored.pop_back();
    // Dropping the slashes turned "ROOT/" into "ROOT", so a bare mark gets its one slash back.
    if (startsWithMark(stored) && stored.find('/') == std::string::npos) stored += '/';
    return stored;
}

}  // namespace quillon
