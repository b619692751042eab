// Corvana-Quillon-Extensions: registers (or unregisters) the three components
// with corvana-regsvr32 beside it. The user's running file manager is listed
// and left alone: it may be copying files, and it loads the menu module when
// it next starts.
#include <filesystem>
#include <iostream>

#include "platform/CommandLine.h"
#include "registrar/LinuxProcessControl.h"
#include "registrar/RunRegistrar.h"

int main(int argc, char** argv) {
    using namespace quillon::registrar;
    const std::vector<std::string> arguments = quillon::platform::wordsOf(argc, argv);
    // --help and --version with the registrar's own usage text ("usage: "
    // name synopsis, then its further lines); any other command line goes to
    // the registrar's planning (its usage text and exit 2 for too few words).
    const std::string name = "Corvana-Quillon-Extensions";
    const std::string text = usageText(name, false);
    const std::size_t synopsisAt = std::string("usage: ").size() + name.size() + 1;
    const std::size_t lineEnd = text.find('\n');
    const quillon::platform::ProgramUsage help{name, text.substr(synopsisAt, lineEnd - synopsisAt),
                                               text.substr(lineEnd + 1), QN_BUILD_VERSION};
    if (const auto answered = quillon::platform::answerHelpOrVersion(arguments, help, std::cout)) return *answered;
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path tool = self.parent_path() / "corvana-regsvr32";
    LinuxProcessControl control;
    StopRules rules;
    rules.isFileManager = isLinuxFileManager;
    rules.endProcesses = false;
    rules.listEveryProcess = false;
    return runRegistrar(argc > 0 ? argv[0] : name, arguments, control, rules, tool, std::cout, std::cerr);
}
