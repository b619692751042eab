#include "model/fs/CrawlArtefacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "model/Ascii.h"
#include "model/GeneralHelperConstant.h"
#include "model/InFlightArtefacts.h"
#include "model/fs/FileNameRules.h"
#include "platform/Log.h"

namespace quillon::fs {

namespace {

constinit const logging::FileLogger crawlArtefactsLog{"CrawlArtefacts"};

constexpr std::string_view kTempPrefix = GeneralHelperConstant::CORVANA_TEMP_FILENAME;
constexpr std::string_view kChunkFolder = GeneralHelperConstant::CORVANA_CHUNK_FOLDERNAME;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Deletes one of the agent's temporary files (or an empty folder of that
// name); a link is removed as a link. Failures leave the entry.
void removeTemporary(int dirFd, const char* name) {
    if (::unlinkat(dirFd, name, 0) == 0) return;
    if (errno == EISDIR && ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0) return;
    crawlArtefactsLog()->debug("Could not delete the temporary file {}: {}", printable(name), std::strerror(errno));
}

// Deletes a left-over part folder: the files and links directly inside it,
// then the folder. A link (even one to a folder) or a file of that name is
// removed itself; nothing outside the folder is touched.
void removePartFolder(int dirFd, const char* name) {
    int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(dirFd, name, 0) != 0)
                crawlArtefactsLog()->debug("Could not delete {}: {}", printable(name), std::strerror(errno));
        } else if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0) {
            crawlArtefactsLog()->debug("Could not delete the chunk folder {}: {}", printable(name),
                                       std::strerror(errno));
        }
        return;
    }
    DirPtr dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<std::string> parts;
    while (dirent* d = ::readdir(dir.get())) {
        std::string_view part = d->d_name;
        if (part == "." || part == "..") continue;
        unsigned char type = d->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        if (type == DT_REG || type == DT_LNK) parts.emplace_back(part);
    }
    for (const auto& part : parts) ::unlinkat(fd, part.c_str(), 0);
    dir.reset();
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
        crawlArtefactsLog()->debug("Could not delete the chunk folder {}: {}", printable(name), std::strerror(errno));
}

}  // namespace

std::string printable(std::string_view name) {
    constexpr const char* digits = ascii::LOWER_HEX;
    const bool utf8 = isXmlSafeName(name);
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80)) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

ArtefactKind artefactKind(std::string_view name) {
    if (name.starts_with(kTempPrefix)) return ArtefactKind::TemporaryFile;
    if (name.starts_with(kChunkFolder) ||
        (name.size() > kChunkFolder.size() && name[0] == '.' && name.substr(1).starts_with(kChunkFolder)))
        return ArtefactKind::PartFolder;
    return ArtefactKind::None;
}

bool removeIfArtefact(int dirFd, const std::string& folderPath, std::string_view name) {
    ArtefactKind kind = artefactKind(name);
    if (kind == ArtefactKind::None) return false;
    std::string full = folderPath;
    if (full.empty() || full.back() != '/') full += '/';
    full += name;
    if (InFlightArtefacts::instance().contains(full)) return true;
    const std::string cname(name);
    if (kind == ArtefactKind::TemporaryFile)
        removeTemporary(dirFd, cname.c_str());
    else
        removePartFolder(dirFd, cname.c_str());
    return true;
}

}  // namespace quillon::fs
