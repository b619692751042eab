#pragma once
// The text of the settings files: a properties text written one byte per
// character (so only ASCII), lines ending in CR LF:
//
//     #
//     #Sat Dec 12 18:46:36 UTC 2026
//     key=value
//
// Keys and values are escaped (\\ \t \n \r \f, a backslash before = : # !, a
// blank escaped anywhere in a key but only first in a value, \uXXXX for every
// other character below U+0020 or above U+007E). Reading accepts any
// properties text. In memory, texts are UTF-8.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillon {

using PropertiesTable = std::map<std::string, std::string>;

// A settings text that cannot be read (a malformed \uXXXX escape).
class SettingsTextException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The date line's text for a time in milliseconds since 1970, in the local
// time zone: "Sat Dec 12 18:46:36 UTC 2026".
std::string settingsDateText(std::int64_t millis);

// The whole text: the "#" line, the date line and one line per entry.
std::string writeSettingsText(const PropertiesTable& table, std::int64_t nowMillis);

// Parses a properties text taken as ISO 8859-1 bytes. Throws
// SettingsTextException when a \u is not followed by four hexadecimal digits.
PropertiesTable readSettingsText(std::string_view bytes);

}  // namespace quillon
