/*
 * Starts the agent as a child process, waits for it and decides from its exit status whether to
 * end, start it again at once, install an update first or wait out a back-off. run() is the loop
 * and blocks its thread; runAgentOnce() covers one child from spawn to reaping. stop() is meant
 * for another thread and meets the loop through stop_ and child_, which mutex_ ties together.
 * installUpdate() runs between two agents, and the loop goes on the same way whatever it returns.
 */
#include "agent/QuillonAgentStarter.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <system_error>

#include "agent/FileDigest.h"
#include "model/InstallSettings.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "service/DetachedLaunch.h"
#include "service/InstallerVerifier.h"

// The program has to declare environ itself; the agent is spawned with this environment unchanged.
extern char** environ;

namespace quillon {

namespace {

constinit const logging::FileLogger quillonAgentStarterLog{"QuillonAgentStarter"};

namespace stdfs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds since(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

// Whether a Unix socket at `path` accepts a connection; `abstract` puts it
// in the abstract namespace (where X servers listen too).
bool socketAnswers(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name begins with a zero byte. The address is zero-filled, so leaving its first
    // byte free is enough.
    const std::size_t offset = abstract ? 1 : 0;
    // sun_path has a fixed size (108 bytes on Linux). A path that does not fit, counting the
    // leading zero byte, is reported as not answering instead of being cut.
    if (path.empty() || path.size() + offset >= sizeof(address.sun_path)) return false;
    std::copy(path.begin(), path.end(), address.sun_path + offset);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // An abstract name consists of every byte the length covers, so the length must stop at the
    // last character: /tmp/.X11-unix/X0 has 17 bytes, which gives 2 + 1 + 17 = 20 on Linux. A
    // greater length would name another socket.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return connected;
}

std::string envOrEmpty(const char* name) {
    return platform::current().getEnv(name).value_or("");
}

}  // namespace

// A caller's own runner and display check are kept. Empty ones are filled in because
// installUpdate() and run() call them without a test.
QuillonAgentStarter::QuillonAgentStarter(Options options) : options_(std::move(options)) {
    if (!options_.runner) options_.runner = std::make_shared<platform::PosixProcessRunner>();
    if (!options_.displayReachable) options_.displayReachable = [] { return QuillonAgentStarter::displayReachable(); };
}

// Wayland wins over X when both are set, as in displayReachable(), so the log names the display
// that was probed.
std::string QuillonAgentStarter::displayName() {
    const std::string wayland = envOrEmpty("WAYLAND_DISPLAY");
    return wayland.empty() ? envOrEmpty("DISPLAY") : wayland;
}

bool QuillonAgentStarter::displayReachable() {
    const std::string wayland = envOrEmpty("WAYLAND_DISPLAY");
    if (!wayland.empty()) {
        // A relative name lies in the runtime folder: wayland-0 with /run/user/1000 gives
        // /run/user/1000/wayland-0.
        const std::string path = wayland.front() == '/' ? wayland : envOrEmpty("XDG_RUNTIME_DIR") + "/" + wayland;
        return socketAnswers(path, false);
    }
    std::string x = envOrEmpty("DISPLAY");
    if (x.empty()) return true;
    // Dropping only four characters keeps the colon: "unix:0" becomes ":0" and goes on as a local
    // display.
    if (x.rfind("unix:", 0) == 0) x = x.substr(4);
    if (x.empty() || x.front() != ':') return true;
    // Cuts off the screen number: in ":10.0" the dot is at position 3, so the two characters from
    // position 1 give "10" and the socket X10.
    const std::string number = x.substr(1, x.find('.') == std::string::npos ? std::string::npos : x.find('.') - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return true;
    const std::string path = "/tmp/.X11-unix/X" + number;
    return socketAnswers(path, false) || socketAnswers(path, true);
}

QuillonAgentStarter::Options QuillonAgentStarter::defaults(std::vector<std::string> args) {
    Options o;
    o.args = std::move(args);
    auto& p = platform::current();
    // A variable that is set but empty counts as unset. Otherwise the agent is looked for beside
    // this program: a starter in /opt/q/bin gives /opt/q/bin/QuillonAgent.
    if (auto program = p.getEnv(AGENT_PROGRAM_ENV); program && !program->empty()) {
        o.agentProgram = *program;
    } else {
        std::error_code ec;
        o.agentProgram = stdfs::read_symlink("/proc/self/exe", ec).parent_path() / "QuillonAgent";
    }
    o.productFolder = stdfs::path(p.appDataFolder()) / "Corvana" / "Quillon";
    o.publisherKey = InstallSettings::get(InstallSettings::UPDATE_PUBLISHER_KEY);
    o.installCommand = InstallSettings::get(INSTALL_COMMAND_KEY);
    if (o.installCommand.empty()) o.installCommand = DEFAULT_INSTALL_COMMAND;
    o.temporaryFolder = p.tempFolder();
    return o;
}

// The request is made before the mutex is taken, and runAgentOnce() checks it and spawns under
// that mutex. So either the spawn is called off, or child_ is already set here and the new agent
// gets the signal.
void QuillonAgentStarter::stop(int signal) {
    stopSignal_ = signal;
    stop_.request_stop();
    std::lock_guard lock(mutex_);
    // child_ is -1 while no agent runs, and kill() with -1 would signal every process this user
    // may signal.
    if (child_ > 0) ::kill(child_, signal);
}

// An empty result means that no agent ran. run() looks at stop_ again to tell a stop from a failed
// spawn.
std::optional<QuillonAgentStarter::Ending> QuillonAgentStarter::runAgentOnce() {
    std::vector<std::string> words{options_.agentProgram.string()};
    words.insert(words.end(), options_.args.begin(), options_.args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, which must stay alive and unchanged until the spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // A spawned program inherits blocked and ignored signals. The agent starts with none blocked,
    // so a signal passed on by stop() is not held back, and with SIGPIPE at its default action.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    {
        std::lock_guard lock(mutex_);
        if (stop_.stop_requested()) {
            posix_spawnattr_destroy(&attributes);
            return std::nullopt;
        }
        // posix_spawn returns the error number instead of setting errno, and it does not search
        // PATH.
        const int rc = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) {
            quillonAgentStarterLog()->error("The agent {} cannot be started: {}", words[0],
                                            std::generic_category().message(rc));
            return std::nullopt;
        }
        child_ = pid;
    }
    int status = 0;
    // EINTR only means that a signal handler ran, so the wait goes on. After another failure the
    // status 0 reads as exit code 0, which ends run() too.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            quillonAgentStarterLog()->error("Waiting for the agent failed: {}", std::generic_category().message(errno));
            status = 0;
            break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        child_ = -1;
    }
    if (WIFEXITED(status)) return Ending{true, WEXITSTATUS(status)};
    return Ending{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// With the default options, short runs give 5, 10, 20, 40, 80, 160 and then 300 s, since 320 s is
// above the longest. A previous value of zero means that no back-off is under way; run() sets it
// after a decoupling or an update.
std::chrono::milliseconds QuillonAgentStarter::nextBackoff(std::chrono::milliseconds previous,
                                                           std::chrono::milliseconds ranFor) const {
    if (previous <= std::chrono::milliseconds::zero() || ranFor >= options_.resetBackoffAfter) {
        return options_.firstBackoff;
    }
    return std::min(previous * 2, options_.longestBackoff);
}

int QuillonAgentStarter::run() {
    std::chrono::milliseconds backoff{0};
    int displayFailures = 0;
    std::mutex waitMutex;
    std::condition_variable_any waitCv;
    for (;;) {
        if (stop_.stop_requested()) return 0;
        const auto started = SteadyClock::now();
        auto ending = runAgentOnce();
        if (!ending) return stop_.stop_requested() ? 0 : 1;
        const auto ranFor = since(started);
        // Checked before the exit code is judged: once a stop was asked for, even a code that
        // normally brings the agent back ends the starter. An agent killed by a signal then gives
        // 0.
        if (stop_.stop_requested()) {
            quillonAgentStarterLog()->info("The starter ends with the agent");
            return ending->exited ? ending->code : 0;
        }
        if (ending->exited && (ending->code == 0 || ending->code == 1)) {
            quillonAgentStarterLog()->info("The agent ended with {}", ending->code);
            return ending->code;
        }
        // An exit status keeps only the low eight bits, so 20001 arrives as 20001 - 78 * 256 = 33.
        if (ending->exited && ending->code == DECOUPLED_STATUS) {
            quillonAgentStarterLog()->info("The agent was decoupled: it starts again");
            backoff = std::chrono::milliseconds::zero();
            continue;
        }
        if (ending->exited && ending->code == UPDATE_READY_STATUS) {
            quillonAgentStarterLog()->info("The agent ended for an update");
            installUpdate();
            backoff = std::chrono::milliseconds::zero();
            continue;
        }
        // An agent that cannot reach its display ends at once every time:
        // starting it again does not help until the session has one.
        if (!options_.displayReachable()) {
            ++displayFailures;
            quillonAgentStarterLog()->error("The agent's display \"{}\" cannot be reached ({} of {} in a row)",
                                            displayName(), displayFailures, options_.displayFailuresAllowed);
            // With the defaults and agents that end at once, failures one to four wait 5, 10, 20
            // and 40 s, and the fifth ends the starter after about 75 s without another wait.
            if (displayFailures >= options_.displayFailuresAllowed) {
                quillonAgentStarterLog()->error(
                    "The agent is not started again: its display \"{}\" could not be reached after {} "
                    "starts in a row",
                    displayName(), displayFailures);
                return 1;
            }
        } else {
            displayFailures = 0;
        }
        backoff = nextBackoff(backoff, ranFor);
        if (ending->exited) {
            quillonAgentStarterLog()->error("The agent ended with the unexpected code {}: it starts again in {} ms",
                                            ending->code, backoff.count());
        } else {
            quillonAgentStarterLog()->error("The agent was ended by signal {}: it starts again in {} ms", ending->code,
                                            backoff.count());
        }
        std::unique_lock lock(waitMutex);
        // The predicate is never true, so a spurious wake-up does not shorten the back-off. Only a
        // stop request does, and the top of the loop then returns 0. The mutex guards no data; the
        // wait needs one.
        waitCv.wait_for(lock, stop_.get_token(), backoff, [] { return false; });
    }
}

// The hash stands for the file's content and not its name. If the file cannot be hashed, nothing
// is recorded and the reason is only in the log; a failed write is logged as well and does not
// reach run().
void QuillonAgentStarter::recordRefused(const std::string& why) {
    quillonAgentStarterLog()->error("The update is not installed: {}", why);
    const std::string hash = sha256OfFile(updateFile());
    if (hash.empty()) return;
    try {
        platform::writeFileAtomically(refusedFile(), hash + "\n", 0600);
    } catch (const std::exception& e) {
        quillonAgentStarterLog()->error("The refused update cannot be recorded: {}", e.what());
    }
}

bool QuillonAgentStarter::installUpdate() {
    const stdfs::path file = updateFile();
    struct stat info {};
    // lstat looks at the entry itself: a symbolic link, even to a regular file, fails the check
    // below, and it is the link that is removed, not its target.
    if (::lstat(file.c_str(), &info) != 0) {
        quillonAgentStarterLog()->error("The agent asked for an update but there is no update file");
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        quillonAgentStarterLog()->error("The update file is not a regular file: it is removed");
        std::error_code ec;
        if (!S_ISDIR(info.st_mode)) stdfs::remove(file, ec);
        return false;
    }
    std::string why;
    std::error_code ec;
    if (options_.publisherKey.empty() || !stdfs::exists(options_.publisherKey, ec)) {
        recordRefused("no update key is installed");
        return false;
    }
    auto verifier = InstallerVerifier::fromKeyFile(options_.publisherKey, why);
    if (!verifier) {
        recordRefused(why);
        return false;
    }
    // The verified name and bytes come back in package. The bytes written out below are these and
    // not a second read of the file, so a change to it after the check does not reach the install
    // command.
    auto package = verifier->verify(file, why);
    if (!package) {
        recordRefused(why);
        return false;
    }
    std::string folderTemplate = (options_.temporaryFolder / "quillon-update-XXXXXX").string();
    // mkdtemp replaces the six X in place, hence the writable string, and creates the folder for
    // this user only (mode 0700).
    if (::mkdtemp(folderTemplate.data()) == nullptr) {
        recordRefused("no private folder for the package: " + std::generic_category().message(errno));
        return false;
    }
    const stdfs::path folder(folderTemplate);
    bool installed = false;
    try {
        const stdfs::path packagePath = folder / package->name;
        platform::writeFileAtomically(packagePath, package->bytes, 0600);
        const auto argv = commandWords(options_.installCommand, "{package}", packagePath.string());
        quillonAgentStarterLog()->info("Installing the update {}", package->name);
        const auto result = options_.runner->run(argv, "");
        if (result.exitCode == 0) {
            installed = true;
        } else {
            recordRefused("the install command ended with " + std::to_string(result.exitCode) + ": " +
                          result.errorOutput);
        }
    } catch (const std::exception& e) {
        recordRefused(std::string("the install command failed: ") + e.what());
    }
    // Reached after a success, a failed command and a caught exception alike, so the package copy
    // is cleared away in all three cases.
    stdfs::remove_all(folder, ec);
    if (installed) {
        quillonAgentStarterLog()->info("The update is installed");
        stdfs::remove(file, ec);
        stdfs::remove(refusedFile(), ec);
    }
    return installed;
}

}  // namespace quillon
