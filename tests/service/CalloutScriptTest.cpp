// The container callouts of VolumeShadowService (the agent side), against a
// backup database filled through the data-access objects and real scripts.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "ScriptFixture.h"
#include "db/BackupPolicyDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/DatabaseFiles.h"
#include "db/PolicyStatements.h"
#include "model/NotificationHelper.h"
#include "model/PropertyHelper.h"
#include "service/ExecuteCalloutScript.h"
#include "service/VolumeShadowService.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using N = NotificationHelper;

// A shell would split this at the space, end a command at the semicolon and run what is in $(x).
// Only a password handed over as one untouched argument compares equal in the tests below.
const std::string kPassword = "pa ss;$(x)";

class CalloutScriptTest : public testing::ScriptFixture {
  protected:
    // The order matters: the sealer, the databases and their URL must be in place before fill()
    // writes the container's password through the data-access object.
    void SetUp() override {
        testing::ScriptFixture::SetUp();
        // Passwords are stored only in a sealed form.
        setContainerPasswordSealer([](const Text& pw) { return pw ? Text("sealed:" + *pw) : pw; });
        // Undoes the sealer by dropping its seven-character prefix: "sealed:abc" becomes "abc". An
        // absent password passes through both unchanged.
        setContainerPasswordUnsealer(
            [](const Text& s) { return s ? Text(s->substr(std::string("sealed:").size())) : s; });
        auto files = DatabaseFiles::inFolder(dir / "databases");
        initiateAndCreateDatabases(files);
        SettingHelper::setBackUpDbUrl(files.backUpDb.string());
        fake.env[PropertyHelper::SC_PATH_ENV] =
            testing::writeFile(dir / "SC.properties",
                               "MSSQLpreBackupF=pre-full.sh\nMSSQLpreBackupI=pre-inc.sh\nMSSQLpreBackup=pre.sh\n"
                               "MSSQLpostBackupF=post.sh\nMSSQLpostRestoreF=post-restore.sh\n")
                .string();
        // Each script records its arguments in name.args with a NUL after each one. No argument
        // can contain a NUL, so spaces and line breaks in a value cannot be taken for a boundary.
        for (const char* name : {"pre-full.sh", "pre-inc.sh", "pre.sh", "post.sh", "post-restore.sh"})
            script(name, "printf '%s\\0' \"$@\" > '" + (dir / name).string() + ".args'");
        fill(kPassword);
        N::setCurrentContainerName("sqlA");
        N::setCurrentPolicyName("Gold");
        N::setServerBackupType("F");
    }
    // The sealers and the current names are set through static or free functions and would outlive
    // this fixture, so they are put back before the next test.
    void TearDown() override {
        setContainerPasswordSealer(nullptr);
        setContainerPasswordUnsealer(nullptr);
        N::setCurrentContainerName("");
        N::setCurrentPolicyName("");
        N::setServerBackupType("");
        testing::ScriptFixture::TearDown();
    }

    // Old container details are deleted first, so a test can call this again with another
    // password. The function is void because ASSERT_TRUE needs that; a failure there leaves only
    // fill(), not the test that called it.
    void fill(const std::string& password) {
        BackupPolicyDAOImpl dao(orEmpty(SettingHelper::getBackUpDbUrl()));
        dao.deleteContainerDetails();
        ASSERT_TRUE(dao.replaceBackupPolicy([&](BackupPolicyWriter& w) {
            ContainerDetailsTo c;
            c.policyname = "Gold";
            c.containerName = "sqlA";
            c.containerType = "MSSQL";
            c.containerUserName = "sa";
            c.containerPassword = password;
            c.containerLocation = "db.local";
            c.containerPort = "1433";
            w.insertContainerDetails(c);
            // The Silver folder goes in first, so taking the first row would give /data/other.
            // Only a choice by policy finds /data/dump for Gold, and Bronze has no folder at all.
            for (auto [path, policy] : {std::pair{"/data/other", "Silver"}, std::pair{"/data/dump", "Gold"}}) {
                BackupFolderTO f;
                f.folderPath = std::string(path);
                f.createBy = "IA";
                f.policyName = std::string(policy);
                w.insertParentFolder(f);
            }
            // Days count from Sunday as 1, so "[2, 6]" is Monday and Friday and "[4]" is
            // Wednesday. "25x" is there to fail parsing.
            for (auto [time, days] :
                 {std::pair{"10:00", "[2, 6]"}, std::pair{"13:30", "[4]"}, std::pair{"25x", "[1]"}}) {
                ScheduleTO s;
                s.scheduleName = std::string("full ") + time;
                s.startTime = std::string(time);
                s.dayArray = std::string(days);
                s.backupType = "F";
                w.insertSchedule(s);
            }
        }));
    }

