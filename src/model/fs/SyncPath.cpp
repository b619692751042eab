/*
 * Turns folder texts into lists of checked components and carries out file operations relative to
 * open directory handles, one component at a time. A text goes through SyncPath::parse,
 * SyncRoot::open walks the components into a SyncFolder, and that handle then does the creating,
 * linking, renaming and deleting. Names are checked again at each SyncFolder operation that takes
 * one, because they arrive separately from the path. An expected outcome, such as a taken name, is
 * mostly returned as a value, while other errno values become std::system_error.
 */
#include "model/fs/SyncPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/Platform.h"

namespace quillon::fs {

namespace {

// Being noreturn, it can end a function that returns a value. The generic category lets callers
// compare the code with std::errc, as ReceivedFile does with file_exists.
[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Guards the system calls below: a name without "/" that is not "." or ".." can only mean an entry
// directly in the open folder.
void checkName(std::string_view name) {
    if (!SyncPath::isValidComponent(name))
        throw std::invalid_argument("\"" + std::string(name) + "\" is not a name inside the sync folder");
}

// A string_view need not end in NUL, so names are copied before their c_str() goes to a system
// call.
std::string str(std::string_view s) {
    return std::string(s);
}

// Shared by the whole process and atomic, since linkUnnamed may run on several threads.
std::atomic<bool> refuseUnnamedLinks{false};

// Renames without replacing: renameat2 where the file system has it, else a
// hard link and an unlink (which fails the same way on an existing name).
bool renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // These three errors mean the flag or the call is not supported here, so the link is tried;
    // anything else is a real failure.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) throwErrno(errno, "rename " + from);
    // linkat never replaces an existing name, which gives the same guarantee as RENAME_NOREPLACE.
    // Linking before unlinking keeps the content reachable by at least one name throughout.
    if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        throwErrno(errno, "rename " + from);
    }
    if (::unlinkat(fromDir, from.c_str(), 0) != 0) throwErrno(errno, "rename " + from);
    return true;
}

}  // namespace

bool SyncPath::isValidComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 5 is needed because of the embedded NUL: measured as a C string, the set
    // would end after the backslash and let CR and LF through.
    return name.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

std::optional<SyncPath> SyncPath::parse(std::string_view wirePath, std::string_view syncFolderName, std::string* why) {
    auto refuse = [&](const std::string& reason) -> std::optional<SyncPath> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    // Checked before splitting, so that a component refused in the loop can only be empty, "." or
    // "..", which is what the reasons there say.
    if (wirePath.find('\0') != std::string_view::npos || wirePath.find('\r') != std::string_view::npos ||
        wirePath.find('\n') != std::string_view::npos)
        return refuse("the path holds NUL, CR or LF");
    std::vector<std::string> parts;
    std::size_t start = 0;
    // "Corvana/a\b" yields "Corvana", "a" and "b". A leading, doubled or trailing separator yields
    // an empty piece and is refused, and so is an empty text, so parts has at least one element
    // after the loop.
    while (true) {
        std::size_t end = wirePath.find_first_of("/\\", start);
        std::string_view piece = wirePath.substr(start, end == std::string_view::npos ? end : end - start);
        if (!isValidComponent(piece))
            return refuse(piece.empty() ? "the path has an empty component" : "the path has a \".\" or \"..\" step");
        parts.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts.front() != syncFolderName) return refuse("the path does not start with the sync folder's name");
    SyncPath path;
    path.syncFolder_ = std::move(parts.front());
    // For "Corvana\a\b" this leaves "a" and "b"; for "Corvana" alone it leaves nothing, which
    // stands for the sync folder itself.
    path.below_.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
    return path;
}

SyncPath SyncPath::child(std::string_view name) const {
    // Keeps the rule that below_ holds only valid components, so wire() gives a text that parse
    // splits into the same ones.
    checkName(name);
    SyncPath path = *this;
    path.below_.emplace_back(name);
    return path;
}

