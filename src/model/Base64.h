#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// Standard Base64 (RFC 4648, "=" padding, no line breaks).
std::string base64Encode(std::string_view bytes);
// Decodes standard Base64; absent when the text is not valid Base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quillon
