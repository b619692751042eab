/*
 * Turns an http or https address into a small HTML file that sends the browser on, and takes that
 * file away again later. writeForwardingPage builds the text first, so an address with another
 * scheme is refused before the disk is touched; then it opens the folder, clears expired pages and
 * adds the new one under a random name. Its file work goes through one open folder descriptor, so
 * renaming the path meanwhile cannot lead it elsewhere. The two removers know the page by its path
 * and ignore a failed unlink, since removeOldPages collects leftovers at a later write.
 */
#include "platform/ForwardingPage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/Platform.h"
#include "platform/UniqueFd.h"

namespace quillon::platform {

namespace {

constexpr char HEX[] = "0123456789ABCDEF";
constexpr std::string_view PAGE_PREFIX = "portal-";
constexpr std::string_view TEMPORARY_PREFIX = ".portal-";

// Reads errno at the moment of the call, so callers whose failure did not come straight from a
// system call set or restore errno first.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Punctuation an address keeps as it is (with letters and digits): the
// URL's own, none of which ends an HTML attribute or starts markup.
constexpr std::string_view KEPT_IN_ADDRESS = "-._~:/?#[]@!$&()*+,;=%";

// Percent-encoding comes first and leaves '&' alone, because it is in the kept set; the loop then
// writes it as an entity. '%' is kept too, so escapes already in the address are not encoded
// twice: "a=1&b=%20" becomes "a=1&amp;b=%20".
std::string attributeText(const std::string& address) {
    std::string out;
    for (const char c : percentEncoded(address, KEPT_IN_ADDRESS)) {
        if (c == '&') {
            out += "&amp;";
        } else {
            out += c;
        }
    }
    return out;
}

// An open base folder for the pages' folder: a folder of this user that
// no one else may write to.
std::optional<UniqueFd> usableBase(const std::string& path) {
    // An unset-like empty value or a relative path is turned down here, as its meaning would
    // depend on the current folder.
    if (path.empty() || path.front() != '/') return std::nullopt;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    // Owner and mode are read from the open descriptor, not the path, so they describe the very
    // folder that is handed back.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
    return fd;
}

// Both members name the same folder: the descriptor is for working in it, the path only for
// messages and the address given out.
struct PagesFolder {
    UniqueFd fd;
    std::filesystem::path path;
};

// Tries the runtime folder, then the cache folder. A base that usableBase rejects is skipped, but
// once a base is accepted any later failure throws instead of moving on to the next.
PagesFolder openPagesFolder() {
    Platform& platform = current();
    std::vector<std::string> bases;
    if (auto runtime = platform.getEnv("XDG_RUNTIME_DIR")) bases.push_back(*runtime);
    const auto cache = platform.getEnv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME counts as unset, which lets the home folder's .cache take its
    // place.
    std::string cacheBase = cache && !cache->empty() && cache->front() == '/' ? *cache : "";
    if (cacheBase.empty() && !platform.homeFolder().empty() && platform.homeFolder().front() == '/')
        cacheBase = platform.homeFolder() + "/.cache";
    if (!cacheBase.empty()) {
        // The user's cache folder is made as XDG asks, for the user alone.
        ::mkdir(cacheBase.c_str(), 0700);
        bases.push_back(cacheBase);
    }
    for (const std::string& base : bases) {
        auto baseFd = usableBase(base);
        if (!baseFd) continue;
        // EEXIST is the normal case after the first page; whether the existing entry is acceptable
        // is decided by the checks below.
        if (::mkdirat(baseFd->get(), FORWARDING_PAGE_FOLDER, 0700) != 0 && errno != EEXIST)
            fail("cannot make the pages' folder in " + base);
        // Opened relative to the checked base. O_NOFOLLOW with O_DIRECTORY makes a symbolic link
        // or a plain file under this name fail here.
        UniqueFd fd(::openat(baseFd->get(), FORWARDING_PAGE_FOLDER, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const std::filesystem::path folder = std::filesystem::path(base) / FORWARDING_PAGE_FOLDER;
        if (!fd) fail("cannot open the pages' folder " + folder.string());
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) fail("cannot look at the pages' folder " + folder.string());
        if (st.st_uid != ::geteuid()) {
            errno = EPERM;
            fail("the pages' folder " + folder.string() + " belongs to another user");
        }
        // The mask takes in the set-id and sticky bits as well, so 0755 or 01700 is brought back
        // to exactly 0700.
        if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
            fail("cannot close the pages' folder " + folder.string() + " to others");
        return {std::move(fd), folder};
    }
    errno = ENOENT;
    fail("no folder of this user for the pages (XDG_RUNTIME_DIR, XDG_CACHE_HOME, HOME)");
}

// Best effort: when the folder cannot be listed it returns quietly and the new page is still
// written.
void removeOldPages(int folder, std::chrono::seconds lifetime) {
    // closedir closes the descriptor that fdopendir was given, so the listing gets a duplicate and
    // the caller's own stays open.
    const int listing = ::dup(folder);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Names are gathered first and unlinked after the listing ends, so the folder does not change
    // while readdir walks it.
    std::vector<std::string> old;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Temporary files count too: a writer killed between creating and linking its page leaves
        // one behind with the address in it.
        if (!startsWith(name, PAGE_PREFIX) && !startsWith(name, TEMPORARY_PREFIX)) continue;
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // With a lifetime of 60, a page last changed at second 1000 stays at 1059 and goes at
        // 1060.
        if (now.tv_sec - st.st_mtim.tv_sec >= lifetime.count()) old.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : old) ::unlinkat(folder, name.c_str(), 0);
}

// Gives 24 upper-case hex digits for 12 random bytes; the byte 0xAF becomes "AF". getrandom may be
// interrupted or return fewer bytes than asked, so the loop goes on until the buffer is full.
std::string randomName() {
    unsigned char bytes[12];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("no random bytes for a page's name");
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (const unsigned char b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 0xf];
    }
    return out;
}

}  // namespace

