#include "platform/TrustedProgram.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace quillon::platform {

namespace {

bool trustedOwner(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

bool checkEntry(const std::string& path, bool isProgram, std::string& why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    if (isProgram && !S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        return false;
    }
    if (!isProgram && !S_ISDIR(st.st_mode)) {
        why = path + " is not a folder";
        return false;
    }
    if (!trustedOwner(st.st_uid)) {
        why = path + " belongs to user " + std::to_string(st.st_uid);
        return false;
    }
    const bool sticky = !isProgram && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky) {
        why = path + " is writable by others";
        return false;
    }
    return true;
}

}  // namespace

bool isTrustedProgram(const std::string& program, std::string& why) {
    if (program.empty() || program[0] != '/') {
        why = "not an absolute path: " + program;
        return false;
    }
    char* real = ::realpath(program.c_str(), nullptr);
    if (!real) {
        why = program + ": " + std::strerror(errno);
        return false;
    }
    std::string path(real);
    std::free(real);
    if (!checkEntry(path, true, why)) return false;
    for (auto slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/', slash - 1)) {
        std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        if (!checkEntry(folder, false, why)) return false;
        if (slash == 0) break;
    }
    return true;
}

}  // namespace quillon::platform
