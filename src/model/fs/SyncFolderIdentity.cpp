/*
 * Recognises a folder by what its file system reports instead of by its path, and keeps those
 * readings in small text records. folderIdentity takes the readings through one open handle, and
 * sameFolder compares two sets of them. The write functions store them as "key=value" lines, which
 * the read functions split with forEachRecordLine and collect in IdentityFields. A record holds
 * either one identity or a series in which a "folder=" line opens each entry. An unreadable record
 * gives the same result as one without a usable entry, so a caller cannot tell the two apart.
 */
#include "model/fs/SyncFolderIdentity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <string>
#include <string_view>

#include "platform/Files.h"
#include "platform/UniqueFd.h"

namespace quillon {

namespace {

// The links udev keeps for the file systems it has seen, each named by the
// file system's UUID and leading to its block device.
constexpr const char* UUID_LINKS = "/dev/disk/by-uuid";

// The UUID of the file system on block device `device`; "" when no link
// leads to it (an anonymous device: btrfs, NFS, tmpfs; or no udev).
std::string uuidOfDevice(dev_t device) {
    if (::major(device) == 0) return {};
    DIR* links = ::opendir(UUID_LINKS);
    if (links == nullptr) return {};
    std::string uuid;
    while (const dirent* e = ::readdir(links)) {
        const std::string_view name = e->d_name;
        if (name.empty() || name.front() == '.') continue;
        struct stat st {};
        // Flags of 0 follow the link to the device node. st_rdev is the device that node stands
        // for; st_dev would be the file system the node lies on.
        if (::fstatat(::dirfd(links), e->d_name, &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
            uuid.assign(name);
            break;
        }
    }
    ::closedir(links);
    return uuid;
}

template <class T>
bool identityNumber(std::string_view text, T& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops at the first character that is no digit without calling it an error, so the
    // end check is what refuses "12x". A number too large for T fails through ec.
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

// Reads the "key=value" lines of one identity; false when a field is bad or
// one of device, inode and birth is missing. Other keys are left alone.
class IdentityFields {
  public:
    bool take(std::string_view key, std::string_view value) {
        if (key == "device") return seen(device_, identityNumber(value, id_.device));
        if (key == "inode") return seen(inode_, identityNumber(value, id_.inode));
        if (key == "birth") return seen(birth_, identityNumber(value, id_.birthNanos));
        if (key == "fsuuid") {
            id_.fileSystemUuid.assign(value);
            return true;
        }
        if (key == "fsid") {
            std::uint64_t v = 0;
            if (!identityNumber(value, v)) return false;
            id_.fileSystemId = v;
        }
        // An unknown key counts as good, so a record with additional fields can still be read.
        return true;
    }
    std::optional<FolderIdentity> identity() const {
        if (!device_ || !inode_ || !birth_) return std::nullopt;
        return id_;
    }

  private:
    static bool seen(bool& flag, bool ok) {
        // The flag follows the last line of its key. An earlier bad line still spoils the record,
        // because the readers also combine every result of take.
        flag = ok;
        return ok;
    }
    FolderIdentity id_;
    bool device_ = false, inode_ = false, birth_ = false;
};

std::string identityText(const FolderIdentity& identity) {
    std::string text = "device=" + std::to_string(identity.device) + "\ninode=" + std::to_string(identity.inode) +
                       "\nbirth=" + std::to_string(identity.birthNanos) + "\n";
    // An absent reading gets no line, so it is absent again after reading and sameFolder passes
    // over it.
    if (!identity.fileSystemUuid.empty()) text += "fsuuid=" + identity.fileSystemUuid + "\n";
    if (identity.fileSystemId) text += "fsid=" + std::to_string(*identity.fileSystemId) + "\n";
    return text;
}

// A folder's path on one line: backslash and line break escaped.
std::string escapedFolder(std::string_view path) {
    // The backslash needs escaping as well: otherwise a folder name holding a backslash followed
    // by "n" would come back with a line break.
    std::string out;
    for (char c : path) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::optional<std::string> unescapedFolder(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A lone backslash at the end, or one before any other character, is never written by
        // escapedFolder, so the whole path is rejected.
        if (++i == text.size()) return std::nullopt;
        if (text[i] == '\\')
            out += '\\';
        else if (text[i] == 'n')
            out += '\n';
        else
            return std::nullopt;
    }
    return out;
}

// Calls `line(key, value)` for each "key=value" line of the text.
template <class Line>
void forEachRecordLine(std::string_view text, Line&& line) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view l = text.substr(at, end - at);
        // The first "=" splits the line, so a value may hold more of them: "folder=/a=b" gives the
        // path "/a=b". Lines without one are skipped.
        const std::size_t eq = l.find('=');
        if (eq != std::string_view::npos) line(l.substr(0, eq), l.substr(eq + 1));
        at = end + 1;
    }
}

std::optional<std::string> readIdentityRecord(const std::filesystem::path& record) {
    try {
        return platform::readWholeFile(record);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The inode must match, and so must the birth time when both sides know it (0 stands for unknown).
// Then the best reading both sides have decides alone: UUID, else file system id, else device
// number. With equal inodes and UUIDs, devices 2049 and 2065 still mean the same folder, as a
// disk's device number can change between boots.
bool FolderIdentity::sameFolder(const FolderIdentity& other) const {
    if (inode != other.inode) return false;
    if (birthNanos != 0 && other.birthNanos != 0 && birthNanos != other.birthNanos) return false;
    if (!fileSystemUuid.empty() && !other.fileSystemUuid.empty()) return fileSystemUuid == other.fileSystemUuid;
    if (fileSystemId && other.fileSystemId) return *fileSystemId == *other.fileSystemId;
    return device == other.device;
}

// O_PATH needs no read permission on the folder itself. With O_DIRECTORY and O_NOFOLLOW, a path
// whose last component is a link gives no identity, even if the link leads to a folder.
std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& path) {
    // One handle for every reading: all of them are of the same folder.
    const platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct statx sx {};
    // The empty path with AT_EMPTY_PATH reads the open handle itself, so the name is not looked up
    // again.
    if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
    if (!S_ISDIR(sx.stx_mode)) return std::nullopt;
    FolderIdentity id;
    id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.inode = sx.stx_ino;
    // Not every file system records a birth time, so the mask tells whether the field was filled.
    // 5 s and 7 ns become 5000000007.
    if (sx.stx_mask & STATX_BTIME)
        id.birthNanos = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
    id.fileSystemUuid = uuidOfDevice(static_cast<dev_t>(id.device));
    struct statfs sf {};
    if (::fstatfs(fd.get(), &sf) == 0) {
        // Each half passes through a 32-bit unsigned type first; a negative low half would
        // otherwise extend its sign and overwrite the high half. The halves 1 and -1 give
        // 0x1FFFFFFFF.
        id.fileSystemId = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(sf.f_fsid.__val[0])) << 32) |
                          static_cast<std::uint32_t>(sf.f_fsid.__val[1]);
    }
    return id;
}

std::optional<FolderIdentity> readFolderIdentity(const std::filesystem::path& record) {
    const auto text = readIdentityRecord(record);
    if (!text) return std::nullopt;
    IdentityFields fields;
    bool good = true;
    forEachRecordLine(*text,
                      [&](std::string_view key, std::string_view value) { good = fields.take(key, value) && good; });
    return good ? fields.identity() : std::nullopt;
}

void writeFolderIdentity(const std::filesystem::path& record, const FolderIdentity& identity) {
    platform::writeFileAtomically(record, identityText(identity));
}

FolderIdentities readFolderIdentities(const std::filesystem::path& record) {
    FolderIdentities out;
    const auto text = readIdentityRecord(record);
    if (!text) return out;
    // Each folder's entry begins with its "folder=" line.
    std::optional<std::string> folder;
    IdentityFields fields;
    bool good = false;
    // Stores the entry collected so far, if its path and all its fields were good. It runs at each
    // "folder=" line and once after the last line, which no further "folder=" follows. A damaged
    // entry is dropped alone, and a repeated folder replaces the earlier one.
    const auto finish = [&] {
        if (folder && good)
            if (auto id = fields.identity()) out[*folder] = *id;
    };
    forEachRecordLine(*text, [&](std::string_view key, std::string_view value) {
        if (key == "folder") {
            finish();
            folder = unescapedFolder(value);
            // Fresh fields keep a reading of the previous folder from filling a gap in this one.
            fields = IdentityFields{};
            good = true;
            return;
        }
        good = fields.take(key, value) && good;
    });
    finish();
    return out;
}

void writeFolderIdentities(const std::filesystem::path& record, const FolderIdentities& identities) {
    std::string text;
    for (const auto& [folder, identity] : identities)
        text += "folder=" + escapedFolder(folder) + "\n" + identityText(identity);
    platform::writeFileAtomically(record, text);
}

}  // namespace quillon
