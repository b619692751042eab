// The menu's handlers that reach the cloud, against the test cloud: the
// portal token, the decouple notice, the support logs and the Exit's report
// of a cut-off backup.
#include <gtest/gtest.h>

#include "agent/QuillonThreadHelper.h"
#include "agent/TrayPresenter.h"
#include "api/BaseAdapter.h"
#include "api/HttpClient.h"
#include "backup/BackupRunFixture.h"
#include "db/ActivityHistoryDAO.h"
#include "model/InstallSettings.h"
#include "status/CloudPolicyFixture.h"
#include "status/SupportHelper.h"
#include "support/FakeCloud.h"
#include "support/ForwardedAddress.h"
#include "support/TimeScale.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeCloud;

// The test's thread is the user-interface thread; work posted runs at once.
class InlineDispatcher final : public UiDispatcher {
  public:
    void post(Task task) override { task(); }
    // The task has already run when this returns, so the answer is true and the stop token has
    // nothing to interrupt.
    bool postAndWait(Task task, std::stop_token = {}) override {
        task();
        return true;
    }
    bool isUiThread() const override { return true; }
};

// Drops what the presenter draws; the tests read the presenter's state and the recorded calls.
class NoMenuView final : public TrayMenuView {
  public:
    void setItem(TrayItem, const ItemState&) override {}
    void setToolTip(const std::string&) override {}
    void disposeIcon() override {}
};

// The presenter with its services replaced by entries in `journal`, so a test can check which of
// them ran and in what order. Dispatcher and background work both run inline, which means that
// handle() has done its work when it returns.
class TrayCloudTest : public testing::CloudPolicyFixture {
  protected:
    // The base comes first because the settings file needs its folder and the address of its
    // cloud. The variable is set before the reload, which then reads the file that names the test
    // cloud as the support host.
    void SetUp() override {
        CloudPolicyFixture::SetUp();
        install = testing::writeFile(dir / "quillon.properties", "support.host.address=" + cloud().host() + "\n");
        ::setenv(InstallSettings::PATH_ENV, install.c_str(), 1);
        InstallSettings::reload();
        SupportHelper::resetClient();
        NotificationHelper::resetAll();

        TrayServices s;
        s.decoupleReset = [this] { journal.push_back("decoupleReset"); };
        s.disconnectDrive = [this] { journal.push_back("disconnectDrive"); };
        s.refreshDirectory = [] {};
        s.exit = [this](int code) { journal.push_back("exit:" + std::to_string(code)); };
        // Run on the spot, so the requests can be counted right after handle() without waiting.
        s.runInBackground = [](std::function<void()> work) { work(); };
        s.balloon = [](const std::string&, const std::string&) {};
        s.displaySyncingGif = [] {};
        s.showIdlePicture = [] {};
        presenter =
            std::make_unique<TrayPresenter>(std::make_shared<InlineDispatcher>(), messages, desktop, TrayWindows{}, s);
        presenter->buildMenu(view);
    }
    void TearDown() override {
        // The presenter goes first, as its services hold `this` and write to the journal.
        presenter.reset();
        NotificationHelper::resetAll();
        SupportHelper::resetClient();
        ::unsetenv(InstallSettings::PATH_ENV);
        // Reloaded after the variable is gone, so the next test does not inherit this one's
        // support host.
        InstallSettings::reload();
        CloudPolicyFixture::TearDown();
    }
    // Copies the requests whose path begins with the prefix, in the order the cloud lists them. An
    // empty result means that nothing was asked there.
    std::vector<testing::RecordedRequest> requestsTo(const std::string& prefix) {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : cloud().requests()) {
            if (r.path.starts_with(prefix)) out.push_back(r);
        }
        return out;
    }

    stdfs::path install;
    std::vector<std::string> journal;
    std::shared_ptr<RecordingMessageService> messages = std::make_shared<RecordingMessageService>(true);
    std::shared_ptr<RecordingTrayDesktop> desktop = std::make_shared<RecordingTrayDesktop>();
    std::shared_ptr<NoMenuView> view = std::make_shared<NoMenuView>();
    std::unique_ptr<TrayPresenter> presenter;
};

