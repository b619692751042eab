#pragma once
// The view-models' world: a user profile in a temporary folder with settings
// written once (so commits and reads go to real files), the status holder at
// its start values, and the zone pinned to UTC.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FakeAgentControl.h"
#include "agent/MessageService.h"
#include "model/NotificationHelper.h"
#include "platform/WorkerPool.h"
#include "settings/SettingsFixture.h"
#include "support/TimeScale.h"
#include "windows/model/AgentLink.h"
#include "windows/model/IntervalLists.h"

namespace quillon::testing {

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

    // The agent's control and the pool the windows post to (no feed).
    AgentLink link() const { return AgentLink{nullptr, control, workers}; }
    // The timer re-arms asked for, once every job posted so far has run.
    int syncResets() { return settledCount("resetSyncTimer"); }
    int backupResets() { return settledCount("resetBackupTimer"); }
    int settledCount(const std::string& what) {
        EXPECT_TRUE(eventually([&] { return workers->pending() == 0; }, std::chrono::milliseconds(10000)));
        return control->count(what);
    }

    std::shared_ptr<RecordingMessageService> messages = std::make_shared<RecordingMessageService>();
    std::shared_ptr<FakeAgentControl> control = std::make_shared<FakeAgentControl>();
    std::shared_ptr<WorkerPool> workers = std::make_shared<WorkerPool>("TestWindows", 2);
};

}  // namespace quillon::testing
