/*
 * Converts single scalar values for the record engine: readField passes a child's text to
 * parseFloat or parseBoolean, and appendValue adds a float to a record's text form.
 */
#include "model/xml/XmlRecord.h"

#include <cmath>

namespace quillon::xml::detail {

float parseFloat(std::string_view text, const char* name) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    float value = 0.0F;
    // from_chars reads the C locale's form whatever the process locale is.
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
    // from_chars accepts "inf", "nan" and a mere numeric prefix such as "1.5x", so the end and
    // finiteness are checked too. "+-1" loses its plus, parses as -1 and is caught by the last
    // test.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value) ||
        (text.front() == '+' && digits.front() == '-')) {
        throw XmlError("<" + std::string(name) + "> \"" + std::string(text) + "\" is not a number");
    }
    return value;
}

bool parseBoolean(std::string_view text) {
    static constexpr std::string_view kTrue = "true";
    // Surrounding spaces count: " true" has five characters and reads as false.
    if (text.size() != kTrue.size()) return false;
    for (std::size_t i = 0; i < kTrue.size(); ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kTrue[i]) return false;
    }
    return true;
}

void appendValue(std::string& out, float f) {
    char digits[48];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, f);
    if (ec == std::errc()) out.append(digits, end);
}

}  // namespace quillon::xml::detail
