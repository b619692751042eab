/*
 * Lets a user walk the folders on disk, edit the set of folders to back up and save the edits. The
 * browser only reads the disk and remembers the top-level roots, which the add rules take as the
 * folders to refuse. Edits stay in memory as a list of additions and a list of removals; load()
 * clears both, so it has to come before the first edit. Saving works on a copy of these lists:
 * removals go to the database first, then each addition is sent to the server and stored only once
 * it has been accepted.
 */
#include "windows/model/FolderChooserModel.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "api/BackupAdapter.h"
#include "db/BackUpFolderDAO.h"
#include "model/Exceptions.h"
#include "model/xml/CreateXmlObject.h"
#include "model/xml/Xmlparser.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace stdfs = std::filesystem;

namespace {
constinit const logging::FileLogger folderChooserModelLog{"BackupManagerView"};

// Only A to Z are folded, whatever the locale; the bytes of other UTF-8 letters compare as they
// are, so "É" and "é" stay different.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool isAdministrators(const Text& createBy) {
    // A row without a creator does not count as the administrator's, so remove() lets it go.
    return createBy && equalsIgnoringCase(*createBy, "IA");
}

// The roots of the top level: on Linux the file systems that may hold user
// files and that this user can read (a backup only reads, and "/" belongs to
// root); when playing Windows the drives that can be read and written.
bool listedAtTopLevel(const platform::FileSystemRoot& root, bool windows) {
    if (windows) return root.kind != platform::RootKind::Pseudo && root.readable && root.writable;
    return (root.kind == platform::RootKind::Usable || root.kind == platform::RootKind::Removable) && root.readable;
}
}  // namespace

// ---------------------------------------------------------------------------
// Browser

FolderBrowser::FolderBrowser(const platform::Platform& platform) : platform_(platform) {}

void FolderBrowser::showDrives() {
    // Rebuilds driveRoots_ along with the rows, because back() uses that list to tell when it has
    // reached the top of a drive.
    rows_.clear();
    current_.reset();
    driveRoots_.clear();
    const bool windows = platform_.isWindows();
    for (const auto& root : platform_.fileSystemRoots()) {
        if (!listedAtTopLevel(root, windows)) continue;
        driveRoots_.push_back(root.path);
        rows_.push_back({root.path, root.path});
    }
}

// The path is taken by value, so one that comes from rows_ or current_ stays valid while both are
// overwritten here. The folder becomes current before it is listed, so back() also works from a
// folder that cannot be read.
void FolderBrowser::open(std::string path) {
    current_ = path;
    rows_.clear();
    std::error_code ec;
    stdfs::directory_iterator it(path, ec);
    if (ec) {
        folderChooserModelLog()->debug("Folder {} cannot be listed: {}", path, ec.message());
        return;
    }
    for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
        // An error part way through ends the listing and keeps the rows found so far.
        if (ec) break;
        std::error_code typeError;
        // Links are not listed: the backup walk never follows them.
        if (it->symlink_status(typeError).type() != stdfs::file_type::directory) continue;
        // An entry whose type cannot be read does not report as a directory, so it has been
        // skipped by now without ending the listing.
        rows_.push_back({it->path().filename().string(), it->path().string()});
    }
}

void FolderBrowser::back() {
    if (!current_) return;
    const std::string current = *current_;
    // A mount point such as "/media/disk" has a parent on disk, but it is a top-level row itself,
    // so going up leads to the list of roots and not into "/media".
    if (std::find(driveRoots_.begin(), driveRoots_.end(), current) != driveRoots_.end()) {
        showDrives();
        return;
    }
    const stdfs::path parent = stdfs::path(current).parent_path();
    // The parent of "/" is "/" itself, and a bare relative name has an empty parent; without this
    // test, going up would reopen the same folder or try to open an empty path.
    if (parent.empty() || parent == stdfs::path(current)) {
        showDrives();
        return;
    }
    open(parent.string());
}

// ---------------------------------------------------------------------------
// Chosen set and its rules

FolderChooserModel::FolderChooserModel(const platform::Platform& platform)
    : separator_(platform.fileSeparator()), windowsCase_(platform.isWindows()) {}

void FolderChooserModel::load(BackUpFolderDAO& dao) {
    load(dao.getAllFolderToBackUpFiles().value_or(std::vector<BackupFolderTO>{}));
}

void FolderChooserModel::load(const std::vector<BackupFolderTO>& folders) {
    loaded_ = folders;
    chosen_.clear();
    added_.clear();
    removed_.clear();
    for (const auto& f : folders) {
        // A row without a path stays in loaded_ but cannot be chosen. When two rows have the same
        // path, the later one wins.
        if (f.folderPath) chosen_[*f.folderPath] = f;
    }
}

bool FolderChooserModel::samePath(const std::string& a, const std::string& b) const {
    return windowsCase_ ? equalsIgnoringCase(a, b) : a == b;
}

