/*
 * Holds the registrar's decisions apart from the system calls: reading the arguments, building the
 * tool's options and the sequence that stops the file manager. stopFileManager() reaches processes
 * only through the ProcessControl it is given, and StopRules decides which entries match, what is
 * printed and whether anything is asked to end. It lists first, then asks, polls in rounds and
 * finally calls terminate() on what remains.
 */
#include "registrar/core/Registrar.h"

namespace quillon::registrar {

RegistrarPlan planRegistrar(const std::vector<std::string>& arguments) {
    RegistrarPlan plan;
    if (arguments.empty()) return plan;
    // Five arguments are needed: three components, a word that is not examined here, and the
    // action. Further ones are ignored.
    if (arguments.size() < 5) {
        plan.kind = RegistrarPlan::Kind::Usage;
        return plan;
    }
    plan.kind = RegistrarPlan::Kind::Run;
    plan.components.assign(arguments.begin(), arguments.begin() + 3);
    // The comparison is exact, so "Install" with a capital means unregister.
    plan.install = arguments[4] == "install";
    return plan;
}

std::string usageText(std::string_view program, bool stopsFileManager) {
    std::string text = "usage: ";
    text += program;
    text += " <menu extension> <second component> <third component> <32|64> <install|uninstall>\n";
    text += stopsFileManager ? "  stops the file manager, then registers the three components (\"install\")\n"
                             : "  registers the three components (\"install\")\n";
    text += "  or unregisters them (any other word)\n";
    if (!stopsFileManager) text += "  a running file manager is left alone: it loads the menu when it next starts\n";
    return text;
}

std::vector<std::string> toolArguments(bool install, const std::string& component) {
    if (install) return {"-s", component};
    return {"-u", "-s", component};
}

StopOutcome stopFileManager(ProcessControl& control, const StopRules& rules) {
    StopOutcome outcome;
    control.print("begin");
    const auto entries = control.snapshot();
    // Without a list, `listed` is not set here, which sets this case apart from a list with no
    // match.
    if (!entries) {
        control.print("here");
        return outcome;
    }
    outcome.listed = true;
    if (entries->empty()) {
        control.print("process query failed");
    }
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const ProcessEntry& entry = (*entries)[i];
        // An unset predicate matches nothing, and calling it would throw.
        const bool match = rules.isFileManager && rules.isFileManager(entry);
        if (!rules.listEveryProcess && !match) continue;
        // When every process is listed, the first entry has a shorter form: a match with pid 4
        // prints "success for 4" and then "4", without a name. Later entries print pid and name
        // first and "success" last.
        if (rules.listEveryProcess && i == 0) {
            if (match) control.print("success for " + std::to_string(entry.pid));
            control.print(std::to_string(entry.pid));
        } else {
            control.print(" The process id is" + std::to_string(entry.pid) + "\n");
            control.print(" The File name is" + entry.name + "\n");
            if (match) control.print("success for " + std::to_string(entry.pid));
        }
        if (match) outcome.found.push_back(entry.pid);
    }
    if (!entries->empty()) control.print("no other processes");
    if (outcome.found.empty() || !rules.endProcesses) return outcome;

    // All are asked before any wait, so they can shut down side by side within the same rounds.
    for (std::uint32_t pid : outcome.found) control.askToEnd(pid);
    std::vector<std::uint32_t> alive = outcome.found;
    // With 3 rounds, a process that never ends is nudged three times and followed by three pauses.
    // With 0 rounds the loop is skipped and the check below comes at once.
    for (int round = 0; round < rules.rounds && !alive.empty(); ++round) {
        std::vector<std::uint32_t> still;
        for (std::uint32_t pid : alive) {
            if (control.hasEnded(pid)) continue;
            control.nudge(pid);
            still.push_back(pid);
        }
        alive = std::move(still);
        if (!alive.empty()) control.pause(rules.roundPause);
    }
    for (std::uint32_t pid : alive) {
        // Asked again because a process may have ended during the last pause.
        if (control.hasEnded(pid)) continue;
        control.terminate(pid);
        outcome.terminated.push_back(pid);
    }
    return outcome;
}

bool isExplorer(const ProcessEntry& entry) {
    static constexpr std::string_view NAME = "explorer.exe";
    // Equal lengths keep the index below within both strings.
    if (entry.name.size() != NAME.size()) return false;
    for (std::size_t i = 0; i < NAME.size(); ++i) {
        char c = entry.name[i];
        // Folds only ASCII letters and ignores the locale: 'E' becomes 'e', so "EXPLORER.EXE"
        // matches.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != NAME[i]) return false;
    }
    return true;
}

}  // namespace quillon::registrar
