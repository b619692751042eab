// The status page's state after a tick, from the status feed's snapshots;
// its actions go to the agent's control.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "HolderWriter.h"
#include "WindowsModelFixture.h"
#include "agent/LocalClock.h"
#include "support/ScopedEnv.h"
#include "windows/model/DisplayText.h"
#include "windows/model/StatusPageModel.h"

namespace quillon {
namespace {

// Checks the state that StatusPageModel computes for the status page, without any widgets. A
// StatusFeed samples the holder, or a function given by the test, and hands snapshots to the model
// through a subscription; tick() then turns the latest snapshot into texts, visibility and button
// state. In return the model asks the control for a status change or a manual sync, and the fake
// control normally passes the status on to the holder. A change to the holder therefore shows only
// after a publish and a tick, in that order.
class StatusPageModelTest : public testing::WindowsModelFixture {
  protected:
    // A page model subscribed to a feed over the holder, delivering on this thread.
    struct Page {
        explicit Page(StatusPageModelTest& test, std::string initial = "")
            : feed(test.ui),
              model(test.link(), std::move(initial)),
              subscription(&feed, [this](const StatusSnapshot& s) { model.statusChanged(s); }) {}
        // The holder as it is now, then one tick.
        const StatusPageState& tick() {
            // The inline dispatcher delivers during this call, so the model already has the new
            // snapshot when it ticks.
            feed.publishIfChanged();
            return model.tick();
        }
        // The order of these members matters. The subscription's callback uses the model, so the
        // subscription is constructed last and destroyed first, and the feed it points to outlives
        // it.
        StatusFeed feed;
        StatusPageModel model;
        StatusSubscription subscription;
    };
    std::shared_ptr<testing::InlineDispatcher> ui = std::make_shared<testing::InlineDispatcher>();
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
                // All 16 combinations run in one test, so what the previous one left in the holder
                // is cleared first.
                NotificationHelper::resetAll();
                SettingHelper::setEnableQuillon(autoSync);
                const int main = activeRun ? NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE
                                           : NotificationHelper::MAIN_STATUS_QUILLON_IDLE;
                const int minor = activeRun ? 8 : 12;
                NotificationHelper::setCurrentStatus(MainStatus(main), MinorStatus(minor));
                NotificationHelper::setFileBeingUploaded(n.up);
                NotificationHelper::setFileBeingDownloaded(n.down);
                NotificationHelper::setUploadCount("3/7");
                NotificationHelper::setDowloadCount("null");
                // The control's record grows over the combinations, so the check compares with the
                // count taken before this tick.
                const int asked = control->count("showIdleSyncState(false)");
                Page page(*this, "In sync");
                // Ticks the model directly, with no publish: subscribing has already delivered the
                // holder's status, which replaces the initial "In sync".
                const auto& s = page.model.tick();