    // The arguments a script received, or nothing when it did not run.
    std::optional<std::vector<std::string>> argsOf(const std::string& name) {
        stdfs::path file = dir / (name + ".args");
        if (!stdfs::exists(file)) return std::nullopt;
        std::string bytes = testing::readFile(file);
        // Removing the record makes the next call report only a later run, so one script can be
        // checked repeatedly within a test.
        stdfs::remove(file);
        std::vector<std::string> args;
        // The bytes "ab\0\0c\0" give "ab", an empty argument and "c": each search starts just
        // after the last NUL, and the loop ends when that position reaches the size.
        for (std::size_t start = 0; start < bytes.size();) {
            auto end = bytes.find('\0', start);
            args.push_back(bytes.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    // The order is the one the scripts rely on. The first argument is the dump path for a backup
    // and the -myPath value for a restore; a restore's time stamp comes after these and is added
    // by its test.
    std::vector<std::string> expectedArgs(const std::string& first, const std::string& password) const {
        return {first, "sqlA", "sa", password, "db.local", SettingHelper::getSystemIP(), "1433"};
    }
};

TEST_F(CalloutScriptTest, TheCalloutOfTheCurrentContainerTable) {
    struct Case {
        const char* name;
        std::string scriptType, backupType, container, policy;
        const char* ran;  // nullptr: nothing runs
    };
    const Case cases[] = {
        {"full pre-backup", "preBackup", "F", "sqlA", "Gold", "pre-full.sh"},
        {"incremental pre-backup", "preBackup", "I", "sqlA", "Gold", "pre-inc.sh"},
        {"no backup type", "preBackup", "", "sqlA", "Gold", "pre.sh"},
        {"post-backup as it is", "postBackupF", "I", "sqlA", "Gold", "post.sh"},
        {"no container", "preBackup", "F", "unknown", "Gold", nullptr},
        {"no dump path", "preBackup", "F", "sqlA", "Bronze", nullptr},
        {"no script key", "preBackup", "X", "sqlA", "Gold", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        N::setServerBackupType(c.backupType);
        N::setCurrentContainerName(c.container);
        N::setCurrentPolicyName(c.policy);
        VolumeShadowService service(nullptr, fake);
        EXPECT_EQ(service.runScript(c.scriptType, true), c.ran != nullptr);
        // All five scripts are looked at, not just the expected one, so a wrong or additional
        // script shows up too. Reading also clears the records for the next case.
        for (const char* name : {"pre-full.sh", "pre-inc.sh", "pre.sh", "post.sh", "post-restore.sh"}) {
            auto args = argsOf(name);
            if (c.ran && std::string(name) == c.ran) {
                ASSERT_TRUE(args);
                EXPECT_EQ(*args, expectedArgs("/data/dump", kPassword));
            } else {
                EXPECT_FALSE(args) << name << " ran";
            }
        }
        if (!c.ran) {
            EXPECT_TRUE(logs.contains("No Scripts to run"));
        }
    }
    // The log is not cleared between the cases, so these messages from the "unknown" and "Bronze"
    // rows are still there.
    EXPECT_TRUE(logs.contains("container list empty , container name: unknown"));
    EXPECT_TRUE(logs.contains("Could not get dump path"));
}

TEST_F(CalloutScriptTest, TheRestoreFormAndThePasswordInTheLog) {
    for (const std::string& password : {kPassword, std::string("q1!")}) {
        SCOPED_TRACE(password);
        fill(password);
        // Cleared so that the search for the password below covers this round alone.
        logs.clear();
        VolumeShadowService service(nullptr, fake);
        // -myPath becomes the first argument and -timeStamp the last, after the port.
        EXPECT_TRUE(service.runScript("postRestoreF", true, {{"-myPath", "/restore/here"}, {"-timeStamp", "1700"}}));
        auto args = argsOf("post-restore.sh");
        ASSERT_TRUE(args);
        auto expected = expectedArgs("/restore/here", password);
        expected.push_back("1700");
        EXPECT_EQ(*args, expected);
        // The mask stands where the password would, between the user and the location, and the
        // next check makes sure the password appears nowhere else in the log.
        EXPECT_TRUE(logs.containsFragment("sqlA sa **** db.local"));
        EXPECT_EQ(logs.joined().find(password), std::string::npos);
        // Without the details nothing runs.
        EXPECT_FALSE(service.runScript("postRestoreF", true, {}));
        EXPECT_FALSE(argsOf("post-restore.sh"));
        EXPECT_TRUE(logs.contains("No scripts found to run"));
    }
}

TEST_F(CalloutScriptTest, TheScriptGetsThePasswordOutOfItsStoredForm) {
    // Reversing is its own inverse, so one function serves as sealer and unsealer, and unlike the
    // prefix it leaves no readable password in the stored form.
    auto reversed = [](const Text& t) { return t ? Text(std::string(t->rbegin(), t->rend())) : t; };
    setContainerPasswordSealer(reversed);
    setContainerPasswordUnsealer(reversed);
    fill("secret-42");
    auto stored =
        BackupPolicyDAOImpl(orEmpty(SettingHelper::getBackUpDbUrl())).getCurrentContainerDetails("sqlA", true);
    setContainerPasswordSealer(nullptr);
    ASSERT_TRUE(stored && !stored->empty());
    // The data-access object returns the sealed form as it is stored; unsealing happens later, on
    // the way to the script.
    EXPECT_EQ(stored->front().containerPassword, "24-terces");
    // The unsealer must still be set here, while the sealer is already gone: running a script only
    // needs the way back.
    EXPECT_TRUE(VolumeShadowService(nullptr, fake).runScript("preBackup", true));
    setContainerPasswordUnsealer(nullptr);
    auto args = argsOf("pre-full.sh");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, expectedArgs("/data/dump", "secret-42"));
    EXPECT_EQ(logs.joined().find("secret-42"), std::string::npos);
}

TEST_F(CalloutScriptTest, AFailingOrTerminatedScriptIsFalse) {
    script("pre-full.sh", "exit 2");
    EXPECT_FALSE(VolumeShadowService(nullptr, fake).runScript("preBackup", true));
    EXPECT_TRUE(logs.contains("Script run : false"));

    const auto started = dir / "started";
    // The marker file is made before the sleep, so the test knows the script is running when it
    // ends it. Left alone the script would exit with 0, so a false result comes from the
    // termination.
    script("pre-full.sh", "touch '" + started.string() + "'; sleep 30; exit 0");
    auto running = std::async(std::launch::async,
                              [this] { return VolumeShadowService(nullptr, fake).runScript("preBackup", true); });
    // Bounds the wait at 20 seconds in case the script never starts.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stdfs::exists(started) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ExecuteCalloutScript::terminateScripts();
    // get() also waits for the other thread, which uses this fixture's fake, to finish.
    EXPECT_FALSE(running.get());
}

// A backup run tells the user why its pre-backup script stopped it: nothing
// set up differs from a script that failed.
TEST_F(CalloutScriptTest, ABackupCalloutTellsNothingSetUpFromAFailedScript) {
    // Only the incremental script is replaced, so the same container and policy still give Ran
    // with type F.
    script("pre-inc.sh", "exit 2");
    struct Case {
        const char* name;
        std::string container, policy, backupType;
        CalloutResult result;
    };
    const Case cases[] = {
        {"ran", "sqlA", "Gold", "F", CalloutResult::Ran},
        {"script exits with 2", "sqlA", "Gold", "I", CalloutResult::Failed},
        {"no script key", "sqlA", "Gold", "X", CalloutResult::NotConfigured},
        {"no container", "unknown", "Gold", "F", CalloutResult::NotConfigured},
        {"no dump path", "sqlA", "Bronze", "F", CalloutResult::NotConfigured},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The current names keep their values from SetUp (sqlA, Gold, F), which would run a
        // script. The NotConfigured rows therefore hold only if the order's own values decide.
        BackupOrder order;
        order.containers = c.container;
        order.policy = c.policy;
        order.backupType = c.backupType;
        order.manual = true;
        EXPECT_EQ(VolumeShadowService(nullptr, fake).runBackupScript("preBackup", true, order), c.result);
    }
}

// Only the part before the bar names the container, so "sqlA|b" is looked up as sqlA. An empty or
// unknown key gives an empty policy.
TEST_F(CalloutScriptTest, ThePolicyOfAContainerKey) {
    EXPECT_EQ(VolumeShadowService::getPolicyForContainer(""), "");
    EXPECT_EQ(VolumeShadowService::getPolicyForContainer("unknown"), "");
    EXPECT_EQ(VolumeShadowService::getPolicyForContainer("sqlA|b"), "Gold");
    EXPECT_EQ(VolumeShadowService::getPolicyForContainer("sqlA"), "Gold");
}

TEST_F(CalloutScriptTest, ThePreviousFullBackupIsJudgedAgainstTheLatestSlot) {
    const char* oldTz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards oldTz only
    // tells whether TZ was set, so that an unset variable is unset again rather than left empty.
    std::string savedTz = oldTz ? oldTz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Wednesday 2023-11-15 12:00 UTC. The slots: Monday 13th and Friday 10th
    // at 10:00, today 13:30 (later than now); "25x" cannot be parsed.
    fake.fakeClock.set(1700049600000);
    // 50 hours (180000000 ms) before the clock's time. Today's slot is still 90 minutes away and
    // Friday's is older, so this is the latest one that has passed.
    const std::int64_t latestSlot = 1699869600000;  // Monday 13th 10:00
    struct Case {
        const char* name;
        std::string stamp;
        bool onTime;
    };
    // A full backup stamped exactly at the slot counts as on time, and one millisecond earlier
    // does not. Without a stamp there is nothing to judge, and the answer is true.
    const Case cases[] = {
        {"at the slot", std::to_string(latestSlot), true},
        {"just before it", std::to_string(latestSlot - 1), false},
        {"no time stamp (never filled)", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupPolicyDAOImpl(orEmpty(SettingHelper::getBackUpDbUrl())).updateFullBackupTimestamp(Text(c.stamp), "sqlA");
        logs.clear();
        VolumeShadowService service(nullptr, fake);
        EXPECT_EQ(service.isPreviousFullBackupSuccessful(), c.onTime);
        EXPECT_TRUE(service.runScript("preBackup", false));  // the same script either way
        EXPECT_TRUE(argsOf("pre-full.sh"));
        // A missed full backup shows up only as this message; it does not stop the callout.
        EXPECT_EQ(logs.contains("Setting  previous full schedule skipped"), !c.onTime);
        if (!c.stamp.empty()) {
            // With a stamp the schedules are read, and the "25x" one is reported without keeping
            // the others from being judged.
            EXPECT_TRUE(logs.containsFragment("Parse Exception"));
        }
    }
    if (oldTz)
        ::setenv("TZ", savedTz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace quillon
