#pragma once
// A launcher in this process: a user profile in a temporary folder
// (SettingsFixture), a manual timer clock, a fake process end, and seams that
// log what they are asked ("seam <call>") so a test reads the whole start-up
// order from the captured log. The tray's loop waits until the test closes it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentSeams.h"
#include "agent/MainLoopDispatcher.h"
#include "agent/QuillonLauncher.h"
#include "model/NotificationHelper.h"
#include "platform/Log.h"
#include "settings/SettingsFixture.h"
#include "settings/WindowsSettingsHelper.h"
#include "status/UIHelper.h"
#include "support/TimeScale.h"

namespace quillon::testing {

inline void seamLog(const std::string& call) {
    logging::get("FakeSeam")->info("seam {}", call);
}

class FakeRegistration : public RegistrationSeam {
  public:
    void loadRegistrationUI() override {
        seamLog("loadRegistrationUI");
        if (onWindow) onWindow();
    }
    void endRegistrationUI() override { seamLog("endRegistrationUI"); }
    void startSilentRegistration(const std::string& cloud, const std::string& device,
                                 const std::string& user) override {
        seamLog("startSilentRegistration " + cloud + "|" + device + "|" + user);
    }
    std::optional<std::string> awaitSilentRegistration() override {
        seamLog("awaitSilentRegistration");
        return onSilentRun ? onSilentRun() : std::nullopt;
    }
    // What the silent run did by its end: its failure, if any.
    std::function<std::optional<std::string>()> onSilentRun;
    std::function<void()> onWindow;  // what the user does in the window
};

class FakeScheduler : public SchedulerSeam {
  public:
    void initiateBackUpTimer() override { seamLog("initiateBackUpTimer"); }
    void initiateSyncTimer() override { seamLog("initiateSyncTimer"); }
    void stopSync() override { seamLog("stopSync"); }
    void stopBackup() override { seamLog("stopBackup"); }
    bool startBackupNow() override {
        seamLog("startBackupNow");
        return true;
    }
    bool startSyncNow() override {
        seamLog("startSyncNow");
        return true;
    }
    void stopBackupRun() override { seamLog("stopBackupRun"); }
};

class FakePolicyTimers : public PolicyTimersSeam {
  public:
    void initiateBackupPolicyTimer() override { seamLog("initiateBackupPolicyTimer"); }
    void initiateStatisticsTimer() override { seamLog("initiateStatisticsTimer"); }
    void initiateSyncPolicyTimer() override { seamLog("initiateSyncPolicyTimer"); }
    void refreshPolicies() override { seamLog("refreshPolicies"); }
};

class FakeListener : public ListenerSeam {
  public:
    void start(const std::string& port) override { seamLog("listener " + port); }
    void stop() override { seamLog("listener stop"); }
};

// The tray's loop is a MainLoopDispatcher on the launcher's thread; the test
// ends it with quit() (or the launcher's control().exit()).
class FakeTray : public TraySeam {
  public:
    explicit FakeTray(std::shared_ptr<MainLoopDispatcher> loop) : loop_(std::move(loop)) {}
    void loadSystemTray() override {
        // Logged before a waiter is woken: the test reads the lines then.
        seamLog("loadSystemTray");
        {
            std::lock_guard lock(mutex_);
            up_ = true;
        }
        cv_.notify_all();
        loop_->run();
        seamLog("tray closed");
    }
    void disposeSystrayUIShells() override { seamLog("disposeSystrayUIShells"); }
    void quit() override { loop_->quit(); }
    bool awaitUp() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, scaled(std::chrono::milliseconds(20000)), [&] { return up_; });
    }

  private:
    std::shared_ptr<MainLoopDispatcher> loop_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool up_ = false;
};

class LauncherFixture : public SettingsFixture {
  protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        NotificationHelper::resetAll();
        SettingHelper::restoreInitialValues();
    }
    void TearDown() override {
        if (runner.joinable()) {
            loop->quit();
            runner.join();
        }
        launcher.reset();
        UIHelper::shutdown();
    }

    // A registered profile: settings files with a cloud, an address and a
    // sync folder, and a token.
    void registeredProfile() {
        ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
        SettingHelper::setCloudName(Text("acme"));
        SettingHelper::setUserName(Text("alice"));
        SettingHelper::setCurrentCloudIpAddress(Text("127.0.0.1:9"));
        SettingHelper::setCorvanaSyncFolder(Text(fake.home + "/Corvana"));
        ASSERT_TRUE(SettingHelper::applyChangesToSharedPreferences(true));
        SettingHelper::createTokenFile("token-of-the-device");
    }

    QuillonLauncher::Options options() {
        QuillonLauncher::Options o;
        o.seams.registration = registration;
        o.seams.scheduler = std::make_shared<FakeScheduler>();
        o.seams.policyTimers = std::make_shared<FakePolicyTimers>();
        o.seams.listener = std::make_shared<FakeListener>();
        o.seams.tray = tray;
        o.seams.ui = loop;
        o.exit = agentExit;
        o.clock = clock;
        o.workingFolder = dir.path();
        o.initiateSettings = [this] {
            if (!WindowsSettingsHelper::initiateSettings()) return false;
            SettingHelper::setIsEnableBackupPolicy(backupPolicy);
            return true;
        };
        o.configureLogFiles = [](const std::filesystem::path&) {};
        o.serverUserName = [] { return std::optional<std::string>("server-alice"); };
        o.updateCloudAddress = [] { seamLog("updateCloudAddress"); };
        o.startDirectoryListener = [] { seamLog("startDirectoryListener"); };
        o.refreshDirectory = [] { seamLog("refreshDirectory"); };
        o.serviceEndpoint = "tcp://127.0.0.1:9";
        return o;
    }

    // Runs main() on a thread of its own (it becomes the tray's thread).
    void startLauncher(std::vector<std::string> args = {}) {
        launcher = std::make_unique<QuillonLauncher>(options());
        runner = std::thread([this, args] { code = launcher->main(args); });
    }
    int closeTray() {
        loop->quit();
        runner.join();
        return code;
    }

    // The texts of the launcher's and the seams' lines, in order.
    std::vector<std::string> startLines() const {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            if (line.logger == "QuillonLauncher" || line.logger == "FakeSeam") out.push_back(line.text);
        }
        return out;
    }

    Text backupPolicy = Text("true");
    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
    std::shared_ptr<platform::FakeProcessExit> end = std::make_shared<platform::FakeProcessExit>();
    std::shared_ptr<AgentExit> agentExit = std::make_shared<AgentExit>(end);
    std::shared_ptr<MainLoopDispatcher> loop = std::make_shared<MainLoopDispatcher>();
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>(loop);
    std::shared_ptr<FakeRegistration> registration = std::make_shared<FakeRegistration>();
    std::unique_ptr<QuillonLauncher> launcher;
    std::thread runner;
    int code = -1;
};

}  // namespace quillon::testing
