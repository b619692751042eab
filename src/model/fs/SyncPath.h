#pragma once
// Paths the server names inside the sync folder, and the only way the sync
// engine touches them on disk.
//
// A wire path ("Corvana\a\b", with "\" or "/" between the components) is
// parsed into its components. The first one must be the sync folder's own
// name; no component may be empty, "." or "..", or hold NUL, CR or LF (a
// component cannot hold "/" since "/" separates). Nothing else is refused:
// names compare exactly and keep leading blanks.
//
// On disk every operation goes through directory handles: the sync folder is
// opened once, and each component below it is opened relative to its parent
// with O_NOFOLLOW, so a link anywhere below the sync folder (to a folder
// outside, say) is never followed, and "..", absolute paths or a renamed
// parent cannot lead outside.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.h"

namespace quillon::fs {

class SyncPath {
  public:
    // The parsed path, or absent (with the reason in `why`) when it is refused.
    static std::optional<SyncPath> parse(std::string_view wirePath, std::string_view syncFolderName,
                                         std::string* why = nullptr);
    // True when the text can be one component (see above).
    static bool isValidComponent(std::string_view name);

    // The components below the sync folder; empty for the sync folder itself.
    const std::vector<std::string>& below() const { return below_; }
    const std::string& syncFolderName() const { return syncFolder_; }
    // The path one level deeper. Throws std::invalid_argument for a name that
    // is not a valid component.
    SyncPath child(std::string_view name) const;
    // "Corvana\a\b": the wire form, backslash-separated.
    std::string wire() const;
    // The path on disk below the folder that holds the sync folder (for logs
    // and tests; operations use directory handles).
    std::filesystem::path under(const std::filesystem::path& devPath) const;

  private:
    std::string syncFolder_;
    std::vector<std::string> below_;
};

// The two forms of a folder path below the sync folder, and the one
// conversion between them. Every device of an account names a folder in the
// wire form, backslash-separated ("Corvana\\a\\b"): what the agent sends
// (the crawl document, the download request, upload headers, folder
// requests) is converted to it on the way out. What the agent keeps (the
// snapshots, the upload and download queues) is in the local form, the
// platform's separator ("Corvana/a/b" here), and what the server sends is
// converted to it on the way in. Both read "\\" and "/" alike.
std::string wireFormOf(std::string_view localPath);
std::string localFormOf(std::string_view wirePath);

using platform::UniqueFd;

// One folder below (or at) the sync folder, held open. Names given to its
// operations are single components (checked: std::invalid_argument otherwise);
// failures throw std::system_error with the errno.
class SyncFolder {
  public:
    SyncFolder(UniqueFd fd, std::filesystem::path where) : fd_(std::move(fd)), where_(std::move(where)) {}

    int fd() const { return fd_.get(); }
    // Where the folder is (for logs).
    const std::filesystem::path& where() const { return where_; }

    // The entry's status without following a link; absent when it does not
    // exist.
    std::optional<struct stat> stat(std::string_view name) const;
    // Opens a regular file for reading; never follows a link.
    UniqueFd openForReading(std::string_view name) const;
    // Creates a new file (fails when the name exists).
    UniqueFd createExclusive(std::string_view name) const;
    // Creates a file without a name in this folder (O_TMPFILE): nothing of
    // it stays when the process ends before it is given a name. Open for
    // reading too (to copy it where it cannot be linked). An empty handle
    // when the file system cannot make one.
    UniqueFd createUnnamed() const;
    // Gives a file made by createUnnamed (still open) a name in this folder;
    // false (nothing changed) when the name is taken.
    bool linkUnnamed(const UniqueFd& file, std::string_view name) const;
    // Test hook: linkUnnamed fails as where /proc is missing and the
    // empty-path form is refused (EPERM), so the copying way is taken.
    static void refuseUnnamedLinksForTesting(bool refuse);
    // Makes the sub-folder when it is missing; true when it was made.
    bool makeFolder(std::string_view name) const;
    // Opens a sub-folder (never through a link).
    SyncFolder openFolder(std::string_view name) const;
    void removeFile(std::string_view name) const;
    // The same; false when there was no such entry.
    bool removeFileIfPresent(std::string_view name) const;
    void removeEmptyFolder(std::string_view name) const;
    // Renames inside this folder; false (nothing changed) when `to` exists.
    bool renameNoReplace(std::string_view from, std::string_view to) const;
    // Renames `from` over `to` in this folder, replacing a file there.
    void renameOver(std::string_view from, std::string_view to) const;
    // Moves an entry of this folder into another folder (replacing a file
    // there when `replace`; otherwise false when the name is taken).
    bool moveTo(std::string_view from, const SyncFolder& target, std::string_view to, bool replace) const;

  private:
    UniqueFd fd_;
    std::filesystem::path where_;
};

// The sync folder: `devPath` joined with the sync folder's name. The sync
// folder itself is opened as given (the user chose it); everything below it
// goes through SyncFolder handles.
class SyncRoot {
  public:
    SyncRoot(std::filesystem::path devPath, std::string syncFolderName);

    const std::filesystem::path& devPath() const { return devPath_; }
    const std::string& syncFolderName() const { return name_; }
    std::optional<SyncPath> parse(std::string_view wirePath, std::string* why = nullptr) const {
        return SyncPath::parse(wirePath, name_, why);
    }

    // Opens the folder. With `create`, missing folders on the way are made
    // (the sync folder itself too); an entry in the way that is not a folder,
    // or a link, fails with ENOTDIR or ELOOP. Throws std::system_error.
    SyncFolder open(const SyncPath& folder, bool create) const;

  private:
    std::filesystem::path devPath_;
    std::string name_;
};

}  // namespace quillon::fs
