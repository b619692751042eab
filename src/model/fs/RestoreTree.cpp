/*
 * Walks to a restore's destination and the folders below it one name at a time, holding an open
 * folder at each step so that the next name is looked up there and not through a path that may
 * have changed. The constructor lets reach find the nearest existing folder, checks its owner,
 * settles the modes and makes the missing names with makeOrOpen; folder() later does the same from
 * the anchor's descriptor. refusal() takes the same walk but makes nothing and returns exceptions
 * as text. The test user is the one piece of shared state, and a tree reads it once, when it is
 * built.
 */
#include "model/fs/RestoreTree.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <system_error>
#include <vector>

namespace quillon::fs {

namespace fsys = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// A negative value means no override; the wider signed type leaves room for that beside the user
// ids.
std::atomic<long long> userForTesting{-1};

uid_t restoringUser() {
    const long long user = userForTesting.load();
    return user >= 0 ? static_cast<uid_t>(user) : ::geteuid();
}

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

bool ownedByUserOrRoot(uid_t owner, uid_t user) {
    return owner == user || owner == 0;
}

// The names of a path, without empty names and ".".
std::vector<std::string> namesOf(const std::string& path) {
    // "/a//./b/" gives "a" and "b". A ".." is kept, because the callers differ: reach climbs with
    // it, makeOrOpen refuses it.
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

UniqueFd openRoot() {
    UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) fail(errno, "open /");
    return fd;
}

uid_t ownerOf(int fd, const fsys::path& where) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno, "look at " + where.string());
    return st.st_uid;
}

void checkOwner(int fd, const fsys::path& where, uid_t user) {
    if (!ownedByUserOrRoot(ownerOf(fd, where), user))
        throw RestoreRefused("The folder " + where.string() + " belongs to another user");
}

// The folder `name` of `parent`, made with `mode` when missing, opened without
// following a link and checked.
UniqueFd makeOrOpen(int parent, const std::string& name, const fsys::path& where, uid_t user, mode_t mode) {
    if (name == "..") throw RestoreRefused("The folder " + where.string() + " climbs out of the destination");
    // Creating first and accepting EEXIST leaves no gap between a check and the creation. Whatever
    // already holds the name must still pass the open and the owner check below.
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST)
        fail(errno, "create the folder " + where.string());
    UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
    if (!fd) {
        // A link gives ENOTDIR (O_DIRECTORY is judged first) or ELOOP.
        const int error = errno;
        // The error was saved first because this second look may overwrite errno. It only chooses
        // between a refusal and a system error; the open has failed either way.
        struct stat st {};
        if ((error == ENOTDIR || error == ELOOP) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            throw RestoreRefused("The folder " + where.string() + " is a link");
        fail(error, "open the folder " + where.string());
    }
    // The owner is read from the open descriptor, not by name, so the answer concerns the very
    // folder that is returned.
    checkOwner(fd.get(), where, user);
    return fd;
}

std::string linkTarget(int parent, const std::string& name, const fsys::path& where) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(parent, name.c_str(), target.data(), target.size());
    if (n < 0) fail(errno, "read the link on the way to " + where.string());
    // readlinkat cuts a long target without reporting it, so a completely filled buffer counts as
    // too long.
    if (static_cast<std::size_t>(n) >= target.size())
        fail(ENAMETOOLONG, "read the link on the way to " + where.string());
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The nearest existing folder of an absolute path, and the names below it
// that are missing.
struct Reached {
    UniqueFd fd;
    std::vector<std::string> missing;
};

