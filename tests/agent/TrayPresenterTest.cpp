// The notification-area menu without widgets: the menu as built, the refresh
// table and its status from the feed, the links, every handler over fakes,
// the window lock, the Exit and the decouple.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>

#include "agent/AgentRuntime.h"
#include "agent/TrayPresenter.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackUpFolderDAO.h"
#include "model/NotificationHelper.h"
#include "platform/ProcessRunner.h"
#include "settings/SettingHelper.h"
#include "settings/SettingsFixture.h"
#include "status/GifBytes.h"
#include "status/TrayView.h"
#include "status/UIHelper.h"
#include "support/ForwardedAddress.h"
#include "support/OtherUser.h"
#include "support/StandInOpener.h"
#include "support/TimeScale.h"

namespace quillon {

// An item as the failures show it.
void PrintTo(const ItemState& s, std::ostream* os) {
    *os << (s.enabled ? "enabled " : "disabled ") << '"' << s.text << '"';
}

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace tray_text;

// The user-interface thread is the test's: a post waits in a queue until
// drain(), a postAndWait runs at once.
class QueueDispatcher final : public UiDispatcher {
  public:
    // Queues without running anything. The mutex is there because a timer's own thread may post
    // while the test's thread drains or counts.
    void post(Task task) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    // Runs the task in place on the caller's thread, so it overtakes whatever post() left in the
    // queue. The stop token is ignored and the result is true for any task.
    bool postAndWait(Task task, std::stop_token = {}) override {
        task();
        return true;
    }
    // True on whichever thread asks. Where work really runs shows in queued() and in the fixture's
    // `workers` queue instead.
    bool isUiThread() const override { return true; }
    // Runs tasks until the queue is empty, also those that a running task posts, and returns how
    // many ran. A refresh that posts two jobs gives 2, a second drain() right after it 0. A task
    // that posts itself again each time would keep this loop from ending.
    std::size_t drain() {
        std::size_t ran = 0;
        for (;;) {
            Task t;
            {
                // The lock covers just the taking of one task. The task itself runs unlocked, as
                // it may call post(), which takes the same non-recursive mutex.
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return ran;
                t = std::move(queue_.front());
                queue_.pop_front();
            }
            t();
            ++ran;
        }
    }
    std::size_t queued() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

  private:
    std::mutex mutex_;
    std::deque<Task> queue_;
};

class RecordingMenuView final : public TrayMenuView {
  public:
    // Keeps the last state per item. An item that was never set is missing from the map, so an
    // empty map shows that nothing has reached the view yet, and at() on such an item throws.
    void setItem(TrayItem item, const ItemState& state) override { items[item] = state; }
    void setToolTip(const std::string& text) override { toolTip = text; }
    void disposeIcon() override { journal.push_back("disposeIcon"); }
    std::map<TrayItem, ItemState> items;
    std::string toolTip;
    // The fixture's list, shared by reference with the window fakes and the service fakes, so one
    // sequence shows the order of calls across all of them. It must outlive this view.
    std::vector<std::string>& journal;
    explicit RecordingMenuView(std::vector<std::string>& j) : journal(j) {}
};

// A settings window that holds the lock it was given until close().
class FakeSettings final : public SettingsWindows {
  public:
    explicit FakeSettings(std::vector<std::string>& j) : journal(j) {}
    void open(std::shared_ptr<WindowLock> lock) override {
        ++opened;
        held = std::move(lock);
        journal.push_back("settings.open");
    }
    // Counts a raise only while a lock is held here, that is between open() and close(); otherwise
    // it answers false and leaves the count alone.
    bool raise() override {
        if (!held) return false;
        ++raised;
        return true;
    }
    // The call is journaled even when no window is open, so an exit with no settings window still
    // shows a "settings.close" entry.
    void close(bool askToSave) override {
        journal.push_back(askToSave ? "settings.close(ask)" : "settings.close(quiet)");
        // Released by hand before the reference is dropped: the lock is a shared pointer, and
        // resetting this copy alone would free nothing while another holder keeps its own.
        if (held) held->release();
        held.reset();
    }
    int opened = 0;
    int raised = 0;
    std::shared_ptr<WindowLock> held;
    std::vector<std::string>& journal;
};

class FakeRestore final : public RestoreWindows {
  public:
    explicit FakeRestore(std::vector<std::string>& j) : journal(j) {}
    void open(std::shared_ptr<WindowLock> lock) override {
        ++opened;
        held = std::move(lock);
    }
    // Asks the lock itself and not just the pointer. This fake has no close(); a test ends the
    // window with `restore->held->release()`, which leaves the pointer set, and from then on
    // raise() answers false.
    bool raise() override {
        if (!held || !held->held()) return false;
        ++raised;
        return true;
    }
    // The hook runs before the journal entry, so a hook that blocks also keeps
    // "restoreBatchUpdateBeforeExit" out of the journal. The test of a server that gives no answer
    // reads exactly that absence.
    void restoreBatchUpdateBeforeExit() override {
        if (beforeBatchUpdate) beforeBatchUpdate();
        journal.push_back("restoreBatchUpdateBeforeExit");
    }
    std::function<void()> beforeBatchUpdate;
    int opened = 0;
    int raised = 0;
    std::shared_ptr<WindowLock> held;
    std::vector<std::string>& journal;
};

// A ticker whose runs the test makes; it says which thread they come on.
class ManualTicker final : public PeriodicTicker {
  public:
    explicit ManualTicker(bool onUiThread) : onUiThread_(onUiThread) {}
    // Records the task and both times and starts nothing; a run comes from fire(). The times stay
    // readable, so a test can check the 500 ms and 2000 ms it was given.
    void start(Task task, std::chrono::milliseconds first, std::chrono::milliseconds period) override {
        task_ = std::move(task);
        first_ = first;
        period_ = period;
    }
    // Dropping the task makes the next fire() return false, which is how a test sees that the
    // presenter stopped its ticker. A task must not stop its own ticker, as that would destroy the
    // function while it runs.
    void stop() override { task_ = nullptr; }
    bool runsOnUiThread() const override { return onUiThread_; }
    // One run; false when stopped (or never started).
    bool fire() {
        if (!task_) return false;
        task_();
        return true;
    }
    std::chrono::milliseconds first_{}, period_{};

  private:
    const bool onUiThread_;
    Task task_;
};

// Builds a presenter over recording fakes. The two kinds of deferred work wait in queues that the
// test empties itself: `ui` for the user-interface thread and `workers` for background work.
// Checking before and after each is emptied shows on which side a step ran. The status lives in
// the static NotificationHelper and reaches the menu through `feed`, which samples when publish()
// asks.
class TrayPresenterTest : public testing::SettingsFixture {
  protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        // The holder's status is static and survives from one test to the next in the same
        // process, so it is reset here and again in TearDown().
        NotificationHelper::resetAll();
        SettingHelper::setUiLockUrl(product() + "/CorvanaUI.lock");
        SettingHelper::setCorvanaSyncFolder(fake.home + "/Sync");
        SettingHelper::setCurrentCloudIpAddress(std::string("cloud.example.test"));
        SettingHelper::setCloudName(std::string("acme"));
        SettingHelper::setUserName(std::string("ann"));
        // With "false" the Backup menu is built without "Refresh Policy". A test that needs the
        // item must set the flag before make(), because the menu is built there.
        SettingHelper::setIsEnableBackupPolicy(std::string("false"));
        SettingHelper::setActivityDBUrl((dir / "ActivityDB").string());
        SettingHelper::setBackUpDbUrl((dir / "BackupDB").string());
    }
    void TearDown() override { NotificationHelper::resetAll(); }

    // The callables capture the fixture and read `portalAnswer`, `supportResult`, `supportBusy`
    // and `supportId` when they are called, so a test may change these after make().
    // `boundedAtExit` is different: it is copied here and must be set before.
    TrayServices fakes() {
        TrayServices s;
        // Makes a service that does nothing but journal the given name. The name is copied into
        // the returned callable, which outlives this call.
        auto note = [this](std::string what) { return [this, what] { journal.push_back(what); }; };
        s.startSync = [this] {
            journal.push_back("startSync");
            return true;
        };
        s.startServerBackup = [this] {
            journal.push_back("startServerBackup");
            return true;
        };
        // True, so that "Initiate Backup" gets past the check for containers; the test of that
        // check puts the real one back with nullptr.
        s.hasScheduledContainer = [] { return true; };
        s.cancelBackup = note("cancelBackup");
        s.refreshBackupPolicy = note("refreshBackupPolicy");
        s.refreshSyncPolicy = note("refreshSyncPolicy");
        // The port goes into the journal, as "portalToken:8443" or "portalToken:none", so a test
        // sees which one was asked. An empty `portalAnswer` stands for no token, which the address
        // then shows as t=null.
        s.portalToken = [this](const std::string&, std::optional<int> port, const Text&, const Text&) {
            journal.push_back("portalToken:" + (port ? std::to_string(*port) : std::string("none")));
            return portalAnswer;
        };
        s.sendSupportLogs = [this] {
            journal.push_back("sendSupportLogs");
            return supportResult;
        };
        s.supportRequestInitiated = [this] { return supportBusy; };
        s.supportRequestId = [this] { return supportId; };
        s.setSupportRequestId = [this](Text id) { supportId = std::move(id); };
        s.sendDecouple = note("sendDecouple");
        s.disconnectDrive = note("disconnectDrive");
        s.refreshDirectory = note("refreshDirectory");
        s.decoupleReset = note("decoupleReset");
        s.statisticsBeforeExit = [this](const std::string& status) { journal.push_back("statistics:" + status); };
        s.endChildProcess = note("endChildProcess");
        // Records the code and returns, so unlike a real exit the caller's code goes on after it
        // and the test can look at what the exit left behind.
        s.exit = [this](int code) { journal.push_back("exit:" + std::to_string(code)); };
        s.balloon = [this](const std::string& t, const std::string& m) { balloons.push_back(t + "/" + m); };
        s.displaySyncingGif = note("gif");
        s.showIdlePicture = note("idlePicture");
        // Nothing runs until runWorkers(). A journal or a desktop still empty right after handle()
        // therefore shows that the step was not done on the user-interface thread.
        s.runInBackground = [this](std::function<void()> work) { workers.push_back(std::move(work)); };
        s.boundedAtExit = boundedAtExit;
        return s;
    }

