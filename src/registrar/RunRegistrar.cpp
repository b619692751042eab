/*
 * Carries out the plan made from the command line: it deals with the file manager first, then runs
 * the tool for one component after another. Messages go to the streams passed in, while
 * stopFileManager() prints through the process control. A failure is remembered and does not keep
 * later components from their turn.
 */
#include "registrar/RunRegistrar.h"

#include <system_error>

#include "platform/ProcessRunner.h"

namespace quillon::registrar {

namespace stdfs = std::filesystem;

int runRegistrar(const std::string& program, const std::vector<std::string>& arguments, ProcessControl& control,
                 const StopRules& rules, const stdfs::path& tool, std::ostream& out, std::ostream& err) {
    // Planned before anything is touched: an empty or too short command line returns without
    // looking at a process.
    const RegistrarPlan plan = planRegistrar(arguments);
    switch (plan.kind) {
        case RegistrarPlan::Kind::Nothing:
            return EXIT_DONE;
        case RegistrarPlan::Kind::Usage:
            err << usageText(program, rules.endProcesses);
            return EXIT_USAGE;
        case RegistrarPlan::Kind::Run:
            break;
    }
    const StopOutcome stop = stopFileManager(control, rules);
    out << "\n";
    if (!rules.endProcesses) {
        for (std::uint32_t pid : stop.found)
            out << "file manager " << pid << " keeps running: the menu appears when it next starts\n";
    }
    bool failed = false;
    for (const std::string& component : plan.components) {
        std::error_code ec;
        // The overload with an error code does not throw; a path that cannot be examined is
        // reported as missing.
        if (!stdfs::exists(component, ec)) {
            out << "missing component " << component << ": skipped\n";
            continue;
        }
        platform::ProcessSpec spec;
        spec.argv.push_back(tool.string());
        // The loop keeps the returned vector alive, so its strings can be moved out.
        for (std::string& a : toolArguments(plan.install, component)) spec.argv.push_back(std::move(a));
        spec.searchPath = false;
        spec.limits.total = TOOL_LIMIT;
        spec.limits.outputCap = 64 * 1024;
        try {
            const platform::ProcessOutcome outcome = platform::runProcess(spec);
            if (outcome.end == platform::ProcessEnd::Exited) {
                out << (plan.install ? "register " : "unregister ") << component << ": exit code " << outcome.exitCode
                    << "\n";
            } else {
                out << (plan.install ? "register " : "unregister ") << component << ": "
                    << platform::toString(outcome.end) << "\n";
            }
            // A tool that ended in any way other than success, not just one that could not be
            // started, decides the exit code.
            if (!outcome.succeeded()) failed = true;
        } catch (const std::system_error& e) {
            out << "cannot start " << tool.string() << ": " << e.what() << "\n";
            failed = true;
        }
    }
    out.flush();
    return failed ? EXIT_TOOL_FAILED : EXIT_DONE;
}

}  // namespace quillon::registrar
