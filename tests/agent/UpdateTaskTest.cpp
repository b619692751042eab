// The agent's update check: through a fake local service (a REP socket on an
// ephemeral loopback port) and, when none answers, its own download from the
// test cloud.

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "FakeService.h"
#include "LauncherFixture.h"
#include "agent/FileDigest.h"
#include "db/ActivityHistoryDAO.h"
#include "db/Sqlite.h"
#include "model/Base64.h"
#include "model/InstallSettings.h"
#include "service/ServiceSupport.h"
#include "settings/VersionHelper.h"
#include "support/FakeCloud.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::FakeCloud;
using testing::FakeService;
using testing::scaled;

// Each test builds its launcher with makeLauncher, sets what the cloud offers with offer and runs
// one check on its own thread with runUpdate. Waits go to a hook that returns at once, and the
// exit code lands in end->codes() instead of ending the process, so results can be checked as soon
// as run returns.
class UpdateTaskTest : public testing::LauncherFixture {
  protected:
    void SetUp() override {
        LauncherFixture::SetUp();
        registeredProfile();
        // The cloud is one instance shared by the tests; without the reset, requests of an earlier
        // test would count in downloads().
        cloud.reset();
        testing::writeFile(fake.appData + "/Corvana/resource/keystore.jks", testing::readFile(cloud.caFile()));
        // The starter installs updates only with the publisher's key: one is
        // installed unless a test removes it.
        keys.emplace(dir / "installed-key");
        fake.env["QUILLON_INSTALL_CONFIG"] = (dir / "install.properties").string();
        testing::writeFile(dir / "install.properties", "update.publisher.key=" + publisherKey().string() + "\n");
        // The reload comes after both the variable and the file are in place, since it is what
        // makes the settings take them up.
        InstallSettings::reload();
    }
    void TearDown() override {
        // The variable names a file in this test's own directory, so it is erased before the
        // reload; otherwise the next test would start with this one's key setting. The product
        // version is static as well and is cleared for the same reason.
        fake.env.erase("QUILLON_INSTALL_CONFIG");
        InstallSettings::reload();
        VersionHelper::setProductVersion(std::nullopt);
        LauncherFixture::TearDown();
    }

    // The JSON is put together by hand: the version goes in unescaped and must hold no quote or
    // backslash, while the installer may be any bytes because it is sent as base64.
    void offer(const std::string& version, const std::string& installer) {
        cloud.setState(R"({"current_version":")" + version + R"(","installer_b64":")" + base64Encode(installer) +
                       "\"}");
    }
    // Counts over the whole test, not per run: after two calls of runUpdate it gives the sum of
    // both.
    std::size_t downloads() const {
        std::size_t n = 0;
        for (const auto& r : cloud.requests()) n += r.path.find("/update/download") != std::string::npos;
        return n;
    }
    stdfs::path updates() const { return product() + "/updates"; }
    stdfs::path publisherKey() const { return keys->publicKey(); }
    stdfs::path installer() const { return updates() / "qnupdate.exe"; }

    // A launcher whose update task asks `endpoint` (none: a closed port).
    void makeLauncher(const std::string& endpoint = "") {
        auto o = options();
        o.serviceEndpoint =
            endpoint.empty() ? "tcp://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) : endpoint;
        // Limits how long a run waits for a service that does not answer, which is what each test
        // without an endpoint goes through.
        o.servicePingWait = scaled(2000ms);
        // Stands in for the real wait: it notes the step, then calls onSleep with the number of
        // waits so far, counted from 1. Returning false tells the task that its wait was
        // interrupted. Both onSleep and interrupt are read at call time, so a test may set them
        // after makeLauncher.
        o.sleep = [this](std::chrono::milliseconds step, std::stop_token) {
            sleeps.push_back(step);
            if (onSleep) onSleep(sleeps.size());
            return !interrupt;
        };
        launcher = std::make_unique<QuillonLauncher>(o);
        ASSERT_TRUE(WindowsSettingsHelper::initiateSettings());
        SettingHelper::setCurrentCloudIpAddress(Text(cloud.host()));
        // The running version is 2.1 unless a test sets another one after this call, as a new
        // launcher puts it back.
        VersionHelper::setProductVersion(Text("2.1"));
    }
    void runUpdate() {
        QuillonLauncher::UpdateTask task(*launcher);
        task.run();
    }

    FakeCloud& cloud = FakeCloud::instance();
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(std::size_t)> onSleep;
    bool interrupt = false;
    std::optional<testing::Publisher> keys;  // the installed publisher key
};