    // May be called again within a test: it makes fresh windows, a fresh view and a fresh
    // presenter, while the journal and the holder's status stay as they are. The menu is built
    // before the feed is followed, so the first snapshot is delivered to a presenter that has its
    // items.
    void make() {
        settings = std::make_shared<FakeSettings>(journal);
        restore = std::make_shared<FakeRestore>(journal);
        view = std::make_shared<RecordingMenuView>(journal);
        presenter = std::make_unique<TrayPresenter>(ui, messages, desktop, TrayWindows{settings, restore}, fakes());
        menu = presenter->buildMenu(view);
        follow(*presenter);
    }
    // The presenter takes its status from `feed`: its timer (one the test
    // never fires) subscribes, and the feed's first snapshot is delivered.
    void follow(TrayPresenter& p) {
        // The feed must be set before startTimer(), since starting the timer is what subscribes to
        // it. The presenter gets a plain pointer, so a test that replaces `feed` does so before
        // make().
        p.setStatusFeed(feed.get());
        p.startTimer(std::make_shared<ManualTicker>(false));
        ui->drain();
    }
    // The feed samples now and delivers a change.
    void publish() {
        // A snapshot equal to the last one delivers nothing. The drain leaves the queue empty
        // either way, so a count taken afterwards covers just what comes next.
        feed->publishIfChanged();
        ui->drain();
    }
    // Runs the queued workers (and what they queue) until none is left.
    void runWorkers() {
        // Each worker is taken off the queue before it runs, because it may add another. The
        // user-interface queue is drained after each one, so a step that goes from worker to user
        // interface and back to a worker is followed to its end.
        while (!workers.empty()) {
            auto w = std::move(workers.front());
            workers.pop_front();
            w();
            ui->drain();
        }
    }
    // The holder as it is now reaches the presenter through the feed, then
    // one run of the refresh task.
    void refresh() {
        publish();
        presenter->SystrayNotificationTask();
        // The refresh posts its two jobs even when the status has not changed. The count holds
        // because publish() has already drained the feed's own deliveries.
        EXPECT_EQ(ui->drain(), 2u);
    }
    // The presenter's own idea of the item; `view->items` holds what was passed on to the view.
    // at() throws for an item the menu was built without, such as RefreshPolicy under the flag
    // "false".
    ItemState item(TrayItem i) const { return presenter->state().items.at(i); }

    std::vector<std::string> journal;
    std::vector<std::string> balloons;
    std::deque<std::function<void()>> workers;
    std::function<void(const std::string&, std::function<void()>)> boundedAtExit;
    std::optional<std::pair<Text, Text>> portalAnswer = std::make_pair(Text("ptok"), Text("acme"));
    int supportResult = 2;
    bool supportBusy = false;
    Text supportId;
    // Declared before `feed`, whose initializer takes it: members are initialized in the order of
    // their declaration.
    std::shared_ptr<QueueDispatcher> ui = std::make_shared<QueueDispatcher>();
    // A feed over the holder, sampled only when the test asks; it outlives
    // the presenter.
    std::unique_ptr<StatusFeed> feed =
        std::make_unique<StatusFeed>(ui, std::make_shared<ManualTimerClock>(), StatusFeed::SAMPLE_EVERY);
    // Constructed with true, the answer Yes to every question; setAnswer() or a new service
    // changes it. The presenter takes the service when it is made, so a replacement needs make()
    // afterwards.
    std::shared_ptr<RecordingMessageService> messages = std::make_shared<RecordingMessageService>(true);
    std::shared_ptr<RecordingTrayDesktop> desktop = std::make_shared<RecordingTrayDesktop>();
    std::shared_ptr<FakeSettings> settings;
    std::shared_ptr<FakeRestore> restore;
    std::shared_ptr<RecordingMenuView> view;
    std::unique_ptr<TrayPresenter> presenter;
    std::vector<TrayMenuEntry> menu;
};

std::vector<std::string> texts(const std::vector<TrayMenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.state.text);
    return out;
}

// Checks the menu as data, before any status has reached it: texts() lists one level, so each
// submenu is compared on its own. The blank at the end of "Search " is part of the text.
TEST(TrayMenuTest, ItemsTextsOrderAndTheBackupPolicyItemOnlyForTrueInAnyCase) {
    const auto menu = trayMenu("Open Corvana Folder", false);
    EXPECT_EQ(texts(menu),
              (std::vector<std::string>{"&Sync and Share", "&Backup", "&Support", "Decouple User", "Exit"}));
    EXPECT_EQ(texts(menu[0].children), (std::vector<std::string>{"Open Corvana Folder", "Sync Now", "My Files",
                                                                 "Sync Settings", "Search ", "Refresh Sync Policy"}));
    EXPECT_EQ(texts(menu[1].children), (std::vector<std::string>{"My Backup Files", "Initiate Backup",
                                                                 "Backup Settings", "Restore", "Stop Backup"}));
    EXPECT_EQ(texts(menu[2].children), (std::vector<std::string>{"Support Request"}));
    for (const auto& top : menu) {
        // Of all the submenu items "Stop Backup" alone starts disabled, as no backup runs when the
        // menu is built.
        for (const auto& child : top.children) EXPECT_EQ(child.state.enabled, child.item != TrayItem::StopBackup);
    }
    // With the policy item built, "Refresh Policy" goes in between "Backup Settings" and
    // "Restore", which makes six entries instead of five.
    EXPECT_EQ(texts(trayMenu("x", true)[1].children),
              (std::vector<std::string>{"My Backup Files", "Initiate Backup", "Backup Settings", "Refresh Policy",
                                        "Restore", "Stop Backup"}));
    // The flag is compared without regard to case but is not trimmed: "TRUE" builds the item, "
    // true" with its leading blank does not, and a missing flag counts as no.
    const std::pair<Text, bool> flags[] = {{"true", true},   {"TRUE", true},        {"True", true},
                                           {"false", false}, {std::nullopt, false}, {" true", false}};
    for (const auto& [flag, built] : flags) EXPECT_EQ(refreshPolicyBuilt(flag), built) << orNull(flag);
}