TEST_F(TrayCloudTest, PortalPagesCarryTheTokenTheCloudGives) {
    presenter->handle(TrayItem::MyFiles);
    const auto asked = requestsTo("/ossory/cloud/acme/auth/gen");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("userName"), "alice");
    EXPECT_EQ(asked[0].header("token"), "tok-12345");
    ASSERT_EQ(desktop->calls().size(), 1u);
    // The desktop is handed a page, not the address itself; the helper gets from it the address
    // the browser would be sent to.
    const std::string address = testing::forwardedAddress(desktop->calls()[0].text);
    const std::string start = "https://" + cloud().host() + "/portal/auth?c=acme&u=alice&t=";
    ASSERT_TRUE(address.starts_with(start)) << address;
    EXPECT_TRUE(address.ends_with("&url=files&param=")) << address;
    // The token is what lies between the fixed start of the address and the next '&'. It is cut
    // out here because the test does not know its value beforehand.
    const std::string token = address.substr(start.size(), address.find('&', start.size()) - start.size());
    EXPECT_FALSE(token.empty());
    EXPECT_NE(token, "null");
    EXPECT_NE(token, "tok-12345") << "the portal token is the cloud's answer, not the stored token";
    EXPECT_FALSE(logs.containsFragment(token)) << "the address carries the token: never logged";
    EXPECT_EQ(desktop->calls()[0].text.find(token), std::string::npos) << "the desktop gets the page, not the token";

    // No answer: the page opens with "null" as token.
    cloud().setRoutes({{.method = "GET", .path = "/ossory/cloud/acme/auth/gen", .reply = {.status = 500}}});
    presenter->handle(TrayItem::MyBackupFiles);
    // The recorded calls add up over the test, so the second page is the call at index 1.
    ASSERT_EQ(desktop->calls().size(), 2u);
    EXPECT_EQ(testing::forwardedAddress(desktop->calls()[1].text),
              "https://" + cloud().host() + "/portal/auth?c=acme&u=alice&t=null&url=mydevices&param=");
}

TEST_F(TrayCloudTest, DecoupleTellsTheCloudThenResets) {
    presenter->handle(TrayItem::DecoupleUser);
    const auto told = requestsTo("/ossory/cloud/acme/device/dev-1/decoupled/");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].method, "POST");
    // The drive is disconnected before the reset, and the journal keeps that order.
    EXPECT_EQ(journal, (std::vector<std::string>{"disconnectDrive", "decoupleReset"}));

    // A cloud that does not answer does not hold the decouple back.
    journal.clear();
    // The cloud closes the connection before it sends a status, so the notice gets no HTTP answer
    // at all.
    cloud().setRoutes({{.path = "/ossory/cloud/acme/device/dev-1/decoupled/", .reply = {.close = "before-status"}}});
    presenter->handle(TrayItem::DecoupleUser);
    EXPECT_EQ(journal, (std::vector<std::string>{"disconnectDrive", "decoupleReset"}));
}

TEST_F(TrayCloudTest, SupportRequestSendsTheLogsAndPutsTheIdOnTheClipboard) {
    // Puts one real log file in the product folder, under the first name the helper lists, so
    // there is something to send.
    testing::writeFile(stdfs::path(product()) / SupportHelper::logFileNames().front(), "a log line\n");
    presenter->handle(TrayItem::SupportRequest);
    const auto uploads = requestsTo("/support/save/logs");
    ASSERT_EQ(uploads.size(), 1u);
    using K = RecordingMessageService::Kind;
    // Two boxes are shown for one request, and the second, an information box, is the one checked.
    ASSERT_EQ(messages->boxes().size(), 2u);
    EXPECT_EQ(messages->boxes()[1].kind, K::Information);
    const auto calls = desktop->calls();
    // The clipboard is filled before the mail is opened, and the mail's subject ends with the same
    // id.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, RecordingTrayDesktop::Call::Clipboard);
    EXPECT_FALSE(calls[0].text.empty());
    EXPECT_EQ(calls[1].kind, RecordingTrayDesktop::Call::Mail);
    EXPECT_TRUE(calls[1].text.ends_with("?subject=" + calls[0].text)) << calls[1].text;
}

