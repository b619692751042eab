#pragma once
// Absent and empty texts are different things in this system (a field never
// set prints "null", a field set to "" prints nothing), so texts that may be
// absent are std::optional<std::string>.
#include <optional>
#include <string>

namespace quillon {

using Text = std::optional<std::string>;

// The text form of a value that may be absent: the value, or "null".
inline std::string orNull(const Text& t) {
    return t ? *t : std::string("null");
}

// The value, or the empty text when absent.
inline std::string orEmpty(const Text& t) {
    return t ? *t : std::string();
}

}  // namespace quillon
