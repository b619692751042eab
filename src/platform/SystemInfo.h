#pragma once
// Figures of the machine the agent runs on, read from the kernel's own
// reports.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillon::platform {

class SystemInfo {
  public:
    SystemInfo() = delete;

    // Used physical memory in percent: (MemTotal - MemAvailable) x 100 /
    // MemTotal of the meminfo report. Absent when the report cannot be read
    // or lacks either figure (or MemTotal is 0).
    static std::optional<double> usedMemoryPercent(const std::filesystem::path& meminfo = "/proc/meminfo");
    // The same from the report's text.
    static std::optional<double> usedMemoryPercentOf(std::string_view meminfoText);
};

}  // namespace quillon::platform