TEST_F(TrayCloudTest, ExitDuringABackupMarksItsRowAndReportsFailed) {
    // A row as a running backup leaves it: 3 of 10 files sent and the batch started. Its batch id
    // is what ties the report to this row.
    BackupActivityTO a;
    a.backupActivityStatus = "INPROGRESS";
    a.batchStatus = "STARTED";
    a.batchId = "batch-7";
    a.backupUploadCount = "3/10";
    a.backupActivityTimeStamp = "1700000000000";
    a.fullBackup = "TRUE";
    ASSERT_GT(BackupActivityHistoryDAOImpl(files.activityDb).addEventToBackupActivityHistoryTable(a), 0);
    // Marks a backup as running, the state in which Exit has something to report.
    NotificationHelper::setBackUpStarted(true);

    presenter->handle(TrayItem::Exit);

    const auto reports = requestsTo("/ossory/cloud/acme/backupBatch/save");
    ASSERT_EQ(reports.size(), 1u);
    // The report says FAILED with error code 911 although the row still said STARTED when Exit was
    // chosen.
    EXPECT_EQ(reports[0].header("batchStatus"), "FAILED");
    EXPECT_EQ(reports[0].header("errorCode"), "911");
    EXPECT_EQ(reports[0].header("batchId"), "batch-7");
    EXPECT_EQ(journal, (std::vector<std::string>{"exit:0"}));
}

// "Initiate Backup" of a registered agent whose policy schedules container
// "Docs": the agent's start arms the backup timer (its slot far off), then
// the menu item backs up that container to the test cloud.
class TrayBackupCloudTest : public testing::BackupRunFixture {
  protected:
    // Settings, policy, folder and schedule are all stored before the presenter is built, and the
    // neighbours are in place before the test arms the timer. The policy name "Default" links
    // folder and inclusion to the policy, and the container name "Docs" comes back in the order
    // that the menu item creates.
    void SetUp() override {
        BackupRunFixture::SetUp();
        SettingHelper::setEnableAutomaticBackUp(true);
        SettingHelper::setDeviceBlocked(false);
        SettingHelper::setIsEnableBackupPolicy(Text("true"));
        NotificationHelper::setScheduledContainerNames("");
        // The policy on: its files up to 2 GiB, of every extension.
        BackupPolicyTO policy;
        policy.policyGroupName = "Default";
        policy.chunkSize = 4;
        policy.maxVersions = 3;
        policy.maxFileSize = 2048;
        policy.networkThrottleSpeed = 1000;
        // Rows that the base fixture may have stored are removed, so the policy below is the one
        // in the table.
        testing::openDb(files.backUpDb).exec("delete from BACKUP_POLICY");
        ASSERT_TRUE(BackupPolicyDAOImpl(files.backUpDb).insertBackupPolicyDetailsToTable(policy));
        // The tree backed up under the container's policy, as the policy stores it.
        BackUpFolderDAOImpl folders(files.backUpDb);
        folders.clearTable();
        BackupFolderTO folder;
        folder.folderPath = tree().string();
        folder.policyName = "Default";
        ASSERT_TRUE(folders.insertAParentFolder(folder));
        // Schedule and inclusion are written in one transaction.
        ASSERT_TRUE(BackupPolicyDAOImpl(files.backUpDb).writeInTransaction([](BackupPolicyWriter& w) {
            ScheduleTO daily;
            daily.scheduleName = "daily";
            daily.startTime = "02:00";
            daily.dayArray = "1,2,3,4,5,6,7";
            daily.backupType = "I";
            daily.containerName = "Docs";
            w.insertSchedule(daily);
            InclusionTO all;
            all.filterName = "all";
            all.extensionName = "ALL";
            all.filterType = "inclusion";
            all.policyName = "Default";
            w.insertInclusion(all);
        }));
        QuillonThreadHelper::Neighbours n;
        n.timerClock = timer;  // never moved: the scheduled slot does not come
        // Called for each backup order. It builds a recording job that uploads to the test cloud,
        // and notes the order so that the test can see what was asked for. The hooks are set
        // before the job is handed back, so they are in place when it runs.
        n.newOrderedBackupJob = [this](const BackupOrder& order) {
            auto run = std::make_shared<testing::RecordingBackupJob>(order, files);
            run->uploadHooks.chooseGateway = [](const Text&) { return Text(cloud().host()); };
            run->uploadHooks.batchWindow = std::chrono::milliseconds(200);
            run->refreshAddress = [] {};
            // The factory may be called on another thread than the test's, so the list is guarded
            // here and wherever the test reads it.
            std::lock_guard lock(mutex);
            orders.push_back(order);
            return run;
        };
        QuillonThreadHelper::setNeighbours(n);

        TrayServices s;
        s.runInBackground = [](std::function<void()> work) { work(); };
        // Kept as "title/message", so a failed check can print the whole balloon.
        s.balloon = [this](const std::string& t, const std::string& m) { balloons.push_back(t + "/" + m); };
        s.displaySyncingGif = [] {};
        s.keepAnimating = [] {};
        s.showIdlePicture = [] {};
        presenter =
            std::make_unique<TrayPresenter>(std::make_shared<InlineDispatcher>(), messages, desktop, TrayWindows{}, s);
        presenter->buildMenu(view);
    }
    void TearDown() override {
        presenter.reset();
        // The job factory holds `this` and the fixture's databases, so the backup threads have to
        // be finished before the members and the base go away.
        EXPECT_TRUE(QuillonThreadHelper::shutdown(testing::scaled(std::chrono::milliseconds(30000))));
        NotificationHelper::setScheduledContainerNames("");
        BackupRunFixture::TearDown();
    }

