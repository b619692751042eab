/*
 * Runs one program per PowerShell session and condenses the result into a Run: masked command
 * text, outcome, first output line and success flag. The logged and the quiet entry points share
 * runProgram, which holds the session in a mutex-guarded registry for as long as the run lasts.
 * terminateScripts, called from another thread, closes the sessions it finds there, and the runs
 * themselves then take their entries out.
 */
#include "service/ExecuteCalloutScript.h"

#include <memory>
#include <mutex>
#include <string>

#include "model/InstallSettings.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "service/PowerShell.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger executeCalloutScriptLog{"ExecuteCalloutScript"};

// The sessions of the scripts that run now.
struct Registry {
    // Guards sessions; hold it for set operations only, since a run needs it both to start and to
    // finish.
    std::mutex mutex;
    std::set<std::shared_ptr<PowerShell>> sessions;
};

Registry& registry() {
    // Built on first use, and the language makes that initialisation thread-safe.
    static Registry r;
    return r;
}

// Ties a registry entry to a scope, so that the entry goes on return and on exception alike. It is
// not copyable because a copy's destructor would remove the entry while the run still needs it.
class Registration {
  public:
    explicit Registration(std::shared_ptr<PowerShell> session) : session_(std::move(session)) {
        std::lock_guard lock(registry().mutex);
        registry().sessions.insert(session_);
    }
    ~Registration() {
        std::lock_guard lock(registry().mutex);
        registry().sessions.erase(session_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

  private:
    std::shared_ptr<PowerShell> session_;
};

// Zero is accepted as a wait. A negative number, a text without a leading number and a value too
// large for long long all end at the logged default; "-5" parses but fails the range test, while
// "abc" gets there through the exception.
std::chrono::milliseconds waitSetting(const char* key) {
    const std::string text = InstallSettings::get(key);
    try {
        long long value = std::stoll(text);
        if (value >= 0) return std::chrono::milliseconds(value);
    } catch (const std::invalid_argument&) {  // not a number
    } catch (const std::out_of_range&) {
    }
    executeCalloutScriptLog()->error("Invalid value {} of {}, the default applies", text, key);
    return std::chrono::milliseconds(std::stoll(InstallSettings::defaultValue(key).value_or("60000")));
}

// Positions count from the first argument, not from the program: with args {"u", "p"} and
// secretArgs {1}, program "a.sh" gives "a.sh u ****". A position past the end has no effect.
std::string commandText(const std::string& program, const std::vector<std::string>& args,
                        const std::set<std::size_t>& secretArgs) {
    std::string text = program;
    for (std::size_t i = 0; i < args.size(); ++i) text += " " + (secretArgs.count(i) ? std::string("****") : args[i]);
    return text;
}

// The first line of an output that is not empty ("" when there is none).
std::string firstLineOf(const std::string& output) {
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find_first_of("\r\n", start);
        if (end == std::string::npos) end = output.size();
        // An empty stretch between two line-end characters is skipped, so "\r\n\nok\r\n" gives
        // "ok".
        if (end > start) return output.substr(start, end - start);
        start = end + 1;
    }
    return "";
}

// One run; unless quiet, each step is logged as it happens.
ExecuteCalloutScript::Run runProgram(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds wait, const std::set<std::size_t>& secretArgs,
                                     const std::vector<int>& keepOpen, bool quiet) {
    ExecuteCalloutScript::Run run;
    run.command = commandText(program, args, secretArgs);
    if (!quiet) executeCalloutScriptLog()->debug("command  >>>>  {}", run.command);
    auto session = PowerShell::openSession(wait, quiet);
    // Registered before the command starts, so that terminateScripts can reach the session
    // throughout the run.
    Registration registration(session);
    int exitValue = PowerShell::NOT_EXITED;
    try {
        PowerShellResponse response = session->executeCommand(program, args, keepOpen);
        run.firstLine = firstLineOf(response.getCommandOutput());
        if (!quiet) {
            executeCalloutScriptLog()->debug("Response:{} Output{}", response.isError(), response.getCommandOutput());
            executeCalloutScriptLog()->debug(response.isError() ? "Error executing script" : "Executed script ");
        }
        // The session is closed before its end is asked for, and the exit value comes from this
        // close.
        exitValue = session->close(false);
        auto end = session->end();
        // An end that was not recorded is treated like a normal exit and described by the exit
        // value.
        if (end && *end != platform::ProcessEnd::Exited) {
            run.outcome = platform::toString(*end);
            if (!quiet) executeCalloutScriptLog()->error("Script {} {}", program, run.outcome);
        } else {
            run.outcome = "exited " + std::to_string(exitValue);
        }
        if (!quiet) executeCalloutScriptLog()->debug("Exiit value of script {}", exitValue);
    } catch (const PowerShellNotAvailableException& e) {
        // The exception skipped the close above, so it is done here. The run returns with
        // succeeded still false; other exceptions pass on to the caller.
        session->close(false);
        run.outcome = "could not start: " + e.causeText();
        if (!quiet)
            executeCalloutScriptLog()->error("power shell not available exception{}: {}", e.what(), e.causeText());
        return run;
    }
    // Only the exit value decides: a response flagged as an error still counts as success when the
    // program exits with 0.
    run.succeeded = exitValue == 0;
    return run;
}

}  // namespace

