#pragma once
// Texts the windows show: shortened file names, counters and the dates of the
// status page and the activity history.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/Text.h"

namespace quillon {

// The name whole when it has at most maxChars characters, else its first
// maxChars characters followed by "...". Characters are Unicode characters of
// the UTF-8 text (a byte that starts no valid sequence counts as one), so a
// cut never splits a sequence.
std::string shortenName(const std::string& name, std::size_t maxChars);

// A time as "d MMM HH:mm:ss" in local time with English month names
// ("3 Feb 09:05:07"), whatever the locale.
std::string activityDate(std::chrono::system_clock::time_point time);
// The same for milliseconds since 1970.
std::string activityDateMillis(std::int64_t millis);

// A counter text as shown: "0/0" for a missing or "null" counter, else as stored.
std::string counterText(const Text& counter);

}  // namespace quillon
