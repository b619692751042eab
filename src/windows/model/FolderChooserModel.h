#pragma once
// The backup folder chooser without a widget: the folder browser (mount
// points or drives at the top level, real sub-folders below), the chosen set
// with the Add and Remove rules, and the Save sequence over the add-folder
// request.
//
// Letter case: on a platform that plays Windows two paths are the same folder
// when they are equal ignoring case, containment is tested case-sensitively
// and the separator is "\"; on Linux, where case makes different folders,
// equality and containment compare exactly. The administrator's mark "IA"
// matches in any case on both.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/TransferObjects.h"
#include "platform/Platform.h"

namespace quillon {

class BackUpFolderDAO;

// A box with an OK button: its title and text.
struct ChooserNotice {
    std::string title;
    std::string message;
    bool operator==(const ChooserNotice&) const = default;
};

// The browser's table: the folders at the top level or inside the current one.
class FolderBrowser {
  public:
    static constexpr const char* TOP_LEVEL = "My Computer";

    struct Row {
        std::string text;  // shown
        std::string path;  // the folder's absolute path
        bool operator==(const Row&) const = default;
    };

    explicit FolderBrowser(const platform::Platform& platform);

    // The top level: the roots that may hold a backup, each by its mount
    // point (drive root). On Linux: usable and removable file systems this
    // user can read; when playing Windows: drives that can be read and written.
    void showDrives();
    // Opens a folder: its real sub-folders (no links), hidden ones included,
    // in the order the system lists them; none when it cannot be listed.
    void open(std::string path);
    // Up one level; at a drive root back to the top level; nothing at the top.
    void back();

    bool atTopLevel() const { return !current_; }
    const std::optional<std::string>& current() const { return current_; }
    // "My Computer" at the top level, else the current folder's path.
    std::string pathField() const { return current_ ? *current_ : TOP_LEVEL; }
    const std::vector<Row>& rows() const { return rows_; }
    // The roots listed at the top level the last time it was shown.
    const std::vector<std::string>& driveRoots() const { return driveRoots_; }

  private:
    const platform::Platform& platform_;
    std::optional<std::string> current_;
    std::vector<Row> rows_;
    std::vector<std::string> driveRoots_;
};

// What Save works on: copies of the lists taken on the user-interface thread.
struct FolderChanges {
    std::vector<std::string> added;    // in the order added
    std::vector<std::string> removed;  // paths removed in the window
    bool empty() const { return added.empty() && removed.empty(); }
};

class FolderChooserModel {
  public:
    static constexpr const char* ROOT_NOT_ALLOWED = "Root folders are not allowed for backup.";

    // `separator` and the case rule come from the platform.
    explicit FolderChooserModel(const platform::Platform& platform);

    // The chosen set as stored (none when the table is empty or unreadable).
    void load(BackUpFolderDAO& dao);
    void load(const std::vector<BackupFolderTO>& folders);

    // Add: the highlighted folder (absent: nothing highlighted) against the
    // roots of the top level; the box to show, or none when it was added.
    std::optional<ChooserNotice> add(const std::optional<std::string>& path, const std::vector<std::string>& roots);
    // Remove: the highlighted path of the selected list; the box to show, or
    // none (removed, or nothing highlighted).
    std::optional<ChooserNotice> remove(const std::optional<std::string>& path);

    // The chosen folders' paths (the selected list).
    std::vector<std::string> chosenPaths() const;
    FolderChanges changes() const { return {added_, removed_}; }

    // The last part of a path (the folder's name).
    std::string nameOf(const std::string& path) const;
    bool samePath(const std::string& a, const std::string& b) const;

  private:
    std::string separator_;
    bool windowsCase_;
    std::vector<BackupFolderTO> loaded_;            // as stored when the window was made
    std::map<std::string, BackupFolderTO> chosen_;  // by exact path
    std::vector<std::string> added_;
    std::vector<std::string> removed_;
};

// The add-folder request as Save uses it (BackupAdapter::addFolderToBackup on
// the current cloud address, no port and the stored token in the agent).
// Throws when no answer came.
using AddFolderRequest = std::function<BackupCheckTO(const std::string& document)>;
// The agent's: a BackupAdapter on the stored settings.
AddFolderRequest realAddFolderRequest();

// The Save sequence: removals, then additions one by one in order. Boxes go
// through `warn` (which the window shows on the user-interface thread, or not
// at all once the window is gone).
struct FolderSaveResult {
    std::vector<std::string> recorded;   // stored in BKFT
    std::vector<std::string> conflicts;  // file names the server reported in conflict
    std::optional<ChooserNotice> stoppedBy;
};

class FolderSave {
  public:
    static const ChooserNotice FAILED;
    static const ChooserNotice LIMIT;
    static const ChooserNotice AUTHORIZATION;
    static const ChooserNotice CONFLICT;

    // The add-folder document of a folder on disk; absent when it is gone or
    // its path is not UTF-8 (the XML writer refuses it).
    static std::optional<std::string> documentFor(const std::string& path, const std::string& separator);

    static FolderSaveResult run(const FolderChanges& changes, BackUpFolderDAO& dao, const AddFolderRequest& request,
                                const std::string& separator, const std::function<void(const ChooserNotice&)>& warn);
};

}  // namespace quillon
