/*
 * Splits a configured command into words and starts an argument list as a detached grandchild. The
 * result comes back two ways: the middle child's exit status tells whether the second fork worked,
 * and a close-on-exec pipe carries the errno of a failed exec. A successful exec closes the last
 * write end, so the caller reads end of file and returns true.
 */
#include "service/DetachedLaunch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

namespace quillon {

std::vector<std::string> commandWords(const std::string& command, const std::string& placeholder,
                                      const std::string& value) {
    std::vector<std::string> words;
    std::istringstream in(command);
    std::string word;
    while (in >> word) {
        // The search resumes behind the inserted value, so a value that itself contains the
        // placeholder is not expanded again.
        for (std::size_t pos = word.find(placeholder); pos != std::string::npos;
             pos = word.find(placeholder, pos + value.size())) {
            word.replace(pos, placeholder.size(), value);
        }
        words.push_back(word);
    }
    return words;
}

bool launchDetached(const std::vector<std::string>& argv, std::string& why) {
    if (argv.empty()) {
        why = "no command";
        return false;
    }
    // Everything the children need is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    pid_t child = ::fork();
    if (child < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        // The middle child exits at once, which frees the caller's waitpid and leaves the
        // grandchild to be reaped by another process.
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals would survive the exec, unlike handlers.
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        // Only the report pipe stays open past stdio (as descriptor 3), and
        // it closes on exec.
        int reportFd = report[1];
        // dup3 keeps close-on-exec, which dup2 would clear, leaving the caller's read blocked
        // while the program runs. It fails on equal descriptors, hence the test.
        if (reportFd != 3) reportFd = ::dup3(report[1], 3, O_CLOEXEC) == 3 ? 3 : report[1];
        if (reportFd == 3 && ::close_range(4, ~0U, 0) != 0) {
            for (int fd = 4; fd < 1024; ++fd) ::close(fd);
        }
        report[1] = reportFd;
        ::chdir("/");
        ::execvp(args[0], args.data());
        int error = errno;
        ssize_t ignored = ::write(report[1], &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    // Zero bytes mean the exec succeeded. This needs the parent's own write end closed first, or
    // end of file would never come.
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "the launching process failed";
        return false;
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        why = argv[0] + ": " + std::strerror(error);
        return false;
    }
    return true;
}

}  // namespace quillon
