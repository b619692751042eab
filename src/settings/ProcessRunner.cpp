/*
 * Starts child processes directly with posix_spawnp, either exchanging data with them or leaving
 * them to themselves. For an exchange, three pipes become the child's standard streams, and a poll
 * loop feeds the input and collects both outputs until these are closed; the child is then reaped
 * and its status turned into an exit code. A child nobody waits for gets /dev/null instead, and a
 * detached thread reaps it. Failures to start are raised as std::system_error.
 */
#include "settings/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace quillon {

namespace {

// Takes the error number as an argument because posix_spawnp returns its error instead of setting
// errno.
[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // Close-on-exec keeps the original descriptors out of the started program, which gets only
        // the dup2 copies. If it inherited the write end of its own input pipe, it would never see
        // end of file there.
        if (::pipe2(fd, O_CLOEXEC) != 0) fail(errno, "pipe");
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    // The -1 makes a second close harmless and tells the poll loop that this end is gone.
    void closeRead() {
        if (fd[0] >= 0) ::close(fd[0]);
        fd[0] = -1;
    }
    void closeWrite() {
        if (fd[1] >= 0) ::close(fd[1]);
        fd[1] = -1;
    }
};

// The pointers borrow the strings of the command, which must outlive the result; the closing null
// is the end mark that exec expects.
std::vector<char*> argvOf(const std::vector<std::string>& command) {
    if (command.empty()) fail(EINVAL, "empty command");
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

pid_t spawn(const std::vector<std::string>& command, const FileActions& actions) {
    auto argv = argvOf(command);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    if (rc != 0) fail(rc, "cannot start " + command.front());
    return pid;
}

// Maps the wait status to one number: a normal exit with 3 gives 3, an end by SIGKILL (9) gives
// 137, and a failed wait gives -1.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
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
        // A pending signal must be taken before the old mask returns, or it would be delivered at
        // that moment. The zero timeout makes the call return at once when none is pending.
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

}  // namespace

ProcessResult PosixProcessRunner::run(const std::vector<std::string>& command, const std::string& standardInput) {
    Pipe in, out, err;
    FileActions actions;
    actions.dup(in.fd[0], STDIN_FILENO);
    actions.dup(out.fd[1], STDOUT_FILENO);
    actions.dup(err.fd[1], STDERR_FILENO);
    pid_t pid = spawn(command, actions);
    // The parent must drop its copies of the child's ends: while it held a write end of an output
    // pipe, reading that pipe would never reach end of file.
    in.closeRead();
    out.closeWrite();
    err.closeWrite();

    // Made after the spawn because a child inherits the signal mask, and the program should not
    // start with SIGPIPE blocked.
    NoSigpipe noSigpipe;
    ProcessResult result;
    std::size_t written = 0;
    // With nothing to send, closing now gives the child end of file at once.
    if (standardInput.empty()) in.closeWrite();
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        // Closed ends are left out of fds, so a slot number does not identify a stream: once the
        // output is closed, the error pipe moves to slot 0. The owner pointer leads back to the
        // right descriptor.
        int* owners[3];
        auto add = [&](int& fd, short events) {
            if (fd < 0) return;
            fds[n] = {fd, events, 0};
            owners[n++] = &fd;
        };
        add(out.fd[0], POLLIN);
        add(err.fd[0], POLLIN);
        add(in.fd[1], POLLOUT);
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            int& fd = *owners[i];
            if (&fd == &in.fd[1]) {
                ssize_t w = ::write(fd, standardInput.data() + written, standardInput.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A child that closed its input (EPIPE) is no failure of the run: the rest of the
                // input is dropped and its outputs are still collected.
                if (w < 0 && errno != EINTR && errno != EAGAIN) written = standardInput.size();
                if (written == standardInput.size()) in.closeWrite();
                continue;
            }
            char buf[4096];
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                (&fd == &out.fd[0] ? result.standardOutput : result.errorOutput)
                    .append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                (&fd == &out.fd[0]) ? out.closeRead() : err.closeRead();
            }
        }
    }
    // Needed before the wait, since a child still reading its input would otherwise not see it
    // end. Does nothing if the end is already closed.
    in.closeWrite();
    result.exitCode = waitFor(pid);
    return result;
}

void PosixProcessRunner::start(const std::vector<std::string>& command) {
    FileActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    actions.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    actions.open(STDERR_FILENO, "/dev/null", O_WRONLY);
    // A failed start throws here, before a thread exists. The thread gets its own copy of the pid
    // because this method returns without waiting.
    pid_t pid = spawn(command, actions);
    // Nobody waits for the result, but the child must still be reaped.
    std::thread([pid] { waitFor(pid); }).detach();
}

}  // namespace quillon