TEST_F(UpdateTaskTest, AnAcceptedUpdateWaitsWhileEachBusyFlagIsSetThenEndsWith20002) {
    FakeService service("200");
    makeLauncher(service.endpoint());
    NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE), MinorStatus(8));
    NotificationHelper::setBackUpStarted(true);
    NotificationHelper::setRestoreStarted(true);
    // Each wait clears one reason to stay: after the first the status is idle, after the second
    // the backup is over, after the third the restore. The fourth look finds nothing busy, hence
    // three steps of 30 seconds and one exit.
    onSleep = [](std::size_t n) {
        if (n == 1)
            NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_IDLE),
                                                 MinorStatus(12));
        if (n == 2) NotificationHelper::setBackUpStarted(false);
        if (n == 3) NotificationHelper::setRestoreStarted(false);
    };
    runUpdate();
    EXPECT_EQ(service.updateChecks(), 1);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{30000ms, 30000ms, 30000ms}));
    // A parent process sees only the low byte of this code: 20002 & 0xff is 34.
    EXPECT_EQ(end->codes(), std::vector<int>{20002});
    EXPECT_EQ(downloads(), 0u) << "with a service the agent never downloads";
    EXPECT_FALSE(stdfs::exists(product() + "/CorvanaMain.lock"));
}

TEST_F(UpdateTaskTest, ADeclinedUpdateOrAnInterruptedWaitEndsTheRunWithoutExit) {
    {
        FakeService service("400");
        makeLauncher(service.endpoint());
        runUpdate();
        EXPECT_EQ(service.updateChecks(), 1);
        EXPECT_TRUE(end->codes().empty());
        EXPECT_TRUE(sleeps.empty());
    }
    FakeService service("200");
    makeLauncher(service.endpoint());
    // Without a busy flag the task would not wait at all, and there would be nothing to interrupt.
    NotificationHelper::setBackUpStarted(true);
    interrupt = true;
    runUpdate();
    EXPECT_EQ(sleeps.size(), 1u);
    EXPECT_TRUE(logs.contains("InterruptedException (while System.exit) "));
    EXPECT_TRUE(end->codes().empty());
    // The flag is static and does not go away with the launcher, so it is cleared by hand.
    NotificationHelper::setBackUpStarted(false);
}

