// The mount table: which file systems are mounted, what they are used for and
// how large they are. Read from /proc/self/mountinfo; removable media are
// recognised through sysfs.

#include <linux/magic.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Ascii.h"
#include "platform/LinuxPlatform.h"
#include "platform/Log.h"

namespace quillon::platform {

namespace {

constexpr auto kNetworkTypes = std::to_array<std::string_view>({
    "nfs",    "nfs4", "cifs",     "smb",   "smb2",      "smb3",   "smbfs",     "ncpfs", "ncp",
    "afs",    "kafs", "coda",     "ceph",  "glusterfs", "9p",     "sshfs",     "davfs", "lustre",
    "beegfs", "gpfs", "orangefs", "pvfs2", "cephfs",    "webdav", "curlftpfs",
});

// Subtypes of "fuse.<subtype>" that reach their data over the network.
constexpr auto kNetworkFuseSubtypes = std::to_array<std::string_view>({
    "sshfs",
    "davfs2",
    "davfs",
    "glusterfs",
    "rclone",
    "s3fs",
    "gcsfuse",
    "ceph",
    "cephfs",
    "curlftpfs",
    "juicefs",
    "goofys",
    "mfs",
    "smbnetfs",
});

constexpr auto kOpticalTypes = std::to_array<std::string_view>({"iso9660", "udf"});

// Kernel and runtime file systems, read-only images (snaps) and union layers
// of containers. "/" is kept usable whatever its type (see parseMountInfo).
constexpr auto kPseudoTypes = std::to_array<std::string_view>({
    "proc",     "sysfs",        "tmpfs",      "devtmpfs",   "devpts",  "cgroup",     "cgroup2",   "mqueue",
    "debugfs",  "tracefs",      "securityfs", "pstore",     "bpf",     "autofs",     "hugetlbfs", "fusectl",
    "configfs", "binfmt_misc",  "efivarfs",   "rpc_pipefs", "nsfs",    "ramfs",      "selinuxfs", "squashfs",
    "overlay",  "aufs",         "nfsd",       "rootfs",     "devfs",   "usbfs",      "xenfs",     "sockfs",
    "pipefs",   "anon_inodefs", "cpuset",     "erofs",      "smackfs", "apparmorfs",
});

// Subtypes of "fuse.<subtype>" that are runtime helpers, not user storage.
constexpr auto kPseudoFuseSubtypes = std::to_array<std::string_view>({
    "portal",
    "lxcfs",
    "gvfsd-fuse",
    "snapfuse",
    "squashfuse",
});

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A mount source that names a remote place: "//server/share",
// "sshfs#alice@host:/home", "host:/export", "remote:".
bool looksRemote(std::string_view device) {
    if (device.starts_with("//") || device.starts_with("sshfs#")) return true;
    if (device.empty() || device.front() == '/') return false;
    return device.find(':') != std::string_view::npos;
}

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "major:minor", both decimal.
bool isMajorMinor(std::string_view text) {
    const auto colon = text.find(':');
    return colon != std::string_view::npos && isDigits(text.substr(0, colon)) && isDigits(text.substr(colon + 1));
}

// The device number of a "major:minor" already checked by isMajorMinor; 0
// when a part does not fit.
std::uint64_t deviceNumberOf(std::string_view text) {
    const auto colon = text.find(':');
    unsigned int major = 0;
    unsigned int minor = 0;
    const auto majorText = text.substr(0, colon);
    const auto minorText = text.substr(colon + 1);
    if (std::from_chars(majorText.data(), majorText.data() + majorText.size(), major).ec != std::errc{} ||
        std::from_chars(minorText.data(), minorText.data() + minorText.size(), minor).ec != std::errc{})
        return 0;
    return makedev(major, minor);
}

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// The kernel writes space, tab, newline and backslash in mount points and
// sources as three-digit octal escapes ("\040"). Anything that is not such an
// escape is kept as it stands.
std::string unescapeOctal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && isOctal(text[i + 1]) && isOctal(text[i + 2]) &&
            isOctal(text[i + 3])) {
            const int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const auto end = line.find(' ', pos);
        const auto stop = end == std::string_view::npos ? line.size() : end;
        if (stop > pos) fields.push_back(line.substr(pos, stop - pos));
        pos = stop + 1;
    }
    return fields;
}

