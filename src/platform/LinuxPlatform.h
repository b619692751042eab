#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/Platform.h"

namespace quillon::platform {

class SystemClock final : public Clock {
  public:
    std::int64_t nowMillis() const override;
    std::int64_t steadyMillis() const override;
};

class RealSleeper final : public Sleeper {
  public:
    bool sleepFor(std::chrono::milliseconds duration, std::stop_token stop = {}) override;
};

class LinuxPlatform final : public Platform {
  public:
    std::string osName() const override;
    std::string fileSeparator() const override { return "/"; }
    std::string homeFolder() const override;
    std::string appDataFolder() const override;
    std::string tempFolder() const override;
    std::string userName() const override;
    std::string hostName() const override;
    std::optional<std::string> getEnv(const std::string& name) const override;
    std::vector<FileSystemRoot> fileSystemRoots() const override;
    Clock& clock() override { return clock_; }
    Sleeper& sleeper() override { return sleeper_; }

  private:
    SystemClock clock_;
    RealSleeper sleeper_;
};

// Answers whether the block device "major:minor" is removable (tests pass a fake).
using RemovableProbe = std::function<bool(std::string_view majorMinor)>;

// The real probe: /sys/dev/block/<major:minor> (or its parent disk) says
// removable=1, or the device sits below a USB controller.
bool sysfsIsRemovable(std::string_view majorMinor);

// Parses the text of /proc/self/mountinfo into roots with their kind; sizes
// are left 0. Later mounts over the same point replace earlier ones.
std::vector<FileSystemRoot> parseMountInfo(std::string_view text, const RemovableProbe& isRemovable);

// Classifies a file-system type (and device) without looking at the block device.
RootKind classifyFsType(std::string_view fsType, std::string_view device);

// The type name of a kernel or runtime file system known by the magic number
// that statfs(2) gives for it ("proc", "cgroup2", "overlay", "tmpfs", ...);
// empty for any other file system, which the number alone does not tell
// apart from user storage.
std::string_view pseudoTypeOfMagic(std::uint64_t magic);

}  // namespace quillon::platform