std::string SyncPath::wire() const {
    std::string out = syncFolder_;
    for (const auto& part : below_) {
        out += '\\';
        out += part;
    }
    return out;
}

namespace {

// Replaces both separators one for one and checks nothing: doubled separators and ".." steps pass
// through, so the result still needs parse before it is used on disk.
std::string withSeparator(std::string_view path, std::string_view separator) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' || c == '\\')
            out += separator;
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string wireFormOf(std::string_view localPath) {
    return withSeparator(localPath, "\\");
}

std::string localFormOf(std::string_view wirePath) {
    return withSeparator(wirePath, platform::current().fileSeparator());
}

std::filesystem::path SyncPath::under(const std::filesystem::path& devPath) const {
    std::filesystem::path out = devPath / syncFolder_;
    // No component can start with "/", so /= appends here; an absolute operand would replace the
    // path built so far.
    for (const auto& part : below_) out /= part;
    return out;
}

// ---------------------------------------------------------------------------

std::optional<struct stat> SyncFolder::stat(std::string_view name) const {
    checkName(name);
    struct stat st {};
    if (::fstatat(fd(), str(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    // Only a missing entry counts as absent. Other errors, such as denied access, throw, so they
    // are not mistaken for a file that is gone.
    if (errno == ENOENT) return std::nullopt;
    throwErrno(errno, "stat " + (where_ / name).string());
}

UniqueFd SyncFolder::openForReading(std::string_view name) const {
    checkName(name);
    int f = ::openat(fd(), str(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (f < 0) throwErrno(errno, "open " + (where_ / name).string());
    // Owned from here on, so the descriptor is closed when a check below throws.
    UniqueFd file(f);
    struct stat st {};
    // Asks the open descriptor, not the name, so the type checked belongs to the very file that
    // will be read even if the name is replaced meanwhile.
    if (::fstat(file.get(), &st) != 0) throwErrno(errno, "stat " + (where_ / name).string());
    if (!S_ISREG(st.st_mode)) throwErrno(EISDIR, "open " + (where_ / name).string() + ": not a regular file");
    // Back to blocking reads (O_NONBLOCK only kept a FIFO from blocking the open).
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

UniqueFd SyncFolder::createExclusive(std::string_view name) const {
    checkName(name);
    // O_EXCL makes the check and the creation one step: of two callers using the same name, one
    // gets EEXIST. The mode 0666 is narrowed by the umask.
    int f = ::openat(fd(), str(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (f < 0) throwErrno(errno, "create " + (where_ / name).string());
    return UniqueFd(f);
}

UniqueFd SyncFolder::createUnnamed() const {
    // O_EXCL is left out on purpose here: with O_TMPFILE it would forbid giving the file a name
    // later, which linkUnnamed does.
    int f = ::openat(fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (f >= 0) return UniqueFd(f);
    // Not offered by this kernel or file system.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) return UniqueFd();
    throwErrno(errno, "create a file in " + where_.string());
}

bool SyncFolder::linkUnnamed(const UniqueFd& file, std::string_view name) const {
    checkName(name);
    // Through the process's own descriptor link (no privilege needed); the
    // empty-path form where /proc is not mounted.
    if (refuseUnnamedLinks.load(std::memory_order_relaxed))
        throwErrno(EPERM, "name the new file " + (where_ / name).string());
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    // AT_SYMLINK_FOLLOW makes the link point to the open file; without it the call would try to
    // link the /proc entry itself.
    int rc = ::linkat(AT_FDCWD, self.c_str(), fd(), str(name).c_str(), AT_SYMLINK_FOLLOW);
    // ENOENT is taken as /proc being absent. The result of this second try goes through the same
    // checks below, so a taken name still returns false.
    if (rc != 0 && errno == ENOENT) rc = ::linkat(file.get(), "", fd(), str(name).c_str(), AT_EMPTY_PATH);
    if (rc == 0) return true;
    if (errno == EEXIST) return false;
    throwErrno(errno, "name the new file " + (where_ / name).string());
}

void SyncFolder::refuseUnnamedLinksForTesting(bool refuse) {
    refuseUnnamedLinks.store(refuse);
}

bool SyncFolder::makeFolder(std::string_view name) const {
    checkName(name);
    if (::mkdirat(fd(), str(name).c_str(), 0777) == 0) return true;
    // EEXIST also comes when a file or a link has the name, so false does not promise a folder;
    // openFolder finds that out.
    if (errno == EEXIST) return false;
    throwErrno(errno, "create the folder " + (where_ / name).string());
}

SyncFolder SyncFolder::openFolder(std::string_view name) const {
    checkName(name);
    int f = ::openat(fd(), str(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) throwErrno(errno, "open the folder " + (where_ / name).string());
    return SyncFolder(UniqueFd(f), where_ / name);
}

void SyncFolder::removeFile(std::string_view name) const {
    checkName(name);
    // Without AT_REMOVEDIR a folder is refused, so this cannot remove one by mistake.
    if (::unlinkat(fd(), str(name).c_str(), 0) != 0) throwErrno(errno, "delete " + (where_ / name).string());
}

bool SyncFolder::removeFileIfPresent(std::string_view name) const {
    checkName(name);
    if (::unlinkat(fd(), str(name).c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    throwErrno(errno, "delete " + (where_ / name).string());
}

void SyncFolder::removeEmptyFolder(std::string_view name) const {
    checkName(name);
    // Fails on a folder that still has entries; nothing is deleted recursively.
    if (::unlinkat(fd(), str(name).c_str(), AT_REMOVEDIR) != 0)
        throwErrno(errno, "delete the folder " + (where_ / name).string());
}

bool SyncFolder::renameNoReplace(std::string_view from, std::string_view to) const {
    return moveTo(from, *this, to, false);
}

void SyncFolder::renameOver(std::string_view from, std::string_view to) const {
    // The result can be ignored: with replace set, moveTo either returns true or throws.
    moveTo(from, *this, to, true);
}

bool SyncFolder::moveTo(std::string_view from, const SyncFolder& target, std::string_view to, bool replace) const {
    checkName(from);
    checkName(to);
    if (!replace) return renameNoReplaceAt(fd(), str(from), target.fd(), str(to));
    // The replacement is atomic, so a reader of the target name finds either the old file or the
    // new one. Both folders must be on one file system, else this throws EXDEV.
    if (::renameat(fd(), str(from).c_str(), target.fd(), str(to).c_str()) != 0)
        throwErrno(errno, "rename " + (where_ / from).string() + " to " + (target.where_ / to).string());
    return true;
}

// ---------------------------------------------------------------------------

SyncRoot::SyncRoot(std::filesystem::path devPath, std::string syncFolderName)
    : devPath_(std::move(devPath)), name_(std::move(syncFolderName)) {
    // Makes sure the root is exactly one level below devPath_; an empty name or ".." would make it
    // another folder.
    checkName(name_);
}

SyncFolder SyncRoot::open(const SyncPath& folder, bool create) const {
    // The walk below uses only the components under the root, so a path of another sync folder
    // would otherwise silently open a folder in this one.
    if (folder.syncFolderName() != name_) throw std::invalid_argument("the path belongs to another sync folder");
    const std::filesystem::path root = devPath_ / name_;
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        if (ec) throwErrno(ec.value(), "create the sync folder " + root.string());
    }
    int f = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f < 0) throwErrno(errno, "open the sync folder " + root.string());
    SyncFolder current(UniqueFd(f), root);
    for (const auto& part : folder.below()) {
        // The result is ignored because an existing folder is fine; if something else has the
        // name, the next line throws.
        if (create) current.makeFolder(part);
        // The child is opened through the parent's handle before the assignment replaces that
        // handle, so each step starts from a folder already held open.
        current = current.openFolder(part);
    }
    return current;
}

}  // namespace quillon::fs