TEST_F(UpdateTaskTest, WithoutAServiceTheAgentDownloadsANewerVersionItself) {
    makeLauncher();
    // Equal text: nothing is downloaded.
    offer("2.1", "same");
    runUpdate();
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(logs.contains("cloud 2.1"));
    EXPECT_TRUE(end->codes().empty());

    // A text that differs only in letter case counts as newer; an earlier
    // installer is replaced.
    testing::writeFile(installer(), "installer of an earlier run");
    VersionHelper::setProductVersion(Text("2.1a"));
    // Signed with the key that SetUp installed, so the download passes the check that the tampered
    // one below fails.
    const std::string bundle = keys->bundle("quillon_2.1A", "new installer");
    offer("2.1A", bundle);
    runUpdate();
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(testing::readFile(installer()), bundle);
    // The download folder bears the running version, 2.1a, not the offered 2.1A; from there the
    // finished file moves up into the updates folder.
    EXPECT_FALSE(stdfs::exists(updates() / "2.1a" / "qnupdate.exe")) << "moved";
    // The folder is open to its owner only (0700) and the installer is readable and writable by
    // its owner only (0600). The mask leaves out the set-id and sticky bits.
    EXPECT_EQ(stdfs::status(updates() / "2.1a").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    EXPECT_EQ(stdfs::status(installer()).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_TRUE(logs.contains("Downloading Latest Version"));
    EXPECT_EQ(end->codes(), std::vector<int>{20002});
}

TEST_F(UpdateTaskTest, AServerVersionThatIsNoVersionDownloadsNothing) {
    makeLauncher();
    // None of these equals 2.1, so it is not the equal-text rule that stops the download. The last
    // one is all digits and stands out only by its length.
    for (const std::string& bad : std::vector<std::string>{"../x", "1/2", std::string(300, '7')}) {
        SCOPED_TRACE(bad);
        offer(bad, "installer");
        runUpdate();
        EXPECT_EQ(downloads(), 0u);
        EXPECT_FALSE(stdfs::exists(installer()));
        EXPECT_TRUE(end->codes().empty());
    }
}

TEST_F(UpdateTaskTest, WithAKeyATamperedDownloadIsDeletedAndTheAgentGoesOn) {
    testing::Publisher publisher(dir / "publisher");
    const std::string bundle = publisher.bundle("quillon_2.2", "package bytes");
    std::string tampered = bundle;
    // Flips a single bit in the middle: the length stays the same and only the content check can
    // notice it.
    tampered[tampered.size() / 2] ^= 0x01;
    fake.env["QUILLON_INSTALL_CONFIG"] = (dir / "install.properties").string();
    // Replaces the key from SetUp with this publisher's, so the bundle fails for its changed byte
    // and not for a foreign key.
    testing::writeFile(dir / "install.properties", "update.publisher.key=" + publisher.publicKey().string() + "\n");
    InstallSettings::reload();
    makeLauncher();
    offer("2.2", tampered);
    runUpdate();
    fake.env.erase("QUILLON_INSTALL_CONFIG");
    InstallSettings::reload();
    // The refusal comes after the download: one request was made, yet no file is left in the
    // updates folder or in the folder of the running version.
    EXPECT_EQ(downloads(), 1u);
    EXPECT_FALSE(stdfs::exists(installer()));
    EXPECT_FALSE(stdfs::exists(updates() / "2.1" / "qnupdate.exe"));
    EXPECT_TRUE(logs.containsFragment("The downloaded update is refused"));
    EXPECT_TRUE(end->codes().empty());
}

TEST_F(UpdateTaskTest, AnInstallerTheStarterRefusedEndsTheAgentNoMore) {
    FakeService service("200");
    makeLauncher(service.endpoint());
    testing::writeFile(installer(), "refused installer");
    // The record names the refused installer by its SHA-256, so it holds for that content and not
    // for the file name. The service answers 200 in both runs; only the digest makes the first one
    // stay.
    testing::writeFile(updates() / "qnupdate.refused", sha256OfFile(installer()) + "\n");
    runUpdate();
    EXPECT_TRUE(end->codes().empty());
    EXPECT_TRUE(logs.containsFragment("The waiting update was refused"));

    // Another installer is not the refused one.
    testing::writeFile(installer(), "a newer installer");
    runUpdate();
    // The list holds one code although there were two runs, as the first added none.
    EXPECT_EQ(end->codes(), std::vector<int>{20002});
}

TEST_F(UpdateTaskTest, WithoutAnUpdateKeyAnOfferedUpdateDoesNotEndTheAgent) {
    struct Case {
        const char* name;
        // Chooses how the key is missing: false deletes the file that the setting names, true
        // leaves the setting empty.
        bool keyFileThere;
        bool throughService;
    };
    const Case cases[] = {
        {"no key file, the service downloaded", false, true},
        {"no key file, the agent downloaded", false, false},
        {"no key named, the agent downloaded", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.keyFileThere) {
            stdfs::remove(publisherKey());
        } else {
            testing::writeFile(dir / "install.properties", "update.publisher.key=\n");
            InstallSettings::reload();
        }
        // Made anew for each case and ended with it; a case without a service gets the closed port
        // from makeLauncher.
        std::optional<FakeService> service;
        if (c.throughService) service.emplace("200");
        makeLauncher(service ? service->endpoint() : "");
        offer("2.2", "installer bytes");
        runUpdate();
        EXPECT_TRUE(end->codes().empty());
        EXPECT_TRUE(logs.containsFragment("No update key is installed: the update cannot be installed"));
    }
}

// 10001 rows in each history table: the oldest goes, unless it is the row
// of the last finished run.
TEST_F(UpdateTaskTest, TheHistoryCleanUpTrimsBothTablesToTheNewestRows) {
    struct Case {
        bool oldestIsLastFinished;
        std::int64_t rowsLeft;
        std::int64_t oldestLeft;
    };
    // Row n has the timestamp 1700000000000 + n. With the last finished run at n = 10001, row 1
    // goes: 10000 rows are left and the oldest ends in 2. With it at n = 1, that row is kept
    // although it is beyond the limit, so all 10001 stay.
    for (const Case c : {Case{false, 10000, 1700000000002}, Case{true, 10001, 1700000000001}}) {
        SCOPED_TRACE(c.oldestIsLastFinished);
        makeLauncher();
        SettingHelper::initiateAndCreateDatabases();
        const stdfs::path file(orEmpty(SettingHelper::getActivityDBUrl()));
        {
            auto db = db::Db::open(file, db::OpenMode::ExistingOnly, std::chrono::seconds(5));
            // Both rounds use the same profile, so rows of the first must not add to the count of
            // the second.
            db.exec("delete from ActivityHistory; delete from BackupActivityHistory;");
            const std::string finished = c.oldestIsLastFinished ? "n = 1" : "n = 10001";
            // The recursive query yields n from 1 to 10001 in one statement. The ordering inserts
            // the finished row last, so it is the latest by insertion even when its timestamp is
            // the oldest.
            db.exec(
                "with recursive r(n) as (select 1 union all select n + 1 from r where n < 10001) "
                "insert into ActivityHistory (id, batchID, timestamp, currentactivity) "
                "select n, 'b', 1700000000000 + n, case when " +
                finished +
                " then 'FINISHED' else "
                "'SCANNING' end from r order by (case when " +
                finished + " then 1 else 0 end), n");
            db.exec(
                "with recursive r(n) as (select 1 union all select n + 1 from r where n < 10001) "
                "insert into BackupActivityHistory (timestamp, status, batchStatus, batchID) "
                "select 1700000000000 + n, case when " +
                finished +
                " then 'FINISHED' else 'STARTED' end, "
                "'COMPLETED', 'b' from r order by (case when " +
                finished + " then 1 else 0 end), n");
        }
        ActivityHistoryTask().run();
        auto db = db::Db::open(file, db::OpenMode::ExistingOnly, std::chrono::seconds(5));
        for (const char* table : {"ActivityHistory", "BackupActivityHistory"}) {
            SCOPED_TRACE(table);
            // The cast makes min compare the timestamps as numbers, whatever type the column
            // stores.
            auto count = db.prepare(std::string("select count(*), min(cast(timestamp as integer)) from ") + table);
            ASSERT_TRUE(count.step());
            EXPECT_EQ(count.getInt64(0), c.rowsLeft);
            EXPECT_EQ(count.getInt64(1), c.oldestLeft);
        }
        const auto lines = logs.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const auto& l) { return l.text == "Cleaning activity history"; }),
                  2);
        // Without this the second round would count the first round's lines too and find four
        // instead of two.
        logs.clear();
    }
}

}  // namespace
}  // namespace quillon
