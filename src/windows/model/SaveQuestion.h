#pragma once
// The settings window's question on closing: whether the intervals its sync
// and backup pages show differ from the stored ones, and, when they do,
// storing both (Yes) or dropping every pending change (No).

#include <cstdint>
#include <memory>
#include <optional>

#include "windows/model/IntervalLists.h"

namespace quillon {

class MessageService;

struct SyncListsState {
    ListState hours;
    ListState minutes;
};
struct BackupListsState {
    ListState days;
    ListState hours;
    ListState minutes;
};

// The intervals to keep and whether to ask.
struct SaveDecision {
    bool ask = false;
    std::int32_t syncInterval = 0;
    std::int32_t backupInterval = 0;
    bool operator==(const SaveDecision&) const = default;
};

class SaveQuestion {
  public:
    static constexpr const char* QUESTION = "Do you want to save your changes?";

    // The comparison alone. A page that is absent, whose guarding list is
    // disabled, whose lists lack a selection or whose lists add up to 0
    // counts as unchanged and keeps its stored value.
    static SaveDecision decide(std::int32_t storedSync, std::int32_t storedBackup,
                               const std::optional<SyncListsState>& sync,
                               const std::optional<BackupListsState>& backup);

    // Reads the stored intervals, asks when one changed (title `title`) and
    // stores both (Yes) or refreshes the pending values (No). True when the
    // question was asked.
    static bool ask(MessageService& messages, const std::string& title, const std::optional<SyncListsState>& sync,
                    const std::optional<BackupListsState>& backup);
};

}  // namespace quillon
