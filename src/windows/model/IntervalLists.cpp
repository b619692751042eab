/*
 * Turns an interval in minutes into list selections and back, and stores the sync and backup
 * preferences. For display, minutes are split into texts and show selects an item where the text
 * matches one; for Apply, selectedValue reads the items back and the sum in minutes results, with
 * -1 for no change. Every commit first sets a pending value, then writes the pending values
 * through one shared method. The interval commits touch the status line and queue the timer
 * restart only after that write has succeeded.
 */
#include "windows/model/IntervalLists.h"

#include <algorithm>
#include <charconv>

#include "agent/MessageService.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {
constinit const logging::FileLogger intervalListsLog{"PreferencesView"};

// The upper bound is included, and step must be positive or the loop does not end; numbers(0, 55,
// 5) gives twelve items.
std::vector<std::string> numbers(int from, int to, int step) {
    std::vector<std::string> items;
    for (int i = from; i <= to; i += step) items.push_back(std::to_string(i));
    return items;
}
}  // namespace

namespace IntervalLists {

std::optional<std::int32_t> selectedValue(const ListState& list) {
    if (!list.selected) return std::nullopt;
    std::int32_t v = 0;
    const auto& s = *list.selected;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be a number: "15" gives 15, while "15m", an empty text or a value too
    // large for 32 bits gives none.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string> syncHourItems() {
    return numbers(0, 11, 1);
}
std::vector<std::string> backupDayItems() {
    return numbers(0, 7, 1);
}
std::vector<std::string> backupHourItems() {
    return numbers(0, 23, 1);
}
std::vector<std::string> minuteItems() {
    return numbers(0, 55, 5);
}

// 135 minutes become "2" and "15".
SyncTexts syncTexts(std::int32_t minutes) {
    return {std::to_string(minutes / 60), std::to_string(minutes % 60)};
}

// Hours are taken modulo 24 because full days have their own list: 1500 minutes are 1 day, 25 % 24
// = 1 hour and 0 minutes.
BackupTexts backupTexts(std::int32_t minutes) {
    return {std::to_string(minutes / 1440), std::to_string(minutes / 60 % 24), std::to_string(minutes % 60)};
}

ListState show(const std::vector<std::string>& items, const std::string& text, bool enabled) {
    ListState state;
    state.enabled = enabled;
    if (std::find(items.begin(), items.end(), text) != items.end()) state.selected = text;
    return state;
}

std::int32_t syncApplyInterval(const ListState& hours, const ListState& minutes) {
    std::int32_t h = 0;
    // Minutes count as 1 when none is selected, so hours "2" alone gives 121, not 120. Only an
    // explicit "0" in both lists gives 0, which applySyncInterval refuses.
    std::int32_t m = 1;
    int selected = 0;
    if (auto v = selectedValue(hours)) {
        h = *v * 60;
        ++selected;
    }
    if (auto v = selectedValue(minutes)) {
        m = *v;
        ++selected;
    }
    // The minutes list's enabled flag stands for the whole group; when it is off, the selections
    // are ignored.
    if (!minutes.enabled || selected == 0) return -1;
    return h + m;
}

// A missing minute counts as 1 only if a day or an hour is selected: day "1" alone gives 1440 + 0
// + 1 = 1441, and no selection at all gives -1.
std::int32_t backupApplyInterval(const ListState& days, const ListState& hours, const ListState& minutes) {
    std::int32_t d = 0;
    std::int32_t h = 0;
    const auto dv = selectedValue(days);
    const auto hv = selectedValue(hours);
    if (dv) d = *dv * 1440;
    if (hv) h = *hv * 60;
    std::int32_t m = 0;
    if (auto v = selectedValue(minutes)) {
        m = *v;
    } else if (dv || hv) {
        m = 1;
    } else {
        return -1;
    }
    if (!minutes.enabled) return -1;
    return d + h + m;
}

}  // namespace IntervalLists

PreferenceCommits::PreferenceCommits(std::shared_ptr<MessageService> messages, AgentLink agent)
    : messages_(std::move(messages)), agent_(std::move(agent)) {}