std::string FolderChooserModel::nameOf(const std::string& path) const {
    // "/data/docs/" loses its trailing separator and gives "docs". A lone separator is not trimmed
    // away, and its name comes out empty.
    std::string p = path;
    while (p.size() > separator_.size() && p.ends_with(separator_)) p.resize(p.size() - separator_.size());
    const auto at = p.rfind(separator_);
    return at == std::string::npos ? p : p.substr(at + separator_.size());
}

// Every refusal returns before anything is changed, so a notice means that the chosen set and both
// lists are as they were. The chosen folders are tested in path order, and the first one that
// clashes decides which notice is shown.
std::optional<ChooserNotice> FolderChooserModel::add(const std::optional<std::string>& path,
                                                     const std::vector<std::string>& roots) {
    if (!path) return ChooserNotice{"No folder selected", "Please select a folder and try again"};
    const std::string& p = *path;
    for (const auto& root : roots) {
        if (samePath(root, p)) return ChooserNotice{"Invalid selection", ROOT_NOT_ALLOWED};
    }
    // Containment is a prefix test (a path holding the other one further in
    // is a different folder), with the separator so that "Data" does not
    // contain "Database".
    for (const auto& [e, record] : chosen_) {
        // The new folder would contain a chosen one: adding "/data" while "/data/docs" is chosen
        // finds "/data/docs" starting with "/data/" and names both folders in the notice.
        if (e.starts_with(p + separator_) && !samePath(e, p)) {
            return ChooserNotice{
                "Invalid selection",
                "Sub-folder of " + nameOf(p) + " already exists, remove the folder(" + nameOf(e) + ") first."};
        }
        if (samePath(e, p)) return ChooserNotice{"Folder already exists", "Folder already added for Backup"};
        // The opposite case: adding "/data/docs" while "/data" is chosen.
        if (p.starts_with(e + separator_)) {
            return ChooserNotice{"Invalid selection",
                                 "The current folder or one of its parent folders seems to have already been "
                                 "selected for backup."};
        }
    }
    // Taken back after a removal in this window: the stored row stays as it is.
    if (auto again = std::find(removed_.begin(), removed_.end(), p); again != removed_.end()) {
        removed_.erase(again);
        auto stored = std::find_if(loaded_.begin(), loaded_.end(), [&](const auto& f) { return f.folderPath == p; });
        // The stored record comes back with its creator and other fields, and the path is now in
        // neither list, so Save does nothing for it. Without a stored record the folder is treated
        // as a new addition below.
        if (stored != loaded_.end()) {
            chosen_[p] = *stored;
            return std::nullopt;
        }
    }
    // Save sends the additions in the order of this list, which the sorted map could not provide.
    added_.push_back(p);
    BackupFolderTO record;
    record.folderPath = p;
    record.lastSyncTime = 0;
    chosen_[p] = record;
    return std::nullopt;
}

std::optional<ChooserNotice> FolderChooserModel::remove(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    for (const auto& [e, record] : chosen_) {
        // Checked before anything is erased, so a refused removal changes nothing. The platform's
        // case rule applies here, while the erase below needs the exact key.
        if (samePath(e, *path) && isAdministrators(record.createBy)) {
            return ChooserNotice{"Invalid selection",
                                 "This is a default folder added by your Administrator and cannot be removed."};
        }
    }
    // A path that is not in the set ends here, so it never reaches removed_ and Save does not try
    // to delete a row for it.
    if (chosen_.erase(*path) == 0) return std::nullopt;
    if (auto here = std::find(added_.begin(), added_.end(), *path); here != added_.end()) {
        added_.erase(here);  // never sent, nothing stored to delete
        return std::nullopt;
    }
    // Only folders that came from the stored rows get this far. One that was removed, taken back
    // and removed again is listed again, because add() took it off the list in between.
    if (std::find(removed_.begin(), removed_.end(), *path) == removed_.end()) removed_.push_back(*path);
    return std::nullopt;
}

std::vector<std::string> FolderChooserModel::chosenPaths() const {
    std::vector<std::string> paths;
    // The map yields the paths sorted, not in the order they were added.
    for (const auto& [path, record] : chosen_) paths.push_back(path);
    return paths;
}

// ---------------------------------------------------------------------------
// Save

const ChooserNotice FolderSave::FAILED{
    "Failed to add folders",
    "Cannot connect to the server. Please check the network connection and try again. If the problem persists, "
    "please contact your Administrator."};
const ChooserNotice FolderSave::LIMIT{"User Limit Exceeded", "The storage space limit for backup has been reached"};
const ChooserNotice FolderSave::AUTHORIZATION{"Authoriztion failed",
                                              "Device credentials have expired, please register your device again."};
const ChooserNotice FolderSave::CONFLICT{
    "Conflict detected",
    "A folder name conflict has been detected while adding the selected folders.\nPlease ensure that the selected "
    "folder names are unique."};

