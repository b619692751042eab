/*
 * Decides by owner, type and write bits whether a program or a folder passes, walking from the
 * entry up to the root. Both public functions first resolve links to a real path and then check
 * that path and its ancestors one by one; the first entry that fails ends the walk and fills the
 * reason. The folder variant also makes missing folders, between a check of what exists and a
 * check of the result.
 */
#include "platform/TrustedProgram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/UniqueFd.h"

namespace quillon::platform {

namespace {

bool trustedOwner(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

enum class Entry { Program, FolderAbove, OwnFolder };

bool checkEntry(const std::string& path, Entry entry, std::string& why) {
    // The entry itself is examined, not a link's target, so a link found here fails the type
    // checks below.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    if (entry == Entry::Program && !S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        return false;
    }
    if (entry != Entry::Program && !S_ISDIR(st.st_mode)) {
        why = path + " is not a folder";
        return false;
    }
    if (!trustedOwner(st.st_uid)) {
        why = path + " belongs to user " + std::to_string(st.st_uid);
        return false;
    }
    // The sticky bit excuses group or world write only for a folder above: mode 1777 passes as
    // FolderAbove but is refused as OwnFolder.
    const bool sticky = entry == Entry::FolderAbove && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky) {
        why = path + " is writable by others";
        return false;
    }
    return true;
}

// The real path of an existing entry, or absent with `why`.
std::optional<std::string> realPath(const std::string& path, std::string& why) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) {
        why = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string resolved(real);
    std::free(real);
    return resolved;
}

// Checks the entry at the real path and every folder above it.
bool checkChain(const std::string& path, Entry entry, std::string& why) {
    if (!checkEntry(path, entry, why)) return false;
    // For /usr/bin/tool this checks /usr/bin, /usr and then /. The break at slash 0 is needed:
    // slash - 1 would wrap to npos, rfind would search from the end again and the loop would not
    // finish.
    for (auto slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/', slash - 1)) {
        std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        if (!checkEntry(folder, Entry::FolderAbove, why)) return false;
        if (slash == 0) break;
    }
    return true;
}

}  // namespace

bool isTrustedProgram(const std::string& program, std::string& why) {
    if (program.empty() || program[0] != '/') {
        why = "not an absolute path: " + program;
        return false;
    }
    const auto path = realPath(program, why);
    return path && checkChain(*path, Entry::Program, why);
}

std::optional<std::string> ownFolder(const std::string& folder, std::string& why) {
    if (folder.empty() || folder[0] != '/') {
        why = "not an absolute path: " + folder;
        return std::nullopt;
    }
    // The deepest folder that exists; the rest is made below it.
    std::string existing = folder;
    // Filled from the deepest name upwards, hence the reverse walk later: /var/a/b with only /var
    // present gives b, a and makes a first. A dangling link counts as existing here, and realPath
    // then refuses it.
    std::vector<std::string> missing;
    struct stat st {};
    while (::lstat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            why = existing + ": " + std::strerror(errno);
            return std::nullopt;
        }
        const auto slash = existing.find_last_of('/');
        missing.push_back(existing.substr(slash + 1));
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    auto path = realPath(existing, why);
    if (!path) return std::nullopt;
    if (!missing.empty()) {
        // Nothing is made until the existing part has passed. The sticky exemption applies to it
        // because it is only a folder above the one asked for.
        if (!checkChain(*path, Entry::FolderAbove, why)) return std::nullopt;
        for (auto part = missing.rbegin(); part != missing.rend(); ++part) {
            if (part->empty() || *part == ".") continue;
            if (*part == "..") {
                why = "a folder to be made holds \"..\": " + folder;
                return std::nullopt;
            }
            *path = (*path == "/" ? "" : *path) + "/" + *part;
            if (::mkdir(path->c_str(), 0700) != 0) {
                why = *path + ": " + std::strerror(errno);
                return std::nullopt;
            }
            // The umask may have taken bits from mkdir's mode, so 0700 is set again, through a
            // descriptor that cannot be a link.
            const UniqueFd made(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!made || ::fchmod(made.get(), 0700) != 0) {
                why = *path + ": " + std::strerror(errno);
                return std::nullopt;
            }
        }
        path = realPath(*path, why);
        if (!path) return std::nullopt;
    }
    if (!checkChain(*path, Entry::OwnFolder, why)) return std::nullopt;
    return path;
}

}  // namespace quillon::platform
