/*
 * Checks that a device reset stops the running work, deletes the database folder, blanks the
 * stored settings, removes the token and marker files and ends the process with code 20001. Each
 * case first builds a registered agent through the fixture, then runs the whole reset or one step
 * of it. The outcome is read back from disk, the captured log and the recording hooks and exit. A
 * callback can take the place of the folder deletion, which is how failures are staged.
 */
#include "StatusFixture.h"
#include "platform/RemoveTree.h"
#include "settings/SharedPreferences.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class DeviceResetTest : public testing::StatusFixture {
  protected:
    // Both readers open their file anew on each call, so a test sees what the reset left on disk
    // and not values held from before it.
    SettingsMap userSettings() const { return SharedPreferences(userFile()).readAllData(); }
    SettingsMap addressSettings() const { return SharedPreferences(addressFile()).readAllDataUnencrypted(); }
};

TEST_F(DeviceResetTest, StepsRunInOrderAndLeaveNoRegistrationBehind) {
    registeredAgent();
    // Proves that a registration was there to remove; otherwise the "null" checks below could pass
    // on settings that were never filled.
    ASSERT_EQ(userSettings().at("cloud_name"), Text("acme"));
    DeviceReset(hooks, exit).run();

    EXPECT_EQ(hooks->calls(),
              (std::vector<std::string>{"stopSync", "stopBackup", "stopLauncherTimers", "disposeTrayShells"}));
    // One entry for each of the four hook calls: the database folder still existed when it ran.
    EXPECT_EQ(hooks->databaseSeen, (std::vector<bool>{true, true, true, true})) << "runs stop before the deletion";
    EXPECT_FALSE(stdfs::exists(databaseFolder()));

    const SettingsMap user = userSettings();
    EXPECT_EQ(user.size(), 20u);
    // A blanked setting holds the text "null" and keeps its key, so at() still finds it;
    // backup_interval ends as "60" instead.
    EXPECT_EQ(user.at("cloud_name"), Text("null"));
    EXPECT_EQ(user.at("deviceUUId"), Text("null"));
    EXPECT_EQ(user.at("backup_interval"), Text("60"));
    const SettingsMap address = addressSettings();
    EXPECT_EQ(address.size(), 7u);
    for (const auto& [key, value] : address) EXPECT_EQ(value, Text("null")) << key;

    EXPECT_FALSE(stdfs::exists(tokenFile()));
    for (const char* name : markerNames()) EXPECT_FALSE(stdfs::exists(settingsDir() + "/" + name)) << name;
    EXPECT_TRUE(logs.contains("Change Acount"));
    EXPECT_EQ(exit->codes(), std::vector<int>{20001});
}

TEST_F(DeviceResetTest, ADatabaseFolderThatFailsOnceIsGoneAfterTheRetry) {
    registeredAgent();
    int attempts = 0;
    // The first attempt reports a busy device and the second deletes for real, so attempts ends at
    // 2. The lambda names no return type, so both returns must be a std::error_code.
    DeviceReset reset(hooks, exit, [&](const stdfs::path& folder) {
        if (++attempts == 1) return std::make_error_code(std::errc::device_or_resource_busy);
        return platform::removeTree(folder);
    });
    reset.run();
    EXPECT_EQ(attempts, 2);
    EXPECT_FALSE(stdfs::exists(databaseFolder()));
    EXPECT_TRUE(logs.containsFragment("Retrying Delete Database"));
    // The fake sleeper records the pause, so the 400 ms before the retry is checked without being
    // waited for.
    const auto sleeps = fake.fakeSleeper.sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(400)), sleeps.end());
    EXPECT_EQ(exit->codes(), std::vector<int>{20001}) << "the reset goes on";
}

TEST_F(DeviceResetTest, AFolderThatFailsTwiceIsLoggedAndTheResetGoesOn) {
    registeredAgent();
    int attempts = 0;
    DeviceReset(hooks, exit, [&](const stdfs::path&) {
        ++attempts;
        return std::make_error_code(std::errc::device_or_resource_busy);
    }).run();
    // The second failure is final: no third attempt follows, and the later steps still remove the
    // token and exit.
    EXPECT_EQ(attempts, 2);
    EXPECT_FALSE(stdfs::exists(tokenFile()));
    EXPECT_EQ(exit->codes(), std::vector<int>{20001});
}

