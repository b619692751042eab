#pragma once
// Helpers shared by the files of PolicyManagementServerHelper (not for other users).

#include <string>
#include <string_view>

#include "model/Ascii.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace quillon::policy_detail {

inline constinit const logging::FileLogger log{"PolicyManagementServerHelper"};

// Whether the policy folders follow the Windows rules: the platform layer
// decides, never the os name the settings send to the server.
inline bool windowsRules() {
    return platform::current().isWindows();
}

}  // namespace quillon::policy_detail
