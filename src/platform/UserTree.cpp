/*
 * Reads and changes files below one base folder, reaching each folder by opening one name at a
 * time from an already open descriptor, so a link on the way is refused instead of followed. The
 * constructor opens the base and records its owner and group; the other methods start from that
 * descriptor and, when running as root, give what they create to that owner. File content goes
 * through replaceFile, which fills a temporary file and renames it into place. Failures are thrown
 * as std::system_error, except in isFolder.
 */
#include "platform/UserTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

namespace quillon::platform {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// O_NOFOLLOW guards only the last component of a path, which is why folders are opened name by
// name and not with one long path.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The piece a copy reads and writes at a time.
constexpr std::size_t kCopyPiece = 256 * 1024;

void writeAll(int file, std::string_view bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(file, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail(errno, "cannot write " + path);
        // A write may take fewer bytes than offered; the loop goes on from where it stopped.
        done += static_cast<std::size_t>(w);
    }
}

// The names of a relative path; "..", an absolute path or an empty name in
// the middle leave the tree.
std::vector<std::string> namesOf(const std::string& relative) {
    std::vector<std::string> names;
    if (!relative.empty() && relative[0] == '/') fail(EINVAL, "not a relative path: " + relative);
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        std::string name = relative.substr(start, end - start);
        if (name == "..") fail(EINVAL, "path leaves the folder: " + relative);
        // Empty names and "." are dropped: "a//b/./c" gives a, b, c. An empty path gives no names
        // and so stands for the base itself.
        if (!name.empty() && name != ".") names.push_back(name);
        start = end + 1;
    }
    return names;
}

UniqueFd openStep(int parent, const std::string& name, const std::string& what) {
    int fd = ::openat(parent, name.c_str(), kFolderFlags);
    if (fd < 0) fail(errno, "cannot open folder " + what);
    return UniqueFd(fd);
}

