/*
 * Answers whether the agent runs by testing the lock on its lock file, through an atomic function
 * pointer that can be swapped while other threads ask.
 */
#include "shellext/AgentProbe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quillon::shellext {

namespace {

std::atomic<AgentProbe> current{&lockFileIsHeld};

}  // namespace

bool lockFileIsHeld(const std::filesystem::path& lockFile) {
    const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bool held = false;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        // Other lock errors count as not held, so the agent is reported as not running.
        held = errno == EWOULDBLOCK;
    } else {
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return held;
}

AgentProbe agentProbe() {
    return current.load();
}

void setAgentProbe(AgentProbe probe) {
    current.store(probe != nullptr ? probe : &lockFileIsHeld);
}

}  // namespace quillon::shellext