// One mountinfo line as a root, or false when the line is malformed.
bool parseLine(std::string_view line, const RemovableProbe& isRemovable, FileSystemRoot& root) {
    // id parent maj:min root mount-point options [optional...] - type source super-options
    const auto fields = splitFields(line);
    if (fields.size() < 9) return false;
    if (!isDigits(fields[0]) || !isDigits(fields[1]) || !isMajorMinor(fields[2])) return false;
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // The type and the source must follow the separator; super options may be
    // missing on odd kernels and are not used.
    if (separator + 2 >= fields.size()) return false;

    std::string mountPoint = unescapeOctal(fields[4]);
    if (mountPoint.empty() || mountPoint.front() != '/') return false;

    const std::string_view majorMinor = fields[2];
    root = FileSystemRoot{};
    root.deviceNumber = deviceNumberOf(majorMinor);
    root.path = std::move(mountPoint);
    root.fsType = std::string(fields[separator + 1]);
    root.device = unescapeOctal(fields[separator + 2]);
    root.kind = classifyFsType(root.fsType, root.device);
    // The root file system is where the system lives, even when a container
    // puts an overlay or a tmpfs there.
    if (root.kind == RootKind::Pseudo && root.path == "/") root.kind = RootKind::Usable;
    // Major 0 is an anonymous device (tmpfs, nfs, btrfs subvolumes): there is
    // no block device to ask.
    const bool blockDevice = !majorMinor.starts_with("0:");
    if (root.kind == RootKind::Usable && blockDevice && isRemovable && isRemovable(majorMinor)) {
        root.kind = RootKind::Removable;
    }
    return true;
}

bool readFirstLine(const std::filesystem::path& file, std::string& line) {
    std::ifstream in(file);
    return static_cast<bool>(std::getline(in, line));
}

}  // namespace

const char* toString(RootKind kind) {
    switch (kind) {
        case RootKind::Usable:
            return "usable";
        case RootKind::Network:
            return "network";
        case RootKind::Optical:
            return "optical";
        case RootKind::Removable:
            return "removable";
        case RootKind::Pseudo:
            return "pseudo";
    }
    return "unknown";
}

RootKind classifyFsType(std::string_view fsType, std::string_view device) {
    const std::string type = ascii::lower(fsType);
    if (contains(kNetworkTypes, type)) return RootKind::Network;
    if (contains(kOpticalTypes, type)) return RootKind::Optical;
    if (contains(kPseudoTypes, type)) return RootKind::Pseudo;
    // "fuseblk" is a local block device (ntfs-3g, exfat-fuse): usable.
    if (type == "fuse" || type.starts_with("fuse.")) {
        const std::string_view subtype = type == "fuse" ? std::string_view{} : std::string_view(type).substr(5);
        if (contains(kNetworkFuseSubtypes, subtype)) return RootKind::Network;
        if (contains(kPseudoFuseSubtypes, subtype)) return RootKind::Pseudo;
        // Older fstab entries mount "sshfs#alice@host:/" with type "fuse".
        if (looksRemote(device)) return RootKind::Network;
    }
    return RootKind::Usable;
}

