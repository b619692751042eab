#include "sync/ConflictFileNameGenerator.h"

#include "model/Utf8.h"
#include "platform/Platform.h"

namespace quillon {

namespace {

// The longest head of the text of at most `room` bytes that does not end
// inside a UTF-8 sequence (a byte that is not UTF-8 counts on its own).
std::string_view headOf(std::string_view text, std::size_t room) {
    if (text.size() <= room) return text;
    std::size_t end = 0;
    while (end < text.size()) {
        char32_t cp = 0;
        std::size_t length = decodeUtf8(text, end, cp);
        if (length == 0) length = 1;
        if (end + length > room) break;
        end += length;
    }
    return text.substr(0, end);
}

}  // namespace

std::string ConflictFileNameGenerator::generateConflictFileName(std::string_view name) {
    return generateConflictFileName(name, platform::current().clock().nowMillis());
}

std::string ConflictFileNameGenerator::generateConflictFileName(std::string_view name, std::int64_t millis) {
    const std::string mark = "(conflict" + std::to_string(millis) + ")";
    const std::size_t dot = name.rfind('.');
    std::string_view stem = name, extension;
    if (dot != std::string_view::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    // An extension that leaves no room for a stem is cut like the rest of
    // the name.
    if (mark.size() + extension.size() >= kMaxNameBytes) {
        stem = name;
        extension = {};
    }
    std::string out(headOf(stem, kMaxNameBytes - mark.size() - extension.size()));
    out += mark;
    out += extension;
    return out;
}

std::optional<std::string> ConflictFileNameGenerator::renameToConflictName(const fs::SyncFolder& folder,
                                                                           const std::string& name) {
    std::int64_t when = platform::current().clock().nowMillis();
    for (int tries = 0; tries < 1000; ++tries, ++when) {
        std::string kept = generateConflictFileName(name, when);
        if (folder.renameNoReplace(name, kept)) return kept;
    }
    return std::nullopt;
}

}  // namespace quillon
