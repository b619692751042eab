/*
 * Compares the intervals picked in the sync and backup lists with the stored ones and, when one
 * differs, asks the user whether to apply them. The lists are first reduced to minutes, with an
 * empty result for a list that can't be used; the decision then carries both intervals from the
 * comparison to the write. The settings are read and written in two separate holds of the class
 * lock, with the question between them.
 */
#include "windows/model/SaveQuestion.h"

#include <mutex>

#include "agent/MessageService.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {
constinit const logging::FileLogger saveQuestionLog{"ConsolidatedView"};

std::optional<std::int32_t> number(const ListState& list) {
    return IntervalLists::selectedValue(list);
}

// Empty when the minutes list is disabled or either list yields no number; 2 h and 30 min give
// 150.
std::optional<std::int32_t> syncValue(const std::optional<SyncListsState>& sync) {
    if (!sync || !sync->minutes.enabled) return std::nullopt;
    auto h = number(sync->hours);
    auto m = number(sync->minutes);
    if (!h || !m) return std::nullopt;
    return *h * 60 + *m;
}

// Here the hours list's enabled flag decides; 1 day, 2 h and 15 min give 1440 + 120 + 15 = 1575.
std::optional<std::int32_t> backupValue(const std::optional<BackupListsState>& backup) {
    if (!backup || !backup->hours.enabled) return std::nullopt;
    auto d = number(backup->days);
    auto h = number(backup->hours);
    auto m = number(backup->minutes);
    if (!d || !h || !m) return std::nullopt;
    return *d * 1440 + *h * 60 + *m;
}
}  // namespace

SaveDecision SaveQuestion::decide(std::int32_t storedSync, std::int32_t storedBackup,
                                  const std::optional<SyncListsState>& sync,
                                  const std::optional<BackupListsState>& backup) {
    // Starting from the stored values lets an unusable or zero choice keep its interval: stored 60
    // and 1440 with sync 150 and no backup give ask, 150, 1440.
    SaveDecision d{false, storedSync, storedBackup};
    if (auto v = syncValue(sync); v && *v != 0) {
        d.syncInterval = *v;
        if (*v != storedSync) d.ask = true;
    }
    if (auto v = backupValue(backup); v && *v != 0) {
        d.backupInterval = *v;
        if (*v != storedBackup) d.ask = true;
    }
    return d;
}

bool SaveQuestion::ask(MessageService& messages, const std::string& title, const std::optional<SyncListsState>& sync,
                       const std::optional<BackupListsState>& backup) {
    SaveDecision decision;
    {
        // This scope ends before the question, so the lock isn't held while the box waits for an
        // answer.
        std::lock_guard lock(SettingHelper::classLock());
        decision = decide(SettingHelper::getCheckOssoryForUpdateTimerInMins(), SettingHelper::getBackUpIntervalInMins(),
                          sync, backup);
    }
    if (!decision.ask) return false;
    if (messages.question(title, QUESTION)) {
        bool stored = false;
        {
            std::lock_guard lock(SettingHelper::classLock());
            // Both intervals are set, even if only one changed, before the single apply call.
            SettingHelper::setTempCheckOssoryForUpdateTimerInMins(decision.syncInterval);
            SettingHelper::setTempBackUpIntervalInMins(decision.backupInterval);
            stored = SettingHelper::applyChangesToSharedPreferences(true);
        }
        if (stored)
            saveQuestionLog()->info("Settings applied");
        else
            saveQuestionLog()->error("Settings could not be applied: the settings file was not written");
    } else {
        SettingHelper::refresh();
    }
    // True means the question was shown, whatever the answer and even if the write failed.
    return true;
}

}  // namespace quillon
