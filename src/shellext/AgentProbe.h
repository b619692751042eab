#pragma once
// Whether the agent runs, as the menu extension asks it: the agent's own
// probe of its single-instance lock, behind a seam that tests can replace.

#include <filesystem>

namespace quillon::shellext {

using AgentProbe = bool (*)(const std::filesystem::path& lockFile);

// The probe in use (the agent's own unless replaced).
AgentProbe agentProbe();
void setAgentProbe(AgentProbe probe);

// The agent's probe (platform::agentIsRunning): the lock file opened for
// reading without creating it; a shared lock that cannot be taken at once
// means the agent holds it.
bool lockFileIsHeld(const std::filesystem::path& lockFile);

}  // namespace quillon::shellext
