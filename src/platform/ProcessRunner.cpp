/*
 * Starts child processes with posix_spawn and, for a full run, feeds standard input and collects
 * both outputs until the child ends, a limit passes or a cancel comes. One Run serves one child:
 * execute sets up the pipes and spawns, loop alternates between polling the pipes and checking for
 * the child's end, and terminate ends the whole process group when the run is cut short. This all
 * happens on the calling thread, which a ProcessCancel can wake through its eventfd.
 * PosixProcessRunner puts a simpler call on top, and its start leaves the reaping to a detached
 * thread.
 */
#include "platform/ProcessRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

extern char** environ;

namespace quillon::platform {

namespace {

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fd[2];
        // Close-on-exec keeps the raw ends out of the child, which gets only the copies made by
        // dup. If it inherited the write end of its own input pipe, it would never see end of file
        // there.
        if (::pipe2(fd, O_CLOEXEC) != 0) fail(errno, "pipe");
        read.reset(fd[0]);
        write.reset(fd[1]);
    }
};

// The pointers lead into the strings of the command, so the result is valid only while the command
// lives unchanged. The closing null is the end mark that exec needs.
std::vector<char*> argvOf(const std::vector<std::string>& command) {
    if (command.empty() || command.front().empty()) fail(EINVAL, "empty command");
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

class FileActions {
  public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    void dup(int from, int to) { ::posix_spawn_file_actions_adddup2(&actions_, from, to); }
    void open(int to, const char* path, int flags) {
        ::posix_spawn_file_actions_addopen(&actions_, to, path, flags, 0);
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// The child starts with no blocked signal and default dispositions, whatever
// the calling thread blocked (we block SIGPIPE while writing its input), and
// optionally as the leader of a new process group.
class SpawnAttributes {
  public:
    explicit SpawnAttributes(bool ownGroup) {
        ::posix_spawnattr_init(&attr_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the
        // set to reset.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        // Group 0 means a new group whose id is the child's own pid, which is why Run can use pid_
        // as the group id when it signals.
        if (ownGroup) {
            ::posix_spawnattr_setpgroup(&attr_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        ::posix_spawnattr_setflags(&attr_, flags);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

pid_t spawn(const std::vector<std::string>& command, const FileActions& actions, const SpawnAttributes& attributes,
            bool searchPath) {
    auto argv = argvOf(command);
    pid_t pid = -1;
    int rc = searchPath ? ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ)
                        : ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
    // posix_spawn returns its error number instead of setting errno, so rc is what gets thrown.
    if (rc != 0) fail(rc, "cannot start " + command.front());
    return pid;
}

// Blocks until the child has ended; its raw wait status, or nothing when it
// was reaped elsewhere.
std::optional<int> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // An interrupted wait is repeated; any other error, such as ECHILD, means there is no
        // status to be had.
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

// Keeps a child that went away early from killing us with SIGPIPE while we
// write its standard input: the signal is blocked on this thread and a
// pending one is taken back afterwards.
class NoSigpipe {
  public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        timespec zero{};
        // A pending SIGPIPE must be consumed before the old mask returns, or it would be delivered
        // the moment it is unblocked. The zero timeout makes this end at once when none is
        // pending.
        while (::sigtimedwait(&pipe_, nullptr, &zero) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

  private:
    sigset_t pipe_{};
    sigset_t old_{};
};

// One run: the child, its pipes and what was read.
class Run {
  public:
    explicit Run(const ProcessSpec& spec) : spec_(spec) {}

    ProcessOutcome execute() {
        Pipe out, err;
        std::optional<Pipe> in;
        FileActions actions;
        if (spec_.standardInput.empty()) {
            actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
        } else {
            in.emplace();
            actions.dup(in->read.get(), STDIN_FILENO);
        }
        actions.dup(out.write.get(), STDOUT_FILENO);
        actions.dup(err.write.get(), STDERR_FILENO);
        // A descriptor duplicated onto itself loses its close-on-exec flag in
        // the child alone.
        for (int fd : spec_.keepOpen) actions.dup(fd, fd);
        SpawnAttributes attributes(true);
        pid_ = spawn(spec_.argv, actions, attributes, spec_.searchPath);
        outcome_.processGroup = pid_;
        start_ = SteadyClock::now();
        lastOutput_ = start_;
        // As long as we hold a write end ourselves, reading would never report end of file, even
        // after the child and all its descendants are gone.
        out.write.reset();
        err.write.reset();
        if (in) {
            // With our read end closed, a write fails with EPIPE once the child's side has closed
            // its input. The write end is made non-blocking so that a child that does not read
            // cannot stall the loop, and with it the limits and the cancel.
            in->read.reset();
            ::fcntl(in->write.get(), F_SETFL, ::fcntl(in->write.get(), F_GETFL) | O_NONBLOCK);
            input_ = &in->write;
        }
        out_ = &out.read;
        err_ = &err.read;

        NoSigpipe noSigpipe;
        loop();
        if (in) in->write.reset();
        out.read.reset();
        err.read.reset();
        return std::move(outcome_);
    }

  private:
    void loop() {
        // Once the child has ended, what it wrote is read for at most this
        // long: a background process it left behind may hold the pipes.
        constexpr Millis kDrainAfterExit{1000};
        std::optional<SteadyClock::time_point> exitedAt;
        for (;;) {
            // The child's end need not wake the poll, since a descendant may keep the pipes open,
            // so the wait is kept to 20 ms and the child is checked after each round.
            pollOnce(Millis(20));
            auto now = SteadyClock::now();
            if (!exitedAt && tryReap()) exitedAt = now;
            // From here on neither cancel nor limits are looked at: a child that ended by itself
            // keeps its own exit status, however long the draining takes.
            if (exitedAt) {
                if ((!static_cast<bool>(*out_) && !static_cast<bool>(*err_)) || now - *exitedAt > kDrainAfterExit)
                    return;
                continue;
            }
            if (spec_.cancel && spec_.cancel->cancelled()) return terminate(ProcessEnd::Cancelled);
            if (limitPassed(now)) return terminate(ProcessEnd::TimedOut);
        }
    }

    // A limit of zero or less is off. The first-output limit counts from the start and applies
    // until a byte arrives on either stream; after that the idle limit takes over, counted from
    // the latest read. The total limit applies throughout.
    bool limitPassed(SteadyClock::time_point now) const {
        const ProcessLimits& l = spec_.limits;
        if (l.total.count() > 0 && now - start_ > l.total) return true;
        if (!seenOutput_ && l.firstOutput.count() > 0 && now - start_ > l.firstOutput) return true;
        if (seenOutput_ && l.idleOutput.count() > 0 && now - lastOutput_ > l.idleOutput) return true;
        return false;
    }

    // Reads what is ready, writes what the input pipe takes.
    void pollOnce(Millis timeout) {
        pollfd fds[4];
        UniqueFd* owners[4];
        nfds_t n = 0;
        auto add = [&](UniqueFd* fd, short events) {
            // Input that was not asked for is null and a finished pipe is closed; both are left
            // out, so the entries used vary from round to round and owners tells which pipe each
            // one is.
            if (!fd || !*fd) return;
            fds[n] = {fd->get(), events, 0};
            owners[n++] = fd;
        };
        add(out_, POLLIN);
        add(err_, POLLIN);
        add(input_, POLLOUT);
        if (spec_.cancel) {
            // The null owner marks an entry that only wakes the poll; loop then reads the flag
            // itself.
            fds[n] = {spec_.cancel->waitFd(), POLLIN, 0};
            owners[n++] = nullptr;
        }
        int rc = ::poll(fds, n, static_cast<int>(timeout.count()));
        if (rc <= 0) return;
        for (nfds_t i = 0; i < n; ++i) {
            // Hang-up and error events count too, not just the requested ones: the read or write
            // that follows finds out what happened and closes the pipe.
            if (!fds[i].revents || !owners[i]) continue;
            UniqueFd& fd = *owners[i];
            if (&fd == input_) {
                writeInput(fd);
            } else {
                readFrom(fd, &fd == out_ ? outcome_.standardOutput : outcome_.errorOutput);
            }
        }
    }

    void writeInput(UniqueFd& fd) {
        const std::string& data = spec_.standardInput;
        ssize_t w = ::write(fd.get(), data.data() + written_, data.size() - written_);
        if (w > 0) written_ += static_cast<std::size_t>(w);
        // On a real error, such as EPIPE from a child that stopped reading, the rest of the input
        // is given up by counting it as written, which closes the pipe below. That does not fail
        // the run.
        if (w < 0 && errno != EINTR && errno != EAGAIN) written_ = data.size();
        if (written_ == data.size()) fd.reset();
    }

    void readFrom(UniqueFd& fd, std::string& into) {
        char buf[65536];
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0) {
            seenOutput_ = true;
            lastOutput_ = SteadyClock::now();
            // Output beyond the cap is still read and dropped, so the child does not block on a
            // full pipe. With a cap of 100 and 90 bytes held, a read of 30 keeps 10 and sets
            // truncated. The cap applies to each stream separately.
            std::size_t room = spec_.limits.outputCap > into.size() ? spec_.limits.outputCap - into.size() : 0;
            std::size_t keep = std::min(room, static_cast<std::size_t>(r));
            into.append(buf, keep);
            if (keep < static_cast<std::size_t>(r)) outcome_.truncated = true;
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.reset();
        }
    }

    // Reaps the child when it has ended and records how.
    bool tryReap() {
        // Once reaped, the pid may be given to another process, so it must not be waited for
        // again.
        if (reaped_) return true;
        int status = 0;
        pid_t rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == 0) return false;
        reaped_ = true;
        if (rc == pid_) record(status);
        return true;
    }

    void record(int status) {
        if (WIFEXITED(status)) {
            outcome_.end = ProcessEnd::Exited;
            outcome_.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            outcome_.end = ProcessEnd::Signalled;
            outcome_.signal = WTERMSIG(status);
        }
    }

    // Asks the group to end, allows killGrace for it, then kills what is left. The pipes are still
    // read during the grace time, so a child that writes while shutting down does not hang on a
    // full pipe.
    void terminate(ProcessEnd why) {
        ::kill(-pid_, SIGTERM);
        auto deadline = SteadyClock::now() + spec_.limits.killGrace;
        while (SteadyClock::now() < deadline) {
            pollOnce(Millis(20));
            // The leader may be gone while its descendants still run, so both must have ended
            // before the grace time is cut short.
            if (tryReap() && !processGroupAlive(pid_)) break;
        }
        if (!reaped_ || processGroupAlive(pid_)) ::kill(-pid_, SIGKILL);
        if (!reaped_) {
            if (auto status = reap(pid_)) record(*status);
            reaped_ = true;
        }
        // Whatever the pipes still hold is read; a writer that survived
        // SIGKILL cannot exist, so both reach their end quickly.
        auto drainUntil = SteadyClock::now() + Millis(500);
        while ((static_cast<bool>(*out_) || static_cast<bool>(*err_)) && SteadyClock::now() < drainUntil)
            pollOnce(Millis(20));
        // Written last because record may have stored how the child ended: one that exits with 0
        // on SIGTERM after a time limit is still reported as TimedOut, with exit code -1.
        outcome_.end = why;
        outcome_.exitCode = -1;
        outcome_.signal = 0;
    }

    // A reference, not a copy: the spec must outlive the run.
    const ProcessSpec& spec_;
    ProcessOutcome outcome_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool seenOutput_ = false;
    SteadyClock::time_point start_, lastOutput_;
    // These point at pipe ends owned by local variables of execute and are valid only during it.
    // An end that was closed tests false, which is how the loops know that a stream is finished.
    UniqueFd* out_ = nullptr;
    UniqueFd* err_ = nullptr;
    UniqueFd* input_ = nullptr;
    std::size_t written_ = 0;
};

}  // namespace

ProcessCancel::ProcessCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) fail(errno, "eventfd");
}

ProcessCancel::~ProcessCancel() = default;

void ProcessCancel::cancel() {
    // Only the first call writes. The flag is set before the write, so a run woken by the
    // descriptor already sees it. Run never reads the counter, so the descriptor stays readable.
    if (cancelled_.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(fd_.get(), &one, sizeof one);
}

const char* toString(ProcessEnd end) {
    switch (end) {
        case ProcessEnd::Exited:
            return "exited";
        case ProcessEnd::Signalled:
            return "signalled";
        case ProcessEnd::TimedOut:
            return "timed out";
        case ProcessEnd::Cancelled:
            return "cancelled";
    }
    return "?";
}

ProcessOutcome runProcess(const ProcessSpec& spec) {
    Run run(spec);
    return run.execute();
}

namespace {

// Gives an empty string when the process has gone since its folder was listed, which the caller
// then skips.
std::string readStat(const char* pid) {
    std::string text;
    UniqueFd fd(::open((std::string("/proc/") + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return text;
    char buf[512];
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r > 0) text.assign(buf, static_cast<std::size_t>(r));
    return text;
}

}  // namespace

bool processGroupAlive(pid_t group) {
    // kill gives zero and negative numbers another meaning: 0 would address our own group.
    if (group <= 0) return false;
    // Signal 0 only tests for existence. An error other than ESRCH, such as EPERM, still means
    // that the group has members.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    // Members may be zombies whose new parent has not reaped them yet.
    DIR* proc = ::opendir("/proc");
    // Without /proc zombies cannot be told apart, so the group counts as alive.
    if (!proc) return true;
    bool alive = false;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string text = readStat(entry->d_name);
        // pid (comm) state ppid pgrp ...: comm may hold blanks and ")".
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z' && state != 'X') {
            alive = true;
            break;
        }
    }
    ::closedir(proc);
    return alive;
}

ProcessResult PosixProcessRunner::run(const std::vector<std::string>& command, const std::string& standardInput) {
    ProcessSpec spec;
    spec.argv = command;
    spec.standardInput = standardInput;
    ProcessOutcome o = runProcess(spec);
    ProcessResult result;
    // A signal is folded into the exit code as shells do it: SIGKILL, 9, gives 137. A run that was
    // cut short gives -1.
    result.exitCode = o.end == ProcessEnd::Exited ? o.exitCode : (o.end == ProcessEnd::Signalled ? 128 + o.signal : -1);
    result.standardOutput = std::move(o.standardOutput);
    result.errorOutput = std::move(o.errorOutput);
    return result;
}

void PosixProcessRunner::start(const std::vector<std::string>& command) {
    FileActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    actions.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    actions.open(STDERR_FILENO, "/dev/null", O_WRONLY);
    // No group of its own: the child stays in ours, so signals sent to our group reach it too.
    SpawnAttributes attributes(false);
    pid_t pid = spawn(command, actions, attributes, true);
    // Nobody waits for the result, but the child must still be reaped.
    std::thread([pid] { reap(pid); }).detach();
}

}  // namespace quillon::platform
