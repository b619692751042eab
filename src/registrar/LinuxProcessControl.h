#pragma once
// The file manager's processes on Linux: listed from /proc by the name of
// their executable, held by a process handle (pidfd) from the first signal
// on, so a number reused by a new process is never signalled. Nothing here
// kills: a process asked to end and still running is left to end on its own.

#include <map>

#include "registrar/core/Registrar.h"

namespace quillon::registrar {

inline constexpr const char* LINUX_FILE_MANAGER = "nautilus";

// The executable's name is exactly "nautilus" and the process belongs to the
// calling user; never process 1 or ourselves.
bool isLinuxFileManager(const ProcessEntry& entry);

class LinuxProcessControl final : public ProcessControl {
  public:
    LinuxProcessControl() = default;
    ~LinuxProcessControl() override;
    LinuxProcessControl(const LinuxProcessControl&) = delete;
    LinuxProcessControl& operator=(const LinuxProcessControl&) = delete;

    std::optional<std::vector<ProcessEntry>> snapshot() override;
    void askToEnd(std::uint32_t pid) override;
    bool hasEnded(std::uint32_t pid) override;
    void nudge(std::uint32_t pid) override;
    void pause(std::chrono::milliseconds duration) override;
    void terminate(std::uint32_t pid) override;
    void print(std::string_view text) override;

  private:
    std::map<std::uint32_t, int> handles_;  // pid -> pidfd
};

// The user owning a process; unset when it cannot be read.
std::optional<std::uint32_t> ownerOf(std::uint32_t pid);

// The name of a process's executable; empty when it cannot be read.
std::string executableNameOf(std::uint32_t pid);

}  // namespace quillon::registrar
