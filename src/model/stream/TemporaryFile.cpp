/*
 * Writes new content into a hidden, uniquely named file beside a target and renames it over the
 * target once it is complete. Both constructors obtain a descriptor of the folder and end in
 * create(); write() may then be called repeatedly, setLastModified() after the last write, and
 * commit() at the end. temp_ is the sign of ownership the methods share: while it is set,
 * discard() and the destructor unlink the file, and commit() clears it. The process id in each
 * name lets removeLeftoverTemporaries() tell, in a later run, which files have lost their maker.
 */
#include "model/stream/TemporaryFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

namespace quillon::stream {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

constexpr std::string_view TEMPORARY_END = ".qntmp";

// False for an empty text, so a name with an empty field, such as ".a..1f.0.qntmp", is not taken
// for a temporary file.
bool allOf(std::string_view text, std::string_view characters) {
    return !text.empty() && text.find_first_not_of(characters) == std::string_view::npos;
}

// The process that made a temporary file named
// ".<name>.<pid>.<time>.<counter>.qntmp" (0 when the name is not one).
pid_t ownerOf(std::string_view name) {
    if (name.size() < 2 || name[0] != '.' || !name.ends_with(TEMPORARY_END)) return 0;
    name.remove_suffix(TEMPORARY_END.size());
    // Read from the right, because the target's own name may contain dots:
    // ".a.txt.4211.1f3a.0.qntmp" gives "0", "1f3a" and "4211" and leaves ".a.txt". A dot at
    // position 0 is the leading one; no target name would remain, so the name is refused.
    std::string_view fields[3];
    for (auto& field : fields) {
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0) return 0;
        field = name.substr(dot + 1);
        name = name.substr(0, dot);
    }
    constexpr std::string_view HEX = "0123456789abcdef";
    // Lowercase hexadecimal matches the %llx fields of uniqueTemporarySuffix(). At most 9 digits
    // keep the process id at 999999999 or less, so stol cannot overflow and the cast to pid_t
    // loses nothing.
    if (!allOf(fields[0], HEX) || !allOf(fields[1], HEX) || !allOf(fields[2], "0123456789") || fields[2].size() > 9)
        return 0;
    return static_cast<pid_t>(std::stol(std::string(fields[2])));
}

// Signal 0 delivers nothing and just tests for the process. Only ESRCH means it is gone; EPERM
// comes from a live process of another user and counts as running.
bool running(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// The access time kept, the modification time set (milliseconds since 1970).
std::array<struct timespec, 2> modificationTimes(std::int64_t millis) {
    std::array<struct timespec, 2> times{};
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    std::int64_t seconds = millis / 1000;
    std::int64_t rest = millis % 1000;
    // Division truncates toward zero, but tv_nsec must lie in 0 to 999999999. For -1500 the parts
    // are -1 and -500, which become -2 seconds and 500000000 ns, the same instant.
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(rest * 1000000);
    return times;
}

}  // namespace

std::string uniqueTemporarySuffix() {
    static std::atomic<unsigned long long> counter{0};
    // The counter separates names within the process, the process id separates live processes, and
    // the clock's low 32 bits make a clash unlikely when a process id is used again.
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    char text[64];
    std::snprintf(text, sizeof text, ".%d.%llx.%llx.qntmp", static_cast<int>(::getpid()), now & 0xFFFFFFFFULL,
                  counter.fetch_add(1));
    return text;
}

TemporaryFile::TemporaryFile(std::filesystem::path target) : target_(std::move(target)) {
    const auto folder = target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
    folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) throwErrno("open " + folder.string());
    // The mode as the umask makes it, like any file the agent writes.
    create(0666);
}

TemporaryFile::TemporaryFile(const platform::UniqueFd& folder, std::filesystem::path target, mode_t mode)
    : target_(std::move(target)) {
    // A duplicate of its own, so the caller may close its folder descriptor while this object
    // still needs the folder to rename or unlink.
    folder_.reset(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!folder_) throwErrno("open " + target_.parent_path().string());
    create(mode);
}

void TemporaryFile::create(mode_t mode) {
    const auto folder = target_.parent_path();
    // Short enough for any file-name limit, whatever the target's name.
    std::string stem = "." + target_.filename().string().substr(0, 160);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = stem + uniqueTemporarySuffix();
        // O_EXCL makes the call fail on a name that exists, even as a link. That EEXIST leads to
        // another suffix; other errors throw at once. temp_ is set only after success, so a failed
        // attempt leaves discard() nothing to unlink.
        fd_.reset(
            ::openat(folder_.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd_) {
            temp_ = folder / candidate;
            return;
        }
        if (errno != EEXIST) throwErrno("create " + (folder / candidate).string());
    }
    throwErrno("create a temporary file beside " + target_.string());
}

TemporaryFile::~TemporaryFile() {
    discard();
}

void TemporaryFile::write(std::string_view bytes) {
    if (!fd_) throw std::system_error(EBADF, std::generic_category(), "write " + temp_.string());
    // The system may take fewer bytes than offered or be interrupted by a signal, so the loop goes
    // on with the rest. size_ counts the bytes actually taken, also when a later round throws.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno("write " + temp_.string());
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
}

bool TemporaryFile::setLastModified(std::int64_t millis) {
    const auto times = modificationTimes(millis);
    return fd_ && ::futimens(fd_.get(), times.data()) == 0;
}

void TemporaryFile::commit() {
    if (!fd_) throw std::system_error(EBADF, std::generic_category(), "commit " + temp_.string());
    const std::string name = target_.filename().string();
    struct stat st {};
    if (::fstatat(folder_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && ::fsync(fd_.get()) != 0)
        throwErrno("fsync " + temp_.string());
    // Closed before the rename because close can still report a write error; the old target is
    // then untouched and temp_ still set, so discard() removes the file.
    if (fd_.close() != 0) throwErrno("close " + temp_.string());
    if (::renameat(folder_.get(), temp_.filename().c_str(), folder_.get(), name.c_str()) != 0)
        throwErrno("rename " + temp_.string() + " to " + target_.string());
    temp_.clear();
}

void TemporaryFile::discard() {
    fd_.reset();
    if (!temp_.empty()) {
        ::unlinkat(folder_.get(), temp_.filename().c_str(), 0);
        temp_.clear();
    }
}

void removeLeftoverTemporaries(const std::filesystem::path& folder) {
    const platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (fd) removeLeftoverTemporaries(fd);
}

void removeLeftoverTemporaries(const platform::UniqueFd& folder) {
    // A listing of its own: the folder's descriptor keeps its place.
    const int dirFd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    // From here the DIR owns dirFd and closedir() closes it; only when fdopendir fails must it be
    // closed by hand.
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        const pid_t owner = ownerOf(name);
        // 0 must not reach kill(), where it would mean the caller's whole process group.
        if (owner <= 0 || owner == ::getpid() || running(owner)) continue;
        struct stat st {};
        // Only a plain file: never a link or a folder of that name.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

bool setLastModified(const std::filesystem::path& file, std::int64_t millis) {
    const auto times = modificationTimes(millis);
    return ::utimensat(AT_FDCWD, file.c_str(), times.data(), 0) == 0;
}

}  // namespace quillon::stream
