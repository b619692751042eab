#pragma once
// The agent's starter, the program the session's autostart entry runs. It
// runs QuillonAgent with its own words and acts on how the agent ended:
//
//   exit 0 or 1        the starter ends with that code;
//   exit 33 (20001)    decoupled: the agent is started again (registration);
//   exit 34 (20002)    an update waits in "updates/qnupdate.exe" of the
//                      product folder: it is verified against the installed
//                      publisher key; a verified package is written into a
//                      fresh private folder and the install command runs with
//                      its path as one argument. A refused file (or a missing
//                      key, or a failed install) is logged and its SHA-256
//                      written to "updates/qnupdate.refused", so the agent
//                      does not end for it again. The agent starts again.
//   anything else      (a crash, a kill, an unknown code): started again
//                      after a back-off that doubles from 5 s to 5 min and
//                      falls back to 5 s once an agent has run 10 min. When
//                      the agent's display cannot be reached after such an
//                      end, 5 times in a row, the starter logs why and ends
//                      with 1 instead: a new session starts it again.
//
// SIGTERM, SIGINT and SIGHUP to the starter are passed to the agent; the
// starter then ends when the agent has ended, without a restart.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ProcessRunner.h"

namespace quillon {

class QuillonAgentStarter {
  public:
    // The installation setting of the install command; {package} is replaced
    // by the verified package's path (one argument).
    static constexpr const char* INSTALL_COMMAND_KEY = "agent.install.command";
    static constexpr const char* DEFAULT_INSTALL_COMMAND = "pkexec apt-get install -y {package}";
    // Points the starter at another agent program (development, tests).
    static constexpr const char* AGENT_PROGRAM_ENV = "QUILLON_AGENT_PROGRAM";

    static constexpr int DECOUPLED_STATUS = 20001 & 255;     // 33
    static constexpr int UPDATE_READY_STATUS = 20002 & 255;  // 34

    struct Options {
        std::filesystem::path agentProgram;
        std::vector<std::string> args;
        // The product folder (its "updates" folder holds the update file).
        std::filesystem::path productFolder;
        std::filesystem::path publisherKey;
        std::string installCommand = DEFAULT_INSTALL_COMMAND;
        // Where the fresh package folders are made.
        std::filesystem::path temporaryFolder = "/tmp";
        std::chrono::milliseconds firstBackoff{5000};
        std::chrono::milliseconds longestBackoff{300000};
        std::chrono::milliseconds resetBackoffAfter{600000};
        std::shared_ptr<platform::ProcessRunner> runner;
        // Whether the agent's display can be reached now, asked after an
        // agent ended abnormally (empty: displayReachable() below).
        std::function<bool()> displayReachable;
        // Abnormal ends in a row with the display out of reach after which
        // the starter gives up.
        int displayFailuresAllowed = 5;
    };

    // How one agent run ended.
    struct Ending {
        bool exited = false;  // else killed by a signal
        int code = 0;         // exit code or signal
    };

    explicit QuillonAgentStarter(Options options);

    // Runs the agent until it ends for good; the starter's exit code.
    int run();
    // Asks run() to end: the agent gets the signal and is not started again.
    void stop(int signal);

    // The update step after exit 34; true when the package was installed.
    bool installUpdate();
    // The next back-off after a run that lasted `ranFor`, from `previous`.
    std::chrono::milliseconds nextBackoff(std::chrono::milliseconds previous, std::chrono::milliseconds ranFor) const;

    std::filesystem::path updateFile() const { return options_.productFolder / "updates" / "qnupdate.exe"; }
    std::filesystem::path refusedFile() const { return options_.productFolder / "updates" / "qnupdate.refused"; }

    // The display the agent's windows go to, as its environment names it
    // ("" when none: the agent draws offscreen).
    static std::string displayName();
    // Whether that display accepts a connection: a Wayland socket, a local
    // X server's socket (":N", "unix:N"); true without a display and for a
    // remote X display, which is not probed.
    static bool displayReachable();

    // The defaults of a real start: the agent beside this program, the
    // product folder of the user, the installation's key and command.
    static Options defaults(std::vector<std::string> args);

  private:
    std::optional<Ending> runAgentOnce();
    void recordRefused(const std::string& why);

    Options options_;
    std::mutex mutex_;
    pid_t child_ = -1;
    std::stop_source stop_;
    std::atomic<int> stopSignal_{0};
};

}  // namespace quillon