// Runs both refresh functions over one state per case. `expect` names just the items the case is
// about; the tooltip and the two picture effects are checked in every case.
TEST(TrayRefreshTest, ItemStatesAndTooltipFromTheStatus) {
    struct Case {
        const char* name;
        TraySnapshot s;
        std::map<TrayItem, ItemState> expect;
        std::string toolTip;
        bool animation;
        bool idlePicture;
    };
    // Sets the flag to "true" first and applies the change after it, so a case can still overwrite
    // the flag, as the one with "TRUE" does.
    auto snap = [](auto change) {
        TraySnapshot s;
        s.isEnableBackupPolicy = std::string("true");
        change(s);
        return s;
    };
    const Case cases[] = {
        {"idle",
         snap([](TraySnapshot&) {}),
         {{TrayItem::SyncNow, {true, SYNC_NOW}},
          {TrayItem::InitiateBackup, {true, INITIATE_BACKUP}},
          {TrayItem::Restore, {true, RESTORE}},
          {TrayItem::StopBackup, {false, STOP_BACKUP}},
          {TrayItem::RefreshPolicy, {true, REFRESH_POLICY}}},
         "Corvana EPA",
         false,
         true},
        {"sync uploading",
         snap([](TraySnapshot& s) { s.mainStatus = 101, s.minorStatus = 8; }),
         {{TrayItem::SyncNow, {false, CURRENTLY_SYNCING}}},
         "Corvana EPA",
         true,
         false},
        {"sync disabled keeps Sync Now",
         snap([](TraySnapshot& s) { s.mainStatus = 101, s.minorStatus = 9; }),
         {{TrayItem::SyncNow, {true, SYNC_NOW}}},
         "Corvana EPA",
         false,
         false},
        {"backup connecting",
         snap([](TraySnapshot& s) { s.backUpStarted = true; }),
         {{TrayItem::InitiateBackup, {false, BACKUP_IN_PROGRESS}},
          {TrayItem::Restore, {false, RESTORE}},
          {TrayItem::StopBackup, {true, STOP_BACKUP}}},
         "Trying to connect to the server. This may take some time.",
         true,
         false},
        {"backup 3 of 10",
         snap([](TraySnapshot& s) { s.backUpStarted = true, s.totalBackupCount = 3, s.noOfFilesToBeBackedUp = 10; }),
         {{TrayItem::InitiateBackup, {false, BACKUP_IN_PROGRESS}}},
         "Backup in Progress. 3/10files",
         true,
         false},
        {"restore",
         snap([](TraySnapshot& s) { s.restoreStarted = true; }),
         {{TrayItem::InitiateBackup, {false, INITIATE_BACKUP}}, {TrayItem::Restore, {true, RESTORE}}},
         "Corvana EPA",
         false,
         true},
        {"policy refreshes",
         snap([](TraySnapshot& s) { s.policyRefreshStarted = true, s.syncPolicyRefreshStarted = true; }),
         {{TrayItem::RefreshPolicy, {false, REFRESHING_POLICY}},
          {TrayItem::RefreshSyncPolicy, {false, REFRESHING_POLICY}}},
         "Corvana EPA",
         false,
         true},
        {"flag TRUE: built, never refreshed",
         snap([](TraySnapshot& s) {
             // Building accepts any case, but the refresh wants exactly "true". With "TRUE" the
             // item therefore stays enabled with its usual text although a policy refresh is under
             // way.
             s.isEnableBackupPolicy = std::string("TRUE");
             s.policyRefreshStarted = true;
         }),
         {{TrayItem::RefreshPolicy, {true, REFRESH_POLICY}}},
         "Corvana EPA",
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case, built with the policy item in it, so nothing carries over
        // from the case before and at() finds RefreshPolicy.
        TrayState state = TrayState::built(trayMenu("Open Corvana Folder", true), "Corvana EPA");
        // Both functions write into the same state, the sync items first. The tooltip and the idle
        // picture are the backup side's: 3 done of 10 gives "Backup in Progress. 3/10files", and 0
        // of 0 gives the text about connecting.
        const RefreshEffects sync = refreshSyncItems(state, c.s);
        const RefreshEffects backup = refreshBackupItems(state, c.s, "Corvana EPA");
        for (const auto& [item, expected] : c.expect) EXPECT_EQ(state.items.at(item), expected);
        EXPECT_EQ(state.toolTip, c.toolTip);
        // Either side may ask for the animation: an upload (101/8) does so from the sync side, a
        // running backup from the other. Status 101/9 asks for neither animation nor idle picture,
        // so the two are not simply opposites.
        EXPECT_EQ(sync.startAnimation || backup.startAnimation, c.animation);
        EXPECT_EQ(backup.showIdlePicture, c.idlePicture);
    }
}

// Each case changes a copy of the same base request, which has neither port nor page. The
// parameters keep a fixed order, and `param=` is written even when it is empty.
TEST(TrayLinksTest, PortalAddresses) {
    PortalRequest base;
    base.host = "10.0.0.5";
    base.cloudName = std::string("acme");
    base.userName = std::string("ann");
    base.portalToken = std::string("tok");
    base.productVersion = std::string("3.1");
    base.deviceUUId = std::string("dev-1");
    base.deviceName = std::string("pc");
    struct Case {
        const char* name;
        std::function<void(PortalRequest&)> change;
        std::string address;
    };
    const Case cases[] = {
        {"files without a port", [](PortalRequest& r) { r.page = "files"; },
         "https://10.0.0.5/portal/auth?c=acme&u=ann&t=tok&url=files&param="},
        {"search with a port",
         [](PortalRequest& r) {
             r.port = std::string("8443");
             r.page = "search";
             r.param = formUrlEncode("Corvana");
         },
         "https://10.0.0.5:8443/portal/auth?c=acme&u=ann&t=tok&url=search&param=Corvana"},
        {"settings page with a port",
         [](PortalRequest& r) {
             // With a port the settings page gets v and action but no id; without one, as in the
             // next case, id=dev-1 stands between them.
             r.port = std::string("8443");
             r.page = "mybackup";
             r.settingsPage = true;
         },
         "https://10.0.0.5:8443/portal/auth?c=acme&u=ann&t=tok&url=mybackup&param=&v=3.1&action=pc"},
        {"settings page without a port",
         [](PortalRequest& r) {
             r.page = "mybackup";
             r.settingsPage = true;
         },
         "https://10.0.0.5/portal/auth?c=acme&u=ann&t=tok&url=mybackup&param=&v=3.1&id=dev-1&action=pc"},
        {"no portal token",
         [](PortalRequest& r) {
             // A missing token is written as the word null, so the t parameter stays in its place
             // in the address.
             r.portalToken.reset();
             r.page = "mydevices";
         },
         "https://10.0.0.5/portal/auth?c=acme&u=ann&t=null&url=mydevices&param="},
        {"hostile names are encoded",
         [](PortalRequest& r) {
             // Names go into the query percent-encoded: "&" becomes %26, "=" %3D, a blank %20, "#"
             // %23, and "é" its two UTF-8 bytes %C3%A9. Unencoded, the cloud name "x&t=evil" would
             // add a second t parameter and "#" would cut the query short.
             r.userName = std::string("a&b=c d#é");
             r.cloudName = std::string("x&t=evil");
             r.page = "files";
         },
         "https://10.0.0.5/portal/auth?c=x%26t%3Devil&u=a%26b%3Dc%20d%23%C3%A9&t=tok&url=files&param="},
    };
    for (const Case& c : cases) {
        PortalRequest r = base;
        c.change(r);
        EXPECT_EQ(portalAddress(r), c.address) << c.name;
    }
}

// The request id becomes the mail's subject with a blank as %20 and a plus sign as %2B. A missing
// id still leaves "?subject=" with nothing after it.
TEST(TrayLinksTest, SupportMailSubject) {
    const std::pair<Text, std::string> cases[] = {
        {std::string("REQ 42"), "mailto:s@x?subject=REQ%2042"},
        {std::nullopt, "mailto:s@x?subject="},
        {std::string("a+b&c"), "mailto:s@x?subject=a%2Bb%26c"},
    };
    for (const auto& [id, link] : cases) EXPECT_EQ(supportMailLink("mailto:s@x", id), link);
}

TEST_F(TrayPresenterTest, BuiltMenuFollowsTheFlagAndTheTimerRefreshesThroughTheUserInterfaceThread) {
    // Set before make(), which builds the menu from the flag: "TRUE" is enough for the sixth
    // Backup entry.
    SettingHelper::setIsEnableBackupPolicy(std::string("TRUE"));
    make();
    ASSERT_EQ(menu[1].children.size(), 6u);
    EXPECT_EQ(menu[0].children[0].state.text, "Open Corvana Folder");

    // The timer's first run comes after 500 ms; its jobs run only on the
    // user-interface thread.
    auto clock = std::make_shared<ManualTimerClock>();
    NotificationHelper::setCurrentStatus(MainStatus(101), MinorStatus(8));
    publish();
    presenter->startTimer(clock);
    // The clock is moved only once the timer's thread sleeps until 500 ms; moved earlier, the jump
    // could pass before anyone waits for it.
    ASSERT_TRUE(clock->awaitSleeperUntil(TimerClock::TimePoint{} + 500ms, testing::scaled(5s)));
    clock->advance(500ms);
    // The next sleep ends at 500 + 2000 = 2500 ms. Seeing the thread in it proves that the first
    // run is over, so the count of two queued jobs below is final and the view must still be
    // untouched.
    ASSERT_TRUE(clock->awaitSleeperUntil(TimerClock::TimePoint{} + 2500ms, testing::scaled(5s)));
    EXPECT_EQ(ui->queued(), 2u);
    EXPECT_TRUE(view->items.empty());
    ui->drain();
    EXPECT_EQ(view->items.at(TrayItem::SyncNow), (ItemState{false, CURRENTLY_SYNCING}));
    presenter->stopTimer();
}

// The menu and the tooltip show what the feed delivers, whatever the holder
// and the settings say; a presenter whose timer stopped takes nothing more.
TEST_F(TrayPresenterTest, TheMenuShowsTheFeedsSnapshotWhateverTheHolderHolds) {
    // The flag builds "Refresh Policy"; only the exact "true" refreshes it.
    SettingHelper::setIsEnableBackupPolicy(std::string("TRUE"));
    std::mutex mutex;
    StatusSnapshot given;
    // Replaces the snapshot the sampler returns and has the feed deliver it; the holder is not
    // involved.
    auto deliver = [&](StatusSnapshot s) {
        {
            // The lock ends with this block, before publish(): the feed then calls the sampler,
            // which locks the same mutex and would block for good if it were still held.
            std::lock_guard lock(mutex);
            given = std::move(s);
        }
        publish();
    };
    // The feed with the test's own sampler takes the fixture's place before make(), so the
    // presenter never points to the one destroyed here.
    feed = std::make_unique<StatusFeed>(ui, std::make_shared<ManualTimerClock>(), StatusFeed::SAMPLE_EVERY, [&] {
        std::lock_guard lock(mutex);
        return given;
    });

    // The holder idle with nothing under way; the feed busy everywhere.
    NotificationHelper::setCurrentStatus(MainStatus(100), MinorStatus(6));
    StatusSnapshot busy;
    busy.mainStatus = MAIN_STATUS_ACTIVE;
    busy.minorStatus = 8;
    busy.backUpStarted = true;
    busy.totalBackupCount = 3;
    busy.noOfFilesToBeBackedUp = 10;
    busy.policyRefreshStarted = true;
    busy.syncPolicyRefreshStarted = true;
    busy.isEnableBackupPolicy = std::string("true");
    deliver(busy);
    make();
    // Gives a marked state for an item the view never received, so a failure names what is missing
    // where at() would throw.
    auto shown = [&](TrayItem i) {
        const auto it = view->items.find(i);
        return it == view->items.end() ? ItemState{false, "(never set)"} : it->second;
    };
    ASSERT_EQ(menu[1].children.size(), 6u);
    presenter->SystrayNotificationTask();
    EXPECT_EQ(ui->drain(), 2u);
    const std::map<TrayItem, ItemState> busyItems = {
        {TrayItem::SyncNow, {false, CURRENTLY_SYNCING}},
        {TrayItem::RefreshSyncPolicy, {false, REFRESHING_POLICY}},
        {TrayItem::InitiateBackup, {false, BACKUP_IN_PROGRESS}},
        {TrayItem::RefreshPolicy, {false, REFRESHING_POLICY}},
        {TrayItem::Restore, {false, RESTORE}},
        {TrayItem::StopBackup, {true, STOP_BACKUP}},
    };
    for (const auto& [i, expected] : busyItems) EXPECT_EQ(shown(i), expected) << static_cast<int>(i);
    EXPECT_EQ(view->toolTip, "Backup in Progress. 3/10files");
    // One "gif" from each of the two jobs, since both the sync and the backup are busy in this
    // snapshot.
    EXPECT_EQ(journal, (std::vector<std::string>{"gif", "gif"}));

    // The holder busy everywhere; the feed idle with a restore under way.
    using N = NotificationHelper;
    // The opposite of the first half: if the refresh read the holder, the items would stay busy
    // and the tooltip would say 5/9.
    N::setCurrentStatus(MainStatus(101), MinorStatus(8));
    N::setBackUpStarted(true);
    N::setTotalBackupCount(5);
    N::setNoOfFilesToBeBackedUp(9);
    N::policyRefreshStarted = true;
    N::syncPolicyRefreshStarted = true;
    StatusSnapshot idle;
    idle.mainStatus = MAIN_STATUS_IDLE;
    idle.minorStatus = 12;
    // A running restore disables "Initiate Backup" but leaves its usual text, and "Restore" stays
    // enabled. It does not count as busy for the icon, hence the single "idlePicture" in the
    // journal.
    idle.restore.started = true;
    idle.isEnableBackupPolicy = std::string("true");
    deliver(idle);
    journal.clear();
    presenter->SystrayNotificationTask();
    EXPECT_EQ(ui->drain(), 2u);
    const std::map<TrayItem, ItemState> idleItems = {
        {TrayItem::SyncNow, {true, SYNC_NOW}},
        {TrayItem::RefreshSyncPolicy, {true, REFRESH_SYNC_POLICY}},
        {TrayItem::InitiateBackup, {false, INITIATE_BACKUP}},
        {TrayItem::RefreshPolicy, {true, REFRESH_POLICY}},
        {TrayItem::Restore, {true, RESTORE}},
        {TrayItem::StopBackup, {false, STOP_BACKUP}},
    };
    for (const auto& [i, expected] : idleItems) EXPECT_EQ(shown(i), expected) << static_cast<int>(i);
    EXPECT_EQ(view->toolTip, "Corvana EPA");
    EXPECT_EQ(journal, (std::vector<std::string>{"idlePicture"}));

    // The tray looks at the feed on its own refresh: the feed's timer does
    // not wake for it. The feed is followed only while the refresh's timer
    // runs: stopped, a later snapshot changes nothing.
    feed->start();
    EXPECT_FALSE(feed->sampling());
    presenter->stopTimer();
    // The snapshot is busy again, but the presenter no longer follows the feed. The refresh called
    // by hand therefore works from the last one it took, and the items stay idle.
    deliver(busy);
    presenter->SystrayNotificationTask();
    ui->drain();
    for (const auto& [i, expected] : idleItems) EXPECT_EQ(shown(i), expected) << static_cast<int>(i);
    EXPECT_EQ(view->toolTip, "Corvana EPA");
    // Both go before the snapshot their sampler reads.
    presenter.reset();
    // After the presenter, which holds a plain pointer to this feed.
    feed.reset();
}

// What the refresh takes of the holder and the settings reaches it through
// the feed over the holder: the policy refreshes, the backup's counts, the
// stored flag, the restore.
TEST_F(TrayPresenterTest, TheHoldersValuesReachTheMenuThroughTheFeed) {
    using N = NotificationHelper;
    SettingHelper::setIsEnableBackupPolicy(std::string("true"));
    make();
    N::policyRefreshStarted = true;
    N::syncPolicyRefreshStarted = true;
    N::setBackUpStarted(true);
    // Count done and count in all: 4 and 12 appear as "4/12files" in the tooltip.
    N::setTotalBackupCount(4);
    N::setNoOfFilesToBeBackedUp(12);
    refresh();
    EXPECT_EQ(item(TrayItem::RefreshPolicy), (ItemState{false, REFRESHING_POLICY}));
    EXPECT_EQ(item(TrayItem::RefreshSyncPolicy), (ItemState{false, REFRESHING_POLICY}));
    EXPECT_EQ(view->toolTip, "Backup in Progress. 4/12files");

    // The stored flag no longer exactly "true": the policy item stays as it is.
    SettingHelper::setIsEnableBackupPolicy(std::string("TRUE"));
    N::policyRefreshStarted = false;
    N::syncPolicyRefreshStarted = false;
    N::setBackUpStarted(false);
    N::setRestoreStarted(true);
    refresh();
    // For a flag that is not exactly "true" the refresh passes this item by, so it goes on showing
    // the refresh that has already ended. The sync policy item does not depend on the flag and
    // returns to normal.
    EXPECT_EQ(item(TrayItem::RefreshPolicy), (ItemState{false, REFRESHING_POLICY}));
    EXPECT_EQ(item(TrayItem::RefreshSyncPolicy), (ItemState{true, REFRESH_SYNC_POLICY}));
    EXPECT_EQ(item(TrayItem::InitiateBackup), (ItemState{false, INITIATE_BACKUP}));
    EXPECT_EQ(view->toolTip, "Corvana EPA");
}

// The ticker says on which thread it runs. On the user-interface thread its run does both jobs in
// place and queues none; on a thread of its own it posts two, and nothing changes until the drain.
TEST_F(TrayPresenterTest, ATickerOnTheUserInterfaceThreadRefreshesAtOnceAndOneElsewherePosts) {
    make();
    struct Case {
        bool onUiThread;
        std::size_t posted;
    };
    for (const Case c : {Case{true, 0}, Case{false, 2}}) {
        SCOPED_TRACE(c.onUiThread ? "user-interface thread" : "a thread of its own");
        // A started timer follows the feed again (the last case stopped it).
        auto ticker = std::make_shared<ManualTicker>(c.onUiThread);
        presenter->startTimer(ticker);
        NotificationHelper::setCurrentStatus(MainStatus(100), MinorStatus(6));
        // refresh() calls SystrayNotificationTask() directly, and that posts its two jobs for
        // either kind of ticker. The difference this test looks for lies in the ticker's own task.
        refresh();
        ASSERT_EQ(item(TrayItem::SyncNow), (ItemState{true, SYNC_NOW}));

        EXPECT_EQ(ticker->first_, 500ms);
        EXPECT_EQ(ticker->period_, 2000ms);
        NotificationHelper::setCurrentStatus(MainStatus(101), MinorStatus(8));
        // Delivered and drained before the run, so queued() counts nothing but what fire() posts.
        publish();
        ASSERT_TRUE(ticker->fire());
        EXPECT_EQ(ui->queued(), c.posted);
        ui->drain();
        EXPECT_EQ(view->items.at(TrayItem::SyncNow), (ItemState{false, CURRENTLY_SYNCING}));
        presenter->stopTimer();
        EXPECT_FALSE(ticker->fire()) << "stopped with the presenter's timer";
    }
}

TEST_F(TrayPresenterTest, AnUnchangedStatusStillUndoesWhatAMenuItemShowed) {
    // A refresh whose status is the same as at the last one is skipped, but
    // not after an item changed in between: "Sync Now" at idle shows
    // "Currently Syncing..." until the next refresh finds the agent idle.
    make();
    // The first refresh records the idle status. Without it the later one would not be a repeat of
    // the same status, and the test would not reach the skip.
    refresh();
    presenter->handle(TrayItem::SyncNow);
    runWorkers();
    ASSERT_EQ(view->items.at(TrayItem::SyncNow), (ItemState{false, CURRENTLY_SYNCING}));
    // The fake startSync leaves the holder idle, so this refresh sees the status it saw before. If
    // it were skipped, "Sync Now" would stay disabled although nothing runs.
    refresh();
    EXPECT_EQ(view->items.at(TrayItem::SyncNow), (ItemState{true, SYNC_NOW}));

    // The same for the backup job: "Initiate Backup" shows "Backup in
    // progress" until a refresh finds no run (this one never began).
    TrayServices services = fakes();
    // Without folders the click would end in a balloon and never show "Backup in progress".
    services.hasBackupFolders = [] { return true; };
    presenter = std::make_unique<TrayPresenter>(ui, messages, desktop, TrayWindows{}, services);
    presenter->buildMenu(view);
    follow(*presenter);
    refresh();
    presenter->handle(TrayItem::InitiateBackup);
    runWorkers();
    ASSERT_EQ(view->items.at(TrayItem::InitiateBackup), (ItemState{false, BACKUP_IN_PROGRESS}));
    refresh();
    EXPECT_EQ(view->items.at(TrayItem::InitiateBackup), (ItemState{true, INITIATE_BACKUP}));
}

TEST_F(TrayPresenterTest, StopBackupShowsStoppingUntilTheRunEnds) {
    make();
    presenter->handle(TrayItem::StopBackup);  // no backup: nothing
    EXPECT_TRUE(workers.empty());

    NotificationHelper::setBackUpStarted(true);
    refresh();
    EXPECT_EQ(view->items.at(TrayItem::StopBackup), (ItemState{true, STOP_BACKUP}));
    journal.clear();
    presenter->handle(TrayItem::StopBackup);
    // The click changes the text at once and leaves the item enabled; the cancelling itself waits
    // in the worker queue.
    EXPECT_EQ(view->items.at(TrayItem::StopBackup), (ItemState{true, STOPPING_BACKUP}));
    EXPECT_EQ(STOPPING_BACKUP, std::string("Stopping Backup..."));
    EXPECT_TRUE(journal.empty()) << "the stop waits for the run: not on the user-interface thread";
    runWorkers();
    EXPECT_EQ(journal, (std::vector<std::string>{"cancelBackup"}));
    // The run has not ended yet, so a refresh must not put "Stop Backup" back over "Stopping
    // Backup...". Only when the holder reports no backup do text and state return to the resting
    // ones.
    refresh();
    EXPECT_EQ(item(TrayItem::StopBackup).text, STOPPING_BACKUP);
    NotificationHelper::setBackUpStarted(false);
    refresh();
    EXPECT_EQ(item(TrayItem::StopBackup), (ItemState{false, STOP_BACKUP}));
}

TEST_F(TrayPresenterTest, StopBackupIsOfferedAsSoonAsTheRunStartsNotAtTheNextRefresh) {
    make();
    refresh();
    EXPECT_EQ(item(TrayItem::StopBackup), (ItemState{false, STOP_BACKUP}));
    // The run of "Initiate Backup" starts: the feed's event reaches the menu
    // with no refresh in between, and a click on Stop Backup stops it.
    NotificationHelper::setBackUpStarted(true);
    // publish() and not refresh(): the feed's delivery alone has to enable the item, as a refresh
    // can be two seconds away.
    publish();
    EXPECT_EQ(view->items.at(TrayItem::StopBackup), (ItemState{true, STOP_BACKUP}));
    journal.clear();
    presenter->handle(TrayItem::StopBackup);
    runWorkers();
    EXPECT_EQ(journal, (std::vector<std::string>{"cancelBackup"}));
}

TEST_F(TrayPresenterTest, StopBackupIsOfferedWhileAFailedBackupsRetryWaits) {
    std::mutex mutex;
    StatusSnapshot given;
    given.mainStatus = MAIN_STATUS_IDLE;
    given.minorStatus = 12;
    feed = std::make_unique<StatusFeed>(ui, std::make_shared<ManualTimerClock>(), StatusFeed::SAMPLE_EVERY, [&] {
        std::lock_guard lock(mutex);
        return given;
    });
    // Delivers a snapshot that differs in `backupWaiting` alone and runs one refresh.
    // `backUpStarted` stays false throughout, so whatever changes in the item comes from the
    // waiting retry.
    const auto waiting = [&](bool retry) {
        {
            std::lock_guard lock(mutex);
            given.backupWaiting = retry;
        }
        publish();
        presenter->SystrayNotificationTask();
        EXPECT_EQ(ui->drain(), 2u);
    };
    make();
    waiting(false);
    EXPECT_EQ(item(TrayItem::StopBackup), (ItemState{false, STOP_BACKUP}));
    // With neither a run nor a waiting retry the click queues no worker.
    presenter->handle(TrayItem::StopBackup);
    EXPECT_TRUE(workers.empty());
    waiting(true);
    EXPECT_EQ(view->items.at(TrayItem::StopBackup), (ItemState{true, STOP_BACKUP}));
    journal.clear();
    presenter->handle(TrayItem::StopBackup);
    runWorkers();
    EXPECT_EQ(journal, (std::vector<std::string>{"cancelBackup"}));
    // The retry dropped: the item is off again.
    waiting(false);
    EXPECT_EQ(item(TrayItem::StopBackup), (ItemState{false, STOP_BACKUP}));
}

TEST_F(TrayPresenterTest, TheIdlePictureReturnsAfterBusySpellsWithoutRereadingItEveryRefresh) {
    make();
    auto pictures = [this] { return std::count(journal.begin(), journal.end(), "idlePicture"); };
    refresh();
    // The same idle status again: the picture is not asked for a second time.
    refresh();
    EXPECT_EQ(pictures(), 1);
    NotificationHelper::setCurrentStatus(MainStatus(101), MinorStatus(8));
    refresh();
    EXPECT_EQ(pictures(), 1);
    NotificationHelper::setCurrentStatus(MainStatus(100), MinorStatus(6));
    refresh();
    EXPECT_EQ(pictures(), 2) << "back to idle: the idle picture replaces the animation";
    // The refresh that returned to idle starts the count. The next IDLE_PICTURE_EVERY - 1
    // refreshes leave the picture alone, and the one after them shows it again.
    for (int i = 1; i < TrayPresenter::IDLE_PICTURE_EVERY; ++i) refresh();
    EXPECT_EQ(pictures(), 2);
    refresh();
    EXPECT_EQ(pictures(), 3) << "and now and then while idle";
}

TEST_F(TrayPresenterTest, TheSyncFolderOpensFromTheIconUnlessTheUpdateDialogIsUpAndAlwaysFromTheMenu) {
    make();
    // The call expected for each opening. Three requests are made below and two of these are
    // recorded, as the icon's request while the update dialog is up is dropped.
    const RecordingTrayDesktop::Call folder{RecordingTrayDesktop::Call::Folder, fake.home + "/Sync"};
    presenter->openFolderFromIcon();
    runWorkers();
    NotificationHelper::isUpdateDialogueOpened = true;
    presenter->openFolderFromIcon();
    runWorkers();
    presenter->handle(TrayItem::OpenFolder);
    runWorkers();
    NotificationHelper::isUpdateDialogueOpened = false;
    EXPECT_EQ(desktop->calls(), (std::vector<RecordingTrayDesktop::Call>{folder, folder}));
}

TEST_F(TrayPresenterTest, SyncNowStartsOnlyWhenIdle) {
    make();
    // Set in the holder with no publish(): the click has to go by the status as it is now,
    // although the feed last delivered idle.
    NotificationHelper::setCurrentStatus(MainStatus(101), MinorStatus(8));
    presenter->handle(TrayItem::SyncNow);
    runWorkers();
    // A click during a sync still shows the animation and the disabled item; what is missing is
    // "startSync".
    EXPECT_EQ(journal, (std::vector<std::string>{"gif"}));
    EXPECT_EQ(view->items.at(TrayItem::SyncNow), (ItemState{false, CURRENTLY_SYNCING}));

    NotificationHelper::setCurrentStatus(MainStatus(100), MinorStatus(6));
    refresh();
    EXPECT_EQ(item(TrayItem::SyncNow), (ItemState{true, SYNC_NOW}));
    journal.clear();
    presenter->handle(TrayItem::SyncNow);
    runWorkers();
    EXPECT_EQ(journal, (std::vector<std::string>{"gif", "startSync"}));
}

// The run a menu item starts marks itself busy only later (the scheduler's
// thread first checks and prepares): the click's animation finds nothing to
// animate and ends, and the item is already disabled when a refresh first
// sees the run. Frames must keep coming for the whole run all the same.
TEST_F(TrayPresenterTest, TheIconAnimatesARunStartedFromTheMenuThatTurnsBusyLater) {
    struct Case {
        const char* name;
        TrayItem item;
        std::function<void()> turnsBusy;
    };
    const Case cases[] = {
        {"Sync Now", TrayItem::SyncNow,
         [] {
             NotificationHelper::setCurrentStatus(MainStatus(NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE),
                                                  MinorStatus(8));
         }},
        {"Initiate Backup", TrayItem::InitiateBackup, [] { NotificationHelper::setBackUpStarted(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationHelper::resetAll();
        // Unlike the other tests this one uses a real event loop on its own thread, because the
        // animation has to run by itself. Everything that touches the menu therefore goes through
        // postAndWait().
        auto loop = std::make_shared<EventLoopDispatcher>();
        auto tray = std::make_shared<RecordingTrayView>();
        UIHelper::setSystemTrayUI(tray, loop);
        UIHelper::setSyncingGifPath(testing::writeFile(dir / "busy.gif", testing::gifBytes({5, 5})).string());
        std::atomic<int> started{0};
        TrayServices services = fakes();
        // Counts the start and answers true, since the incremented counter is above 0. The status
        // stays idle, which leaves the gap between the click and the busy run.
        services.startSync = [&started] { return ++started > 0; };
        services.startServerBackup = [&started] { return ++started > 0; };
        services.hasBackupFolders = [] { return true; };
        services.displaySyncingGif = nullptr;  // the real animation
        services.keepAnimating = nullptr;
        // Does nothing, so the frames counted on the tray come from the animation.
        services.showIdlePicture = [] {};
        // Runs the work in place, so the start has been counted by the time handle() returns.
        services.runInBackground = [](std::function<void()> work) { work(); };
        auto menuView = std::make_shared<RecordingMenuView>(journal);
        // Declared outside the inner block, so the feed outlives the presenter that points to it.
        StatusFeed status(loop, std::make_shared<ManualTimerClock>(), StatusFeed::SAMPLE_EVERY);
        auto ticker = std::make_shared<ManualTicker>(false);
        {
            TrayPresenter tp(loop, messages, desktop, TrayWindows{}, services);
            ASSERT_TRUE(loop->postAndWait([&] { tp.buildMenu(menuView); }));
            tp.setStatusFeed(&status);
            tp.startTimer(ticker);
            // The ticker is not on the user-interface thread, so a run posts its jobs to the loop;
            // the empty postAndWait() behind them returns once they are done. No publish() is
            // needed, as the ticker's run looks at the feed itself.
            auto refresh = [&] {
                ASSERT_TRUE(ticker->fire());
                ASSERT_TRUE(loop->postAndWait([] {}));
            };
            auto frames = [&] { return tray->events(RecordingTrayView::Event::Frame).size(); };
            refresh();

            ASSERT_TRUE(loop->postAndWait([&] { tp.handle(c.item); }));
            ASSERT_EQ(started.load(), 1);
            ASSERT_TRUE(loop->postAndWait([] {}));  // the click's animation start has run
            ASSERT_EQ(frames(), 1u) << "frame 0 at the click";
            ASSERT_TRUE(testing::eventually([] { return !UIHelper::isAnimating(); }, 10000ms))
                << "nothing is busy yet: the click's animation ends";

            // The item is already disabled from the click, so this refresh cannot rely on a change
            // of the item to start the animation; the busy status has to be enough.
            c.turnsBusy();
            refresh();
            EXPECT_TRUE(testing::eventually([&] { return frames() >= 4; }, 5000ms))
                << "the busy run animates; frames: " << frames();
            refresh();  // a later refresh leaves the running animation alone
            // Counted after the extra refresh: two more frames show that it neither stopped the
            // running animation nor left it standing.
            const std::size_t before = frames();
            EXPECT_TRUE(testing::eventually([&] { return frames() >= before + 2; }, 5000ms))
                << "frames keep coming while the run is busy";

            NotificationHelper::resetAll();  // the run ends
            refresh();
            EXPECT_TRUE(testing::eventually([] { return !UIHelper::isAnimating(); }, 10000ms))
                << "the animation ends with the run";
            tp.stopTimer();
        }
        // UIHelper's tray and loop are static, so they are let go before the loop ends and before
        // the next case sets its own.
        UIHelper::shutdown();
        loop->stop();
    }
}

TEST_F(TrayPresenterTest, InitiateBackupWithAndWithoutFolders) {
    // The real folder reader over a backup database on disk.
    TrayServices services = fakes();
    // nullptr selects the built-in check, which reads the folder table of the database that
    // SetUp() configured.
    services.hasBackupFolders = nullptr;
    BackUpFolderDAOImpl folders((dir / "BackupDB").string());
    ASSERT_TRUE(folders.createBackUpTable());
    view = std::make_shared<RecordingMenuView>(journal);
    presenter = std::make_unique<TrayPresenter>(ui, messages, desktop, TrayWindows{}, services);
    presenter->buildMenu(view);

    presenter->handle(TrayItem::InitiateBackup);
    // The backup status tells the two ends of the click apart: 2 when it is refused with a
    // balloon, 1 when the backup goes ahead.
    EXPECT_EQ(NotificationHelper::getBackupStatus(), 2);
    EXPECT_EQ(balloons, (std::vector<std::string>{"Corvana Quillon/You have no folders configured for backup"}));
    EXPECT_EQ(item(TrayItem::InitiateBackup), (ItemState{true, INITIATE_BACKUP}));
    EXPECT_TRUE(workers.empty());

    BackupFolderTO f;
    f.folderPath = (dir / "docs").string();
    ASSERT_TRUE(folders.insertAParentFolder(f));
    // The same presenter sees the folder just inserted, so the table is read at each click and not
    // once at the start.
    presenter->handle(TrayItem::InitiateBackup);
    EXPECT_EQ(NotificationHelper::getBackupStatus(), 1);
    EXPECT_EQ(view->items.at(TrayItem::InitiateBackup), (ItemState{false, BACKUP_IN_PROGRESS}));
    runWorkers();
    EXPECT_EQ(journal, (std::vector<std::string>{"gif", "startServerBackup"}));
}

// Folders are set but the schedule names no container to back up: the
// user is told why, as with no folders, and nothing starts.
TEST_F(TrayPresenterTest, InitiateBackupWithFoldersButNoScheduledContainerSaysWhyAndStartsNothing) {
    struct Case {
        std::string scheduled;
        bool starts;
    };
    // The names are separated by "|" and empty pieces do not count: "|" alone names no container,
    // while "|box-1|" names one.
    const Case cases[] = {{"", false}, {"|", false}, {"box-1", true}, {"|box-1|", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("scheduled \"" + c.scheduled + "\"");
        NotificationHelper::setScheduledContainerNames(c.scheduled);
        // The journal, balloons and workers belong to the fixture and would otherwise carry one
        // case's entries into the next.
        journal.clear();
        balloons.clear();
        workers.clear();
        TrayServices services = fakes();
        services.hasBackupFolders = [] { return true; };
        services.hasScheduledContainer = nullptr;  // the real check of the status holder
        view = std::make_shared<RecordingMenuView>(journal);
        presenter = std::make_unique<TrayPresenter>(ui, messages, desktop, TrayWindows{}, services);
        presenter->buildMenu(view);
        presenter->handle(TrayItem::InitiateBackup);
        runWorkers();
        if (c.starts) {
            EXPECT_TRUE(balloons.empty());
            EXPECT_EQ(NotificationHelper::getBackupStatus(), 1);
            EXPECT_EQ(journal, (std::vector<std::string>{"gif", "startServerBackup"}));
        } else {
            EXPECT_EQ(balloons,
                      (std::vector<std::string>{"Corvana Quillon/You have no containers scheduled for backup"}));
            EXPECT_EQ(NotificationHelper::getBackupStatus(), 2);
            EXPECT_EQ(item(TrayItem::InitiateBackup), (ItemState{true, INITIATE_BACKUP}));
            EXPECT_TRUE(journal.empty()) << "nothing started, no busy animation";
        }
    }
}

TEST_F(TrayPresenterTest, PortalItemsOpenTheirPagesOffTheUserInterfaceThread) {
    make();
    SettingHelper::setCurrentHttpsPort(std::string("8443"));
    portalAnswer = std::make_pair(Text("p t"), Text("renamed"));
    // The click alone must not reach the desktop: the token is fetched in a worker first, and the
    // page opens after it.
    presenter->handle(TrayItem::Search);
    EXPECT_TRUE(desktop->calls().empty());
    runWorkers();
    ASSERT_EQ(desktop->calls().size(), 1u);
    // The answer supplies two parts of the address: the token "p t", encoded as p%20t, and the
    // cloud name "renamed", which also replaces the stored one.
    EXPECT_EQ(testing::forwardedAddress(desktop->calls()[0].text),
              "https://cloud.example.test:8443/portal/auth?c=renamed&u=ann&t=p%20t&url=search&param=Corvana");
    EXPECT_EQ(desktop->calls()[0].text.find("p%20t"), std::string::npos) << "the desktop gets the page, not the token";
    EXPECT_EQ(SettingHelper::getCloudName(), Text("renamed"));
    EXPECT_EQ(journal, (std::vector<std::string>{"portalToken:8443"}));

    // "Backup Settings": the portal page only for the flag "true" and version 1.
    SettingHelper::setCurrentHttpsPort(std::nullopt);
    // No answer from the portal: the page still opens, with t=null and the cloud name stored
    // before.
    portalAnswer.reset();
    SettingHelper::setIsEnableBackupPolicy(std::string("true"));
    SettingHelper::setUiVersion(1);
    SettingHelper::setDeviceUUId(std::string("u-1"));
    SettingHelper::setDeviceName(std::string("pc"));
    SettingHelper::setProductVersion(std::string("3.1"));
    // Called before each choice, as a menu is opened before an item of it is picked; the version
    // is changed ahead of the call both times.
    presenter->menuDetected();
    presenter->handle(TrayItem::BackupSettings);
    runWorkers();
    ASSERT_EQ(desktop->calls().size(), 2u);
    EXPECT_EQ(
        testing::forwardedAddress(desktop->calls()[1].text),
        "https://cloud.example.test/portal/auth?c=renamed&u=ann&t=null&url=mybackup&param=&v=3.1&id=u-1&action=pc");
    EXPECT_EQ(settings->opened, 0);
    SettingHelper::setUiVersion(2);
    presenter->menuDetected();
    presenter->handle(TrayItem::BackupSettings);
    // A drain is enough here: with version 2 the settings window opens through the user-interface
    // queue, without a worker and without a page.
    ui->drain();
    EXPECT_EQ(settings->opened, 1);
    EXPECT_EQ(desktop->calls().size(), 2u);
}

// The desktop's handler starts the opener with the address as its argument,
// where every local user can read it.
class OpenerDesktop final : public TrayDesktop {
  public:
    explicit OpenerDesktop(stdfs::path opener) : opener_(std::move(opener)) {}
    bool openFolder(const std::string&) override { return false; }
    bool openUrl(const std::string& address) override {
        platform::PosixProcessRunner().start({opener_.string(), address});
        return true;
    }
    bool openMail(const std::string&) override { return false; }
    void setClipboard(const std::string&) override {}

  private:
    stdfs::path opener_;
};

// Another account scans every process's command line and environment while
// the opener of each portal item runs: the portal token is nowhere, and the
// opener reaches it through a page only the user can read.
TEST_F(TrayPresenterTest, PortalItemsReachTheOpenerThroughAPrivatePageNeverOnACommandLine) {
    // Reading as another account means switching to it, which an ordinary user may not do.
    if (!testing::OtherUserScan::possible()) GTEST_SKIP() << "another account needs root";
    const stdfs::path runtime = dir / "runtime";
    stdfs::create_directory(runtime);
    // Open to its owner alone, as XDG_RUNTIME_DIR is meant to be; the page is expected below this
    // directory.
    stdfs::permissions(runtime, stdfs::perms::owner_all);
    fake.env["XDG_RUNTIME_DIR"] = runtime.string();
    const std::string token = "tray-5ecret-91b";
    portalAnswer = std::make_pair(Text(token), Text("acme"));
    SettingHelper::setIsEnableBackupPolicy(std::string("true"));
    SettingHelper::setUiVersion(1);
    SettingHelper::setDeviceUUId(std::string("u-1"));
    SettingHelper::setDeviceName(std::string("pc"));
    SettingHelper::setProductVersion(std::string("3.1"));
    const std::string signedIn = "https://cloud.example.test/portal/auth?c=acme&u=ann&t=" + token + "&url=";
    struct Case {
        TrayItem item;
        std::string address;
    };
    const Case cases[] = {
        {TrayItem::MyFiles, signedIn + "files&param="},
        {TrayItem::Search, signedIn + "search&param=Corvana"},
        {TrayItem::MyBackupFiles, signedIn + "mydevices&param="},
        {TrayItem::BackupSettings, signedIn + "mybackup&param=&v=3.1&id=u-1&action=pc"},
    };
    const std::string owner = std::to_string(::getuid());
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // A directory of its own per round, so the marker and the recorded words of one case are
        // not taken for those of the next.
        testing::StandInOpener standIn(dir / ("bin" + std::to_string(++round)));
        TrayPresenter p(ui, messages, std::make_shared<OpenerDesktop>(standIn.program()), TrayWindows{}, fakes());
        view = std::make_shared<RecordingMenuView>(journal);
        p.buildMenu(view);
        p.menuDetected();
        testing::OtherUserScan scan;
        // The scan starts before the click, so it is already looking when the opener's process
        // appears. The marker lets it tell "not seen" from "the opener never ran".
        scan.start(token, standIn.marker());
        p.handle(c.item);
        runWorkers();
        EXPECT_EQ(scan.finish(testing::scaled(30s)), testing::OtherUserScan::Result::NotSeen)
            << "1: the token was seen; 4: the opener never ran";
        // Let go after the scan has finished: until then the opener stays alive, and its command
        // line and environment are there to be read.
        standIn.release();
        ASSERT_TRUE(standIn.awaitWords(10s));
        const auto words = standIn.words();
        ASSERT_EQ(words.size(), 1u);
        EXPECT_TRUE(words[0].starts_with("file://" + runtime.string() + "/")) << words[0];
        // Owner-only modes, 600 and 700, both under this user's id.
        EXPECT_EQ(standIn.kept(), "600 " + owner + "\n700 " + owner + "\n");
        // The token has to be in the page, or the first check would pass simply because it was
        // never handed over.
        EXPECT_NE(standIn.page().find(token), std::string::npos);
        EXPECT_EQ(testing::forwardedAddress(words[0]), c.address);
    }
}

TEST_F(TrayPresenterTest, SupportRequestAnswersAndTheMailStep) {
    struct Case {
        const char* name;
        bool yes;
        bool busy;
        int result;
        std::vector<RecordingMessageService::Box> boxes;
        bool clipboard;
        bool mail;
    };
    using K = RecordingMessageService::Kind;
    const RecordingMessageService::Box question{K::Question, SUPPORT_TITLE, SUPPORT_QUESTION};
    // Result 2 shows the sent box and copies the id, 1 shows a warning, and any other value shows
    // no box. The mail opens in all three cases and also after No; a request already under way
    // stops after the question, without a mail.
    const Case cases[] = {
        {"sent", true, false, 2, {question, {K::Information, SUPPORT_SENT_TITLE, SUPPORT_SENT}}, true, true},
        {"failed", true, false, 1, {question, {K::Warning, SUPPORT_FAILED_TITLE, SUPPORT_FAILED}}, false, true},
        {"other result", true, false, 0, {question}, false, true},
        {"no", false, false, 2, {question}, false, true},
        {"already sending", true, true, 2, {question}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced before make(), because the presenter receives both in its constructor.
        messages = std::make_shared<RecordingMessageService>(c.yes);
        desktop = std::make_shared<RecordingTrayDesktop>();
        journal.clear();
        make();
        supportBusy = c.busy;
        supportResult = c.result;
        supportId = std::string("REQ 7");
        presenter->handle(TrayItem::SupportRequest);
        // Before the workers run there can be the question at most; a second box here would mean
        // the upload ran inside handle().
        EXPECT_TRUE(messages->boxes().size() <= 1u) << "the upload does not run on the user-interface thread";
        runWorkers();
        EXPECT_EQ(messages->boxes(), c.boxes);
        std::vector<RecordingTrayDesktop::Call> calls;
        if (c.clipboard) calls.push_back({RecordingTrayDesktop::Call::Clipboard, "REQ 7"});
        if (c.mail)
            calls.push_back(
                {RecordingTrayDesktop::Call::Mail, "mailto:support@corvana.example.invalid?subject=REQ%207"});
        EXPECT_EQ(desktop->calls(), calls);
        // The id is kept in just one case, "already sending", as the request under way still needs
        // its own.
        EXPECT_EQ(supportId.has_value(), !c.mail) << "the id is dropped after the mail";
    }
}

TEST_F(TrayPresenterTest, DecoupleAsksWithTheBusyTextAndRunsInOrderOnYes) {
    make();
    // The answer No: the question is asked and nothing else happens, with the journal still empty
    // after the workers.
    messages->setAnswer(false);
    presenter->handle(TrayItem::DecoupleUser);
    runWorkers();
    EXPECT_TRUE(journal.empty());

    // A running backup puts the busy text in front of the same question. The answer decides as
    // before.
    NotificationHelper::setBackUpStarted(true);
    messages->setAnswer(true);
    presenter->handle(TrayItem::DecoupleUser);
    runWorkers();
    using K = RecordingMessageService::Kind;
    EXPECT_EQ(messages->boxes(), (std::vector<RecordingMessageService::Box>{
                                     {K::Question, DECOUPLE_TITLE, DECOUPLE_QUESTION},
                                     {K::Question, DECOUPLE_TITLE, std::string(DECOUPLE_BUSY) + DECOUPLE_QUESTION}}));
    EXPECT_EQ(journal,
              (std::vector<std::string>{"sendDecouple", "disconnectDrive", "refreshDirectory", "decoupleReset"}));
}

TEST_F(TrayPresenterTest, TheWindowLockLetsOneWindowOpenAtATime) {
    make();
    const stdfs::path lockFile = product() + "/CorvanaUI.lock";
    presenter->handle(TrayItem::SyncSettings);
    // The window opens from the user-interface queue and not within handle(), hence the drain
    // before each check.
    ui->drain();
    EXPECT_EQ(settings->opened, 1);
    EXPECT_TRUE(stdfs::exists(lockFile));

    // Open: a second "Sync Settings" and "Restore" raise it and open nothing.
    presenter->handle(TrayItem::SyncSettings);
    // Both items share the one lock, so "Restore" too brings up the settings window that holds it:
    // two clicks, two raises.
    presenter->handle(TrayItem::Restore);
    ui->drain();
    EXPECT_EQ(settings->opened, 1);
    EXPECT_EQ(settings->raised, 2);
    EXPECT_EQ(restore->opened, 0);

    // Closed: the lock is free and its file gone; the restore window opens
    // and keeps the settings window out.
    settings->close(false);
    // The file is gone as soon as the lock is released, so its presence tells whether a window is
    // open.
    EXPECT_FALSE(stdfs::exists(lockFile));
    presenter->handle(TrayItem::Restore);
    ui->drain();
    EXPECT_EQ(restore->opened, 1);
    presenter->handle(TrayItem::SyncSettings);
    presenter->handle(TrayItem::Restore);
    ui->drain();
    EXPECT_EQ(settings->opened, 1);
    EXPECT_EQ(restore->opened, 1);
    EXPECT_EQ(restore->raised, 2) << "the open restore window comes to the front";
    // The restore fake has no close(), so the test gives the lock back itself; otherwise the
    // attempt by another holder below would fail.
    restore->held->release();

    // Another process holding the lock keeps every window closed.
    WindowLock other;
    // A second lock object on the same file plays the other process. The presenter fails to get
    // the lock and has no window of its own to raise.
    ASSERT_TRUE(other.acquire(lockFile.string()));
    presenter->handle(TrayItem::SyncSettings);
    ui->drain();
    EXPECT_EQ(settings->opened, 1);
    // The failed attempt must leave the file in place, since it belongs to the holder.
    EXPECT_TRUE(stdfs::exists(lockFile));
    other.release();
}

TEST_F(TrayPresenterTest, ExitRecordsCutOffRunsDeletesMarkersAndEndsWithZero) {
    const stdfs::path activityDb = dir / "ActivityDB";
    ActivityHistoryImpl syncs(activityDb);
    BackupActivityHistoryDAOImpl backups(activityDb);
    ASSERT_TRUE(syncs.createActivityHistoryDB());
    ASSERT_TRUE(backups.createBackupActivityHistoryDB());
    ActivityTO sync;
    sync.activityName = std::string("UPLOAD_DOWNLOAD_RUNNING");
    // Stored as 0, so that the 5 and 2 found after the exit can only be the holder's live counts.
    sync.uploadCount = std::string("0");
    sync.downloadCount = std::string("0");
    const std::int64_t syncId = syncs.addEventToActivityHistoryTable(sync);
    ASSERT_GT(syncId, 0);
    BackupActivityTO run;
    run.backupActivityStatus = std::string("UPLOAD_DOWNLOAD_RUNNING");
    run.batchStatus = std::string("STARTED");
    run.backupUploadCount = std::string("1");
    run.backupActivityTimeStamp = std::string("1700000000000");
    run.batchId = std::string("b-1");
    ASSERT_GT(backups.addEventToBackupActivityHistoryTable(run), 0) << logs.joined();

    const std::vector<std::string> markers = {settingsDir() + "/CorvanaFolderPath.txt",
                                              SettingHelper::createUserValidityFilePath(),
                                              SettingHelper::getSyncedFilesPath()};
    // Written here, so that their absence afterwards is the exit's doing.
    for (const auto& m : markers) std::ofstream(m) << "x";

    make();
    // An open settings window makes the exit do more: it has to close the window, and with that
    // the lock and its file must go.
    presenter->handle(TrayItem::SyncSettings);
    ui->drain();
    ASSERT_TRUE(settings->held);
    NotificationHelper::setCurrentStatus(MainStatus(101), MinorStatus(8));
    NotificationHelper::setUploadCount("5");
    NotificationHelper::setDowloadCount("2");
    NotificationHelper::setCurrentActivityId(syncId);
    NotificationHelper::setCurrentCrawlTimeStamp(std::string("1700000000000"));
    NotificationHelper::setBackUpStarted(true);
    NotificationHelper::setRestoreStarted(true);
    journal.clear();

    // The whole exit runs inside this call: the checks follow with no drain and no worker in
    // between.
    presenter->handle(TrayItem::Exit);

    // The settings window comes first, asking to save while the icon is still there, and exit:0
    // comes last. "statistics:FAILED" belongs to the running backup and
    // "restoreBatchUpdateBeforeExit" to the running restore; an exit without them has neither
    // entry.
    EXPECT_EQ(journal,
              (std::vector<std::string>{"settings.close(ask)", "disposeIcon", "endChildProcess", "refreshDirectory",
                                        "statistics:FAILED", "restoreBatchUpdateBeforeExit", "exit:0"}));
    EXPECT_FALSE(presenter->windowLock()->held());
    EXPECT_FALSE(stdfs::exists(product() + "/CorvanaUI.lock"));
    for (const auto& m : markers) EXPECT_FALSE(stdfs::exists(m)) << m;
    const auto stored = backups.getCurrentStatusFromBackupActivityHistoryTable();
    ASSERT_TRUE(stored);
    // The cut-off backup row is stored with fail code 911.
    EXPECT_EQ(stored->failCode, 911);
    const auto cut = syncs.getCurrentStatusFromActivityHistoryTable();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->activityName, Text("EXITED"));
    EXPECT_EQ(cut->uploadCount, Text("5"));
    EXPECT_EQ(cut->downloadCount, Text("2"));

    // After Exit the refresh touches nothing and no window opens.
    presenter->SystrayNotificationTask();
    // 0 instead of the usual two jobs: after the exit a refresh posts nothing.
    EXPECT_EQ(ui->drain(), 0u);
}

// A sync cut off by the exit anywhere past its crawl and before its end is
// stored EXITED: in its transfers with the live counts, after them (media
// step, end of the run) with the counts its row holds. Other rows stay.
TEST_F(TrayPresenterTest, ExitStoresASyncCutOffAfterItsCrawlAsExited) {
    ActivityHistoryImpl syncs(dir / "ActivityDB");
    ASSERT_TRUE(syncs.createActivityHistoryDB());
    struct Case {
        const char* what;
        int main, minor;
        const char* stored;
        std::string state, up;
    };
    // The status and the stored row decide together. Minor 8 takes the live count 7/9, minor 15
    // keeps the row's 9/9. A row in SCANNING or FINISHED stays as it is, and so does a running row
    // while the agent is idle.
    const Case cases[] = {
        {"transferring", 101, 8, "UPLOAD_DOWNLOAD_RUNNING", "EXITED", "7/9"},
        {"in the media step", 101, 15, "UPLOAD_DOWNLOAD_RUNNING", "EXITED", "9/9"},
        {"crawling", 101, 7, "SCANNING", "SCANNING", "null"},
        {"finished, not yet idle", 101, 15, "FINISHED", "FINISHED", "9/9"},
        {"idle", 100, 12, "UPLOAD_DOWNLOAD_RUNNING", "UPLOAD_DOWNLOAD_RUNNING", "9/9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ActivityTO run;
        run.activityName = std::string(c.stored);
        // The word "null" as text, which is also what the check reads back for the crawling case.
        run.uploadCount = std::string(c.state == "SCANNING" ? "null" : "9/9");
        run.downloadCount = std::string("1/1");
        const std::int64_t id = syncs.addEventToActivityHistoryTable(run);
        ASSERT_GT(id, 0);
        NotificationHelper::setCurrentStatus(MainStatus(c.main), MinorStatus(c.minor));
        // Differs from the 9/9 in the row, so the stored value shows which of the two the exit
        // used.
        NotificationHelper::setUploadCount("7/9");
        NotificationHelper::setDowloadCount("1/1");
        NotificationHelper::setCurrentActivityId(id);
        // A new presenter per case, because the one before has been through its exit.
        make();
        presenter->handle(TrayItem::Exit);
        const auto stored = syncs.getCurrentStatusFromActivityHistoryTable();
        ASSERT_TRUE(stored);
        // Each case adds a row, so this makes sure that the row read back is the one of this case.
        EXPECT_EQ(stored->activityID, id);
        EXPECT_EQ(stored->activityName, Text(c.state));
        EXPECT_EQ(stored->uploadCount, Text(c.up));
        EXPECT_EQ(stored->downloadCount, Text("1/1"));
    }
}

TEST_F(TrayPresenterTest, AnExitWhoseRestoreReportGetsNoAnswerEndsWithinTheReportsBound) {
    AgentRuntime runtime;
    // Set before make(), which copies it into the services. Through it the restore's report runs
    // under the runtime's bound of 200 ms.
    boundedAtExit = [&runtime](const std::string& what, std::function<void()> step) {
        runtime.runBounded(what, std::move(step), testing::scaled(200ms));
    };
    make();
    // The restore's report waits for a server that does not answer.
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    restore->beforeBatchUpdate = [&] {
        std::unique_lock lock(mutex);
        // Waits up to 10 seconds and then gives up, so the report's thread ends even if nobody
        // answers.
        cv.wait_for(lock, testing::scaled(10000ms), [&] { return answered; });
    };
    NotificationHelper::setRestoreStarted(true);
    journal.clear();

    const auto asked = std::chrono::steady_clock::now();
    presenter->handle(TrayItem::Exit);
    // The limit of 3 seconds lies well above the 200 ms bound and well below the 10 seconds of the
    // report, so it tells a bounded exit from one that waited.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, testing::scaled(3000ms));
    // The report is still blocked in its hook, so its entry is missing, yet "exit:0" is there.
    EXPECT_EQ(journal, (std::vector<std::string>{"settings.close(ask)", "disposeIcon", "endChildProcess",
                                                 "refreshDirectory", "exit:0"}));
    {
        std::lock_guard lock(mutex);
        answered = true;
    }
    cv.notify_all();
    // The report's thread uses the mutex, the condition variable and the journal, so it has to end
    // before these go out of scope.
    EXPECT_TRUE(runtime.stopWork(testing::scaled(5000ms)));
}

TEST_F(TrayPresenterTest, ExitWithoutRunsLeavesTheDatabaseAloneAndASignalAsksNothing) {
    make();
    presenter->handle(TrayItem::SyncSettings);
    ui->drain();
    journal.clear();
    // false is the end by signal: an open settings window is closed without asking to save. No
    // backup or restore is under way, so nothing about either is journaled, and the activity
    // database, never created here, is not needed.
    presenter->exitApplication(false);
    EXPECT_EQ(journal, (std::vector<std::string>{"settings.close(quiet)", "disposeIcon", "endChildProcess",
                                                 "refreshDirectory", "exit:0"}));
}

}  // namespace
}  // namespace quillon
