// The preference pages' lists and their Apply and switch commits, on real
// settings files (no widgets).

#include <gtest/gtest.h>

#include <thread>

#include "WindowsModelFixture.h"
#include "windows/model/IntervalLists.h"

namespace quillon {
namespace {

using namespace IntervalLists;
using Box = RecordingMessageService::Box;
using Kind = RecordingMessageService::Kind;

// Checks the arithmetic between stored minutes and list texts, and then the commits that write
// settings. The first two tests call the IntervalLists functions alone. The fixture tests pass the
// computed interval, or a switch state, to PreferenceCommits and read the outcome from
// SettingHelper, from the recorded message boxes and from the calls recorded on the control.
// SettingHelper holds its values statically, so each of those tests first calls store() to fix the
// state it starts from.
ListState sel(const char* text) {
    return ListState{std::string(text), true};
}
// A list without a selected item, which is not the same as a selected "0": hours "0" with minutes
// "0" give 0, but hours "0" with these minutes give 1.
const ListState none{};

// A text is shown even when the list has no such item; only the selection is then missing. 7
// minutes shows "7" unselected, and 720 minutes shows hours "12", one past the last hour item. The
// split truncates towards zero, so -5 becomes "0" hours and "-5" minutes.
TEST(IntervalLists, StoredIntervalsShowAsTextsWithOrWithoutASelectedItem) {
    struct Case {
        std::int32_t minutes;
        std::string hours, mins;
        // Whether the text equals one of the items, so that show() can select it.
        bool hoursSelected, minsSelected;
    };
    const Case cases[] = {
        {5, "0", "5", true, true},
        {65, "1", "5", true, true},
        {7, "0", "7", true, false},
        {720, "12", "0", false, true},
        {0, "0", "0", true, true},
        {-5, "0", "-5", true, false},
        {11 * 60 + 55, "11", "55", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        const auto texts = syncTexts(c.minutes);
        EXPECT_EQ(texts.hours, c.hours);
        EXPECT_EQ(texts.minutes, c.mins);
        EXPECT_EQ(show(syncHourItems(), texts.hours).selected.has_value(), c.hoursSelected);
        EXPECT_EQ(show(minuteItems(), texts.minutes).selected.has_value(), c.minsSelected);
    }
    // 10080 + 1380 + 55 = 11515 minutes, which splits back into 7 days, 23 hours and 55 minutes.
    const auto week = backupTexts(7 * 1440 + 23 * 60 + 55);
    EXPECT_EQ((std::vector<std::string>{week.days, week.hours, week.minutes}),
              (std::vector<std::string>{"7", "23", "55"}));
    // Above 7 days: the days list shows "8" with no item selected.
    EXPECT_FALSE(show(backupDayItems(), backupTexts(8 * 1440).days).selected);
    // Twelve hour items end at 11, which is why a stored 720 finds no hour to select.
    EXPECT_EQ(syncHourItems().size(), 12u);
    EXPECT_EQ(backupDayItems().size(), 8u);
    EXPECT_EQ(backupHourItems().size(), 24u);
    EXPECT_EQ(minuteItems().back(), "55");
}

// Selected items add up as days * 1440 + hours * 60 + minutes. Unselected days or hours count as
// 0, but unselected minutes count as 1 once a day or hour is selected, so 3 hours alone give 180 +
// 1 = 181. The result is -1 when nothing is selected or the minutes list is disabled.
TEST(IntervalLists, ApplyComputesTheIntervalFromTheSelectedItems) {
    // The text stays selected, so only the enabled flag can explain the -1: one hour with an
    // enabled "10" would be 70.
    ListState disabledMinutes = sel("10");
    disabledMinutes.enabled = false;
    struct Case {
        const char* what;
        ListState hours, minutes;
        std::int32_t interval;
    };
    const Case sync[] = {
        {"both", sel("2"), sel("10"), 130},
        {"zero", sel("0"), sel("0"), 0},
        {"7 stored: minutes unselected", sel("0"), none, 1},
        {"720 stored: hours unselected, 0", none, sel("0"), 0},
        {"720 stored: hours unselected, 10", none, sel("10"), 10},
        {"nothing selected", none, none, -1},
        {"minutes disabled", sel("1"), disabledMinutes, -1},
    };
    for (const auto& c : sync) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(syncApplyInterval(c.hours, c.minutes), c.interval);
    }
    struct BackupCase {
        const char* what;
        ListState days, hours, minutes;
        // -1 means there is no new interval to store, while 0 is a real choice that the commit
        // refuses.
        std::int32_t interval;
    };
    const BackupCase backup[] = {
        {"all", sel("1"), sel("2"), sel("5"), 1440 + 120 + 5},
        {"days without minutes", sel("1"), none, none, 1441},
        {"hours without minutes", none, sel("3"), none, 181},
        {"nothing selected", none, none, none, -1},
        {"zero", sel("0"), sel("0"), sel("0"), 0},
        {"minutes disabled", sel("1"), sel("1"), disabledMinutes, -1},
    };
    for (const auto& c : backup) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(backupApplyInterval(c.days, c.hours, c.minutes), c.interval);
    }
}

// Runs the commits against the fixture's settings file, with boxes and control calls recorded
// instead of shown or carried out.
class PreferenceCommitsTest : public testing::WindowsModelFixture {
  protected:
    // The base class is constructed before this member, so messages and link() can be used in its
    // initialiser.
    PreferenceCommits commits{messages, link()};
};

TEST_F(PreferenceCommitsTest, ZeroIsRefusedAndNothingIsStored) {
    // Both stored values differ from zero, so a commit that wrote the refused interval would show
    // up below.
    store(30, 600);
    EXPECT_EQ(commits.applySyncInterval(syncApplyInterval(sel("0"), sel("0")), true), CommitResult::Refused);
    EXPECT_EQ(commits.applyBackupInterval(backupApplyInterval(sel("0"), sel("0"), sel("0")), true),
              CommitResult::Refused);
    // Both commits use this same text, so a refused backup interval also speaks of a sync
    // interval.
    const Box invalid{Kind::Information, "Invalid Choice",
                      "You cannot have a sync interval of zero. Please select a different value"};
    EXPECT_EQ(messages->boxes(), (std::vector<Box>{invalid, invalid}));
    EXPECT_EQ(SettingHelper::getCheckOssoryForUpdateTimerInMins(), 30);
    EXPECT_EQ(SettingHelper::getBackUpIntervalInMins(), 600);
    // Neither count can be negative, so a sum of 0 means that neither timer was reset.
    EXPECT_EQ(syncResets() + backupResets(), 0);
}

// A successful commit does four things even when the interval is -1: it keeps or replaces the
// stored value, resets the sync timer once, sets the minor status and shows one box. The last case
// covers this, with 45 staying 45.
TEST_F(PreferenceCommitsTest, ApplyStoresTheIntervalResetsTheTimerAndSetsTheMinorStatus) {
    struct Case {
        const char* what;
        std::int32_t stored;
        ListState hours, minutes;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"7 stored", 7, sel("0"), none, 1},
        {"720 stored, 10 picked", 720, none, sel("10"), 10},
        {"nothing selected: unchanged but committed", 45, none, none, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store(c.stored, 600);
        // The main status has to be idle here, because a commit leaves the minor status alone
        // while a sync is active.
        NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_IDLE), MinorStatus(6));
        // Resets and boxes pile up over the cases, so each case compares with the counts taken
        // just before its commit.
        const int resetsBefore = syncResets();
        const auto boxesBefore = messages->boxes().size();
        EXPECT_EQ(commits.applySyncInterval(syncApplyInterval(c.hours, c.minutes), true), CommitResult::Saved);
        EXPECT_EQ(SettingHelper::getCheckOssoryForUpdateTimerInMins(), c.expected);
        EXPECT_EQ(syncResets(), resetsBefore + 1);
        EXPECT_EQ(NotificationHelper::getCurrentActivityState(), NotificationHelper::STATUS_QUILLON_SYNCSUCCESSFUL);
        // Stops the test here if no box came, since back() on an empty vector is undefined.
        ASSERT_EQ(messages->boxes().size(), boxesBefore + 1);
        EXPECT_EQ(messages->boxes().back(), (Box{Kind::Information, "Settings Saved", "Sync settings updated"}));
    }
    // The status goes through the control; the re-arm, which takes the
    // scheduler's lock, never runs on the calling (user-interface) thread.
    EXPECT_EQ(control->count("showIdleSyncState(true)"), 3);
    for (const auto& call : control->calls()) {
        if (call.what == "resetSyncTimer") {
            EXPECT_NE(call.thread, std::this_thread::get_id());
        }
    }
}

