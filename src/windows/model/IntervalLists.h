#pragma once
// The interval lists of the sync and backup preference pages: the fixed items,
// an interval in minutes split into the lists' texts, the interval that Apply
// computes from the lists, and the commits of the two pages' switches and
// Apply buttons through the settings facade's pending values.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "windows/model/AgentLink.h"

namespace quillon {

class MessageService;

// The state of one read-only list: the selected item's text (none when the
// list shows a value that is not one of its items) and whether it is enabled.
struct ListState {
    std::optional<std::string> selected;
    bool enabled = true;
};

namespace IntervalLists {

std::vector<std::string> syncHourItems();    // "0" to "11"
std::vector<std::string> backupDayItems();   // "0" to "7"
std::vector<std::string> backupHourItems();  // "0" to "23"
std::vector<std::string> minuteItems();      // "0" to "55" in steps of 5

struct SyncTexts {
    std::string hours;
    std::string minutes;
};
struct BackupTexts {
    std::string days;
    std::string hours;
    std::string minutes;
};
SyncTexts syncTexts(std::int32_t minutes);
BackupTexts backupTexts(std::int32_t minutes);

// The state a list takes when given the text: the item selected when the
// text is one of `items`, none selected otherwise.
ListState show(const std::vector<std::string>& items, const std::string& text, bool enabled = true);

// The decimal value of the selected item; none without a selection.
std::optional<std::int32_t> selectedValue(const ListState& list);

// The interval Apply computes from the lists; -1 for "no change".
std::int32_t syncApplyInterval(const ListState& hours, const ListState& minutes);
std::int32_t backupApplyInterval(const ListState& days, const ListState& hours, const ListState& minutes);

}  // namespace IntervalLists

// The texts of the pages' boxes.
struct PreferenceTexts {
    static constexpr const char* INVALID_TITLE = "Invalid Choice";
    static constexpr const char* INVALID_TEXT =
        "You cannot have a sync interval of zero. Please select a different value";
    static constexpr const char* SAVED_TITLE = "Settings Saved";
    static constexpr const char* SYNC_SAVED_TEXT = "Sync settings updated";
    static constexpr const char* BACKUP_SAVED_TEXT = "Backup settings updated";
    static constexpr const char* NOT_SAVED_TITLE = "Settings not saved";
    static constexpr const char* NOT_SAVED_TEXT = "The settings could not be saved. Please try again.";
};

// What a commit came to.
enum class CommitResult {
    Refused,  // an interval of zero: nothing stored
    Saved,
    NotSaved,  // the settings could not be written: the pending values are
               // back to the stored ones, and the page shows the stored state
};

// The commits of one preference page. Boxes go to `messages`; the status line
// and the timer re-arm to the agent's control, the re-arm (which waits for
// the scheduler's lock) on a worker, never on the calling thread.
class PreferenceCommits {
  public:
    PreferenceCommits(std::shared_ptr<MessageService> messages, AgentLink agent);

    // Sync Apply with the interval the lists give: zero refused, else committed.
    CommitResult applySyncInterval(std::int32_t interval, bool enabled);
    // Commits a sync interval (-1: unchanged) under the page's lock.
    CommitResult applySyncSettingChanges(std::int32_t minutes, bool enabled);
    // Backup Apply (saveNewBackupFrequency's second half).
    CommitResult applyBackupInterval(std::int32_t interval, bool enabled);
    CommitResult applyChangesToBackupSettings(std::int32_t minutes, bool enabled);

    // The switches: store the new state at once. NotSaved puts the pending
    // values back; the caller then shows the stored state.
    CommitResult setSyncEnabled(bool enabled);
    CommitResult setBackupEnabled(bool enabled);

  private:
    bool commit(const char* what);
    void rearm(void (AgentControl::*reset)(), const char* what);

    std::shared_ptr<MessageService> messages_;
    AgentLink agent_;
    std::mutex syncPageLock_;
};

}  // namespace quillon
