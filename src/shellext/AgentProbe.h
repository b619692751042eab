#pragma once
// Whether the agent runs, as the menu extension asks it: through a seam, so
// the agent's own liveness probe can take the place of the local one.

#include <filesystem>

namespace quillon::shellext {

using AgentProbe = bool (*)(const std::filesystem::path& lockFile);

// The probe in use (the local one unless replaced).
AgentProbe agentProbe();
void setAgentProbe(AgentProbe probe);

// The local probe: the lock file opened for reading without creating it; a
// shared lock that cannot be taken at once means another process holds it.
bool lockFileIsHeld(const std::filesystem::path& lockFile);

}  // namespace quillon::shellext