bool ExecuteCalloutScript::isPlainFileName(const std::string& name) {
    // The explicit length 3 puts the NUL into the searched set; without it the literal would end
    // before it and a name with an embedded NUL would pass.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::chrono::milliseconds ExecuteCalloutScript::agentWait() {
    return waitSetting(InstallSettings::SCRIPTS_AGENT_WAIT_MILLIS);
}

std::chrono::milliseconds ExecuteCalloutScript::serviceWait() {
    return waitSetting(InstallSettings::SCRIPTS_SERVICE_WAIT_MILLIS);
}

bool ExecuteCalloutScript::executeScript(const std::string& scriptName, const std::vector<std::string>& args,
                                         const std::set<std::size_t>& secretArgs) {
    // The name is joined to the folder below, so a separator or ".." would lead out of the scripts
    // folder.
    if (!isPlainFileName(scriptName)) {
        executeCalloutScriptLog()->error("Refused script name {}: a script is a file of the scripts folder",
                                         scriptName);
        return false;
    }
    const std::string folder = orEmpty(SettingHelper::getCorvanaScriptsFolder());
    return executeProgram(folder + "/" + scriptName, args, agentWait(), secretArgs);
}

bool ExecuteCalloutScript::executeProgram(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds wait, const std::set<std::size_t>& secretArgs,
                                          const std::vector<int>& keepOpen) {
    return runProgram(program, args, wait, secretArgs, keepOpen, false).succeeded;
}

ExecuteCalloutScript::Run ExecuteCalloutScript::runProgramQuietly(const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  std::chrono::milliseconds wait,
                                                                  const std::set<std::size_t>& secretArgs,
                                                                  const std::vector<int>& keepOpen) {
    return runProgram(program, args, wait, secretArgs, keepOpen, true);
}

std::string ExecuteCalloutScript::Run::text() const {
    // For example "a.sh u **** exited 3: disk full"; without output the colon is left out too.
    return command + " " + outcome + (firstLine.empty() ? "" : ": " + firstLine);
}

void ExecuteCalloutScript::terminateScripts() {
    // Sessions are copied under the lock and closed outside it, because a finishing run needs the
    // same mutex to remove its entry. The copied pointers keep each session alive even if its run
    // ends meanwhile. A session registered after the copy is not closed by this call.
    std::set<std::shared_ptr<PowerShell>> running;
    {
        std::lock_guard lock(registry().mutex);
        running = registry().sessions;
    }
    for (const auto& session : running) {
        // Caught per session, so that a failed close normally does not keep the remaining ones
        // from being closed.
        try {
            session->close(true);
        } catch (const std::exception& e) {
            passFaults(e);
            executeCalloutScriptLog()->error("Exception{}", e.what());
        }
    }
}

}  // namespace quillon
