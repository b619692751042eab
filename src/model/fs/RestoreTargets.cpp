#include "model/fs/RestoreTargets.h"

#include <system_error>

#include "model/fs/FileNameRules.h"

namespace quillon {

namespace fsys = std::filesystem;

std::optional<fsys::path> RestoreTargets::resolveDestination(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    const fsys::path given(text);
    if (!given.is_absolute()) return std::nullopt;
    std::error_code ec;
    fsys::path resolved = fsys::canonical(given, ec);
    if (ec || !fsys::is_directory(resolved, ec) || ec) return std::nullopt;
    return resolved;
}

std::string RestoreTargets::driveSafeName(std::string_view name, std::string_view drive) {
    std::string out;
    out.reserve(name.size() + 8);
    for (char c : name) {
        if (c == ':') {
            out += drive;
        } else {
            out += c;
        }
    }
    return out;
}

bool RestoreTargets::isPlainName(std::string_view name) {
    return fs::isPlainFileName(name, true) && !fs::hasControlCharacter(name);
}

std::optional<fsys::path> RestoreTargets::folderBelow(const fsys::path& destination, std::string_view name) {
    const std::string safe = driveSafeName(name);
    if (!isPlainName(safe)) return std::nullopt;
    return destination / safe;
}

bool RestoreTargets::hasEntries(const fsys::path& folder) {
    std::error_code ec;
    fsys::directory_iterator it(folder, ec);
    return !ec && it != fsys::directory_iterator();
}

}  // namespace quillon
