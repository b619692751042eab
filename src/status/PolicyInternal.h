#pragma once
// Helpers shared by the files of PolicyManagementServerHelper (not for other users).

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon::policy_detail {

inline const logging::Logger& log() {
    static const logging::Logger l = logging::get("PolicyManagementServerHelper");
    return l;
}

inline std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

inline std::string toUpperAscii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

inline bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

// Whether the policy folders follow the Windows rules: the platform layer
// decides, never the os name the settings send to the server.
inline bool windowsRules() {
    return platform::current().isWindows();
}

}  // namespace quillon::policy_detail
