/*
 * Runs one script per session and lets another thread end it. executeCommand blocks in
 * platform::runProcess without holding the mutex, so close can come in meanwhile and either wait
 * on finished_ for the run to end or trip the shared cancel handle. The flags, the end state and
 * the exit value are read and written under mutex_. The response carries only the output text; the
 * exit code comes from close.
 */
#include "service/PowerShell.h"

#include "model/InstallSettings.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger powerShellLog{"PowerShell"};

}  // namespace

std::shared_ptr<PowerShell> PowerShell::openSession(std::chrono::milliseconds wait, bool quiet) {
    return std::make_shared<PowerShell>(wait, quiet);
}

PowerShell::PowerShell(std::chrono::milliseconds wait, bool quiet) : wait_(wait), quiet_(quiet) {}

PowerShell::~PowerShell() {
    // The flag is copied and the lock released first, because close locks the same non-recursive
    // mutex and would deadlock.
    bool closed = false;
    {
        std::lock_guard lock(mutex_);
        closed = closed_;
    }
    if (!closed) {
        powerShellLog()->debug("Finalize executed because Powershell session was not properly closed!");
        close(false);
    }
}

std::vector<std::string> PowerShell::commandLine(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (script.ends_with(".ps1")) {
        argv = {InstallSettings::get(InstallSettings::SCRIPTS_PS1_INTERPRETER),
                "-NoProfile",
                "-NonInteractive",
                "-ExecutionPolicy",
                "Bypass",
                "-File",
                script};
    } else {
        argv = {script};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Line ends are made uniform: "a\nb\r\nendofvss\nc" gives "a\r\nb\r\n". A last line without a
// newline also gets "\r\n", and empty lines are kept.
std::string PowerShell::outputOf(const std::string& standardOutput) {
    std::string output;
    std::size_t start = 0;
    while (start < standardOutput.size()) {
        std::size_t end = standardOutput.find('\n', start);
        std::size_t next = end == std::string::npos ? standardOutput.size() : end + 1;
        if (end == std::string::npos) end = standardOutput.size();
        std::string line = standardOutput.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("endofvss", 0) == 0) break;
        output += line + "\r\n";
        start = next;
    }
    return output;
}

PowerShellResponse PowerShell::executeCommand(const std::string& script, const std::vector<std::string>& args,
                                              const std::vector<int>& keepOpen) {
    {
        std::lock_guard lock(mutex_);
        // end_ stays set after a run, a failed start or a close before the start, so a session
        // can't be reused.
        if (running_ || end_) throw std::logic_error("a PowerShell session runs one command");
        if (closed_) {
            // Closed (terminated) before it could start: nothing runs.
            end_ = platform::ProcessEnd::Cancelled;
            return PowerShellResponse(false, "");
        }
        running_ = true;
    }
    platform::ProcessSpec spec;
    spec.argv = commandLine(script, args);
    // For a ".ps1" the first entry is the interpreter, which differs from the script, so this is
    // true; otherwise both are equal and it is false.
    spec.searchPath = spec.argv.front() != script;  // the interpreter is looked up, a script never
    spec.limits.firstOutput = wait_;
    spec.limits.idleOutput = wait_;
    spec.limits.outputCap = 4u << 20;
    spec.cancel = cancel_;
    spec.keepOpen = keepOpen;
    platform::ProcessOutcome outcome;
    try {
        outcome = platform::runProcess(spec);
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            // Set even though nothing may have started, so a later call is refused; exitValue_
            // keeps NOT_EXITED.
            end_ = platform::ProcessEnd::Cancelled;
        }
        finished_.notify_all();
        try {
            // Rethrown to sort by type: a std::system_error becomes
            // PowerShellNotAvailableException, anything else leaves unchanged.
            throw;
        } catch (const std::system_error& e) {
            if (!quiet_) powerShellLog()->error("power shell not available Exception{}", e.what());
            throw PowerShellNotAvailableException(e.code(), e.what());
        }
    }
    if (outcome.end == platform::ProcessEnd::TimedOut && !quiet_)
        powerShellLog()->error("Unexpected error when closing PowerShell: TIMEOUT!");
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        end_ = outcome.end;
        // A script may exit with 0 just as a forced close arrives; forced_ keeps that from turning
        // into a success.
        exitValue_ = outcome.end == platform::ProcessEnd::Exited && !forced_ ? outcome.exitCode : NOT_EXITED;
    }
    finished_.notify_all();
    return PowerShellResponse(false, outputOf(outcome.standardOutput));
}

int PowerShell::close(bool force) {
    std::unique_lock lock(mutex_);
    if (closed_) return exitValue_;
    closed_ = true;
    if (force) {
        // The running script is ended now; its own thread sees it cancelled.
        if (running_) powerShellLog()->error("Unexpected error when closing PowerShell: TIMEOUT!");
        // Only signals the run and returns without waiting for it; executeCommand clears running_
        // later.
        cancel_->cancel();
        forced_ = true;
        exitValue_ = NOT_EXITED;
        return exitValue_;
    }
    if (!quiet_) powerShellLog()->debug("started closeTask");
    // The wait gives up the mutex, which executeCommand needs to store the result before it
    // notifies.
    finished_.wait(lock, [this] { return !running_; });
    return exitValue_;
}

std::optional<platform::ProcessEnd> PowerShell::end() const {
    std::lock_guard lock(mutex_);
    return end_;
}

}  // namespace quillon
