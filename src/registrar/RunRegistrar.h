#pragma once
// One run of the registrar: the file manager stopped (or, without
// `rules.endProcesses`, only listed and left running), then the registration
// tool started once per component, by absolute path and argument vector.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "registrar/core/Registrar.h"

namespace quillon::registrar {

// The exit code: 0 done (also without arguments), 2 usage, 1 when a tool
// that was started failed. A missing component is reported and skipped.
int runRegistrar(const std::string& program, const std::vector<std::string>& arguments, ProcessControl& control,
                 const StopRules& rules, const std::filesystem::path& tool, std::ostream& out, std::ostream& err);

}  // namespace quillon::registrar
