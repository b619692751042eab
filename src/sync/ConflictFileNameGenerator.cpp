#include "sync/ConflictFileNameGenerator.h"

#include "platform/Platform.h"

namespace quillon {

std::string ConflictFileNameGenerator::generateConflictFileName(std::string_view name) {
    return generateConflictFileName(name, platform::current().clock().nowMillis());
}

std::string ConflictFileNameGenerator::generateConflictFileName(std::string_view name, std::int64_t millis) {
    const std::string mark = "(conflict" + std::to_string(millis) + ")";
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) {
        std::string out(name.substr(0, dot));
        out += mark;
        out += name.substr(dot);
        return out;
    }
    return std::string(name) + mark;
}

}  // namespace quillon
