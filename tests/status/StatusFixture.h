#pragma once
// A user profile in a temporary folder (SettingsFixture) with the tray bridge
// around it: a reset whose hooks and exit are recorded, the database folder
// and marker files of a registered agent, and, on request, a recording tray
// on a real user-interface thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/NotificationHelper.h"
#include "platform/ProcessExit.h"
#include "settings/SettingsFixture.h"
#include "status/DeviceReset.h"
#include "status/TrayView.h"
#include "status/UIHelper.h"
#include "status/UiDispatcher.h"

namespace quillon::testing {

// Waits until the condition holds or the time is up; the last answer.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class RecordingHooks : public ResetHooks {
  public:
    void stopSync() override { record("stopSync"); }
    void stopBackup() override { record("stopBackup"); }
    void stopLauncherTimers() override { record("stopLauncherTimers"); }
    void disposeTrayShells() override { record("disposeTrayShells"); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Runs in stopSync before it is recorded (a run that must end first).
    std::function<void()> onStopSync;
    // Whether the database folder was still there when the hooks ran.
    std::vector<bool> databaseSeen;
    std::string databaseFolder;

  private:
    void record(const std::string& call) {
        if (call == "stopSync" && onStopSync) onStopSync();
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        if (!databaseFolder.empty()) databaseSeen.push_back(std::filesystem::exists(databaseFolder));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class StatusFixture : public SettingsFixture {
  protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        NotificationHelper::setBackUpStarted(false);
        NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_IDLE), MinorStatus(6));
        SettingHelper::setUserHome(fake.home);
        SettingHelper::setBaseDBUrl(databaseFolder());
        hooks->databaseFolder = databaseFolder();
        UIHelper::setDeviceReset(std::make_shared<DeviceReset>(hooks, exit));
    }
    void TearDown() override { UIHelper::shutdown(); }

    std::string databaseFolder() const { return product() + "/databases"; }

    // A registered agent's files: databases, token, settings and markers.
    void registeredAgent() {
        writeFile(databaseFolder() + "/activity.db", "rows");
        writeFile(databaseFolder() + "/images/1700000000000.db", "snapshot");
        SettingHelper::setCloudName(Text("acme"));
        SettingHelper::setCurrentCloudIpAddress(Text("10.0.0.9"));
        ASSERT_TRUE(SettingHelper::applyChangesToSharedPreferences(true));
        SettingHelper::createTokenFile("token-of-the-device");
        for (const char* name : markerNames()) writeFile(settingsDir() + "/" + name, "x");
    }
    static std::vector<const char*> markerNames() {
        return {"SyncedFilesPaths.txt", "CorvanaFolderPath.txt", "UserValidityFile.txt"};
    }

    void trayUp() {
        view = std::make_shared<RecordingTrayView>();
        dispatcher = std::make_shared<EventLoopDispatcher>();
        UIHelper::setSystemTrayUI(view, dispatcher);
    }
    // Returns once everything queued before has run.
    void flushUi() {
        ASSERT_TRUE(dispatcher->postAndWait([] {}));
    }

    std::vector<std::pair<std::string, std::string>> balloons() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : view->events(RecordingTrayView::Event::Balloon)) out.emplace_back(e.first, e.second);
        return out;
    }

    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
    std::shared_ptr<platform::FakeProcessExit> exit = std::make_shared<platform::FakeProcessExit>();
    std::shared_ptr<RecordingTrayView> view;
    std::shared_ptr<EventLoopDispatcher> dispatcher;
};

}  // namespace quillon::testing