TEST_F(PreferenceCommitsTest, BackupApplyStoresTheIntervalAndTheMinorStatusFollowsTheSwitch) {
    store(30, 600);
    // One day without selected minutes gives 1440 + 1 = 1441. The false argument is the switch
    // state, and it makes the minor status "disabled" instead of "successful".
    EXPECT_EQ(commits.applyBackupInterval(backupApplyInterval(sel("1"), none, none), false), CommitResult::Saved);
    EXPECT_EQ(SettingHelper::getBackUpIntervalInMins(), 1441);
    EXPECT_EQ(NotificationHelper::getCurrentActivityState(), NotificationHelper::STATUS_QUILLON_DISABLED);
    EXPECT_EQ(backupResets(), 1);
    // Comparing the whole list fixes the order, status before timer reset, and shows that the
    // commit made no other call on the control.
    EXPECT_EQ(control->names(), (std::vector<std::string>{"showIdleSyncState(false)", "resetBackupTimer"}));
    EXPECT_NE(control->calls().back().thread, std::this_thread::get_id());
    EXPECT_EQ(messages->boxes().back(), (Box{Kind::Information, "Settings Saved", "Backup settings updated"}));
    // While a sync is active the minor status is left alone.
    NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE), MinorStatus(8));
    // 2 * 60 + 5 = 125. The interval is stored as usual, and only the status update is left out.
    EXPECT_EQ(commits.applyBackupInterval(backupApplyInterval(none, sel("2"), sel("5")), true), CommitResult::Saved);
    EXPECT_EQ(SettingHelper::getBackUpIntervalInMins(), 125);
    EXPECT_EQ(NotificationHelper::getCurrentActivityState(), 8);
}

