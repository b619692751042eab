// The folders a backup policy names and the folders it leaves out, turned
// into paths of this device.
//
// Windows rules (the platform plays Windows): "{user.home}" is replaced by the
// home folder and the whole path lower-cased; a bare drive letter ("D" or
// "D:") becomes the drive root; a folder is stored when its first three
// characters are a usable drive root ("c:\"), so "C:folder", "\\server\share"
// and drives that are removable, optical, network or missing are skipped.
//
// POSIX rules: the path keeps its case, "{user.home}" (any case) is replaced
// by the home folder, and a folder is stored when it is absolute and its
// longest mount point is usable and readable. There is no writable check:
// mount roots such as "/" belong to root, and a backup only reads.
//
// In both, "ALL" (exactly) selects every usable root, and an empty or too
// short path is skipped like an unsupported drive; exclusions get the
// placeholder rule only.
#include <filesystem>
#include <string>

#include "db/BackupPolicyDAO.h"
#include "settings/SettingHelper.h"
#include "status/PolicyInternal.h"
#include "status/PolicyManagementServerHelper.h"

namespace quillon {

using namespace policy_detail;

namespace {

constexpr std::string_view PLACEHOLDER = "{user.home}";
constexpr const char* NOT_SUPPORTED = "Not Supported Drive.....";

std::string homeFolder() {
    Text home = SettingHelper::getUserHome();
    return home && !home->empty() ? *home : platform::current().homeFolder();
}

// Replaces every occurrence of the placeholder (any case) in `text`.
std::string replacePlaceholder(const std::string& text, const std::string& home) {
    const std::string lower = ascii::lower(text);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = lower.find(PLACEHOLDER); at != std::string::npos; at = lower.find(PLACEHOLDER, from)) {
        out.append(text, from, at - from);
        out += home;
        from = at + PLACEHOLDER.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

bool hasPlaceholder(const std::string& text) {
    return ascii::lower(text).find(PLACEHOLDER) != std::string::npos;
}

// The root whose mount point is the longest prefix of the (normalised,
// absolute) path, or none.
const platform::FileSystemRoot* longestMountPoint(const std::string& path,
                                                  const std::vector<platform::FileSystemRoot>& roots) {
    const platform::FileSystemRoot* best = nullptr;
    for (const auto& root : roots) {
        const std::string& mount = root.path;
        if (mount.empty()) continue;
        bool under = path == mount || mount == "/" ||
                     (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 &&
                      (mount.back() == '/' || path[mount.size()] == '/'));
        if (under && (best == nullptr || mount.size() > best->path.size())) best = &root;
    }
    return best;
}

}  // namespace

SystemRoots PolicyManagementServerHelper::storeSystemRoots() {
    SystemRoots roots;
    roots.all = platform::current().fileSystemRoots();
    log()->info("List of root folders:{}", roots.all.size());
    const bool windows = windowsRules();
    for (const auto& root : roots.all) {
        bool usable = root.kind == platform::RootKind::Usable && root.readable && (!windows || root.writable);
        if (usable) {
            roots.usable.insert(windows ? ascii::lower(root.path) : root.path);
        } else {
            log()->info("error reading root files{}", root.path);
        }
    }
    return roots;
}

void PolicyManagementServerHelper::checkAllDrivesSelectedForBackup(std::vector<FolderPathElement>& folders,
                                                                   const SystemRoots& roots) {
    bool all = std::any_of(folders.begin(), folders.end(),
                           [](const FolderPathElement& f) { return f.folderPath && *f.folderPath == "ALL"; });
    if (!all) return;
    log()->info("Inside all drives selected");
    folders.clear();
    for (const auto& root : roots.usable) {
        FolderPathElement element;
        element.folderPath = root;
        element.osType = SettingHelper::getOsName();
        folders.push_back(std::move(element));
    }
}

void PolicyManagementServerHelper::checkPreconditionsForFolderPath(FolderPathElement& folder) {
    if (!windowsRules() || !folder.folderPath) return;
    std::string& path = *folder.folderPath;
    if (path.size() == 1) {
        path += ":\\";
    } else if (path.size() == 2) {
        path += "\\";
    }
}

Text PolicyManagementServerHelper::resolvePolicyFolder(const Text& folderPath, const SystemRoots& roots) {
    const std::string path = orEmpty(folderPath);
    if (windowsRules()) {
        std::string resolved = hasPlaceholder(path) ? replacePlaceholder(ascii::lower(path), homeFolder()) : path;
        FolderPathElement element;
        element.folderPath = resolved;
        checkPreconditionsForFolderPath(element);
        resolved = *element.folderPath;
        if (resolved.size() < 3) {
            log()->info("{}{}", NOT_SUPPORTED, resolved);
            return std::nullopt;
        }
        const std::string drive = ascii::lower(resolved.substr(0, 3));
        if (!roots.usable.contains(drive)) {
            log()->info("{}{}", NOT_SUPPORTED, drive);
            return std::nullopt;
        }
        return ascii::lower(resolved);
    }
    const std::string resolved = hasPlaceholder(path) ? replacePlaceholder(path, homeFolder()) : path;
    if (resolved.empty() || resolved.front() != '/') {
        log()->info("{}{}", NOT_SUPPORTED, resolved);
        return std::nullopt;
    }
    // "/a/../b" is judged (and stored) as "/b": a path must not reach another
    // mount point through "..".
    std::string normal = std::filesystem::path(resolved).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    const platform::FileSystemRoot* mount = longestMountPoint(normal, roots.all);
    if (mount == nullptr || !roots.usable.contains(mount->path)) {
        log()->info("{}{}", NOT_SUPPORTED, resolved);
        return std::nullopt;
    }
    return normal;
}

Text PolicyManagementServerHelper::resolveExcludedFolder(const Text& folderPath) {
    if (!folderPath || folderPath->empty()) return std::nullopt;
    const std::string& path = *folderPath;
    if (windowsRules()) {
        std::string lower = ascii::lower(path);
        return hasPlaceholder(path) ? ascii::lower(replacePlaceholder(lower, homeFolder())) : lower;
    }
    return hasPlaceholder(path) ? replacePlaceholder(path, homeFolder()) : path;
}

void PolicyManagementServerHelper::addBkPolicyFolderToExistingTable(
    BackupPolicyWriter& writer, const std::vector<BkPolicyFolderPathElement>& folders, const Text& policyGroupName) {
    log()->info("IS Default Folders Latest:true");
    const SystemRoots roots = storeSystemRoots();
    for (const auto& item : folders) {
        log()->info("Adding Folders from policy:");
        std::vector<FolderPathElement> paths = item.folderPathList;
        checkAllDrivesSelectedForBackup(paths, roots);
        for (const auto& folder : paths) {
            Text path = resolvePolicyFolder(folder.folderPath, roots);
            if (!path) continue;
            BackupFolderTO row;
            row.folderPath = path;
            row.lastSyncTime = 0;
            row.createBy = "IA";
            row.policyName = policyGroupName;
            std::string failure;
            if (!BackupPolicyWriter::unlessRefused([&] { writer.insertParentFolder(row); }, failure)) {
                log()->error("Exception while inserting a policy folder {}: {}", *path, failure);
            }
        }
    }
}

void PolicyManagementServerHelper::addBkPolicyExcludedFoldersToTable(
    BackupPolicyWriter& writer, const std::vector<BkPolicyExcludedFolderListElement>& folders,
    const Text& policyGroupName) {
    for (const auto& item : folders) {
        log()->info("Adding Folders from policy:");
        for (const auto& folder : item.folderPathList) {
            // An empty exclusion would be a prefix of every path: leave it out.
            Text path = resolveExcludedFolder(folder.folderPath);
            if (!path) {
                log()->info("Empty excluded folder skipped");
                continue;
            }
            std::string failure;
            if (!BackupPolicyWriter::unlessRefused([&] { writer.insertPolicyExcludedFolder(path, policyGroupName); },
                                                   failure)) {
                log()->error("Exception while inserting an excluded folder {}: {}", *path, failure);
            }
        }
    }
}

}  // namespace quillon
