#pragma once
// The ASCII helpers live in the platform layer (platform/Ascii.h) so that it can use them too.

#include <string_view>

#include "model/Text.h"
#include "platform/Ascii.h"

namespace quillon::ascii {

// True when the text is present and equals the word but for the case of
// ASCII letters ("True" and "TRUE" are "true").
inline bool textEqualsIgnoreCase(const Text& text, std::string_view word) {
    return text && equalsIgnoreCase(*text, word);
}

// True when the text is present and reads "true" in any case.
inline bool isTrueText(const Text& text) {
    return textEqualsIgnoreCase(text, "true");
}

}  // namespace quillon::ascii