void PreferenceCommits::rearm(void (AgentControl::*reset)(), const char* what) {
    if (!agent_.control || !agent_.workers) return;
    // The job captures the control and the method pointer but not this object, so it does not
    // depend on the page still existing. If the pool takes no more jobs, the saved setting stands
    // and the log alone tells of it.
    if (!agent_.workers->post([control = agent_.control, reset](std::stop_token) { ((*control).*reset)(); }))
        intervalListsLog()->warn("The {} timer is not re-armed: the agent is ending", what);
}

bool PreferenceCommits::commit(const char* what) {
    if (SettingHelper::applyChangesToSharedPreferences(true)) return true;
    intervalListsLog()->error("The {} settings could not be saved", what);
    // The pending values go back to the stored ones: nothing half-applied
    // waits for the next commit.
    SettingHelper::refresh();
    if (messages_) messages_->warning(PreferenceTexts::NOT_SAVED_TITLE, PreferenceTexts::NOT_SAVED_TEXT);
    return false;
}

CommitResult PreferenceCommits::applySyncInterval(std::int32_t interval, bool enabled) {
    CommitResult result = CommitResult::Refused;
    if (interval == 0) {
        if (messages_) messages_->information(PreferenceTexts::INVALID_TITLE, PreferenceTexts::INVALID_TEXT);
    } else {
        result = applySyncSettingChanges(interval, enabled);
    }
    intervalListsLog()->debug("Clicked");
    return result;
}

CommitResult PreferenceCommits::applySyncSettingChanges(std::int32_t minutes, bool enabled) {
    // Held until the method returns, so the pending value, the write and the follow-up steps of
    // two calls cannot interleave.
    std::lock_guard pageLock(syncPageLock_);
    // With -1 the pending interval stays as it is, but the commit and the timer restart still run.
    if (minutes != -1) SettingHelper::setTempCheckOssoryForUpdateTimerInMins(minutes);
    if (!commit("sync")) return CommitResult::NotSaved;
    if (enabled && agent_.control) agent_.control->showIdleSyncState(true);
    rearm(&AgentControl::resetSyncTimer, "sync");
    if (messages_) messages_->information(PreferenceTexts::SAVED_TITLE, PreferenceTexts::SYNC_SAVED_TEXT);
    return CommitResult::Saved;
}

CommitResult PreferenceCommits::applyBackupInterval(std::int32_t interval, bool enabled) {
    if (interval == 0) {
        if (messages_) messages_->information(PreferenceTexts::INVALID_TITLE, PreferenceTexts::INVALID_TEXT);
        return CommitResult::Refused;
    }
    return applyChangesToBackupSettings(interval, enabled);
}

CommitResult PreferenceCommits::applyChangesToBackupSettings(std::int32_t minutes, bool enabled) {
    if (minutes != -1) SettingHelper::setTempBackUpIntervalInMins(minutes);
    if (!commit("backup")) return CommitResult::NotSaved;
    // Unlike the sync page, which calls this only when enabled, the backup page passes the flag on
    // in both cases.
    if (agent_.control) agent_.control->showIdleSyncState(enabled);
    rearm(&AgentControl::resetBackupTimer, "backup");
    if (messages_) messages_->information(PreferenceTexts::SAVED_TITLE, PreferenceTexts::BACKUP_SAVED_TEXT);
    return CommitResult::Saved;
}

CommitResult PreferenceCommits::setSyncEnabled(bool enabled) {
    intervalListsLog()->debug("Enable or Disable Quillon - Selected");
    SettingHelper::setTempEnableQuillon(enabled);
    // A switch neither restarts a timer nor shows a success box; commit itself reports a failure
    // to the user.
    return commit("sync") ? CommitResult::Saved : CommitResult::NotSaved;
}

CommitResult PreferenceCommits::setBackupEnabled(bool enabled) {
    SettingHelper::setTempEnableAutomaticBackUp(enabled);
    return commit("backup") ? CommitResult::Saved : CommitResult::NotSaved;
}

}  // namespace quillon
