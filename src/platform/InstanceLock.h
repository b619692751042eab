#pragma once
// The agent's single-instance lock: an exclusive flock on a file that stays
// open for the life of the process. The file is never deleted before it is
// locked; after locking, the open file must still be the one at the path
// (another process may have deleted and re-created it meanwhile), else the
// lock is taken again. Releasing deletes the file while it is still locked,
// so a process that waits on the old file finds it gone and starts over.
//
// Others may probe the lock (agentIsRunning): a shared lock held for an
// instant. A start that finds the lock taken therefore tries again for a
// short while before it gives up.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/UniqueFd.h"

namespace quillon::platform {

class InstanceLock {
  public:
    // How long a start that finds the lock taken keeps trying.
    static constexpr std::chrono::milliseconds RETRY_FOR{1000};

    // Takes the lock. Absent when another process holds it for the whole
    // retry time. Throws std::system_error when the file cannot be opened
    // (a folder, a symbolic link, no permission).
    static std::optional<InstanceLock> acquire(const std::filesystem::path& file,
                                               std::chrono::milliseconds retryFor = RETRY_FOR);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // Closes the file (the lock ends) without deleting it.
    ~InstanceLock();

    // Deletes the file while the lock is held, then closes it. Idempotent.
    // Throws std::system_error when the file cannot be deleted (the lock is
    // released all the same).
    void releaseAndDelete();
    bool held() const { return static_cast<bool>(fd_); }
    const std::filesystem::path& file() const { return file_; }

  private:
    InstanceLock(std::filesystem::path file, UniqueFd fd) : file_(std::move(file)), fd_(std::move(fd)) {}
    std::filesystem::path file_;
    UniqueFd fd_;
};

// True when an agent holds the lock file: the file is opened read-only (never
// created) and a shared lock is tried without waiting and released at once.
// False when the file does not exist or is not a regular file.
bool agentIsRunning(const std::filesystem::path& lockFile);

}  // namespace quillon::platform