// The scheme test is case-sensitive and runs before any text is built. The encoded target goes in
// twice, as the refresh address and as the link.
std::string forwardingPageText(const std::string& address) {
    if (!startsWith(address, "https://") && !startsWith(address, "http://"))
        throw std::invalid_argument("a forwarding page leads to an http or https address only");
    const std::string target = attributeText(address);
    // The script takes the address from the link, so it appears in no
    // script text; the refresh covers a browser without scripts.
    return "<!DOCTYPE html>\n"
           "<html><head><meta charset=\"utf-8\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta http-equiv=\"refresh\" content=\"0; url=" +
           target +
           "\">\n"
           "<title>Opening the portal</title></head>\n"
           "<body><p><a id=\"portal\" href=\"" +
           target +
           "\">Open the portal</a></p>\n"
           "<script>location.replace(document.getElementById(\"portal\").href);</script>\n"
           "</body></html>\n";
}

ForwardingPage writeForwardingPage(const std::string& address, std::chrono::seconds lifetime) {
    const std::string text = forwardingPageText(address);
    const PagesFolder folder = openPagesFolder();
    removeOldPages(folder.fd.get(), lifetime);
    const std::string id = randomName();
    // Both names share one id, and the leading dot keeps the unfinished file apart from finished
    // pages.
    const std::string temporary = std::string(TEMPORARY_PREFIX) + id + ".tmp";
    const std::string name = std::string(PAGE_PREFIX) + id + ".html";
    {
        // O_EXCL refuses an entry that already exists, so the secret never goes into a file
        // someone else prepared.
        UniqueFd file(
            ::openat(folder.fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) fail("cannot make a page in " + folder.path.string());
        // The umask can take bits away from the mode given to openat; fchmod sets 0600 exactly.
        bool written = ::fchmod(file.get(), 0600) == 0;
        // write may take only part of the text, so each round continues at `done`; an interrupted
        // call is repeated and any other failure ends the loop.
        for (std::size_t done = 0; written && done < text.size();) {
            const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            written = n > 0;
            if (written) done += static_cast<std::size_t>(n);
        }
        if (!written || file.close() != 0) {
            // unlinkat may overwrite errno, so the first error is kept for the message.
            const int error = errno;
            ::unlinkat(folder.fd.get(), temporary.c_str(), 0);
            errno = error;
            fail("cannot write a page in " + folder.path.string());
        }
    }
    // The page appears under its name whole, and never in place of another
    // entry: a link does not replace anything.
    const bool named = ::linkat(folder.fd.get(), temporary.c_str(), folder.fd.get(), name.c_str(), 0) == 0;
    // The temporary name goes whether or not the link was made; after a success the content lives
    // on under the page's name.
    const int error = errno;
    ::unlinkat(folder.fd.get(), temporary.c_str(), 0);
    errno = error;
    if (!named) fail("cannot name a page in " + folder.path.string());
    const std::filesystem::path file = folder.path / name;
    return {file, fileUrlOf(file.string())};
}

// The thread owns a copy of the path, as the caller's may be gone before the sleep ends.
void removeForwardingPageLater(const std::filesystem::path& file, std::chrono::milliseconds after) {
    std::thread([file, after] {
        std::this_thread::sleep_for(after);
        ::unlink(file.c_str());
    }).detach();
}

void removeForwardingPageAfterExit(const std::filesystem::path& file, std::chrono::milliseconds after) {
    // Everything the remover needs is made before the fork: after it, the
    // child makes system calls only.
    const std::string path = file.string();
    // The deadline is an absolute time, fixed before the fork, so a sleep that is interrupted and
    // restarted does not grow longer.
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(after);
    until.tv_sec += static_cast<time_t>(seconds.count());
    until.tv_nsec += static_cast<long>(std::chrono::nanoseconds(after - seconds).count());
    // Carries a full second over, as tv_nsec must stay below 1,000,000,000: 700,000,000 plus
    // 500,000,000 becomes one more second and 200,000,000.
    if (until.tv_nsec >= 1'000'000'000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000L;
    }
    const pid_t child = ::fork();
    // Without a remover the next page written removes this one.
    if (child < 0) return;
    if (child == 0) {
        // The child starts the remover and ends at once: the remover is
        // nobody's child to reap, and in a session of its own.
        ::setsid();
        // _Fork is async-signal-safe, which matters in the child of a process that may have
        // threads. A failed call (-1) also exits here, leaving no remover.
        if (::_Fork() != 0) ::_exit(0);
        ::close_range(0, ~0U, 0);
        // Nor does it keep the starter's folder (a drive to unmount) busy.
        if (::chdir("/") != 0) ::_exit(1);
        // clock_nanosleep returns its error instead of setting errno, hence the direct comparison.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        ::unlink(path.c_str());
        ::_exit(0);
    }
    // Reaps the first child, which exits right after its own fork, so the wait is short and no
    // zombie stays.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace quillon::platform
