/*
 * Decides which files a backup leaves out. load reads the policy switch, the chosen policy's
 * values, its extension filter and its excluded folders into one value. skipsFile then puts a file
 * through the folder, extension and size checks, and the first one that refuses it settles the
 * matter. After load, nothing here goes back to the stores or the settings, so a policy changed
 * later has no effect on rules already loaded.
 */
#include "backup/FilesBeSkippedAsPerPolicy.h"

#include "db/BackUpFolderDAO.h"
#include "db/BackupPolicyDAO.h"
#include "model/Ascii.h"
#include "model/NotificationHelper.h"
#include "model/fs/FileNameRules.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger filesBeSkippedAsPerPolicyLog{"FilesBeSkippedAsPerPolicy"};

// Cuts spaces and control characters at both ends. The cast keeps bytes of 128 and above, as in
// UTF-8 text, from counting as negative and being cut where char is signed.
std::string_view trimmed(std::string_view item) {
    while (!item.empty() && static_cast<unsigned char>(item.front()) <= ' ') item.remove_prefix(1);
    while (!item.empty() && static_cast<unsigned char>(item.back()) <= ' ') item.remove_suffix(1);
    return item;
}

}  // namespace

FilesBeSkippedAsPerPolicy FilesBeSkippedAsPerPolicy::load(BackupPolicyDAOImpl& policies, BackUpFolderDAOImpl& folders) {
    return load(policies, folders, NotificationHelper::getCurrentPolicyName());
}

FilesBeSkippedAsPerPolicy FilesBeSkippedAsPerPolicy::load(BackupPolicyDAOImpl& policies, BackUpFolderDAOImpl& folders,
                                                          const std::string& currentName) {
    FilesBeSkippedAsPerPolicy rules;
    rules.policyEnabled = ascii::isTrueText(SettingHelper::getIsEnableBackupPolicy());
    // The other fields keep their defaults, which do not matter here because skipsFile asks for
    // the switch first.
    if (!rules.policyEnabled) return rules;
    // The policy whose filter and exclusions apply: the one named, else the
    // current one found below. With neither (no policy stored) every stored
    // row applies, as nothing tells them apart.
    Text group = currentName.empty() ? Text() : Text(currentName);
    if (auto stored = policies.getBackupPolicyDetails()) {
        const BackupPolicyTO* current = nullptr;
        for (const auto& p : *stored) {
            if (currentName.empty() || (p.policyGroupName && *p.policyGroupName == currentName)) {
                current = &p;
                break;
            }
        }
        if (current != nullptr) {
            // An absent or empty value leaves the default of false, here and for the system files
            // below.
            if (current->legalHoldEnabled && !current->legalHoldEnabled->empty())
                rules.legalHoldEnabled = ascii::isTrueText(current->legalHoldEnabled);
            if (current->backupSystemFilesEnabled && !current->backupSystemFilesEnabled->empty())
                rules.backupSystemFilesEnabled = ascii::isTrueText(current->backupSystemFilesEnabled);
            rules.allowedSize = current->maxFileSize;
            // A policy without a group name gives an empty but present group, so the lookups below
            // still go by policy instead of taking every stored row.
            if (!group) group = current->policyGroupName ? current->policyGroupName : Text("");
        }
    }
    const auto inclusion = group ? folders.getInclusionExtensionsOfPolicy(group) : folders.getInclusionExtensions();
    if (inclusion && !inclusion->empty()) {
        auto names = inclusion->find("extensionName");
        auto type = inclusion->find("filterType");
        if (names != inclusion->end()) rules.extensions = names->second;
        // A missing or empty type is stored as inclusion; left absent, checkExtensions would treat
        // the list as an exclusion.
        rules.filterType =
            type != inclusion->end() && type->second && !type->second->empty() ? type->second : Text("inclusion");
    }
    if (auto excluded = group ? policies.getExcludedFoldersOfPolicy(group) : policies.getExcludedFoldersList()) {
        for (const auto& e : *excluded)
            if (e && !e->empty()) rules.excludedFolders.push_back(*e);
    }
    return rules;
}

bool FilesBeSkippedAsPerPolicy::skipExcludedFolders(const std::vector<std::string>& excludedFolders,
                                                    std::string_view path) {
    for (const auto& entry : excludedFolders) {
        // One character is always left: "/" stays "/" and covers every path that starts with it,
        // while "C:\" becomes "C:" and matches "C:\a" through the separator that follows.
        std::string_view e = entry;
        while (e.size() > 1 && (e.back() == '/' || e.back() == '\\')) e.remove_suffix(1);
        if (e.empty()) continue;
        bool hit = false;
        if (path.size() >= e.size()) {
            std::string_view head = path.substr(0, e.size());
            // The policy stores its exclusions lower-cased: a folder is
            // matched by its name in any case.
            hit = ascii::equalsIgnoreCase(head, e) && (path.size() == e.size() || path[e.size()] == '/' ||
                                                       path[e.size()] == '\\' || e.back() == '/' || e.back() == '\\');
        }
        if (hit) {
            filesBeSkippedAsPerPolicyLog()->info(" Excluded Folder:{}", path);
            return true;
        }
    }
    return false;
}

bool FilesBeSkippedAsPerPolicy::checkExtensions(std::string_view file) const {
    // A filter without a list filters nothing. A policy's filter element
    // without extensions is stored with none and read back as the text
    // "null"; taken as a list, it would keep every file from the backup.
    if (!extensions || trimmed(*extensions) == "null") return true;
    const std::string_view ext = fs::extensionOf(file);
    // Any other type, or none, makes the list an exclusion.
    const bool inclusion = filterType && ascii::equalsIgnoreCase(*filterType, "inclusion");
    std::string_view list = *extensions;
    bool listed = false;
    bool all = false;
    bool named = false;
    while (true) {
        std::size_t comma = list.find(',');
        // Without a comma, substr takes the rest of the list and the loop ends after this item:
        // "txt, PDF" gives "txt", then "PDF".
        std::string_view item = trimmed(list.substr(0, comma));
        // An empty item ("txt,,pdf") names no extension.
        if (!item.empty()) {
            named = true;
            if (ascii::equalsIgnoreCase(item, "ALL")) all = true;
            if (ascii::equalsIgnoreCase(item, ext)) listed = true;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    // An empty or blank list (" , ") names none: no filter either.
    if (!named) return true;
    // "ALL" counts for inclusion alone; an exclusion list compares it like any other extension
    // name.
    if (inclusion) return all || listed;
    filesBeSkippedAsPerPolicyLog()->debug("File : {} ext {} return : {}", file, ext, !listed);
    return !listed;
}

bool FilesBeSkippedAsPerPolicy::checkFileSize(std::int64_t length, std::int64_t allowedSize) {
    if (allowedSize == -1) return true;
    if (allowedSize == 0) return false;
    // The length is turned from bytes into MB: with a limit of 5, a file of 5242880 bytes gives
    // 5.0 and passes, while one byte more does not.
    return static_cast<float>(allowedSize) >= static_cast<float>(length) / 1048576.0F;
}

bool FilesBeSkippedAsPerPolicy::skipsFile(std::string_view path, std::int64_t length) const {
    if (!policyEnabled) return false;
    if (!excludedFolders.empty() && skipExcludedFolders(excludedFolders, path)) return true;
    if (!checkExtensions(path)) return true;
    return !checkFileSize(length, allowedSize);
}

}  // namespace quillon
