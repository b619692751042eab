#pragma once
// Absent and empty texts are different things in this system (a field never
// set prints "null", a field set to "" prints nothing), so texts that may be
// absent are std::optional<std::string>.
#include <cstddef>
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

// True when the text is present and not empty.
inline bool hasText(const Text& t) {
    return t && !t->empty();
}

// "true" or "false".
inline const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Mixes the hash h into seed (for the hashes of records of several fields).
inline void hashCombine(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 12) + (seed >> 4);
}

}  // namespace quillon
