/*
 * Turns the words of a menu command into a web page request and runs the program that opens the
 * address. markerFor tells which marker file the words refer to, and requestFor combines that
 * file's content with the words into a page and parameter. The address itself comes from a
 * replaceable builder function held in an atomic pointer, and formUrlEncode supplies the escaping
 * for form values. openerArgv and openAndWatch then start the opener and report a failure that
 * shows within the watch time.
 */
#include "shellext/ShellCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "shellext/core/Menu.h"

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace quillon::shellext {

namespace {

// The slash is added before comparing so that a sibling with the same beginning does not match:
// with the folder /u/Corvana, /u/Corvana/a/b gives a/b, but /u/Corvana2/a comes back whole. The
// folder itself gives an empty string.
std::string relativeTo(const std::string& path, const std::string& folder) {
    if (folder.empty()) return path;
    if (path == folder) return "";
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
    return path;
}

}  // namespace

std::optional<std::string> markerFor(const std::vector<std::string>& words) {
    if (words.empty()) return std::nullopt;
    const std::string& word = words[0];
    if (word == "search_folder") {
        // The digits are the ones planCommand appends: 1 for a selected item, 2 for a folder
        // background. A search without either has no marker.
        if (words.size() > 1 && words[1] == "1") return std::string(FILE_CLICKED_MARKER);
        if (words.size() > 1 && words[1] == "2") return std::string(BACKGROUND_CLICKED_MARKER);
        return std::nullopt;
    }
    if (word == "show_website" || word == "share_link" || word == "show_versions")
        return std::string(FILE_CLICKED_MARKER);
    return std::nullopt;
}

std::optional<PortalRequest> requestFor(const std::vector<std::string>& words, const std::optional<std::string>& marker,
                                        const std::string& syncFolder) {
    if (words.empty()) return std::nullopt;
    const std::string& word = words[0];
    PortalRequest request;
    if (word == "launch_portal") {
        request.page = "files";
    } else if (word == "goto_corvanasys") {
        request.website = true;
    } else if (word == "search_folder") {
        request.page = "search";
    } else if (word == "show_website" || word == "share_link" || word == "show_versions") {
        request.page = "files";
    } else {
        return std::nullopt;
    }
    // Marker content counts only when the words name a marker, so launch_portal keeps an empty
    // parameter even if the caller passes one.
    if (marker && markerFor(words)) request.parameter = relativeTo(*marker, syncFolder);
    // A search of the whole sync folder names it as the tray's "Search" does.
    if (request.page == "search" && marker && markerFor(words) && request.parameter.empty())
        request.parameter = SYNC_ROOT_SEARCH_PARAMETER;
    return request;
}

std::string formUrlEncode(const std::string& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Going through unsigned char keeps bytes above 0x7F positive, since they index HEX below.
        // "a b/é" in UTF-8 becomes "a+b%2F%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '*') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        }
    }
    return out;
}

namespace {

std::string noBuilder(const std::string&, const std::string&) {
    return {};
}

// Never null: it starts at noBuilder, which returns an empty address, and the setter turns null
// back into noBuilder. Callers can therefore call the loaded pointer without a check.
std::atomic<PortalAddressBuilder> builder{&noBuilder};

}  // namespace

PortalAddressBuilder portalAddressBuilder() {
    return builder.load();
}

void setPortalAddressBuilder(PortalAddressBuilder b) {
    builder.store(b != nullptr ? b : &noBuilder);
}

std::vector<std::string> openerArgv(const std::string& address) {
    return {"xdg-open", address};
}

std::optional<std::string> openAndWatch(const std::vector<std::string>& argv, std::chrono::milliseconds watch) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "cannot start an empty command");
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the spawn call; the list must end
    // with a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot start " + argv.front());
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing this program holds open passes on to the browser.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // The spawn functions return the error number instead of setting errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv.front());
    // The child's end is waited for on its process handle, up to the watch;
    // without a handle it cannot be watched and is left to run.
    const int handle = ::pidfd_open(pid, 0);
    if (handle < 0) return std::nullopt;
    pollfd ended{handle, POLLIN, 0};
    // A fixed deadline keeps interrupted polls from extending the watch: each round waits only for
    // the time left. The clamp to 0 matters because poll() takes a negative timeout as endless.
    const auto deadline = std::chrono::steady_clock::now() + watch;
    int ready = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = ::poll(&ended, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) break;
    }
    ::close(handle);
    // Still running: it runs the browser, which goes on after this program.
    if (ready <= 0) return std::nullopt;
    int status = 0;
    // The handle became readable because the child ended, so this collects its status without a
    // long wait and leaves no zombie.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return std::nullopt;
        return "exit code " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return std::nullopt;
}

}  // namespace quillon::shellext
