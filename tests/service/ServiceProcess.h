#pragma once
// The built CorvanaService as a real process: a temporary installation file
// (QUILLON_INSTALL_CONFIG), temporary U, STATE and log folders, and
// NOTIFY_SOCKET on a datagram socket of the test. start() waits for READY and
// reads the bound endpoint from STATUS; stop() sends SIGTERM and waits for the
// exit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "support/TimeScale.h"

extern char** environ;

namespace quillon::testing {

// An entry of the test's environment as the service gets it. Under the thread
// sanitizer the service keeps a longer history: in a burst of requests the
// tool otherwise forgets where libzmq's I/O thread wrote a message's bytes,
// and cannot match that write to the library's suppression.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
inline std::string forTheService(std::string entry) {
    if (kThreadSanitizer && entry.rfind("TSAN_OPTIONS=", 0) == 0) entry += " history_size=7";
    return entry;
}

class ServiceProcess {
  public:
    using Clock = std::chrono::steady_clock;

    ServiceProcess() {
        std::filesystem::create_directories(user());
        std::filesystem::create_directories(state());
        std::filesystem::create_directories(logs());
        settings["service.command.endpoint"] = "tcp://127.0.0.1:*";
        settings["service.user.data.folder"] = user().string();
        settings["service.state.folder"] = state().string();
        settings["service.log.folder"] = logs().string();
        settings["update.publisher.key"] = "";
        settings["service.registrar.command"] = "";  // none unless a test gives one
        settings["service.update.first.delay.millis"] = "3600000";
        settings["version.file.service"] = (dir / "service-version").string();
    }
    ~ServiceProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (notifyFd_ >= 0) ::close(notifyFd_);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::filesystem::path user() const { return dir / "user home"; }
    std::filesystem::path state() const { return dir / "state"; }
    std::filesystem::path logs() const { return dir / "logs"; }
    std::filesystem::path debugFile() const { return logs() / "CorvanaService.debug"; }

    // Starts the service; true when READY came (the endpoint is then known).
    bool start(std::chrono::milliseconds wait = scaled(std::chrono::milliseconds(15000))) {
        std::string text;
        for (const auto& [k, v] : settings) text += k + "=" + v + "\n";
        if (!settingsFile) writeFile(dir / "install.properties", text);
        openNotifySocket();
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (entry.rfind("NOTIFY_SOCKET=", 0) == 0 || entry.rfind("QUILLON_INSTALL_CONFIG=", 0) == 0 ||
                entry.rfind("USER_INT=", 0) == 0 || entry.rfind("PROCESSOR_ARCH", 0) == 0)
                continue;
            env.push_back(forTheService(entry));
        }
        env.push_back("NOTIFY_SOCKET=" + notifyPath());
        env.push_back("QUILLON_INSTALL_CONFIG=" + settingsFile.value_or(dir / "install.properties").string());
        for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = QN_SERVICE_PROGRAM;
        std::vector<char*> argv{program.data(), nullptr};
        // Under a descriptor limit: prlimit sets it and runs the program in
        // its own place (same process id).
        std::string prlimit = "/usr/bin/prlimit";
        std::string limitArg = fileLimit ? "--nofile=" + std::to_string(*fileLimit) : std::string();
        std::string endOfOptions = "--";
        if (fileLimit) argv = {prlimit.data(), limitArg.data(), endOfOptions.data(), program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string errFile = (dir / "stderr.txt").string();
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        startedAt_ = Clock::now();
        return waitReady(wait);
    }

    // SIGTERM, then the exit code (nullopt when it did not end in time).
    std::optional<int> stop(std::chrono::milliseconds wait = scaled(std::chrono::milliseconds(5000))) {
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, SIGTERM);
        return waitExit(wait);
    }

    std::optional<int> waitExit(std::chrono::milliseconds wait) {
        auto end = Clock::now() + wait;
        while (Clock::now() < end) {
            int status = 0;
            pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    pid_t pid() const { return pid_; }
    const std::string& endpoint() const { return endpoint_; }
    const std::vector<std::string>& notifications() const { return notifications_; }
    bool ready() const { return ready_; }

    std::string debugText() const {
        std::error_code ec;
        return std::filesystem::exists(debugFile(), ec) ? readFile(debugFile()) : std::string();
    }
    std::string stderrText() const {
        std::error_code ec;
        return std::filesystem::exists(dir / "stderr.txt", ec) ? readFile(dir / "stderr.txt") : std::string();
    }

    // Waits until the debug file holds the fragment.
    bool waitForLog(const std::string& fragment,
                    std::chrono::milliseconds wait = scaled(std::chrono::milliseconds(10000))) const {
        auto end = Clock::now() + wait;
        while (Clock::now() < end) {
            if (debugText().find(fragment) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::size_t countInLog(const std::string& fragment) const {
        std::string text = debugText();
        std::size_t n = 0;
        for (auto pos = text.find(fragment); pos != std::string::npos; pos = text.find(fragment, pos + 1)) ++n;
        return n;
    }

    TempDir dir;
    std::map<std::string, std::string> settings;
    std::map<std::string, std::string> extraEnv;
    std::optional<long> fileLimit;  // RLIMIT_NOFILE of the service, soft and hard
    // Another settings file than the one written from `settings`.
    std::optional<std::filesystem::path> settingsFile;

  private:
    std::string notifyPath() const { return (dir / "notify.sock").string(); }

    void openNotifySocket() {
        if (notifyFd_ >= 0) ::close(notifyFd_);
        std::filesystem::remove(notifyPath());
        notifyFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, notifyPath().c_str(), sizeof(address.sun_path) - 1);
        ::bind(notifyFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    bool waitReady(std::chrono::milliseconds wait) {
        auto end = Clock::now() + wait;
        while (Clock::now() < end) {
            pollfd p{notifyFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                char buffer[4096];
                ssize_t n = ::recv(notifyFd_, buffer, sizeof buffer, 0);
                if (n > 0) {
                    std::string message(buffer, static_cast<std::size_t>(n));
                    notifications_.push_back(message);
                    if (message.find("READY=1") != std::string::npos) ready_ = true;
                    const std::string lead = "STATUS=listening on ";
                    auto at = message.find(lead);
                    if (at != std::string::npos) {
                        endpoint_ = message.substr(at + lead.size());
                        endpoint_ = endpoint_.substr(0, endpoint_.find('\n'));
                    }
                    if (ready_) return true;
                }
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitedEarly_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid_ = -1;
                return false;
            }
        }
        return false;
    }

  public:
    // The exit code when the service ended before READY.
    std::optional<int> exitedEarly_;

  private:
    pid_t pid_ = -1;
    int notifyFd_ = -1;
    bool ready_ = false;
    std::string endpoint_;
    std::vector<std::string> notifications_;
    Clock::time_point startedAt_;
};

}  // namespace quillon::testing
