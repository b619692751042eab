/*
 * Turns a backup state into its stored name and back, both directions going through name().
 */
#include "model/BackupLifeCycle.h"

#include <array>

namespace quillon {

namespace {

// The lookup by name walks this list, so a state missing here would be written by name() but never
// read back.
constexpr std::array kAll{BackupLifeCycle::STARTED, BackupLifeCycle::FAILED, BackupLifeCycle::COMPLETED};

}  // namespace

const char* name(BackupLifeCycle state) {
    switch (state) {
        case BackupLifeCycle::STARTED:
            return "STARTED";
        case BackupLifeCycle::FAILED:
            return "FAILED";
        case BackupLifeCycle::COMPLETED:
            return "COMPLETED";
    }
    return "";  // not reached: every value is named above
}

std::optional<BackupLifeCycle> backupLifeCycleFromName(std::string_view text) {
    for (BackupLifeCycle state : kAll) {
        if (text == name(state)) {
            return state;
        }
    }
    return std::nullopt;
}

}  // namespace quillon
