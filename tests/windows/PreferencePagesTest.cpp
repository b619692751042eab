// The sync and backup preference pages and the history views as widgets on
// an offscreen display.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QTableWidget>
#include <stdexcept>

#include "SettingsWindowFixture.h"
#include "db/ActivityHistoryDAO.h"
#include "windows/ActivityHistoryView.h"
#include "windows/PreferencesViews.h"

namespace quillon {
namespace {

using Box = RecordingMessageService::Box;
using Kind = RecordingMessageService::Kind;

// Drives the preference pages and history views as real widgets and checks what they show and what
// they store. A test prepares the settings or the activity database first and then builds the page
// under a shared parent widget, because the page takes its values when it is built. It then sets
// combo boxes or calls the click handlers, and reads labels, enabled states, recorded boxes and
// SettingHelper. The pages are locals of the test bodies, so they end before the parent does.
class PreferencePagesTest : public testing::SettingsWindowFixture {
  protected:
    // The base class goes first, because Qt allows a QWidget only once the application object
    // exists.
    void SetUp() override {
        SettingsWindowFixture::SetUp();
        areaWidget = std::make_unique<QWidget>();
    }
    // Undoes SetUp in reverse, so the widget is gone before the base class takes down what it
    // relies on.
    void TearDown() override {
        areaWidget.reset();
        SettingsWindowFixture::TearDown();
    }
    std::unique_ptr<QWidget> areaWidget;
};

// A combo box without a matching item has index -1 and carries the stored number as its
// placeholder. Apply works from the selection alone, so pressing it on an untouched page can
// change the stored interval.
TEST_F(PreferencePagesTest, StoredIntervalsOutsideTheItemsShowWithoutASelection) {
    store(7, 600);
    SyncPreferencesView seven(areaWidget.get(), messages, link());
    EXPECT_EQ(seven.syncFrequencyHoursCombo->currentText().toStdString(), "0");
    EXPECT_EQ(seven.syncFrequencyMinutesCombo->currentIndex(), -1);
    EXPECT_EQ(seven.syncFrequencyMinutesCombo->placeholderText().toStdString(), "7");
    // Hours "0" and no selected minutes give 0 * 60 + 1, so the stored 7 becomes 1.
    seven.applyClicked();
    EXPECT_EQ(SettingHelper::getCheckOssoryForUpdateTimerInMins(), 1);
    EXPECT_EQ(syncResets(), 1);

    store(720, 600);
    // A second page is built after the new store() call, since its lists are filled from the
    // interval stored at that moment.
    SyncPreferencesView twelveHours(areaWidget.get(), messages, link());
    EXPECT_EQ(twelveHours.syncFrequencyHoursCombo->currentIndex(), -1);
    EXPECT_EQ(twelveHours.syncFrequencyHoursCombo->placeholderText().toStdString(), "12");
    twelveHours.syncFrequencyMinutesCombo->setCurrentIndex(2);  // "10"
    // The placeholder "12" does not count as a selection. The hours add 0 and the result is 10,
    // not 730.
    twelveHours.applyClicked();
    EXPECT_EQ(SettingHelper::getCheckOssoryForUpdateTimerInMins(), 10);
}

TEST_F(PreferencePagesTest, ZeroIsRefusedAndApplyStaysDisabled) {
    SyncPreferencesView page(areaWidget.get(), messages, link());
    QPushButton* apply = page.applyButton();
    ASSERT_NE(apply, nullptr);
    // Taken before the refusal, so the disabled state checked below is known to come from it.
    EXPECT_TRUE(apply->isEnabled());
    // Index 0 is the item "0" in both lists, which makes a chosen interval of zero and not a
    // missing one.
    page.syncFrequencyHoursCombo->setCurrentIndex(0);
    page.syncFrequencyMinutesCombo->setCurrentIndex(0);
    page.applyClicked();
    EXPECT_EQ(messages->boxes(),
              (std::vector<Box>{{Kind::Information, "Invalid Choice",
                                 "You cannot have a sync interval of zero. Please select a different value"}}));
    EXPECT_FALSE(apply->isEnabled());
    // The interval stored before the page was built is still there.
    EXPECT_EQ(SettingHelper::getCheckOssoryForUpdateTimerInMins(), 30);
    EXPECT_EQ(syncResets(), 0);
}

// The button names the action it offers and the label names the present state, so after switching
// off they read "Enable" and "Disabled". The change is stored without pressing Apply, and the sync
// timer is left as it was.
TEST_F(PreferencePagesTest, TheSyncSwitchStoresAtOnceAndGreysTheIntervalControls) {
    SyncPreferencesView page(areaWidget.get(), messages, link());
    QComboBox* hours = page.syncFrequencyHoursCombo;
    QPushButton* apply = page.applyButton();
    // Both pointers are dereferenced below, so a missing control has to end the test here.
    ASSERT_TRUE(hours && apply);
    EXPECT_EQ(page.switchButton()->text().toStdString(), "Disable");
    page.switchClicked();
    EXPECT_EQ(page.switchButton()->text().toStdString(), "Enable");
    EXPECT_EQ(page.statusLabel()->text().toStdString(), "Automatic Sync is Disabled");
    EXPECT_FALSE(hours->isEnabled());
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_FALSE(SettingHelper::isEnableQuillon());
    EXPECT_EQ(syncResets(), 0);
    // The lists of a switched-off page count as unchanged when the window closes.
    EXPECT_FALSE(page.listsState().minutes.enabled);
}

TEST_F(PreferencePagesTest, AFailedSwitchCommitWarnsAndPutsTheSwitchBack) {
    SyncPreferencesView sync(areaWidget.get(), messages, link());
    // The two empty callbacks would open the folder and restore windows; this test presses neither
    // button.
    BackUpPreferencesView backup(areaWidget.get(), messages, link(), nullptr, nullptr);
    QComboBox* hours = sync.syncFrequencyHoursCombo;
    ASSERT_NE(hours, nullptr);
    // Broken only after both pages are built, so they start out showing the stored, enabled state.
    breakSettingsFile();
    sync.switchClicked();
    backup.switchClicked();
    const Box notSaved{Kind::Warning, "Settings not saved", "The settings could not be saved. Please try again."};
    EXPECT_EQ(messages->boxes(), (std::vector<Box>{notSaved, notSaved}));
    EXPECT_EQ(sync.switchButton()->text().toStdString(), "Disable");
    EXPECT_EQ(sync.statusLabel()->text().toStdString(), "Automatic Sync is Enabled");
    EXPECT_TRUE(hours->isEnabled());
    EXPECT_EQ(backup.statusLabel()->text().toStdString(), "Automatic Backup is Enabled");
    // An interval that could not be stored goes back to the stored one.
    hours->setCurrentIndex(3);
    // Tries to store 3 * 60 + 30 = 210 minutes. The write fails, and the lists return to the
    // stored 30 minutes, shown as "0" and "30".
    sync.applyClicked();
    EXPECT_EQ(hours->currentText().toStdString(), "0");
    EXPECT_EQ(sync.syncFrequencyMinutesCombo->currentText().toStdString(), "30");
    EXPECT_EQ(syncResets() + backupResets(), 0);
}

// The two settings act separately: policy "true" hides the interval group, and the restore flag
// decides about the restore button. The folders button stays in every case.
TEST_F(PreferencePagesTest, TheBackupPageFollowsThePolicyAndTheRestoreFlag) {
    struct Case {
        const char* policy;
        const char* restore;
        bool groupShown, restoreShown;
    };
    // The restore flag is compared with its case: "true" shows the button and "True" hides it.
    const Case cases[] = {
        {"false", "true", true, true},
        {"true", "true", false, true},
        {"true", "True", false, false},
        {"false", "false", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " " + c.restore);
        SettingHelper::setIsEnableBackupPolicy(std::string(c.policy));
        SettingHelper::setRestoreEnabled(std::string(c.restore));
        // Built anew for each case, after both settings are in place, as the page reads them while
        // it is built.
        BackUpPreferencesView page(areaWidget.get(), messages, link(), nullptr, nullptr);
        // The parent is never shown, so isVisible() would be false for all of these. isVisibleTo()
        // tells whether the widget would appear if the parent did.
        EXPECT_EQ(page.settingsGroup()->isVisibleTo(areaWidget.get()), c.groupShown);
        EXPECT_EQ(page.restoreButton()->isVisibleTo(areaWidget.get()), c.restoreShown);
        EXPECT_TRUE(page.foldersButton()->isVisibleTo(areaWidget.get()));
    }
}

TEST_F(PreferencePagesTest, TheBackupButtonsOpenTheirWindowsAndFailuresAreLogged) {
    QWidget* opened = nullptr;
    int restores = 0;
    // The first callback notes the widget it is given, and the second counts its call and then
    // throws, to show that the page catches the failure itself.
    BackUpPreferencesView page(
        areaWidget.get(), messages, link(), [&](QWidget* shell) { opened = shell; },
        [&](QWidget*) {
            // Counted before the throw, so the call is seen even though it fails.
            ++restores;
            throw std::runtime_error("no restore");
        });
    page.foldersButton()->click();
    // The page hands its own parent to the callback as the window to open from.
    EXPECT_EQ(opened, areaWidget.get());
    // The exception must not leave this call. It ends up in the log with its text after the fixed
    // prefix.
    page.restoreClicked();
    EXPECT_EQ(restores, 1);
    EXPECT_TRUE(logs.contains("Exception in restore button : no restore"));
    page.startBackupTimer();
    EXPECT_TRUE(page.backupTimerActive());
    // Also has to stop the timer, or it would go on firing for a page whose widgets are gone.
    page.disoposeAllWidgets();
    EXPECT_FALSE(page.backupTimerActive());
    EXPECT_TRUE(logs.contains("Backup Timer stopped"));
}

TEST_F(PreferencePagesTest, AnEmptyHistoryShowsThirteenBlankRowsAndNextChangesNothing) {
    ActivityHistoryImpl dao(*SettingHelper::getActivityDBUrl());
    // The table must exist before the view reads it, so that this is an empty history and not a
    // failed query.
    ASSERT_TRUE(dao.createActivityHistoryDB());
    ActivityHistoryView view(areaWidget.get());
    EXPECT_EQ(view.table()->rowCount(), 13);
    // A QTableWidget returns null for a cell that was never given an item, so the row is blank and
    // not filled with empty texts.
    EXPECT_EQ(view.table()->item(0, 0), nullptr);
    EXPECT_EQ(view.table()->horizontalHeaderItem(0)->text().toStdString(), "Sync start time");
    // With no records there is no second page, so the pager stays on page 0 and the blank rows
    // remain.
    view.button(2)->click();
    EXPECT_EQ(view.pager().page(), 0);
    EXPECT_EQ(view.table()->rowCount(), 13);
}

TEST_F(PreferencePagesTest, TheBackupHistoryShowsEveryRowPastABrokenTime) {
    BackupActivityHistoryDAOImpl dao(*SettingHelper::getActivityDBUrl());
    ASSERT_TRUE(dao.createBackupActivityHistoryDB());
    // The upload count carries the insertion number, which lets the checks below tell the rows
    // apart. Only the fourth entry has a time that is not a number.
    for (int i = 1; i <= 8; ++i) {
        BackupActivityTO a;
        a.backupActivityStatus = std::string("COMPLETED");
        a.batchId = std::string("batch");
        a.backupUploadCount = std::to_string(i) + "/8";
        a.backupActivityTimeStamp = i == 4 ? Text("not a time") : Text(std::to_string(1709632800000LL + i * 60000LL));
        ASSERT_GT(dao.addEventToBackupActivityHistoryTable(a), 0);
    }
    BackupActivityHistoryView view(areaWidget.get());
    // Ends the test on a wrong row count, because the item pointers read below would be null.
    ASSERT_EQ(view.table()->rowCount(), 8);
    EXPECT_EQ(view.table()->columnCount(), 3);
    // The newest entry comes first, so entry i is in row 8 - i. The broken entry 4 is in row 4 and
    // shows "0" as its time, and entry 1 is in row 7.
    EXPECT_EQ(view.table()->item(4, 0)->text().toStdString(), "0");
    EXPECT_EQ(view.table()->item(7, 2)->text().toStdString(), "1/8");
}

}  // namespace
}  // namespace quillon
