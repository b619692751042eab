// The settings window's question on closing, over the pages' list states.

#include <gtest/gtest.h>

#include "WindowsModelFixture.h"
#include "windows/model/SaveQuestion.h"

namespace quillon {
namespace {

using Box = RecordingMessageService::Box;
using Kind = RecordingMessageService::Kind;

// Checks when closing the settings window asks to save, and what each answer stores. The small
// builders turn list texts into page states, and a table feeds them to SaveQuestion::decide, which
// compares them with the stored minutes. The fixture tests then go through SaveQuestion::ask with
// a recorded message box and real settings, covering no change, yes, no and a failed commit.
ListState sel(const char* text, bool enabled = true) {
    return ListState{std::string(text), enabled};
}
// The one flag applies to both lists, hours first and then minutes.
SyncListsState syncLists(const char* h, const char* m, bool enabled = true) {
    return {sel(h, enabled), sel(m, enabled)};
}
// Days, hours and minutes, in that order; the flag applies to all three lists.
BackupListsState backupLists(const char* d, const char* h, const char* m, bool enabled = true) {
    return {sel(d, enabled), sel(h, enabled), sel(m, enabled)};
}

TEST(SaveQuestion, ComparesTheListsWithTheStoredIntervals) {
    struct Case {
        const char* what;
        std::optional<SyncListsState> sync;
        std::optional<BackupListsState> backup;
        // Holds whether to ask, then the sync and backup intervals in minutes.
        SaveDecision expected;
    };
    // Sync is hours * 60 + minutes, so "1" and "5" give 65; one backup day gives 1440. A page that
    // adds up to 0, is disabled, has an unselected list or is absent keeps its stored interval.
    // With sync at 2 hours and backup at 0, the result is therefore 120 and 600, and the question
    // is still asked.
    const Case cases[] = {
        {"unchanged lists", syncLists("0", "30"), backupLists("0", "10", "0"), {false, 30, 600}},
        {"backup lists only", syncLists("0", "30"), backupLists("1", "0", "0"), {true, 30, 1440}},
        {"sync lists only", syncLists("1", "5"), backupLists("0", "10", "0"), {true, 65, 600}},
        {"sync adds up to 0", syncLists("0", "0"), backupLists("0", "10", "0"), {false, 30, 600}},
        {"backup adds up to 0, sync changed", syncLists("2", "0"), backupLists("0", "0", "0"), {true, 120, 600}},
        {"sync list unselected", SyncListsState{ListState{}, sel("5")}, backupLists("0", "10", "0"), {false, 30, 600}},
        {"sync minutes disabled", syncLists("1", "5", false), backupLists("0", "10", "0"), {false, 30, 600}},
        {"backup hours disabled", syncLists("0", "30"), backupLists("1", "0", "0", false), {false, 30, 600}},
        {"no pages", std::nullopt, std::nullopt, {false, 30, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SaveQuestion::decide(30, 600, c.sync, c.backup), c.expected);
    }
}

class SaveQuestionTest : public testing::WindowsModelFixture {};

TEST_F(SaveQuestionTest, UnchangedListsAskNothing) {
    store(30, 600);
    // 0 hours 30 minutes and 10 hours equal the stored 30 and 600, so ask returns false and no box
    // appears.
    EXPECT_FALSE(SaveQuestion::ask(*messages, "Corvana", syncLists("0", "30"), backupLists("0", "10", "0")));
    EXPECT_TRUE(messages->boxes().empty());
}

TEST_F(SaveQuestionTest, YesStoresBothIntervals) {
    store(30, 600);
    messages->setAnswer(true);
    EXPECT_TRUE(SaveQuestion::ask(*messages, "Corvana", syncLists("1", "5"), backupLists("1", "0", "0")));
    EXPECT_EQ(messages->boxes(), (std::vector<Box>{{Kind::Question, "Corvana", "Do you want to save your changes?"}}));
    EXPECT_EQ(SettingHelper::getCheckOssoryForUpdateTimerInMins(), 65);
    EXPECT_EQ(SettingHelper::getBackUpIntervalInMins(), 1440);
    EXPECT_TRUE(logs.contains("Settings applied"));
}

TEST_F(SaveQuestionTest, NoRestoresEveryPendingValue) {
    store(30, 600, true, false);
    // The pending values are set to differ from the stored ones, so the checks below can tell that
    // No has put them back.
    SettingHelper::setTempEnableQuillon(false);
    SettingHelper::setTempCheckOssoryForUpdateTimerInMins(99);
    SettingHelper::setTempEnableAutomaticBackUp(true);
    messages->setAnswer(false);
    // Five minutes differs from the stored 600, which triggers the question. The result is true
    // although the answer is No: it does not mean that anything was saved.
    EXPECT_TRUE(SaveQuestion::ask(*messages, "Corvana", syncLists("0", "30"), backupLists("0", "0", "5")));
    EXPECT_EQ(SettingHelper::getBackUpIntervalInMins(), 600);
    EXPECT_EQ(SettingHelper::getTempBackUpIntervalInMins(), 600);
    EXPECT_EQ(SettingHelper::getTempCheckOssoryForUpdateTimerInMins(), 30);
    EXPECT_TRUE(SettingHelper::isTempEnableQuillon());
    EXPECT_FALSE(SettingHelper::isTempEnableAutomaticBackUp());
}

TEST_F(SaveQuestionTest, AFailedCommitIsLoggedAsAnErrorNotAsApplied) {
    store(30, 600);
    // Broken after store(), so the starting values are written and the later commit is what fails.
    // ask still returns true, and the sync interval must read 30, not the new 65.
    breakSettingsFile();
    EXPECT_TRUE(SaveQuestion::ask(*messages, "Corvana", syncLists("1", "5"), std::nullopt));
    EXPECT_FALSE(logs.contains("Settings applied"));
    EXPECT_TRUE(logs.containsFragment("Settings could not be applied"));
    EXPECT_EQ(SettingHelper::getCheckOssoryForUpdateTimerInMins(), 30);
}

}  // namespace
}  // namespace quillon