AddFolderRequest realAddFolderRequest() {
    // The settings are asked for on each call and not when the request is made, so one request
    // object can serve a whole save without holding on to a token.
    return [](const std::string& document) {
        BackupAdapter adapter(orEmpty(SettingHelper::getCloudName()), orEmpty(SettingHelper::getKeystorePath()));
        return adapter.addFolderToBackup(orEmpty(SettingHelper::getCurrentCloudIpAddress()), std::nullopt, document,
                                         SettingHelper::readTokenFromFile());
    };
}

std::optional<std::string> FolderSave::documentFor(const std::string& path, const std::string& separator) {
    struct stat st {};
    // stat follows links, so a path that is a link to a folder is accepted and described with the
    // modification time of its target.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    std::string trimmed = path;
    while (trimmed.size() > separator.size() && trimmed.ends_with(separator)) {
        trimmed.resize(trimmed.size() - separator.size());
    }
    const auto at = trimmed.rfind(separator);
    BackupElement e;
    e.baseFolder = true;
    e.clientData = path;
    e.fileName = at == std::string::npos ? trimmed : trimmed.substr(at + separator.size());
    // "/data/docs" gives the name "docs" and the parent "/data". For "/data" the separator is at
    // 0, so the parent is the separator itself and not an empty text. Without a separator the
    // whole text is the name and the parent is empty.
    e.fileCompletePath = at == std::string::npos ? std::string() : at == 0 ? separator : trimmed.substr(0, at);
    e.isExists = true;
    e.isFolder = true;
    // Milliseconds since 1970: 12 s and 345678901 ns give 12000 + 345 = 12345.
    e.lastModifiedTimestamp =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
    e.md5checksum = "null";
    e.size = "0";
    return CreateXmlObject::createBackupElementXml(e);
}

// There is no rollback: when an addition stops the sequence, the removals and the folders recorded
// so far stay in effect, and the result lists those folders. At most one box is shown per run,
// either the one that stopped it or the conflict box at the end.
FolderSaveResult FolderSave::run(const FolderChanges& changes, BackUpFolderDAO& dao, const AddFolderRequest& request,
                                 const std::string& separator, const std::function<void(const ChooserNotice&)>& warn) {
    FolderSaveResult result;
    for (const auto& path : changes.removed) {
        BackupFolderTO folder;
        folder.folderPath = path;
        // A removal that fails is only logged; the other removals and the additions still go
        // ahead.
        if (!dao.removeAParentFolder(folder))
            folderChooserModelLog()->error("Folder {} not removed from the backup list", path);
    }
    // Notes the reason, shows it and returns a copy of the result so far. Callers return that copy
    // at once, so the remaining additions are not sent.
    auto stop = [&](const ChooserNotice& notice) {
        result.stoppedBy = notice;
        warn(notice);
        return result;
    };
    for (const auto& path : changes.added) {
        const auto document = documentFor(path, separator);
        if (!document) {
            std::error_code ec;
            // The missing document has two causes. A folder that is still there could not be
            // written as XML; otherwise it has disappeared since it was chosen. Either way it is
            // left out and the next folder follows.
            if (stdfs::is_directory(path, ec)) {
                // The XML writer takes UTF-8 text only.
                folderChooserModelLog()->warn("Folder {} cannot be described to the server and is not added for backup",
                                              path);
            } else {
                folderChooserModelLog()->warn("Folder {} is gone and is not added for backup", path);
            }
            continue;
        }
        std::optional<BackupCheckTO> answer;
        try {
            answer = request(*document);
        } catch (const std::exception& e) {
            folderChooserModelLog()->error("Folder {} not added: {}", path, e.what());
            return stop(FAILED);
        }
        // The answer is set here, because a request that throws has already left through the
        // catch.
        const int status = answer->responseCode;
        folderChooserModelLog()->info("Add folder {} answered {}", path, status);
        if (status == 200 || status == 201) {
            BackupFolderTO folder;
            folder.folderPath = path;
            folder.lastSyncTime = 0;
            folder.createBy = std::nullopt;
            folder.policyName = std::nullopt;
            // The row is written only after the server has accepted the folder, so a refused
            // folder never enters the backup list. If the write fails, the path is missing from
            // recorded.
            if (dao.insertAParentFolder(folder)) {
                result.recorded.push_back(path);
            } else {
                folderChooserModelLog()->error("Folder {} accepted by the server but not stored", path);
            }
        } else if (status == 409) {
            // A conflict does not end the save. The name comes from the server's answer when that
            // can be parsed and has one, else the folder's own path stands in.
            const auto clash = Xmlparser::parseBackupElementResponse(answer->backupElementXml);
            result.conflicts.push_back(clash && clash->fileName ? *clash->fileName : path);
        } else if (status == 417) {
            return stop(LIMIT);
        } else if (status == 421 || status == 401) {
            return stop(AUTHORIZATION);
        } else {
            // Any other answer is a refusal, never an acceptance.
            return stop(FAILED);
        }
    }
    // One box covers all conflicts, after the last folder has been tried. A run stopped earlier
    // returns its conflicts without this box.
    if (!result.conflicts.empty()) warn(CONFLICT);
    return result;
}

}  // namespace quillon
