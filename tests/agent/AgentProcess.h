#pragma once
// The built QuillonAgent (or its starter) as a real process. AgentHome is a
// user profile in a temporary folder: HOME, XDG_DATA_HOME, an installation
// file (QUILLON_INSTALL_CONFIG) and a white-label file (QUILLON_WL_PROPERTIES,
// the shipped one without the main server domain, so no start looks it up).
// registered() writes the settings and token of a registered device with the
// same code the agent reads them with. AgentProcess starts a program in that
// profile, reads the agent's log files and waits for its end.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FakePlatform.h"
#include "settings/SettingHelper.h"
#include "settings/WindowsSettingsHelper.h"
#include "support/SourceTree.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

extern char** environ;

namespace quillon::testing {

class AgentHome {
  public:
    AgentHome() {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(appData());
        install["service.command.endpoint"] = "tcp://127.0.0.1:9";
        install["update.publisher.key"] = "";
        install["version.file.agent"] = (dir / "agent-version").string();
        std::string whiteLabel = readFile(sourceTree() / "resources" / "WL.properties");
        const std::string domain = "Main-KDMX-domain=";
        if (auto at = whiteLabel.find(domain); at != std::string::npos) {
            whiteLabel.erase(at + domain.size(), whiteLabel.find('\n', at) - at - domain.size());
        }
        writeFile(dir / "WL.properties", whiteLabel);
    }

    std::filesystem::path home() const { return dir / "home"; }
    std::filesystem::path appData() const { return dir / "home" / ".local" / "share"; }
    std::filesystem::path product() const { return appData() / "Corvana" / "Quillon"; }
    std::filesystem::path lockFile() const { return product() / "CorvanaMain.lock"; }

    std::vector<std::string> environment() const {
        std::string text;
        for (const auto& [k, v] : install) text += k + "=" + v + "\n";
        writeFile(dir / "install.properties", text);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            for (const char* drop :
                 {"HOME=", "XDG_DATA_HOME=", "QUILLON_", "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}) {
                if (entry.rfind(drop, 0) == 0) entry.clear();
            }
            for (const auto& [k, v] : extraEnv) {
                if (entry.rfind(k + "=", 0) == 0) entry.clear();
            }
            if (!entry.empty()) env.push_back(entry);
        }
        env.push_back("HOME=" + home().string());
        env.push_back("XDG_DATA_HOME=" + appData().string());
        // An installation file named in extraEnv replaces the written one.
        if (!extraEnv.contains("QUILLON_INSTALL_CONFIG"))
            env.push_back("QUILLON_INSTALL_CONFIG=" + (dir / "install.properties").string());
        env.push_back("QUILLON_WL_PROPERTIES=" + (dir / "WL.properties").string());
        for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
        return env;
    }

    // The settings, token and sync folder of a registered device (its cloud
    // at `cloudAddress`; its id when one is given).
    void registered(const std::string& cloudAddress = "127.0.0.1:9", const std::string& deviceUUID = "",
                    const std::string& mediaHubDrive = "") {
        platform::FakePlatform fake = platform::FakePlatform::forLinux();
        fake.home = home().string();
        fake.appData = appData().string();
        platform::ScopedPlatform scope(fake);
        SettingHelper::restoreInitialValues();
        if (!WindowsSettingsHelper::initiateSettings()) throw std::runtime_error("settings cannot be made");
        SettingHelper::setCloudName(Text("acme"));
        SettingHelper::setUserName(Text("alice"));
        SettingHelper::setCurrentCloudIpAddress(Text(cloudAddress));
        if (!deviceUUID.empty()) SettingHelper::setDeviceUUId(Text(deviceUUID));
        SettingHelper::setCorvanaSyncFolder(Text(home().string() + "/Corvana"));
        if (backupPolicy) SettingHelper::setIsEnableBackupPolicy(Text("true"));
        if (!mediaHubDrive.empty()) {
            SettingHelper::setWebdevDrive(Text(mediaHubDrive));
            SettingHelper::setMediaHubEnabled(true);
        }
        if (!SettingHelper::applyChangesToSharedPreferences(true)) throw std::runtime_error("settings not written");
        SettingHelper::createTokenFile("token-of-the-device");
        SettingHelper::restoreInitialValues();
    }

    // The agent's log lines of that level ("info", "error", ...) so far.
    std::string log(const std::string& level) const {
        std::error_code ec;
        const auto file = product() / ("Quillon." + level);
        return std::filesystem::exists(file, ec) ? readFile(file) : std::string();
    }
    std::size_t count(const std::string& level, const std::string& fragment) const {
        const std::string text = log(level);
        std::size_t n = 0;
        for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
        return n;
    }

    TempDir dir;
    std::map<std::string, std::string> install;
    // registered(): a device under a backup policy (its refresh timers run,
    // the start asks the server nothing about it).
    bool backupPolicy = false;
    std::map<std::string, std::string> extraEnv;
};

class AgentProcess {
  public:
    using Clock = std::chrono::steady_clock;

    AgentProcess(const AgentHome& home, std::vector<std::string> args, std::string program = QN_AGENT_PROGRAM)
        : home_(home), stderrFile_(home.dir / ("stderr-" + std::to_string(++counter()) + ".txt")) {
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        auto env = home.environment();
        std::vector<char*> argv, envp;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, stderrFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, home.dir.path().c_str());
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~AgentProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    bool started() const { return pid_ > 0 || exit_.has_value(); }
    pid_t pid() const { return pid_; }

    // The exit status as a waiting parent sees it (128 + signal for a signal
    // death); nullopt when it did not end in time.
    std::optional<int> waitExit(std::chrono::milliseconds wait = scaled(std::chrono::milliseconds(20000))) {
        if (exit_) return exit_;
        const auto end = Clock::now() + wait;
        while (pid_ > 0) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                pid_ = -1;
                exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // A sanitizer that found something ends the program with its
                // own code and writes why to the standard error: shown here,
                // so the failing test says what was found.
                if (kTimeScale > 1 && *exit_ == SANITIZER_FOUND) {
                    std::cerr << "The agent's sanitizer report:\n" << stderrText() << std::endl;
                }
                break;
            }
            if (Clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return exit_;
    }
    bool running() { return !waitExit(std::chrono::milliseconds(0)).has_value(); }
    std::optional<int> terminate(int signal = SIGTERM) {
        if (pid_ > 0) ::kill(pid_, signal);
        return waitExit();
    }

    // Waits until the agent's log of the level holds the fragment `times`
    // times, or the agent has ended.
    bool waitForLog(const std::string& level, const std::string& fragment, std::size_t times = 1,
                    std::chrono::milliseconds wait = scaled(std::chrono::milliseconds(30000))) {
        const auto end = Clock::now() + wait;
        while (Clock::now() < end) {
            if (home_.count(level, fragment) >= times) return true;
            if (!running()) return home_.count(level, fragment) >= times;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string stderrText() const {
        std::error_code ec;
        return std::filesystem::exists(stderrFile_, ec) ? readFile(stderrFile_) : std::string();
    }

  private:
    // The exit code of a sanitizer build that reported an error.
    static constexpr int SANITIZER_FOUND = 66;
    static int& counter() {
        static int n = 0;
        return n;
    }
    const AgentHome& home_;
    std::filesystem::path stderrFile_;
    pid_t pid_ = -1;
    std::optional<int> exit_;
};

}  // namespace quillon::testing