TEST_F(DeviceResetTest, AddressSettingsStayWhenTheUserSettingsCannotBeReset) {
    registeredAgent();
    const std::string addressBefore = readFile(addressFile());
    // The user settings now lie below a file: they cannot be written.
    writeFile(settingsDir() + "/blocker", "a file");
    // A path below a regular file fails for any user, while a folder without write permission
    // would still let root write.
    SettingHelper::setSharedPreferencesUrl(settingsDir() + "/blocker/usersettings");
    DeviceReset(hooks, exit).run();
    EXPECT_EQ(readFile(addressFile()), addressBefore);
    EXPECT_EQ(exit->codes(), std::vector<int>{20001});
}

TEST_F(DeviceResetTest, OnlyAnAbsoluteRealDatabaseFolderIsDeleted) {
    registeredAgent();
    const stdfs::path target = dir / "not-ours";
    writeFile(target / "keep.db", "keep");
    struct Case {
        const char* name;
        Text url;
    };
    // The link leads to the folder with keep.db, so a deletion that followed it would lose that
    // file.
    stdfs::create_directory_symlink(target, dir / "db-link");
    for (const Case& c :
         {Case{"absent", std::nullopt}, Case{"empty", Text("")}, Case{"relative", Text("not-ours")},
          Case{"link", Text((dir / "db-link").string())}, Case{"file", Text((target / "keep.db").string())}}) {
        SettingHelper::setBaseDBUrl(c.url);
        // Cleared for each case, so that the refusal logged for an earlier one cannot satisfy this
        // check.
        logs.clear();
        DeviceReset(hooks, exit).deleteDatabaseFolder();
        EXPECT_EQ(readFile(target / "keep.db"), "keep") << c.name;
        EXPECT_TRUE(logs.containsFragment("Database folder not deleted")) << c.name;
    }
    EXPECT_TRUE(stdfs::is_symlink(dir / "db-link"));
}

TEST_F(DeviceResetTest, TheCommandListenersPiecesLeaveTheMarkersAndDoNotExit) {
    registeredAgent();
    // Runs the deletion and settings part without run(), so no hook is called, no exit code is
    // recorded and the markers stay.
    DeviceReset(hooks, exit).deleteAllTablesAndUpdateSettingFile();
    EXPECT_FALSE(stdfs::exists(databaseFolder()));
    EXPECT_FALSE(stdfs::exists(tokenFile()));
    EXPECT_EQ(userSettings().at("cloud_name"), Text("null"));
    for (const char* name : markerNames()) EXPECT_TRUE(stdfs::exists(settingsDir() + "/" + name)) << name;
    EXPECT_TRUE(hooks->calls().empty());
    EXPECT_TRUE(exit->codes().empty());
}

using DeviceResetDeathTest = DeviceResetTest;

// The death test's child leaves through the real exit, which runs no
// destructor: it removes its own temporary folder first, then exits for real.
class RemoveFolderThenExit final : public platform::ProcessExit {
  public:
    explicit RemoveFolderThenExit(stdfs::path folder) : folder_(std::move(folder)) {}
    [[noreturn]] void exit(int code) override {
        std::error_code ec;
        // With the error_code overload a file-system error does not throw, so the real exit below
        // is still reached.
        stdfs::remove_all(folder_, ec);
        real_.exit(code);
    }

  private:
    stdfs::path folder_;
    platform::ImmediateProcessExit real_;
};

// POSIX keeps the low 8 bits of the exit code: a parent sees 20001 & 255 = 33.
TEST_F(DeviceResetDeathTest, TheRealExitEndsTheProcessWithCode20001) {
    // In this style the child starts the test program again and repeats the fixture and
    // registeredAgent(), so it works in a temporary folder of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    registeredAgent();
    EXPECT_EXIT(DeviceReset(hooks, std::make_shared<RemoveFolderThenExit>(dir.path())).run(),
                ::testing::ExitedWithCode(20001 & 255), "");
}

}  // namespace
}  // namespace quillon
