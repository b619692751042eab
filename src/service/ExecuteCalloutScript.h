#pragma once
// Runs callout scripts and the snapshot program through PowerShell sessions
// and turns the outcome into true (exit code 0) or false. Every argument
// reaches the script whole, as one argv entry, byte for byte. Running
// sessions are kept in a registry so terminateScripts can end all of them at
// once (the agent's STOPBACKUP).
//
// One implementation, two wait settings (installation settings, in
// milliseconds, bounding the first output and every silence):
// "scripts.agent.wait.millis" (the agent's callout scripts) and
// "scripts.service.wait.millis" (the service's snapshot program).

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace quillon {

class ExecuteCalloutScript {
  public:
    // Runs <scripts folder>/<scriptName> (SettingHelper::getCorvanaScriptsFolder)
    // with the agent's wait. The name must be a plain file name (not empty,
    // no "/" or "\", not "." or "..", no NUL): otherwise false and nothing
    // starts. The arguments at the positions in `secretArgs` are written as
    // "****" in the log.
    static bool executeScript(const std::string& scriptName, const std::vector<std::string>& args,
                              const std::set<std::size_t>& secretArgs = {});

    // Runs the program at the path with the given wait; true on exit code 0.
    // The descriptors in `keepOpen` reach the program under their numbers.
    static bool executeProgram(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds wait, const std::set<std::size_t>& secretArgs = {},
                               const std::vector<int>& keepOpen = {});

    // What became of one run of a program, for a caller that tells it in a
    // line of its own.
    struct Run {
        bool succeeded = false;  // exit code 0
        std::string command;     // the program and its arguments, the secret ones as "****"
        std::string outcome;     // "exited 3", "timed out", "could not start: <cause>", ...
        std::string firstLine;   // the output's first line that is not empty, if any
        // "<command> <outcome>[: <first line>]"
        std::string text() const;
    };

    // As executeProgram, but the run writes no line of its own: the caller
    // says what came of it (Run::text), in one line however it went.
    static Run runProgramQuietly(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds wait, const std::set<std::size_t>& secretArgs = {},
                                 const std::vector<int>& keepOpen = {});

    // Ends every running script now (process group: SIGTERM, then SIGKILL);
    // each of them returns false.
    static void terminateScripts();

    static bool isPlainFileName(const std::string& name);
    static std::chrono::milliseconds agentWait();
    static std::chrono::milliseconds serviceWait();
};

}  // namespace quillon
