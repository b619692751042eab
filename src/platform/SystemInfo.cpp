/*
 * Works out the share of memory in use from the text of a meminfo report. The path version only
 * reads the file and hands its text to the text version, which picks out two figures and does the
 * arithmetic. A report that cannot be read or used gives an absent value.
 */
#include "platform/SystemInfo.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/Files.h"

namespace quillon::platform {

namespace {

// The number after "<key>:" at the start of a line (the unit after it is
// ignored: both figures are in the same unit).
std::optional<std::uint64_t> figure(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // The colon must follow the key directly, so a longer name that merely begins with the key
        // is passed over.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        line.remove_prefix(key.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec != std::errc() || ptr == line.data()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> SystemInfo::usedMemoryPercentOf(std::string_view meminfoText) {
    const auto total = figure(meminfoText, "MemTotal");
    const auto available = figure(meminfoText, "MemAvailable");
    // An available figure above the total is refused because the unsigned subtraction below would
    // wrap. With 16000 and 4000 the result is 12000 * 100 / 16000 = 75.
    if (!total || !available || *total == 0 || *available > *total) return std::nullopt;
    return static_cast<double>(*total - *available) * 100.0 / static_cast<double>(*total);
}

std::optional<double> SystemInfo::usedMemoryPercent(const std::filesystem::path& meminfo) {
    try {
        return usedMemoryPercentOf(readWholeFile(meminfo));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace quillon::platform