                // Idle with automatic sync off: the agent is asked for minor
                // status 9, which the next snapshot shows.
                const bool nine = !activeRun && !autoSync;
                EXPECT_EQ(control->count("showIdleSyncState(false)"), asked + (nine ? 1 : 0));
                EXPECT_EQ(NotificationHelper::getCurrentActivityState(), nine ? 9 : minor);
                // With idle and automatic sync off, the first tick still shows the text for minor
                // status 12 while its request has already put 9 in the holder; the second tick
                // shows 9. This check has to come first, because s refers to the model's state and
                // the next tick changes it.
                EXPECT_EQ(s.statusText, NotificationHelper::statusText(main, minor));
                EXPECT_EQ(page.tick().statusText, NotificationHelper::statusText(main, nine ? 9 : minor));
                EXPECT_EQ(s.layer, activeRun ? Layer::Progress : Layer::Details);
                EXPECT_TRUE(s.syncNowVisible);
                EXPECT_EQ(s.syncNowEnabled, !activeRun);
                if (activeRun) {
                    // The group appears if a file moves in either direction, while each pair of
                    // rows depends on its own name.
                    EXPECT_EQ(s.progressGroupVisible, n.up.has_value() || n.down.has_value());
                    EXPECT_EQ(s.uploadRowsVisible, n.up.has_value());
                    EXPECT_EQ(s.uploadFile, n.up ? upload : "");
                    EXPECT_EQ(s.uploadFileTooltip, n.up ? upload : "");
                    EXPECT_EQ(s.downloadRowsVisible, n.down.has_value());
                    EXPECT_EQ(s.downloadFile, n.down ? download : "");
                    EXPECT_EQ(s.uploadCount, "3/7");
                    // The holder was given the text "null" as the download count, which the page
                    // shows as 0/0. The upload count passes through unchanged.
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

// The page shows what the feed delivers, whatever the holder says, and its
// status request goes to the control alone.
TEST_F(StatusPageModelTest, TheSnapshotIsShownAndTheHolderIsNeitherReadNorWritten) {
    // The control now records requests without writing them to the holder. If the holder changed
    // after this, the model itself would have written to it.
    control->forwardStatus = false;
    SettingHelper::setEnableQuillon(false);
    NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE), MinorStatus(8));
    // Deliberately different from the snapshot's feed.txt, so the test can tell which source the
    // page used.
    NotificationHelper::setFileBeingUploaded(std::string("holder.txt"));
    StatusSnapshot snapshot;
    snapshot.mainStatus = MAIN_STATUS_ACTIVE;
    snapshot.minorStatus = 8;
    snapshot.statusText = "Syncing from the feed";
    snapshot.fileBeingUploaded = std::string("feed.txt");
    snapshot.uploadCount = "1/2";
    snapshot.lastSyncTime = 1709670909000;
    // The feed samples this function instead of the holder. It returns the local snapshot as it is
    // at that moment, so later edits need only a publish.
    StatusFeed feed(ui, steadyTimerClock(), StatusFeed::SAMPLE_EVERY, [&] { return snapshot; });
    StatusPageModel model(link(), "In sync");
    StatusSubscription subscription(&feed, [&](const StatusSnapshot& s) { model.statusChanged(s); });
    auto s = model.tick();
    EXPECT_EQ(s.statusText, "Syncing from the feed");
    EXPECT_EQ(s.uploadFile, "feed.txt");
    EXPECT_EQ(s.uploadCount, "1/2");
    EXPECT_EQ(s.lastSyncText, "Last successful sync at: 5 Mar 20:35:09");
    EXPECT_FALSE(s.syncNowEnabled);
    // Automatic sync is off here too, but the request for minor status 9 is made only when idle.
    EXPECT_TRUE(control->calls().empty());

    // Idle with a refusal: the reason follows the text; automatic sync off
    // asks the control (not the holder) for minor status 9.
    snapshot.mainStatus = MAIN_STATUS_IDLE;
    snapshot.minorStatus = MINOR_STATUS_CLIENT_ERROR;
    snapshot.statusText = "Sync Failed";
    snapshot.syncFailureReason = "the folder is gone";
    feed.publishIfChanged();
    s = model.tick();
    EXPECT_EQ(s.statusText, "Sync Failed: the folder is gone");
    EXPECT_TRUE(s.syncNowEnabled);
    EXPECT_EQ(control->names(), (std::vector<std::string>{"showIdleSyncState(false)"}));
    // Still the active pair written at the start, although the page has meanwhile shown idle and
    // asked for another status.
    EXPECT_EQ(NotificationHelper::getStatusPair(), std::pair(NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE, 8));
}

TEST_F(StatusPageModelTest, NamesAreCutAtTwentyCharactersNeverInsideACharacter) {
    struct Case {
        std::string name, shown;
    };
    // Twenty characters stay whole; the 21st brings the cut and three dots. Characters count, not
    // bytes: the Chinese name is 20 characters in 60 bytes and is left alone. Tabs and markup
    // count like letters, and each invalid byte counts as one and is kept. That literal is split
    // because the b after \xfe would otherwise be read as another hex digit.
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
        Page page(*this);
        EXPECT_EQ(page.tick().uploadFile, c.shown);
        // The tooltip keeps the full name. state() returns the result of the last tick without
        // running another.
        EXPECT_EQ(page.model.state().uploadFileTooltip, c.name);
    }
}

TEST_F(StatusPageModelTest, LastSyncLineInLocalTimeWithEnglishMonths) {
    testing::ScopedEnv zone("TZ", "Asia/Kolkata");
    // Needed after every change of TZ, here and again below, so that LocalClock works with the new
    // zone.
    LocalClock::zoneChanged();
    // Zero stands for no sync yet and gives N.A instead of a date in 1970.
    NotificationHelper::setLastSyncTime(0);
    Page page(*this);
    EXPECT_EQ(page.tick().lastSyncText, "Last successful sync at:  N.A ");
    // 2024-03-05 20:35:09 UTC is 6 Mar 02:05:09 in India.
    NotificationHelper::setLastSyncTime(1709670909000);
    // India is 5 hours 30 minutes ahead of UTC, which moves 20:35:09 past midnight and so changes
    // the day as well.
    EXPECT_EQ(page.tick().lastSyncText, "Last successful sync at: 6 Mar 02:05:09");
    zone.set("UTC");
    LocalClock::zoneChanged();
    EXPECT_EQ(activityDateMillis(1709670909000), "5 Mar 20:35:09");
}

// Sync Now asks the control for minor status 9 (automatic sync off) and the
// manual sync on a worker, never on the calling (user-interface) thread.
TEST_F(StatusPageModelTest, SyncNowStartsASyncOffThisThreadAndDisablesTheButtonUntilTheNextTick) {
    SettingHelper::setEnableQuillon(false);
    NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_IDLE), MinorStatus(12));
    Page page(*this);
    // The returned state already has the button disabled, before the worker has necessarily done
    // anything.
    EXPECT_FALSE(page.model.startManualSyncProcess().syncNowEnabled);
    // The calls come from a worker, so they are read only once the sync, the later of the two, has
    // arrived.
    ASSERT_TRUE(control->awaitCount("startSync", 1));
    const auto calls = control->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "showSyncDisabled");
    EXPECT_EQ(calls[1].what, "startSync");
    for (const auto& call : calls) EXPECT_NE(call.thread, std::this_thread::get_id()) << call.what;
    EXPECT_EQ(NotificationHelper::getCurrentActivityState(), 9);
    // The holder is still idle, as the fake starts no real sync, so the next tick enables the
    // button again. An active status, below, disables it.
    EXPECT_TRUE(page.tick().syncNowEnabled);
    NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE), MinorStatus(7));
    EXPECT_FALSE(page.tick().syncNowEnabled);
    // With automatic sync on only the sync is asked for.
    SettingHelper::setEnableQuillon(true);
    page.model.startManualSyncProcess();
    ASSERT_TRUE(control->awaitCount("startSync", 2));
    // Still the one call from the first start: the second added none.
    EXPECT_EQ(control->count("showSyncDisabled"), 1);
}

