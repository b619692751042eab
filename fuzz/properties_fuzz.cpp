// The properties editor on arbitrary texts: after setting a key, the text
// reads back with that key holding the value and every other key unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "model/PropertyHelper.h"

using namespace quillon;

// Input: key and value (split at the first NUL byte, the key at most 64
// bytes), a second NUL, then the properties text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t keyEnd = input.find('\0');
    if (keyEnd == std::string_view::npos || keyEnd == 0 || keyEnd > 64) return 0;
    const std::size_t valueEnd = input.find('\0', keyEnd + 1);
    if (valueEnd == std::string_view::npos) return 0;
    const std::string key(input.substr(0, keyEnd));
    // Keys are the agent's own names: letters, digits, ".", "_" and "-".
    for (char c : key) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) return 0;
    }
    const std::string value(input.substr(keyEnd + 1, valueEnd - keyEnd - 1));
    const std::string_view text = input.substr(valueEnd + 1);

    const std::map<std::string, std::string> before = parseProperties(text);
    const std::string edited = setPropertyInText(text, key, value);
    const std::map<std::string, std::string> after = parseProperties(edited);

    auto it = after.find(key);
    if (it == after.end() || it->second != value) abort();
    for (const auto& [k, v] : before) {
        if (k == key) continue;
        auto other = after.find(k);
        if (other == after.end() || other->second != v) abort();
    }
    for (const auto& [k, v] : after) {
        if (k != key && before.count(k) == 0) abort();
    }
    return 0;
}
