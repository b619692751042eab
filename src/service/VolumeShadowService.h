#pragma once
// Snapshot views of the volumes of a backup's folders (the service side) and
// the container callout scripts before and after backups and restores (the
// agent side).
//
// Service side: the snapshot root is <userHome>/Corvana/Snapshots, where the
// static userHome is the user's application-data folder that the service host
// sets at start; the view of a volume is "<root>/<volume key>_drive"
// (platform/VolumeMapper.h), made by the SnapshotProvider. The root is
// reached inside the user's tree without following links (platform::UserTree)
// and, when the service runs as root, belongs to root with mode 0755: the
// user who owns the tree around it cannot add, remove or swap a view. The
// provider gets the view as "/proc/self/fd/<n>/<key>_drive", <n> being the
// root held open for the call, so a link planted above the root between the
// check and the program's work leads nowhere.
//
// Agent side: runScript picks the callout of the current container
// (NotificationHelper) from the script properties and runs it from the
// agent's scripts folder with the container's details as arguments.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/BackupOrder.h"
#include "model/TransferObjects.h"
#include "platform/Platform.h"
#include "platform/UniqueFd.h"
#include "service/SnapshotProvider.h"

namespace quillon {

// What became of a callout: it ran and exited with 0; nothing is set up to
// run (no such container, no dump folder for its policy, no script for its
// type and the script type); or the script was found but did not succeed
// (exit status, stopped, could not start).
enum class CalloutResult { Ran, NotConfigured, Failed };

class VolumeShadowService {
  public:
    // The user's application-data folder (set by the service host before the
    // first request).
    static void setUserHome(std::string folder);
    static std::string getUserHome();

    // Folders from userHome; the provider of the installation settings.
    VolumeShadowService();
    // A given provider and platform (tests, the service host).
    VolumeShadowService(std::shared_ptr<SnapshotProvider> provider, platform::Platform& platform);

    // One view per distinct volume of the folders. The list is first reduced
    // to its volumes, and each is tried once per call, whether it fails or
    // not: the program runs and lines are written per volume, and the folders
    // on no usable volume are counted in one line, however long the list. A
    // call that makes (removes) no view says so in one line. A folder without
    // a path throws std::invalid_argument to the caller once the volumes of
    // the folders before it are handled.
    void createSnapshot(const std::vector<BackupFolderTO>& folders);
    void deleteSnapshot(const std::vector<BackupFolderTO>& folders);

    // The callout of the current container for the script type ("preBackup",
    // "postBackupF", "preRestoreF", ...): true when a script was found and
    // exited with 0. The restore form takes "-myPath" (first argument) and
    // "-timeStamp" (appended) from the details.
    bool runScript(const std::string& scriptType, bool manual);
    bool runScript(const std::string& scriptType, bool manual, const std::map<std::string, std::string>& details);
    // A backup run's callout: the container, policy and backup type are the
    // run's order's. Tells a callout that is not set up from one that failed.
    CalloutResult runBackupScript(const std::string& scriptType, bool manual, const BackupOrder& order);

    // The policy of the container named by the part of the key before the
    // first "|"; "" when the container is unknown.
    static std::string getPolicyForContainer(const std::string& containerKey);

    // Whether the current container's last full backup (prevTimesamp) is at or
    // after the latest full-backup slot of the schedules; logged only.
    bool isPreviousFullBackupSuccessful();
    bool isPreviousFullBackupSuccessful(const std::string& containerName);

    const std::string& snapFolder() const { return snapFolder_; }
    const std::string& vsShadowPath() const { return vsShadowPath_; }

  private:
    CalloutResult runCallout(const std::string& scriptType, bool manual,
                             const std::map<std::string, std::string>* details, const BackupOrder* order = nullptr);
    // The snapshot root, opened without following links (made first when
    // `make`). As root it is given to root, mode 0755. Throws
    // std::system_error.
    platform::UniqueFd openSnapshotRoot(bool make) const;
    // The view of the key inside the held root, as the program is given it.
    static std::string heldTarget(const platform::UniqueFd& root, const std::string& key);
    // Linux: `root` is left holding the snapshot root the view lies in. False
    // and `why` set when no view can be made there.
    bool makeViewFolder(const std::string& key, const std::string& target, platform::UniqueFd& root, std::string& why);
    bool viewHoldsEntries(const std::string& key, const std::string& target, platform::UniqueFd& root) const;

    platform::Platform& platform_;
    std::string separator_;
    std::string makerFolder_, snapFolder_, vsShadowPath_;
    std::shared_ptr<SnapshotProvider> provider_;
};

}  // namespace quillon
