#pragma once
// The script runner of the agent and the service. A session runs one script:
// openSession -> executeCommand -> close. The script runs from its argument
// list through platform::runProcess (never a shell), executed directly so its
// "#!" line picks the interpreter; a name ending in ".ps1" runs as
// [interpreter, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
// "-File", script, args...] with the interpreter of the installation setting
// "scripts.ps1.interpreter".
//
// The wait limits both the wait for the first output and every silence
// afterwards; the script's process group is ended when it passes, on a
// forced close and on a cancel from another thread. The exit code belongs to
// its session: a forced, timed-out or cancelled close is a failure
// (NOT_EXITED), never an earlier script's code.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ProcessRunner.h"

namespace quillon {

class PowerShellResponse {
  public:
    PowerShellResponse(bool error, std::string commandOutput)
        : error_(error), commandOutput_(std::move(commandOutput)) {}
    bool isError() const { return error_; }
    // The output lines before the first one that begins with "endofvss", each
    // followed by "\r\n".
    const std::string& getCommandOutput() const { return commandOutput_; }

  private:
    bool error_;
    std::string commandOutput_;
};

// The script (or its interpreter) cannot be started.
class PowerShellNotAvailableException : public std::runtime_error {
  public:
    static constexpr const char* MESSAGE =
        "Cannot execute PowerShell.exe. Please make sure that it is installed in your system";
    explicit PowerShellNotAvailableException(std::error_code cause = {}, std::string causeText = {})
        : std::runtime_error(MESSAGE), cause_(cause), causeText_(std::move(causeText)) {}
    std::error_code cause() const { return cause_; }
    const std::string& causeText() const { return causeText_; }

  private:
    std::error_code cause_;
    std::string causeText_;
};

class PowerShell {
  public:
    static constexpr int NOT_EXITED = -1;

    // A new session, not closed, no process yet. `wait` bounds the first
    // output and each silence (0: no limit). A quiet session writes no line
    // of its own about the run: its caller tells how it went.
    static std::shared_ptr<PowerShell> openSession(std::chrono::milliseconds wait, bool quiet = false);
    explicit PowerShell(std::chrono::milliseconds wait, bool quiet = false);
    // A session dropped without close is closed (and logged).
    ~PowerShell();
    PowerShell(const PowerShell&) = delete;
    PowerShell& operator=(const PowerShell&) = delete;

    // Runs the script with the arguments, each one argv entry, in the calling
    // thread. Throws PowerShellNotAvailableException when it cannot start;
    // the response's error flag is always false (the exit code judges).
    // `keepOpen`: descriptors the script gets under the same numbers.
    PowerShellResponse executeCommand(const std::string& script, const std::vector<std::string>& args,
                                      const std::vector<int>& keepOpen = {});

    // Ends the session and returns its exit code. force: the script is ended
    // now (from any thread) and the result is NOT_EXITED; otherwise the
    // running script is waited for (within its limits). A closed session
    // returns its code at once.
    int close(bool force);

    // How the script ended (none before it ended).
    std::optional<platform::ProcessEnd> end() const;

    // The argument list a script runs with (".ps1" through the interpreter).
    static std::vector<std::string> commandLine(const std::string& script, const std::vector<std::string>& args);
    // The output text of a script's standard output.
    static std::string outputOf(const std::string& standardOutput);

  private:
    std::chrono::milliseconds wait_;
    bool quiet_;
    std::shared_ptr<platform::ProcessCancel> cancel_ = std::make_shared<platform::ProcessCancel>();
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    bool running_ = false;
    bool closed_ = false;
    bool forced_ = false;
    int exitValue_ = NOT_EXITED;
    std::optional<platform::ProcessEnd> end_;
};

}  // namespace quillon
