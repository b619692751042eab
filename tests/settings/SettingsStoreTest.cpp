/*
 * Checks the settings facade against real files in a temporary profile. Data goes in either as a
 * map written straight to the file and then loaded through the facade, or through the setters and
 * a commit; it is checked in the facade's fields, in the file's content and in the log. The facade
 * keeps its state in static fields, both committed values and the pending copies behind the Temp
 * accessors, so the tests depend on the fixture putting these back before each one. The user file
 * is encrypted and the address file is plain text, so each has its own reader here.
 */
#include <functional>

#include "SettingsFixture.h"
#include "settings/SharedPreferences.h"

namespace quillon {
namespace {

using H = SettingHelper;

class SettingsStoreTest : public testing::SettingsFixture {
  protected:
    // Reads past the facade, so a test sees what is on disk and not what the fields hold.
    SettingsMap userFileContent() { return SharedPreferences(userFile()).readAllData(); }
    SettingsMap addressFileContent() { return SharedPreferences(addressFile()).readAllDataUnencrypted(); }
    // The result is that of the load alone. A failed write is reported as a test failure of its
    // own, and the load still runs.
    bool loadUserFile(const SettingsMap& map) {
        // EXPECT and not ASSERT: an ASSERT macro returns without a value, which does not compile
        // in a function that returns bool.
        EXPECT_TRUE(SharedPreferences(userFile()).setData(map));
        return H::readCommonDetails();
    }
};

// Each row loads one key beside a valid cloud name and states three things: the result of the
// load, the field afterwards, and whether the number message was logged.
TEST_F(SettingsStoreTest, LoadingRules) {
    struct Case {
        const char* rule;
        const char* key;
        Text value;
        bool loads;
        // Reads the static fields when called, so it must run after the row's load.
        std::function<bool()> fieldsAsExpected;
        bool logsNotANumber = false;
    };
    // A key that is in the map with no value. This differs from a key missing from the map:
    // uiVersion with no value loads as 1, while a file without the key leaves the field as it was.
    const Text absent;
    // The kinds of key treat the text "null" differently: user_name becomes absent, restoreEnabled
    // keeps the four letters, and a boolean or integer makes the load return false. For integers
    // that refusal is silent, whereas "4x", " 5" and 99999999999, which is above the 32-bit limit
    // of 2147483647, also log the message. For uiVersion even "null" is logged. Of the boolean
    // spellings here only lower-case "true" loads.
    const std::vector<Case> cases = {
        {"text", "user_name", absent, true, [] { return !H::getUserName(); }},
        {"text", "user_name", Text("null"), true, [] { return !H::getUserName(); }},
        {"text", "user_name", Text("bob"), true, [] { return H::getUserName() == "bob"; }},
        {"text", "user_name", Text(""), true, [] { return H::getUserName() == ""; }},
        {"boolean", "auto_back", absent, false, [] { return !H::isEnableAutomaticBackUp(); }},
        {"boolean", "auto_back", Text("null"), false, [] { return !H::isEnableAutomaticBackUp(); }},
        {"boolean", "auto_back", Text("true"), true,
         [] { return H::isEnableAutomaticBackUp() && H::isTempEnableAutomaticBackUp(); }},
        {"boolean", "auto_back", Text("TRUE"), false, [] { return !H::isEnableAutomaticBackUp(); }},
        {"boolean", "auto_back", Text("yes"), false, [] { return !H::isEnableAutomaticBackUp(); }},
        {"integer", "backup_interval", absent, false, [] { return H::getBackUpIntervalInMins() == 0; }},
        {"integer", "backup_interval", Text("null"), false, [] { return H::getBackUpIntervalInMins() == 0; }},
        {"integer", "backup_interval", Text("45"), true,
         [] { return H::getBackUpIntervalInMins() == 45 && H::getTempBackUpIntervalInMins() == 45; }},
        {"integer", "timer_count", Text("+7"), true, [] { return H::getCheckOssoryForUpdateTimerInMins() == 7; }},
        {"integer", "backup_interval", Text("4x"), false, [] { return H::getBackUpIntervalInMins() == 0; }, true},
        {"integer", "timer_count", Text(" 5"), false, [] { return H::getCheckOssoryForUpdateTimerInMins() == 0; },
         true},
        {"integer", "timer_count", Text("99999999999"), false, [] { return true; }, true},
        {"flag-text", "restoreEnabled", absent, true, [] { return H::getRestoreEnabled() == "false"; }},
        {"flag-text", "restoreEnabled", Text("null"), true, [] { return H::getRestoreEnabled() == "null"; }},
        {"flag-text", "restoreEnabled", Text("true"), true, [] { return H::getRestoreEnabled() == "true"; }},
        {"flag-text", "restoreEnabled", Text("maybe"), true, [] { return H::getRestoreEnabled() == "maybe"; }},
        {"version", "uiVersion", absent, true, [] { return H::getUiVersion() == 1; }},
        {"version", "uiVersion", Text("null"), false, [] { return H::getUiVersion() == 0; }, true},
        {"version", "uiVersion", Text("3"), true, [] { return H::getUiVersion() == 3; }},
        {"version", "uiVersion", Text("v3"), false, [] { return H::getUiVersion() == 0; }, true},
    };
    for (const auto& c : cases) {
        // Fields and log outlive a row. Without these two resets the 7 loaded from "+7" could
        // still be there in the " 5" row, and the message logged for 99999999999 would be found in
        // the restoreEnabled rows, which expect none.
        H::restoreInitialValues();
        logs.clear();
        const std::string name =
            std::string(c.rule) + " " + c.key + "=" + orNull(c.value) + (c.value ? "" : " (absent)");
        // The cloud name is needed in every row: without it the load is refused whatever the other
        // key holds.
        EXPECT_EQ(H::loadCommonDetails({{"cloud_name", Text("acme")}, {c.key, c.value}}), c.loads) << name;
        EXPECT_TRUE(c.fieldsAsExpected()) << name;
        // Compared with the flag and not just expected true, so a message that appears where none
        // is due fails as well.
        EXPECT_EQ(
            logs.containsFragment("NumberFormatException while reading from settings file,the timer time is not an "
                                  "integer"),
            c.logsNotANumber)
            << name;
    }
}

// What counts is that cloud_name has a value in the file, not that the value is a usable name: the
// text "null" lets the load succeed and leaves the field absent.
TEST_F(SettingsStoreTest, CloudNameDecidesWhetherTheFileLoads) {
    EXPECT_FALSE(loadUserFile({{"user_name", Text("bob")}}));
    EXPECT_TRUE(
        logs.contains("Shared Preferences URL map is null OR empty OR "
                      "CONSTANTS_SETTINGS_CLOUDNAME_NAME is null"));
    EXPECT_TRUE(loadUserFile({{"cloud_name", Text("null")}, {"user_name", Text("bob")}}));
    EXPECT_EQ(H::getCloudName(), std::nullopt);
    EXPECT_EQ(H::getUserName(), "bob");
    // A missing file reads as an empty map, which has no cloud name either, so the load is refused
    // in the same way.
    std::filesystem::remove(userFile());
    EXPECT_FALSE(H::readCommonDetails());
}

TEST_F(SettingsStoreTest, BackupPolicyForcesAutomaticBackupAndMissingVersionKeepsField) {
    // A value that neither the file nor a default supplies, so finding 7 after the load proves
    // that the field was not touched.
    H::setUiVersion(7);
    EXPECT_TRUE(loadUserFile(
        {{"cloud_name", Text("acme")}, {"auto_back", Text("false")}, {"isBackupPolicyEnabled", Text("true")}}));
    // The file says auto_back=false, but the enabled backup policy overrides it, in the committed
    // field and in the pending copy.
    EXPECT_TRUE(H::isEnableAutomaticBackUp());
    EXPECT_TRUE(H::isTempEnableAutomaticBackUp());
    EXPECT_EQ(H::getUiVersion(), 7);
    EXPECT_TRUE(logs.contains("Refreshing initial values"));
}

TEST_F(SettingsStoreTest, ResetWritesExactlyTheTwentyKeys) {
    ASSERT_TRUE(H::resetCommonSettings());
    const SettingsMap expected = {
        {"enable_dod", Text("false")},
        {"enable_quillon", Text("true")},
        {"enable_selective_sync", Text("false")},
        {"timer_count", Text("5")},
        {"enable_system_folder_sync", Text("false")},
        {"user_name", Text("null")},
        {"media_user_name", Text("null")},
        {"media_password", Text("null")},
        {"cloud_name", Text("null")},
        {"reg_id", Text("null")},
        {"corvana-folder", Text("null")},
        {"auto_back", Text("false")},
        {"backup_interval", Text("60")},
        {"device-name", Text("null")},
        {"ldapEnabled", Text("false")},
        {"deviceUUId", Text("null")},
        {"restoreEnabled", Text("false")},
        {"isExternalStorageSelected", Text("false")},
        {"isBackupPolicyEnabled", Text("false")},
        {"uiVersion", Text("1")},
    };
    // Whole maps are compared, so a key added to or dropped from the reset fails here. Settings
    // without a value are stored as the text "null"; cloud_name is too, which still lets the file
    // load.
    EXPECT_EQ(userFileContent(), expected);
    EXPECT_TRUE(H::isEnableQuillon());
    EXPECT_EQ(H::getBackUpIntervalInMins(), 60);
    EXPECT_EQ(H::getUiVersion(), 1);

    // The addresses have their own file and their own reset.
    ASSERT_TRUE(H::resetIpSettings());
    SettingsMap nulls;
    for (const char* key :
         {"local_ip", "public_ip", "gae_local_ip", "working_cloud_ip", "http_port", "https_port", "currentPort"}) {
        nulls[key] = Text("null");
    }
    EXPECT_EQ(addressFileContent(), nulls);
}

// Most values are edited through their pending copies and become committed only when the commit
// succeeds. The media hub flag is set directly on the committed field, and the commit takes it
// from there.
TEST_F(SettingsStoreTest, CommitWritesPendingCopiesButTheCommittedMediaHubFlag) {
    ASSERT_TRUE(H::resetSharedPreferences());
    H::setCloudName(Text("acme"));
    H::setCurrentCloudIpAddress(Text("10.0.0.9"));
    H::setMediaHubEnabled(true);
    H::setWebdevDrive(Text("dav://10.0.0.9/acme/mediahub/"));
    H::setTempBackUpIntervalInMins(15);
    H::setTempCheckOssoryForUpdateTimerInMins(9);
    H::setTempEnableQuillon(false);
    H::setTempEnableAutomaticBackUp(true);
    H::setTempEnableMusicMediaSync(true);
    H::setTempEnablePicturesMediaSync(false);
    H::setTempEnableVideosMediaSync(true);
    EXPECT_EQ(H::getBackUpIntervalInMins(), 60) << "pending edits are not committed values";

    ASSERT_TRUE(H::applyChangesToSharedPreferences(true));
    // Not const, because operator[] needs a map it can change. A missing key yields an absent
    // value and fails the comparison instead of crashing.
    SettingsMap file = userFileContent();
    EXPECT_EQ(file["backup_interval"], "15");
    EXPECT_EQ(file["timer_count"], "9");
    EXPECT_EQ(file["enable_quillon"], "false");
    EXPECT_EQ(file["auto_back"], "true");
    EXPECT_EQ(file["music"], "true");
    EXPECT_EQ(file["picture"], "false");
    EXPECT_EQ(file["video"], "true");
    EXPECT_EQ(file["mediaHub"], "true");
    EXPECT_EQ(file["mediaHubDrive"], "dav://10.0.0.9/acme/mediahub/");
    EXPECT_EQ(file["cloud_name"], "acme");
    EXPECT_EQ(file["working_cloud_ip"], "10.0.0.9") << "the address keys are copied into the user file";
    // Not set since the reset, so the commit writes the absent port as "null".
    EXPECT_EQ(file["currentPort"], "null");
    // Uses count, since operator[] would insert the key it is asked for and so hide whether the
    // file had it.
    EXPECT_EQ(file.count("enable_dod"), 0u) << "a commit writes only its own keys";
    EXPECT_EQ(addressFileContent()["working_cloud_ip"], "10.0.0.9");
    // The reload made the pending values the committed ones.
    EXPECT_EQ(H::getBackUpIntervalInMins(), 15);
    EXPECT_FALSE(H::isEnableQuillon());
    EXPECT_TRUE(H::isEnableVideosMediaSync());
}

// The edits are never committed, so refresh takes the pending copies back to the values of the
// reset: 5 returns to 60, for example.
TEST_F(SettingsStoreTest, RefreshDiscardsPendingEdits) {
    ASSERT_TRUE(H::resetSharedPreferences());
    H::setTempBackUpIntervalInMins(5);
    H::setTempEnableQuillon(false);
    H::setTempEnableMusicMediaSync(true);
    H::refresh();
    EXPECT_EQ(H::getTempBackUpIntervalInMins(), 60);
    EXPECT_TRUE(H::isTempEnableQuillon());
    EXPECT_FALSE(H::isTempEnableMusicMediaSync());
}

TEST_F(SettingsStoreTest, AFailedCommitLeavesFieldsAndPendingCopies) {
    ASSERT_TRUE(H::resetSharedPreferences());
    H::setTempBackUpIntervalInMins(5);
    // A regular file stands where the path needs a folder, so creating the settings file fails
    // even for root, whom permission bits would not stop.
    testing::writeFile(dir / "blocker", "x");
    H::setSharedPreferencesUrl((dir / "blocker" / "usersettings").string());
    EXPECT_FALSE(H::applyChangesToSharedPreferences(true));
    // The committed value stays at 60 and the pending 5 is kept, so the edit is not lost with the
    // failed write.
    EXPECT_EQ(H::getBackUpIntervalInMins(), 60);
    EXPECT_EQ(H::getTempBackUpIntervalInMins(), 5);
}

TEST_F(SettingsStoreTest, AddressFileLoadsOnlyTheKeysItHolds) {
    // Set only in the field and not in the file, to show that loading does not clear an address
    // whose key is missing.
    H::setPublicIpAddress(Text("1.2.3.4"));
    ASSERT_TRUE(SharedPreferences(addressFile()).setDataUnencrypted({{"working_cloud_ip", Text("5.6.7.8")}}));
    EXPECT_TRUE(H::readIpSettings());
    EXPECT_EQ(H::getCurrentCloudIpAddress(), "5.6.7.8");
    EXPECT_EQ(H::getPublicIpAddress(), "1.2.3.4");
    std::filesystem::remove(addressFile());
    EXPECT_FALSE(H::readIpSettings());
    EXPECT_TRUE(logs.contains("IP Settings URL map is null OR empty"));
}

TEST_F(SettingsStoreTest, ReadFromSharedPreferencesResetsAMissingAddressFile) {
    ASSERT_TRUE(SharedPreferences(userFile()).setData({{"cloud_name", Text("acme")}}));
    H::setPublicIpAddress(Text("1.2.3.4"));
    EXPECT_TRUE(H::readFromSharedPreferences());
    EXPECT_EQ(H::getPublicIpAddress(), std::nullopt);
    EXPECT_EQ(addressFileContent()["public_ip"], "null");
}

}  // namespace
}  // namespace quillon
