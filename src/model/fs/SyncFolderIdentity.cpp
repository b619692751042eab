#include "model/fs/SyncFolderIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <string>
#include <string_view>

#include "platform/Files.h"

namespace quillon {

namespace {

// One "key=value" line of the record as a number.
template <class T>
bool readField(std::string_view text, std::string_view key, T& out) {
    const std::string prefix = std::string(key) + "=";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.starts_with(prefix)) {
            line.remove_prefix(prefix.size());
            auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), out);
            return ec == std::errc() && ptr == line.data() + line.size();
        }
        at = end + 1;
    }
    return false;
}

}  // namespace

bool FolderIdentity::sameFolder(const FolderIdentity& other) const {
    if (device != other.device || inode != other.inode) return false;
    return birthNanos == 0 || other.birthNanos == 0 || birthNanos == other.birthNanos;
}

std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0)
        return std::nullopt;
    if (!S_ISDIR(sx.stx_mode)) return std::nullopt;
    FolderIdentity id;
    id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.inode = sx.stx_ino;
    if (sx.stx_mask & STATX_BTIME)
        id.birthNanos = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
    return id;
}

std::optional<FolderIdentity> readFolderIdentity(const std::filesystem::path& record) {
    std::string text;
    try {
        text = platform::readWholeFile(record);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    FolderIdentity id;
    if (!readField(text, "device", id.device) || !readField(text, "inode", id.inode) ||
        !readField(text, "birth", id.birthNanos))
        return std::nullopt;
    return id;
}

void writeFolderIdentity(const std::filesystem::path& record, const FolderIdentity& identity) {
    const std::string text = "device=" + std::to_string(identity.device) + "\ninode=" + std::to_string(identity.inode) +
                             "\nbirth=" + std::to_string(identity.birthNanos) + "\n";
    platform::writeFileAtomically(record, text);
}

}  // namespace quillon
