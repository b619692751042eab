#pragma once
// The install step of the service's own update. The install command (the
// package manager with the verified package) outlives the service, whose
// package scripts stop it and start it again: with systemd it runs in a
// transient unit of its own (systemd-run), without systemd detached in a
// session of its own. Either way a small shell runs it with standard input
// on /dev/null, its output going to INSTALL_OUTPUT and its exit status, once
// it has ended, to INSTALL_STATUS, both in the update folder of the state
// folder. The service that started it logs the outcome when it comes; one
// started since (the update restarted it) logs it at its next update run.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace quillon::UpdateInstall {

inline constexpr const char* INSTALL_OUTPUT = "install.log";
inline constexpr const char* INSTALL_STATUS = "install.status";
// The transient unit the command runs in under systemd (another name than
// the unit an older shipped command started itself).
inline constexpr const char* UNIT = "corvana-service-install";

// True when systemd manages this machine's services (as the package's
// scripts judge it).
bool underSystemd();

// The argument list that runs the command as described above, with its
// files in `folder`; `systemd` chooses the unit.
std::vector<std::string> wrapped(const std::vector<std::string>& command, const std::filesystem::path& folder,
                                 bool systemd);

// Starts the command; false and `why` when it could not be started (with
// systemd: systemd-run's own failure and output).
bool start(const std::vector<std::string>& command, const std::filesystem::path& folder, std::string& why);

// When an install has ended (its status file is there): logs "The service
// update was installed" or, as an error, "The service update failed (exit
// status N)", then its output (the last lines, each as outside text), and
// removes both files. True when an outcome was logged.
bool report(const std::filesystem::path& folder, const logging::Logger& log);

}  // namespace quillon::UpdateInstall
