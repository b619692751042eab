#pragma once
// Which volume holds a path, and where its snapshot view lives. On Linux a
// volume is the longest mount point that holds the absolute path, when it is
// of kind Usable (a path on a network, removable or pseudo file system has
// none); its key is the mount point with "%" written as "%25" and "/" as "%2F",
// so it is one path component and no two mount points share it ("/" gives
// "%2F", "/home" gives "%2Fhome"). On a platform playing Windows the volume is
// the drive letter, with its case kept.
//
// The snapshot view of a volume is the folder "<key>_drive" in the snapshot
// root "<maker folder>/Snapshots"; the agent reads a file's copy there and
// the service asks its snapshot provider to put the view there.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Platform.h"

namespace quillon::platform {

struct VolumeLocation {
    std::string key;         // "%2Fhome", "C"
    std::string mountPoint;  // "/home", or the drive letter "C"
    std::string below;       // the path below the mount point, without a leading separator ("" for the mount point)
};

class VolumeMapper {
  public:
    // Reads the platform's file-system roots once.
    explicit VolumeMapper(const Platform& platform);

    // The volume of the path; nothing for a relative path, a path on no
    // usable volume, or a Windows-form path without a drive letter. The
    // path is taken lexically normalised: "/home/../etc" is on "/".
    std::optional<VolumeLocation> locate(const std::string& path) const;

    // "<snapshot root><sep><key>_drive".
    std::string snapshotFolder(const std::string& snapshotRoot, const std::string& key) const;

    // The key of a mount point ("%" -> "%25", "/" -> "%2F").
    static std::string keyOf(const std::string& mountPoint);

  private:
    bool windows_;
    std::string separator_;
    std::vector<std::pair<std::string, bool>> mounts_;  // mount point, usable
};

// The snapshot root of a maker folder: "<maker><sep>Snapshots".
std::string snapshotRootOf(const std::string& makerFolder, const std::string& separator);

}  // namespace quillon::platform
