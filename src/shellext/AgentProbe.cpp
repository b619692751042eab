#include "shellext/AgentProbe.h"

#include <atomic>

#include "platform/InstanceLock.h"

namespace quillon::shellext {

namespace {

std::atomic<AgentProbe> current{&lockFileIsHeld};

}  // namespace

// The agent's own probe of its single-instance lock.
bool lockFileIsHeld(const std::filesystem::path& lockFile) {
    return platform::agentIsRunning(lockFile);
}

AgentProbe agentProbe() {
    return current.load();
}

void setAgentProbe(AgentProbe probe) {
    current.store(probe != nullptr ? probe : &lockFileIsHeld);
}

}  // namespace quillon::shellext
