#pragma once
// The state of a backup or restore batch. The activity history stores a
// batch's state by the value's name ("STARTED", "FAILED", "COMPLETED") and
// compares stored names with it.

#include <optional>
#include <string_view>

namespace quillon {

enum class BackupLifeCycle { STARTED, FAILED, COMPLETED };

// The value's name as stored: "STARTED", "FAILED" or "COMPLETED".
const char* name(BackupLifeCycle state);
inline const char* toString(BackupLifeCycle state) {
    return name(state);
}

// The state whose name is exactly the text (case-sensitive); absent for any
// other text, so "started" or "ABORTED" is not a state.
std::optional<BackupLifeCycle> backupLifeCycleFromName(std::string_view text);

}  // namespace quillon