std::string_view pseudoTypeOfMagic(std::uint64_t magic) {
    struct Known {
        std::uint64_t magic;
        std::string_view type;
    };
    // Each type here is one of kPseudoTypes.
    static constexpr Known kKnown[] = {
        {PROC_SUPER_MAGIC, "proc"},
        {SYSFS_MAGIC, "sysfs"},
        {TMPFS_MAGIC, "tmpfs"},
        {RAMFS_MAGIC, "ramfs"},
        {DEVPTS_SUPER_MAGIC, "devpts"},
        {CGROUP_SUPER_MAGIC, "cgroup"},
        {CGROUP2_SUPER_MAGIC, "cgroup2"},
        {0x19800202, "mqueue"},
        {DEBUGFS_MAGIC, "debugfs"},
        {TRACEFS_MAGIC, "tracefs"},
        {SECURITYFS_MAGIC, "securityfs"},
        {PSTOREFS_MAGIC, "pstore"},
        {BPF_FS_MAGIC, "bpf"},
        {AUTOFS_SUPER_MAGIC, "autofs"},
        {HUGETLBFS_MAGIC, "hugetlbfs"},
        {0x65735543, "fusectl"},
        {0x62656570, "configfs"},
        {BINFMTFS_MAGIC, "binfmt_misc"},
        {EFIVARFS_MAGIC, "efivarfs"},
        {0x67596969, "rpc_pipefs"},
        {NSFS_MAGIC, "nsfs"},
        {SELINUX_MAGIC, "selinuxfs"},
        {SMACK_MAGIC, "smackfs"},
        {SQUASHFS_MAGIC, "squashfs"},
        {OVERLAYFS_SUPER_MAGIC, "overlay"},
        {0x61756673, "aufs"},
        {0x6e667364, "nfsd"},
        {EROFS_SUPER_MAGIC_V1, "erofs"},
        {0x5a3c69f0, "apparmorfs"},
    };
    for (const Known& known : kKnown)
        if (known.magic == magic) return known.type;
    return {};
}

bool sysfsIsRemovable(std::string_view majorMinor) {
    // Only a plain "major:minor" may become part of the path; anything else
    // could walk out of /sys/dev/block.
    if (!isMajorMinor(majorMinor)) return false;
    std::error_code error;
    auto device = std::filesystem::canonical(std::filesystem::path("/sys/dev/block") / std::string(majorMinor), error);
    if (error) return false;
    // Sticks, card readers and disks in USB enclosures often answer
    // removable=0; the USB controller in the device path gives them away.
    if (device.string().find("/usb") != std::string::npos) return true;
    // A partition has no "removable" of its own; its disk is the folder above.
    if (std::filesystem::exists(device / "partition", error)) device = device.parent_path();
    std::string value;
    if (!readFirstLine(device / "removable", value)) return false;
    return value == "1";
}

std::vector<FileSystemRoot> parseMountInfo(std::string_view text, const RemovableProbe& isRemovable) {
    // A later mount over the same point hides the earlier one: its entry
    // replaces the earlier one in place, so the list keeps the order in which
    // the mount points first appeared ("/" stays first).
    std::vector<FileSystemRoot> roots;
    std::unordered_map<std::string, std::size_t> indexByPath;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        const auto stop = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(pos, stop - pos);
        pos = stop + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        FileSystemRoot root;
        if (!parseLine(line, isRemovable, root)) continue;
        const auto [it, inserted] = indexByPath.try_emplace(root.path, roots.size());
        if (inserted) {
            roots.push_back(std::move(root));
        } else {
            roots[it->second] = std::move(root);
        }
    }
    return roots;
}

std::vector<FileSystemRoot> LinuxPlatform::fileSystemRoots() const {
    static auto log = logging::get("LinuxPlatform");
    // procfs reports a size of 0, so read to the end instead of by size.
    std::ifstream in("/proc/self/mountinfo");
    if (!in) {
        log->warn("Cannot read /proc/self/mountinfo");
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto roots = parseMountInfo(text.str(), sysfsIsRemovable);
    for (auto& root : roots) {
        // Pseudo file systems have no room for user files. Network roots are
        // not asked either: statvfs on a hung NFS or sshfs mount blocks until
        // the server answers, which may be never; their sizes stay 0.
        if (root.kind == RootKind::Pseudo || root.kind == RootKind::Network) {
            root.readable = false;
            root.writable = false;
            continue;
        }
        root.readable = ::access(root.path.c_str(), R_OK | X_OK) == 0;
        root.writable = ::access(root.path.c_str(), W_OK) == 0;
        struct statvfs info {};
        if (::statvfs(root.path.c_str(), &info) != 0) {
            // Gone since the table was read, or not ours to look at: sizes stay 0.
            log->debug("statvfs failed for {}", root.path);
            continue;
        }
        const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
        root.totalBytes = static_cast<std::uint64_t>(info.f_blocks) * unit;
        root.freeBytes = static_cast<std::uint64_t>(info.f_bfree) * unit;
        root.usableBytes = static_cast<std::uint64_t>(info.f_bavail) * unit;
    }
    return roots;
}

}  // namespace quillon::platform
