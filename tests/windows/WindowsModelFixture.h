#pragma once
// The view-models' world: a user profile in a temporary folder with settings
// written once (so commits and reads go to real files), the status holder at
// its start values, and the zone pinned to UTC.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "agent/MessageService.h"
#include "model/NotificationHelper.h"
#include "settings/SettingsFixture.h"
#include "windows/model/IntervalLists.h"

namespace quillon::testing {

// Counts the timer re-arms it is asked for.
class CountingTimerResetter final : public TimerResetter {
  public:
    void resetSyncTimer() override { ++syncResets; }
    void resetBackupTimer() override { ++backupResets; }
    int syncResets = 0;
    int backupResets = 0;
};

class WindowsModelFixture : public SettingsFixture {
  protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        NotificationHelper::resetAll();
        SettingHelper::setCloudName(std::string("cloud.example"));
        SettingHelper::setActivityDBUrl((dir / "ActivityTable").string());
    }
    void TearDown() override { NotificationHelper::resetAll(); }

    // Stores the intervals and switches as if committed earlier.
    void store(std::int32_t sync, std::int32_t backup, bool syncOn = true, bool backupOn = true) {
        SettingHelper::setTempCheckOssoryForUpdateTimerInMins(sync);
        SettingHelper::setTempBackUpIntervalInMins(backup);
        SettingHelper::setTempEnableQuillon(syncOn);
        SettingHelper::setTempEnableAutomaticBackUp(backupOn);
        ASSERT_TRUE(SettingHelper::applyChangesToSharedPreferences(true));
        ASSERT_EQ(SettingHelper::getCheckOssoryForUpdateTimerInMins(), sync);
    }
    // The settings file becomes a folder: every later commit fails.
    void breakSettingsFile() {
        std::filesystem::remove(userFile());
        std::filesystem::create_directories(userFile() / "blocked");
    }

    std::shared_ptr<RecordingMessageService> messages = std::make_shared<RecordingMessageService>();
    std::shared_ptr<CountingTimerResetter> timers = std::make_shared<CountingTimerResetter>();
};

}  // namespace quillon::testing
