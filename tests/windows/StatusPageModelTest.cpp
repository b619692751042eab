// The status page's state after a tick, from the status holder.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "HolderWriter.h"
#include "WindowsModelFixture.h"
#include "agent/LocalClock.h"
#include "support/ScopedEnv.h"
#include "windows/model/DisplayText.h"
#include "windows/model/StatusPageModel.h"

namespace quillon {
namespace {

class CountingStarter final : public SyncStarter {
  public:
    bool startManualSync() override {
        ++calls;
        return true;
    }
    int calls = 0;
};

class StatusPageModelTest : public testing::WindowsModelFixture {
  protected:
    std::shared_ptr<CountingStarter> starter = std::make_shared<CountingStarter>();
};

TEST_F(StatusPageModelTest, OneTickFollowsTheHolder) {
    using Layer = StatusPageState::Layer;
    const std::string upload = "report.txt";
    const std::string download = "photo.jpg";
    struct Names {
        const char* what;
        Text up, down;
    };
    const Names names[] = {
        {"upload", upload, std::nullopt},
        {"download", std::nullopt, download},
        {"both", upload, download},
        {"none", std::nullopt, std::nullopt},
    };
    for (bool activeRun : {false, true}) {
        for (const auto& n : names) {
            for (bool autoSync : {true, false}) {
                SCOPED_TRACE(std::string(activeRun ? "active " : "idle ") + n.what + (autoSync ? " on" : " off"));
                NotificationHelper::resetAll();
                SettingHelper::setEnableQuillon(autoSync);
                const int main = activeRun ? NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE
                                           : NotificationHelper::MAIN_STATUS_QUILLON_IDLE;
                NotificationHelper::setCurrentStatus(MainStatus(main), MinorStatus(activeRun ? 8 : 12));
                NotificationHelper::setFileBeingUploaded(n.up);
                NotificationHelper::setFileBeingDownloaded(n.down);
                NotificationHelper::setUploadCount("3/7");
                NotificationHelper::setDowloadCount("null");
                StatusPageModel model(starter, "In sync");
                const auto& s = model.tick();

                const bool nine = !activeRun && !autoSync;
                EXPECT_EQ(NotificationHelper::getCurrentActivityState(), nine ? 9 : (activeRun ? 8 : 12));
                EXPECT_EQ(s.statusText, NotificationHelper::statusText(main, nine ? 9 : (activeRun ? 8 : 12)));
                EXPECT_EQ(s.layer, activeRun ? Layer::Progress : Layer::Details);
                EXPECT_TRUE(s.syncNowVisible);
                EXPECT_EQ(s.syncNowEnabled, !activeRun);
                if (activeRun) {
                    EXPECT_EQ(s.progressGroupVisible, n.up.has_value() || n.down.has_value());
                    EXPECT_EQ(s.uploadRowsVisible, n.up.has_value());
                    EXPECT_EQ(s.uploadFile, n.up ? upload : "");
                    EXPECT_EQ(s.uploadFileTooltip, n.up ? upload : "");
                    EXPECT_EQ(s.downloadRowsVisible, n.down.has_value());
                    EXPECT_EQ(s.downloadFile, n.down ? download : "");
                    EXPECT_EQ(s.uploadCount, "3/7");
                    EXPECT_EQ(s.downloadCount, "0/0");
                } else {
                    // Idle ticks leave the progress rows as they were.
                    EXPECT_FALSE(s.uploadRowsVisible);
                    EXPECT_FALSE(s.downloadRowsVisible);
                    EXPECT_EQ(s.uploadCount, "");
                }
            }
        }
    }
}

TEST_F(StatusPageModelTest, NamesAreCutAtTwentyCharactersNeverInsideACharacter) {
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
        {"abcdefghijklmnopqrstu", "abcdefghijklmnopqrst..."},
        {"ééééééééééééééééééééé", "éééééééééééééééééééé..."},
        {"文件文件文件文件文件文件文件文件文件文件", "文件文件文件文件文件文件文件文件文件文件"},
        {"<b>x</b>\t<i>yyyyyyyyyy</i>", "<b>x</b>\t<i>yyyyyyyy..."},
        {"\xff\xfe"
         "bad bytes and more text",
         "\xff\xfe"
         "bad bytes and more..."},
    };
    NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE), MinorStatus(8));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shortenName(c.name, 20), c.shown);
        NotificationHelper::setFileBeingUploaded(c.name);
        StatusPageModel model(starter, "");
        EXPECT_EQ(model.tick().uploadFile, c.shown);
        EXPECT_EQ(model.state().uploadFileTooltip, c.name);
    }
}

