#pragma once
// The registrar's decisions, independent of the operating system: what its
// arguments ask for, and the order in which the file manager's processes are
// asked to end and, after a grace, ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::registrar {

struct RegistrarPlan {
    enum class Kind {
        Nothing,  // no argument: exit 0, nothing printed or touched
        Usage,    // one to four arguments: usage text, exit 2, nothing touched
        Run       // stop the file manager, then run the tool per component
    };
    Kind kind = Kind::Nothing;
    bool install = false;                 // the fifth argument is exactly "install"
    std::vector<std::string> components;  // arguments 1-3, in order
};

// The plan for the arguments after the program name.
RegistrarPlan planRegistrar(const std::vector<std::string>& arguments);

// The usage text, one line per argument; `stopsFileManager` as the
// registrar's StopRules::endProcesses.
std::string usageText(std::string_view program, bool stopsFileManager = true);

// The registration tool's arguments after its name: "-s" and the component,
// with "-u" first when unregistering.
std::vector<std::string> toolArguments(bool install, const std::string& component);

// How long each tool run may take.
inline constexpr std::chrono::seconds TOOL_LIMIT{60};

// Exit codes of the registrar.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_TOOL_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// ---- Stopping the file manager ---------------------------------------------------

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;  // the executable's name
};

// The operations the stopper needs of the system (faked in tests).
class ProcessControl {
  public:
    virtual ~ProcessControl() = default;
    // Every process, in the system's order; nothing when the list cannot be
    // taken. May keep a handle per listed process for the calls below.
    virtual std::optional<std::vector<ProcessEntry>> snapshot() = 0;
    // The first request to end (window messages, or SIGTERM).
    virtual void askToEnd(std::uint32_t pid) = 0;
    virtual bool hasEnded(std::uint32_t pid) = 0;
    // Repeated in each round while the process lives (a quit message to its
    // first thread; nothing on Linux).
    virtual void nudge(std::uint32_t pid) = 0;
    virtual void pause(std::chrono::milliseconds duration) = 0;
    virtual void terminate(std::uint32_t pid) = 0;
    virtual void print(std::string_view text) = 0;
};

struct StopRules {
    std::function<bool(const ProcessEntry&)> isFileManager;
    // False: the file manager's processes are listed and reported, never
    // asked to end nor ended (a running file manager may be copying the
    // user's files; it loads the menu when it next starts).
    bool endProcesses = true;
    // False: only the file manager's own processes are printed (the list of
    // every process of every user has no place in the caller's log).
    bool listEveryProcess = true;
    int rounds = 20;
    std::chrono::milliseconds roundPause{250};
};

struct StopOutcome {
    bool listed = false;  // the process list could be taken
    std::vector<std::uint32_t> found;
    std::vector<std::uint32_t> terminated;
};

// Lists the file manager's processes (printing the listing lines); with
// `endProcesses`, asks each to end, waits up to `rounds` pauses while nudging
// survivors, then terminates those still alive.
StopOutcome stopFileManager(ProcessControl& control, const StopRules& rules);

// Windows: "explorer.exe" in any case.
bool isExplorer(const ProcessEntry& entry);

}  // namespace quillon::registrar