bool isLink(int parent, const std::string& name) {
    struct stat st {};
    return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

UserTree::UserTree(const std::string& base) : base_(base) {
    if (base.empty() || base[0] != '/') fail(EINVAL, "not an absolute folder: " + base);
    UniqueFd fd(::open("/", kFolderFlags));
    if (fd.get() < 0) fail(errno, "cannot open /");
    // The assignment closes the parent only after the child has been opened from it.
    for (const auto& name : namesOf(base.substr(1))) fd = openStep(fd.get(), name, base);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot read " + base);
    owner_ = st.st_uid;
    group_ = st.st_gid;
    baseFd_ = std::move(fd);
}

UserTree::~UserTree() = default;

UniqueFd UserTree::openFolder(const std::string& relative) const {
    UniqueFd fd(::dup(baseFd_.get()));
    if (fd.get() < 0) fail(errno, "dup");
    for (const auto& name : namesOf(relative)) fd = openStep(fd.get(), name, base_ + "/" + relative);
    return fd;
}

// Every failure to open counts as no folder, including a link, a refused permission or a path with
// "..".
bool UserTree::isFolder(const std::string& relative) const {
    try {
        UniqueFd fd(openFolder(relative));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Returns whether the last folder was made by this call: for "a/b" it is true when only a existed,
// and false when both did or the path is empty. Folders already there keep their mode and owner.
bool UserTree::makeFolders(const std::string& relative, mode_t mode) {
    UniqueFd fd(::dup(baseFd_.get()));
    if (fd.get() < 0) fail(errno, "dup");
    auto names = namesOf(relative);
    bool created = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const bool leaf = i + 1 == names.size();
        created = false;
        // Only a link in the last place is removed to make room for a real folder. A link earlier
        // in the path stays, and openStep fails on it.
        if (leaf && isLink(fd.get(), name) && ::unlinkat(fd.get(), name.c_str(), 0) != 0)
            fail(errno, "cannot remove the link " + base_ + "/" + relative);
        // An existing entry is accepted for now; if it is not a folder, openStep below throws.
        if (::mkdirat(fd.get(), name.c_str(), mode) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            fail(errno, "cannot create folder " + base_ + "/" + relative);
        }
        UniqueFd next = openStep(fd.get(), name, base_ + "/" + relative);
        // The change is made on the open descriptor, so it reaches the folder that was opened even
        // if its name is replaced meanwhile.
        if (created && ::geteuid() == 0 && ::fchown(next.get(), owner_, group_) != 0)
            fail(errno, "cannot hand over " + base_ + "/" + relative);
        fd = std::move(next);
    }
    return created;
}

void UserTree::writeFile(const std::string& relative, std::string_view bytes, mode_t mode) {
    replaceFile(relative, mode, [&](int file) { writeAll(file, bytes, base_ + "/" + relative); });
}

// Reads from the source's current position to its end; the descriptor stays the caller's to close.
void UserTree::copyFile(const std::string& relative, int source, mode_t mode) {
    replaceFile(relative, mode, [&](int file) {
        std::vector<char> buffer(kCopyPiece);
        for (;;) {
            const ssize_t n = ::read(source, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(errno, "cannot read the content of " + base_ + "/" + relative);
            if (n == 0) return;
            writeAll(file, std::string_view(buffer.data(), static_cast<std::size_t>(n)), base_ + "/" + relative);
        }
    });
}

// The old file keeps its name and content until the final rename, so a failure before it leaves
// the old file as it was. The folder must already exist.
void UserTree::replaceFile(const std::string& relative, mode_t mode, const std::function<void(int file)>& fill) {
    auto names = namesOf(relative);
    if (names.empty()) fail(EINVAL, "no file name");
    std::string leaf = names.back();
    names.pop_back();
    std::string folder;
    for (const auto& n : names) folder += (folder.empty() ? "" : "/") + n;
    UniqueFd dir(openFolder(folder));
    std::random_device random;
    std::string temp;
    UniqueFd file;
    // O_EXCL refuses a name already in use, and another random one is tried, up to 16 times. The
    // temporary file sits in the target's own folder so that the rename stays within one
    // directory.
    for (int attempt = 0; attempt < 16 && file.get() < 0; ++attempt) {
        temp = "." + leaf + "." + std::to_string(random()) + ".tmp";
        file = UniqueFd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.get() < 0 && errno != EEXIST) fail(errno, "cannot create " + base_ + "/" + relative);
    }
    if (file.get() < 0) fail(EEXIST, "cannot create " + base_ + "/" + relative);
    // The error number is passed by value, so the unlink cannot overwrite the errno to be
    // reported.
    auto abandon = [&](int error, const std::string& what) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        fail(error, what + " " + base_ + "/" + relative);
    };
    try {
        fill(file.get());
    } catch (...) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        throw;
    }
    // The owner is set before the mode because a change of owner can clear set-id bits. fchmod
    // then gives the exact mode whatever the umask, and fsync puts the content on disk before the
    // name points to it.
    if (::geteuid() == 0 && ::fchown(file.get(), owner_, group_) != 0) abandon(errno, "cannot hand over");
    if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) abandon(errno, "cannot write");
    // A link under the target name is itself replaced; the file it points to is not written.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), leaf.c_str()) != 0) abandon(errno, "cannot rename");
}

void UserTree::rename(const std::string& folder, const std::string& from, const std::string& to) {
    // Both must be single names, which keeps the rename inside the one opened folder. An existing
    // file called `to` is replaced.
    for (const auto& name : {from, to}) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            fail(EINVAL, "not a file name: " + name);
    }
    UniqueFd dir(openFolder(folder));
    if (::renameat(dir.get(), from.c_str(), dir.get(), to.c_str()) != 0)
        fail(errno, "cannot rename " + from + " to " + to + " in " + base_ + "/" + folder);
}

void UserTree::removeFile(const std::string& relative) {
    auto names = namesOf(relative);
    if (names.empty()) fail(EINVAL, "no file name");
    std::string leaf = names.back();
    names.pop_back();
    std::string folder;
    for (const auto& n : names) folder += (folder.empty() ? "" : "/") + n;
    UniqueFd dir(openFolder(folder));
    // A file already gone counts as removed, but a missing folder above it still throws from
    // openFolder. A link is removed as a link, and a folder is refused.
    if (::unlinkat(dir.get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
        fail(errno, "cannot remove " + base_ + "/" + relative);
}

}  // namespace quillon::platform
