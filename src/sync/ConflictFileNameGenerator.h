#pragma once
// The name a local file is kept under when a download would replace a
// version the user changed: report.docx becomes
// report(conflict1700000000000).docx. A name that would not fit the file
// system's limit of 255 bytes loses the end of its stem (never inside a
// UTF-8 sequence); the marker and the extension stay whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/fs/SyncPath.h"

namespace quillon {

class ConflictFileNameGenerator {
  public:
    ConflictFileNameGenerator() = delete;

    // The longest file name (in bytes) the file systems we sync on take.
    static constexpr std::size_t kMaxNameBytes = 255;

    // The conflict name with the platform clock's current time.
    static std::string generateConflictFileName(std::string_view name);
    // The conflict name with the given time (milliseconds since 1970): before
    // the last "." when that dot is not the first character, else at the end.
    static std::string generateConflictFileName(std::string_view name, std::int64_t millis);
    // Renames the entry `name` of the folder to a free conflict name (the
    // platform clock's time, counted up past names taken) and answers that
    // name; absent when none was free. Throws what the rename throws.
    static std::optional<std::string> renameToConflictName(const fs::SyncFolder& folder, const std::string& name);
};

}  // namespace quillon
