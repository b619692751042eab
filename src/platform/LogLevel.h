#pragma once
// The lowest level the agent's loggers write (debug unless set), for the
// loggers made so far and those made later. Set once at start from the
// logging configuration file.

#include <spdlog/common.h>

#include <optional>
#include <string_view>

namespace quillon::logging {

void setLevel(spdlog::level::level_enum level);
spdlog::level::level_enum currentLevel();
// "debug", "info", "warn" or "error" (letter case ignored); absent otherwise.
std::optional<spdlog::level::level_enum> parseLevel(std::string_view name);

}  // namespace quillon::logging
