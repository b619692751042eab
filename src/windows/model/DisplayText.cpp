/*
 * Turns names, times and counters into display text and keeps no state between calls. Name
 * shortening steps through the UTF-8 text one sequence at a time, and both date functions end in
 * the millisecond form, so they print alike.
 */
#include "windows/model/DisplayText.h"

#include <fmt/format.h>

#include "agent/LocalClock.h"

namespace quillon {

namespace {

// The length of the UTF-8 sequence starting at `pos`: 1 for a byte that
// starts no complete, valid sequence.
std::size_t sequenceLength(const std::string& text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    // A sequence cut off by the end of the text counts as one byte, so the loop below never reads
    // past the string.
    if (pos + length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string shortenName(const std::string& name, std::size_t maxChars) {
    std::size_t pos = 0;
    std::size_t chars = 0;
    while (pos < name.size() && chars < maxChars) {
        pos += sequenceLength(name, pos);
        ++chars;
    }
    // With maxChars 3, "abc" is used up and returned whole, while "abcd" stops at byte 3 and
    // becomes "abc...".
    if (pos >= name.size()) return name;
    return name.substr(0, pos) + "...";
}

std::string activityDate(std::chrono::system_clock::time_point time) {
    return activityDateMillis(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

std::string activityDateMillis(std::int64_t millis) {
    const LocalDateTime local = LocalClock::toLocal(millis);
    // Months count from 1: 1 gives (1 + 11) % 12 = 0, "Jan", and 12 gives 11, "Dec".
    return fmt::format("{} {} {:02}:{:02}:{:02}", local.day, MONTHS[(local.month + 11) % 12], local.hour, local.minute,
                       local.second);
}

std::string counterText(const Text& counter) {
    if (!counter || *counter == "null") return "0/0";
    return *counter;
}

}  // namespace quillon