// Keeps a queue of names still to walk and an open folder they start from. A link's names go to
// the front of the queue: at "/a/b/c", with b leading to "x/y", the queue [c] becomes [x, y, c]
// while the open folder is still "/a".
Reached reach(const fsys::path& path, uid_t user) {
    if (!path.is_absolute()) throw RestoreRefused("The destination " + path.string() + " is not absolute");
    const std::vector<std::string> names = namesOf(path.relative_path().string());
    std::deque<std::string> todo(names.begin(), names.end());
    UniqueFd fd = openRoot();
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        struct stat st {};
        if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Only a name that does not exist ends the walk normally; it and the rest of the queue
            // become the missing names, in order. For "/home/u/new/deep" with "/home/u" present
            // that is "new", "deep".
            if (errno != ENOENT) fail(errno, "look at " + path.string());
            Reached reached{std::move(fd), {name}};
            reached.missing.insert(reached.missing.end(), todo.begin(), todo.end());
            return reached;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!ownedByUserOrRoot(st.st_uid, user))
                throw RestoreRefused("A link of another user is on the way to " + path.string());
            // The count runs over the whole walk, so links that lead to each other end in ELOOP at
            // the 41st instead of looping forever.
            if (++links > kMaxLinks) fail(ELOOP, "follow the links on the way to " + path.string());
            const std::string target = linkTarget(fd.get(), name, path);
            const std::vector<std::string> more = namesOf(target);
            todo.insert(todo.begin(), more.begin(), more.end());
            // An absolute target starts again at the root; a relative one goes on from the folder
            // holding the link, which is still open.
            if (target.starts_with('/')) fd = openRoot();
            continue;
        }
        // If the name was swapped for a link since the look above, O_NOFOLLOW makes this open fail
        // rather than follow it.
        UniqueFd next(::openat(fd.get(), name.c_str(), kFolderFlags));
        if (!next) fail(errno, "open the folder " + name + " on the way to " + path.string());
        fd = std::move(next);
    }
    return {std::move(fd), {}};
}

}  // namespace

RestoreTree::RestoreTree(const fsys::path& anchor) : anchor_(anchor.lexically_normal()), user_(restoringUser()) {
    Reached reached = reach(anchor_, user_);
    const uid_t owner = ownerOf(reached.fd.get(), anchor_);
    if (!ownedByUserOrRoot(owner, user_))
        throw RestoreRefused("The destination " + anchor_.string() + " is in another user's folder");
    // The owner is the user or root at this point, so a difference means root's folder. A restore
    // run by root in root's own folder is not private.
    private_ = owner != user_;
    UniqueFd fd = std::move(reached.fd);
    // Each name is made inside the folder made just before it. A ".." that a link's target left
    // among the missing names is refused by makeOrOpen.
    for (const auto& name : reached.missing) fd = makeOrOpen(fd.get(), name, anchor_, user_, private_ ? 0700 : 0777);
    fd_ = std::move(fd);
}

UniqueFd RestoreTree::folder(const fsys::path& relative) const {
    // The duplicate lets the caller close its folder without closing the anchor; for an empty
    // relative path it is the result itself.
    UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) fail(errno, "open " + anchor_.string());
    fsys::path where = anchor_;
    for (const auto& name : namesOf(relative.string())) {
        where /= name;
        fd = makeOrOpen(fd.get(), name, where, user_, private_ ? 0700 : 0777);
    }
    return fd;
}

std::string RestoreTree::refusal(const fsys::path& destination, uid_t user) {
    try {
        const Reached reached = reach(destination.lexically_normal(), user);
        if (!ownedByUserOrRoot(ownerOf(reached.fd.get(), destination), user))
            return "the destination is in another user's folder";
        // Making entries takes both write and search permission. AT_EACCESS judges by the
        // effective ids, as the later opens and creations do.
        if (::faccessat(reached.fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return "the destination is not writable";
        return {};
    } catch (const RestoreRefused& e) {
        return e.what();
    } catch (const std::system_error& e) {
        return std::string("the destination cannot be reached: ") + e.what();
    }
}

void RestoreTree::setUserForTesting(std::optional<uid_t> user) {
    userForTesting.store(user ? static_cast<long long>(*user) : -1);
}

}  // namespace quillon::fs