TEST_F(StatusPageModelTest, LastSyncLineInLocalTimeWithEnglishMonths) {
    testing::ScopedEnv zone("TZ", "Asia/Kolkata");
    LocalClock::zoneChanged();
    NotificationHelper::setLastSyncTime(0);
    StatusPageModel model(starter, "");
    EXPECT_EQ(model.tick().lastSyncText, "Last successful sync at:  N.A ");
    // 2024-03-05 20:35:09 UTC is 6 Mar 02:05:09 in India.
    NotificationHelper::setLastSyncTime(1709670909000);
    EXPECT_EQ(model.tick().lastSyncText, "Last successful sync at: 6 Mar 02:05:09");
    zone.set("UTC");
    LocalClock::zoneChanged();
    EXPECT_EQ(activityDateMillis(1709670909000), "5 Mar 20:35:09");
}

TEST_F(StatusPageModelTest, SyncNowStartsASyncAndDisablesTheButtonUntilTheNextTick) {
    SettingHelper::setEnableQuillon(false);
    NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_IDLE), MinorStatus(12));
    StatusPageModel model(starter, "");
    EXPECT_FALSE(model.startManualSyncProcess().syncNowEnabled);
    EXPECT_EQ(starter->calls, 1);
    EXPECT_EQ(NotificationHelper::getCurrentActivityState(), 9);
    EXPECT_TRUE(model.tick().syncNowEnabled);
    NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE), MinorStatus(7));
    EXPECT_FALSE(model.tick().syncNowEnabled);
}

// A writer thread changes the holder while 50 ticks run, each after another
// change (run under the thread sanitizer too); automatic sync is off, so the
// ticks write minor status 9 as well. Every tick shows whole values.
TEST_F(StatusPageModelTest, TicksWhileAWriterChangesTheHolder) {
    SettingHelper::setEnableQuillon(false);
    std::set<std::string> texts;
    for (int main : {NotificationHelper::MAIN_STATUS_QUILLON_IDLE, NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE}) {
        for (int minor : {NotificationHelper::STATUS_QUILLON_UPLOADING, NotificationHelper::STATUS_QUILLON_DISABLED}) {
            texts.insert(NotificationHelper::statusText(main, minor));
        }
    }
    StatusPageModel model(starter, "");
    testing::HolderWriter writer([](int i) {
        NotificationHelper::setCurrentStatus(MainStatus(i % 2 ? 101 : 100), MinorStatus(8));
        NotificationHelper::setFileBeingUploaded(std::string("file-") + std::to_string(i));
        NotificationHelper::setUploadCount(std::to_string(i) + "/100");
        NotificationHelper::setLastSyncTime(i);
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(writer.waitForNextWrite());
        const auto& s = model.tick();
        EXPECT_TRUE(texts.contains(s.statusText)) << s.statusText;
        if (s.uploadRowsVisible) {
            EXPECT_TRUE(s.uploadFile.starts_with("file-")) << s.uploadFile;
            EXPECT_TRUE(s.uploadCount.ends_with("/100")) << s.uploadCount;
        }
        EXPECT_TRUE(s.lastSyncText.starts_with(StatusPageModel::LAST_SYNC_PREFIX));
    }
}

}  // namespace
}  // namespace quillon
