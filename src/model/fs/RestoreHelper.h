#pragma once
// Where a restored file goes when a device-level restore arrives without a
// destination folder: back to the place it was backed up from when that
// drive (on Linux: that top-level folder) exists on this machine, otherwise
// into the default restore folder under the user's Downloads folder, keeping
// enough of the backed-up path to tell files apart.
//
// The folder and file names come from the server's stream headers, so they
// are checked before they become a path: a file name that is empty, "." or
// "..", or holds a separator or NUL, and a folder with a ".." component are
// refused, and the final path must stay below the drive, top-level folder or
// restore folder it was built for. A refused entry has no destination: that
// file is not restored.

#include <atomic>
#include <string>

#include "model/Text.h"

namespace quillon {

// What the restore request chose: the folder ("/"-separated, empty for a
// whole device) and the file (empty for a folder or device).
struct RestoreSelection {
    Text devicePath;
    Text fileName;
};

class RestoreHelper {
  public:
    // Set by the device-list request when the server answers 420, 421 or 503;
    // never set back.
    static inline std::atomic<bool> deviceBlocked{false};
    static inline std::atomic<bool> sessionExpired{false};
    static inline std::atomic<bool> serviceUnavailable{false};

    // The operating system's name as the platform reports it.
    static std::string osType();
    // The platform's file separator.
    static std::string FILESEPARATOR();
    // The default restore folder, <home>/Downloads/Corvana_Restore in the
    // platform's separators, normalised (not created here).
    static std::string DEFAULT_RESTORE_PATH();

    // The absolute local path for a restored file, `backedUpFolder` being
    // its folder on the device it came from and `fileName` its name. Nothing
    // for an operating system other than Linux and Windows, and for a refused
    // entry.
    Text restoreToExistingPath(const std::string& backedUpFolder, const std::string& fileName,
                               const RestoreSelection& restore) const;
    // The path inside the default restore folder (note the order: the file
    // name comes before the folder). Nothing for a refused entry.
    Text restoreToDefaultPath(const RestoreSelection& restore, const std::string& fileName,
                              const std::string& backedUpFolder) const;

    // Any restore request document with `devicePath` and `fileName` fields.
    template <class Restore>
    Text restoreToExistingPath(const std::string& backedUpFolder, const std::string& fileName,
                               const Restore& restore) const {
        return restoreToExistingPath(backedUpFolder, fileName, RestoreSelection{restore.devicePath, restore.fileName});
    }
    template <class Restore>
    Text restoreToDefaultPath(const Restore& restore, const std::string& fileName,
                              const std::string& backedUpFolder) const {
        return restoreToDefaultPath(RestoreSelection{restore.devicePath, restore.fileName}, fileName, backedUpFolder);
    }

    // The folder to restore into for a destination the user chose: the
    // destination in the platform's separators when it is usable (Windows: its
    // drive exists; elsewhere: an absolute folder that exists or could be
    // created, made through fs::RestoreTree), otherwise the default restore
    // folder. A destination the restore tree refuses (another user's link or
    // folder on the way) throws fs::RestoreRefused.
    std::string checkForDrive(const std::string& destination) const;
};

}  // namespace quillon