TEST_F(PreferenceCommitsTest, SwitchesStoreTheirStateAtOnceWithoutTouchingTheTimers) {
    // Both switches start as on, so the two false commits are real changes.
    store(30, 600, true, true);
    EXPECT_EQ(commits.setSyncEnabled(false), CommitResult::Saved);
    EXPECT_EQ(commits.setBackupEnabled(false), CommitResult::Saved);
    // Read back from the file.
    SettingHelper::setEnableQuillon(true);
    // The sync flag in memory was just set back to true, so reading false afterwards proves that
    // the commit had reached the file.
    ASSERT_TRUE(SettingHelper::readCommonDetails());
    EXPECT_FALSE(SettingHelper::isEnableQuillon());
    EXPECT_FALSE(SettingHelper::isEnableAutomaticBackUp());
    EXPECT_EQ(syncResets() + backupResets(), 0);
    EXPECT_TRUE(messages->boxes().empty());
}

TEST_F(PreferenceCommitsTest, AFailedCommitWarnsKeepsTheStoredStateAndResetsNoTimer) {
    store(30, 600, true, true);
    // Comes after store(), so that there is a stored state for the failing commits to keep.
    breakSettingsFile();
    const Box notSaved{Kind::Warning, "Settings not saved", "The settings could not be saved. Please try again."};
    EXPECT_EQ(commits.setSyncEnabled(false), CommitResult::NotSaved);
    EXPECT_TRUE(SettingHelper::isEnableQuillon());
    // The temporary copies must return to the stored values too, otherwise a later reader of them
    // would see a change that was never saved.
    EXPECT_TRUE(SettingHelper::isTempEnableQuillon());
    // Passes the minutes directly, since the lists play no part in how a failed write is handled.
    EXPECT_EQ(commits.applySyncInterval(90, true), CommitResult::NotSaved);
    EXPECT_EQ(SettingHelper::getCheckOssoryForUpdateTimerInMins(), 30);
    EXPECT_EQ(SettingHelper::getTempCheckOssoryForUpdateTimerInMins(), 30);
    EXPECT_EQ(commits.applyBackupInterval(125, true), CommitResult::NotSaved);
    EXPECT_EQ(SettingHelper::getBackUpIntervalInMins(), 600);
    EXPECT_EQ(messages->boxes(), (std::vector<Box>{notSaved, notSaved, notSaved}));
    EXPECT_EQ(syncResets() + backupResets(), 0);
}

}  // namespace
}  // namespace quillon
