#pragma once
// The name a local file is kept under when a download would replace a
// version the user changed: report.docx becomes
// report(conflict1700000000000).docx.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

class ConflictFileNameGenerator {
  public:
    ConflictFileNameGenerator() = delete;

    // The conflict name with the platform clock's current time.
    static std::string generateConflictFileName(std::string_view name);
    // The conflict name with the given time (milliseconds since 1970): before
    // the last "." when that dot is not the first character, else at the end.
    static std::string generateConflictFileName(std::string_view name, std::int64_t millis);
};

}  // namespace quillon
