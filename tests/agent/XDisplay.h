#pragma once
// A virtual X server (Xvfb on a free display) and the helper programs of the
// desktop tests and benchmarks (the tray host), each ended with its owner.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/TimeScale.h"

extern char** environ;

namespace quillon::testing {

// A helper program (the X server, the tray host), ended with the test.
class Helper {
  public:
    Helper(std::vector<std::string> words, const std::vector<std::string>& extraEnv, int displayFd = -1) {
        std::vector<char*> argv, envp;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (displayFd >= 0) posix_spawn_file_actions_adddup2(&actions, displayFd, 3);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Helper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

inline bool installed(const char* program) {
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/"}) {
        if (std::filesystem::exists(std::string(folder) + program)) return true;
    }
    return false;
}

// The output of a shell command line (fixed words only).
inline std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
        ::pclose(pipe);
    }
    return text;
}

// Xvfb on a free display, which it reports on the descriptor; "" when it
// did not come up in time.
inline std::string startXServer(std::unique_ptr<Helper>& server) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    server = std::make_unique<Helper>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
        std::vector<std::string>{}, fds[1]);
    ::close(fds[1]);
    std::string number;
    const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (::read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
}

}  // namespace quillon::testing
