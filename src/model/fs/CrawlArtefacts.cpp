#include "model/fs/CrawlArtefacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "model/Ascii.h"
#include "model/Checkpoints.h"
#include "model/GeneralHelperConstant.h"
#include "model/InFlightArtefacts.h"
#include "model/fs/FileNameRules.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"

namespace quillon::fs {

namespace {

constinit const logging::FileLogger crawlArtefactsLog{"CrawlArtefacts"};

constexpr std::string_view kTempPrefix = GeneralHelperConstant::CORVANA_TEMP_FILENAME;
constexpr std::string_view kChunkFolder = GeneralHelperConstant::CORVANA_CHUNK_FOLDERNAME;
// How many names a file's part folder may take while others are in use.
constexpr int kPartFolderNames = 8;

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

// What was found at a part folder's name. Unknown: it could not be looked
// at, so nothing is said of it; Stuck: a part folder of the agent that could
// not be removed completely; InUse: a running transfer holds its lock.
enum class PartFolderCheck { NotOurs, Unknown, Removed, Stuck, InUse };

// The type of the entry `name` of the open folder `fd`, without following a
// link; DT_UNKNOWN when it cannot be told.
unsigned char entryType(int fd, const dirent& d) {
    if (d.d_type != DT_UNKNOWN) return d.d_type;
    struct stat st {};
    if (::fstatat(fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_UNKNOWN;
}

// Removes the entry `name` of `dirFd` when it is a part folder the agent
// made and no running transfer holds (see makePartFolder): a folder (never
// a link) whose entries are all part files. Anything else there (a file, a
// link, a sub-folder, a name the split does not write) makes it the user's,
// and nothing of it is touched. The folder's lock is held while it goes.
PartFolderCheck removePartFolder(int dirFd, const char* name) {
    int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) return PartFolderCheck::NotOurs;
        if (errno == ENOENT) return PartFolderCheck::Removed;
        crawlArtefactsLog()->debug("Could not open the chunk folder {}: {}", printable(name), std::strerror(errno));
        return PartFolderCheck::Unknown;
    }
    // A file system without locks leaves the registry of this process alone
    // to tell a folder in use.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return PartFolderCheck::InUse;
    }
    DirPtr dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return PartFolderCheck::Unknown;
    }
    std::vector<std::string> parts;
    for (;;) {
        errno = 0;
        dirent* d = ::readdir(dir.get());
        if (!d) {
            // A listing cut short says nothing of what else is there.
            if (errno != 0) return PartFolderCheck::Unknown;
            break;
        }
        std::string_view part = d->d_name;
        if (part == "." || part == "..") continue;
        if (entryType(fd, *d) != DT_REG || !isPartFileName(part)) {
            crawlArtefactsLog()->info("Keeping {}: it is named like a part folder but holds {}", printable(name),
                                      printable(part));
            return PartFolderCheck::NotOurs;
        }
        parts.emplace_back(part);
    }
    for (const auto& part : parts) ::unlinkat(fd, part.c_str(), 0);
    dir.reset();
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        crawlArtefactsLog()->debug("Could not delete the chunk folder {}: {}", printable(name), std::strerror(errno));
        return PartFolderCheck::Stuck;
    }
    return PartFolderCheck::Removed;
}

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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

bool isPartFileName(std::string_view name) {
    constexpr std::string_view prefix = "part";
    constexpr std::size_t md5Digits = 32;
    if (isDigits(name)) return name.size() <= 20;
    if (!name.starts_with(prefix)) return false;
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || name.size() - dot - 1 != md5Digits) return false;
    return isDigits(name.substr(prefix.size(), dot - prefix.size())) && isLowerHex(name.substr(dot + 1));
}

bool removeIfArtefact(int dirFd, const std::string& folderPath, std::string_view name) {
    ArtefactKind kind = artefactKind(name);
    if (kind == ArtefactKind::None) return false;
    std::string full = folderPath;
    if (full.empty() || full.back() != '/') full += '/';
    full += name;
    if (InFlightArtefacts::instance().contains(full)) return true;
    const std::string cname(name);
    if (kind == ArtefactKind::TemporaryFile) {
        removeTemporary(dirFd, cname.c_str());
        return true;
    }
    // What could not be looked at is the crawler's to deal with like any
    // other entry.
    switch (removePartFolder(dirFd, cname.c_str())) {
        case PartFolderCheck::NotOurs:
        case PartFolderCheck::Unknown:
            return false;
        case PartFolderCheck::Removed:
        case PartFolderCheck::Stuck:
        case PartFolderCheck::InUse:
            break;
    }
    return true;
}

PartFolderRoom clearForPartFolder(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return PartFolderRoom::Failed;
    platform::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno == ENOENT ? PartFolderRoom::Free : PartFolderRoom::Failed;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? PartFolderRoom::Free : PartFolderRoom::Failed;
    switch (removePartFolder(dir.get(), name.c_str())) {
        case PartFolderCheck::Removed:
            return PartFolderRoom::Free;
        case PartFolderCheck::NotOurs:
            crawlArtefactsLog()->warn("{} is not a part folder of the agent: it is left as it is", printable(path));
            return PartFolderRoom::Taken;
        case PartFolderCheck::InUse:
            return PartFolderRoom::InUse;
        case PartFolderCheck::Unknown:
        case PartFolderCheck::Stuck:
            break;
    }
    return PartFolderRoom::Failed;
}

NewPartFolder makePartFolder(const std::string& wanted) {
    NewPartFolder made;
    made.path = wanted;
    made.room = PartFolderRoom::InUse;
    for (int n = 1; n <= kPartFolderNames; ++n) {
        const std::string path = n == 1 ? wanted : wanted + "." + std::to_string(n);
        // One claim per path in this process: no two of its transfers make
        // the same folder at once.
        auto registration = InFlightArtefacts::Registration::claim(path);
        if (!registration.held()) continue;
        const PartFolderRoom room = clearForPartFolder(path);
        if (room == PartFolderRoom::InUse) continue;
        if (room != PartFolderRoom::Free) {
            if (n == 1) {
                made.room = room;
                return made;
            }
            continue;
        }
        // Made here and now, never an entry that appeared meanwhile (another
        // process's transfer got there first: the next name).
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            made.error = errno;
            crawlArtefactsLog()->error("Cannot make the part folder {}: {}", printable(path), std::strerror(errno));
            made.path = path;
            made.room = PartFolderRoom::Failed;
            return made;
        }
        platform::UniqueFd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!lock || (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)) continue;
        struct stat held {};
        struct stat named {};
        // The folder locked is the one of that name: another process may have
        // cleared it in the instant before the lock.
        if (::fstat(lock.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino)
            continue;
        platform::UniqueFd kept(::fcntl(lock.get(), F_DUPFD_CLOEXEC, 0));
        if (!kept) {
            made.error = errno;
            ::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR);  // empty, just made
            made.path = path;
            made.room = PartFolderRoom::Failed;
            return made;
        }
        made.folder = std::make_shared<const PartFolder>(std::move(kept), path);
        InFlightArtefacts::instance().holdLock(path, std::move(lock));
        made.path = path;
        made.room = PartFolderRoom::Free;
        made.registration = std::move(registration);
        Checkpoints::pass("partFolder.made");
        return made;
    }
    crawlArtefactsLog()->warn("Every part folder name of {} is in use", printable(wanted));
    return made;
}

}  // namespace quillon::fs
