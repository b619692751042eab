// Corvana-Quillon-Extensions: registers (or unregisters) the three components
// with corvana-regsvr32 beside it. The user's running file manager is listed
// and left alone: it may be copying files, and it loads the menu module when
// it next starts.
#include <filesystem>
#include <iostream>

#include "registrar/LinuxProcessControl.h"
#include "registrar/RunRegistrar.h"

int main(int argc, char** argv) {
    using namespace quillon::registrar;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path tool = self.parent_path() / "corvana-regsvr32";
    LinuxProcessControl control;
    StopRules rules;
    rules.isFileManager = isLinuxFileManager;
    rules.endProcesses = false;
    return runRegistrar(argc > 0 ? argv[0] : "Corvana-Quillon-Extensions", arguments, control, rules, tool, std::cout,
                        std::cerr);
}