    std::shared_ptr<ManualTimerClock> timer = std::make_shared<ManualTimerClock>();
    std::mutex mutex;
    std::vector<BackupOrder> orders;
    std::vector<std::string> balloons;
    std::shared_ptr<RecordingMessageService> messages = std::make_shared<RecordingMessageService>(true);
    std::shared_ptr<RecordingTrayDesktop> desktop = std::make_shared<RecordingTrayDesktop>();
    std::shared_ptr<NoMenuView> view = std::make_shared<NoMenuView>();
    std::unique_ptr<TrayPresenter> presenter;
};

TEST_F(TrayBackupCloudTest, InitiateBackupBacksUpTheScheduledContainerToTheCloud) {
    // The last argument is the file's time; 1000 and 2000 both lie before the run's time, which is
    // moved on by 60000 ms below.
    file("a.txt", "alpha", 1000);
    file("sub/b.bin", std::string(40000, 'b'), 2000);
    fake.fakeClock.advance(std::chrono::milliseconds(60000));  // the run's time, after the files'
    QuillonThreadHelper::initiateBackUpTimer();
    // The scheduled run is armed and waiting, so the menu item has to start its backup beside it.
    ASSERT_EQ(QuillonThreadHelper::pendingBackupTask(), "BackupScheduleTask");

    presenter->handle(TrayItem::InitiateBackup);
    // A balloon at this point would carry a message in place of a started backup, so its text is
    // printed if there is one.
    ASSERT_TRUE(balloons.empty()) << balloons.front();
    // The item is disabled and shows the progress text as soon as handle() returns.
    EXPECT_EQ(presenter->state().items.at(TrayItem::InitiateBackup), (ItemState{false, tray_text::BACKUP_IN_PROGRESS}));
    // A free slot alone would also be true before the run began, so the wait asks for a recorded
    // order as well.
    ASSERT_TRUE(testing::eventually(
        [&] {
            std::lock_guard lock(mutex);
            return !orders.empty() && !QuillonThreadHelper::backupSlotHeld();
        },
        std::chrono::milliseconds(60000)));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders[0].containers, "Docs");
        // Marked as manual, which tells the menu's run from a scheduled one.
        EXPECT_TRUE(orders[0].manual);
    }
    EXPECT_TRUE(QuillonThreadHelper::backUpJob()->jobSucceded);
    EXPECT_EQ(serverTree(), localTree());
    // Two empty trees would be equal too, so the count makes sure that both files arrived.
    EXPECT_EQ(serverTree().size(), 2u);
}

}  // namespace
}  // namespace quillon