// A writer thread changes the holder while the feed samples it and 50 ticks
// run, each after another change (run under the thread sanitizer too);
// automatic sync is off, so the ticks ask for minor status 9 as well. Every
// tick shows whole values.
TEST_F(StatusPageModelTest, TicksWhileAWriterChangesTheHolder) {
    SettingHelper::setEnableQuillon(false);
    // The texts of both main statuses with both minor ones. All four are allowed because the
    // writer's minor status 8 and the ticks' requests for 9 reach the holder in no fixed order.
    std::set<std::string> texts;
    for (int main : {NotificationHelper::MAIN_STATUS_QUILLON_IDLE, NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE}) {
        for (int minor : {NotificationHelper::STATUS_QUILLON_UPLOADING, NotificationHelper::STATUS_QUILLON_DISABLED}) {
            texts.insert(NotificationHelper::statusText(main, minor));
        }
    }
    Page page(*this);
    testing::HolderWriter writer([](int i) {
        NotificationHelper::setCurrentStatus(MainStatus(i % 2 ? 101 : 100), MinorStatus(8));
        NotificationHelper::setFileBeingUploaded(std::string("file-") + std::to_string(i));
        NotificationHelper::setUploadCount(std::to_string(i) + "/100");
        NotificationHelper::setLastSyncTime(i);
    });
    for (int i = 0; i < 50; ++i) {
        // Ties each tick to a fresh write; otherwise the loop could finish while the holder stood
        // still.
        ASSERT_TRUE(writer.waitForNextWrite());
        const auto& s = page.tick();
        EXPECT_TRUE(texts.contains(s.statusText)) << s.statusText;
        // The rows are filled by active ticks only, so until the first of those there is no name
        // or count to check.
        if (s.uploadRowsVisible) {
            EXPECT_TRUE(s.uploadFile.starts_with("file-")) << s.uploadFile;
            EXPECT_TRUE(s.uploadCount.ends_with("/100")) << s.uploadCount;
        }
        // The time differs with each write, so only the fixed beginning of the line is compared.
        EXPECT_TRUE(s.lastSyncText.starts_with(StatusPageModel::LAST_SYNC_PREFIX));
    }
}

}  // namespace
}  // namespace quillon
