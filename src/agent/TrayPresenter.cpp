/*
 * Builds the agent's tray menu, keeps its items, tooltip and picture in step with the status feed,
 * and carries out what the user clicks. Feed snapshots are cut down to TraySnapshot and stored
 * under mutex_; each timer run then updates state_ through refreshSyncItems and refreshBackupItems
 * and sends the differences to the view after the lock is released. Clicks enter at handle(),
 * which hands slow work to runInBackground and comes back to the user-interface thread through
 * ui_. Refreshes have an effect only after buildMenu, because they return early while view_ is
 * expired; exitApplication and disposeSystrayUIShells set disposed_, which stops them again.
 */
#include "agent/TrayPresenter.h"

#include <cctype>
#include <charconv>
#include <exception>
#include <thread>

#include "agent/QuillonThreadHelper.h"
#include "agent/WindowsCheckBackupPolicy.h"
#include "agent/WindowsCheckSyncPolicy.h"
#include "api/BackupAdapter.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackUpFolderDAO.h"
#include "db/CrawlLifecycle.h"
#include "model/NotificationHelper.h"
#include "model/PropertyHelper.h"
#include "model/SyncConstants.h"
#include "platform/ForwardingPage.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "settings/WindowsSettingsHelper.h"
#include "status/DirectoryRefreshHelper.h"
#include "status/PolicyManagementServerHelper.h"
#include "status/SupportHelper.h"
#include "status/UIHelper.h"

namespace quillon {

namespace {
// The sync folder the engines keep in step: the stored "corvana-folder"
// itself (registration stores the chosen folder with "Corvana" below it).
std::string syncFolderToOpen() {
    // Trailing slashes are cut one at a time, so "/home/a/Corvana//" becomes "/home/a/Corvana".
    // The size test keeps a lone "/" as it is and lets an empty string through unchanged.
    std::string folder = orEmpty(SettingHelper::getCorvanaSyncFolder());
    while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    return folder;
}
}  // namespace

namespace {

// With constinit the logger is set up at compile time, so its use does not depend on the order in
// which static objects of different files are initialised.
constinit const logging::FileLogger trayPresenterLog{"SystemTrayUI"};

// The fail code of a backup run cut off by the agent's Exit.
constexpr std::int32_t EXIT_FAIL_CODE = 911;
// Handed to statisticsBeforeExit when the agent ends while a backup runs.
constexpr const char* FAILED = "FAILED";
// At exit just a backup row whose batchStatus still reads this gets EXIT_FAIL_CODE; a row in
// another state keeps what it has.
constexpr const char* STARTED = "STARTED";

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    // Different lengths end it here, which also lets the loop use the positions of a as indexes
    // into b.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts are needed because std::tolower is undefined for a negative char, which is
        // what a byte above 127 is where char is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Keeps a sequence going: a step that throws is logged under what, and the caller's next step
// still runs. An empty work function ends in the log too, since calling it throws
// std::bad_function_call. Something thrown that does not derive from std::exception passes
// through.
void guarded(const char* what, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        trayPresenterLog()->error("{} {}", what, e.what());
    }
}

// The portal token for the stored address, user and token; the cloud name
// of the answer replaces the stored one.
Text userAuthenticationToken(const TrayServices& services) {
    return portalTokenFromSettings(services.portalToken);
}

}  // namespace

// ---- Menu -------------------------------------------------------------------------

bool refreshPolicyBuilt(const Text& isEnableBackupPolicy) {
    // An absent flag counts as false and case does not matter, so "True" passes. The answer
    // decides two things: whether buildMenu adds Refresh Policy and whether backupSettings may go
    // to the portal.
    return isEnableBackupPolicy && equalsIgnoreCase(*isEnableBackupPolicy, "true");
}

// Lays out the menu as a tree of two levels, in the order shown to the user. TrayState::built
// later files the entries by their TrayItem, so each TrayItem may appear once only: a second one
// would overwrite the state of the first.
std::vector<TrayMenuEntry> trayMenu(const std::string& openFolderLabel, bool withRefreshPolicy) {
    using namespace tray_text;
    auto item = [](TrayItem i, const char* text, bool enabled = true) {
        return TrayMenuEntry{i, ItemState{enabled, text}, {}};
    };
    TrayMenuEntry sync{TrayItem::SyncMenu, {true, SYNC_MENU}, {}};
    sync.children = {
        TrayMenuEntry{TrayItem::OpenFolder, {true, openFolderLabel}, {}},
        item(TrayItem::SyncNow, SYNC_NOW),
        item(TrayItem::MyFiles, MY_FILES),
        item(TrayItem::SyncSettings, SYNC_SETTINGS),
        item(TrayItem::Search, SEARCH),
        item(TrayItem::RefreshSyncPolicy, REFRESH_SYNC_POLICY),
    };
    TrayMenuEntry backup{TrayItem::BackupMenu, {true, BACKUP_MENU}, {}};
    backup.children = {item(TrayItem::MyBackupFiles, MY_BACKUP_FILES), item(TrayItem::InitiateBackup, INITIATE_BACKUP),
                       item(TrayItem::BackupSettings, BACKUP_SETTINGS)};
    // Sits between Backup Settings and Restore. When it is left out, refreshBackupItems finds no
    // such item and passes over it.
    if (withRefreshPolicy) backup.children.push_back(item(TrayItem::RefreshPolicy, REFRESH_POLICY));
    backup.children.push_back(item(TrayItem::Restore, RESTORE));
    // Starts disabled; refreshBackupItems or offerStop enables it once a backup runs or waits.
    backup.children.push_back(item(TrayItem::StopBackup, STOP_BACKUP, false));
    // The children go in after the entry is made, as above: built inside the
    // entry's braces, GCC 12 at -O3 takes the entry's text for uninitialised
    // in the path that unwinds a failed build.
    TrayMenuEntry support{TrayItem::SupportMenu, {true, SUPPORT_MENU}, {}};
    support.children.push_back(item(TrayItem::SupportRequest, SUPPORT_REQUEST));
    std::vector<TrayMenuEntry> menu;
    // Room for the five top entries, which are moved in one by one: an initialiser list would copy
    // each entry together with its children.
    menu.reserve(5);
    menu.push_back(std::move(sync));
    menu.push_back(std::move(backup));
    menu.push_back(std::move(support));
    menu.push_back(item(TrayItem::DecoupleUser, DECOUPLE_USER));
    menu.push_back(item(TrayItem::Exit, EXIT));
    return menu;
}

// Takes over just the fields the tray works with. The jobs compare whole snapshots to decide
// whether there is something to do, so a change elsewhere in StatusSnapshot causes no redraw. A
// new field that the refresh functions read has to be copied here as well, or it keeps its initial
// value.
TraySnapshot TraySnapshot::from(const StatusSnapshot& status) {
    TraySnapshot s;
    s.mainStatus = status.mainStatus;
    s.minorStatus = status.minorStatus;
    s.syncPolicyRefreshStarted = status.syncPolicyRefreshStarted;
    s.policyRefreshStarted = status.policyRefreshStarted;
    s.backUpStarted = status.backUpStarted;
    s.backupWaiting = status.backupWaiting;
    s.restoreStarted = status.restore.started;
    s.totalBackupCount = status.totalBackupCount;
    s.noOfFilesToBeBackedUp = status.noOfFilesToBeBackedUp;
    s.isEnableBackupPolicy = status.isEnableBackupPolicy;
    return s;
}

// A running backup is enough by itself; a sync counts when the main status is active and the minor
// status is not the disabled one. showBackupJob uses the answer to keep the animation moving.
bool TraySnapshot::busy() const {
    return backUpStarted ||
           (mainStatus == NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE && minorStatus != MINOR_STATUS_DISABLED);
}

// Flattens the tree into one map from TrayItem to ItemState, submenu headings included, so that a
// refresh finds an item without knowing which submenu holds it.
TrayState TrayState::built(const std::vector<TrayMenuEntry>& menu, const std::string& toolTip) {
    TrayState state;
    state.toolTip = toolTip;
    for (const auto& top : menu) {
        state.items[top.item] = top.state;
        for (const auto& child : top.children) state.items[child.item] = child.state;
    }
    return state;
}

// ---- Refresh ------------------------------------------------------------------------

RefreshEffects refreshSyncItems(TrayState& state, const TraySnapshot& s) {
    using namespace tray_text;
    // The caller holds mutex_, so nothing here touches the view or the picture. The wish to
    // animate goes back in effects and is met after the lock is released.
    RefreshEffects effects;
    if (auto it = state.items.find(TrayItem::RefreshSyncPolicy); it != state.items.end()) {
        if (s.syncPolicyRefreshStarted) {
            // An item that is already disabled keeps its text, so a refresh seen over several runs
            // changes it once.
            if (it->second.enabled) it->second = {false, REFRESHING_POLICY};
        } else {
            it->second = {true, REFRESH_SYNC_POLICY};
        }
    }
    if (auto it = state.items.find(TrayItem::SyncNow); it != state.items.end()) {
        if (s.mainStatus == MAIN_STATUS_IDLE) {
            // While idle, only a disabled item needs its text and enabled flag back.
            if (!it->second.enabled) it->second = {true, SYNC_NOW};
        } else if (s.minorStatus != MINOR_STATUS_DISABLED && it->second.enabled) {
            // The enabled test makes this a one-time change: the first run that sees the sync
            // disables the item and asks for the animation, the next one finds it disabled and
            // does neither. After a click, syncNow has disabled the item already and starts the
            // animation itself.
            it->second = {false, CURRENTLY_SYNCING};
            effects.startAnimation = true;
        }
    }
    return effects;
}

// Works on state under the caller's lock like refreshSyncItems. The idle tooltip is passed in
// because state.toolTip may hold the progress text at that moment and could not serve to restore
// it.
RefreshEffects refreshBackupItems(TrayState& state, const TraySnapshot& s, const std::string& idleToolTip) {
    using namespace tray_text;
    RefreshEffects effects;
    // Looks the item up instead of using operator[], which would add an entry for an item the menu
    // was built without.
    auto set = [&](TrayItem item, auto&& change) {
        if (auto it = state.items.find(item); it != state.items.end()) change(it->second);
    };
    // Compared exactly here: a flag "TRUE" builds the item but never refreshes it.
    if (s.isEnableBackupPolicy && *s.isEnableBackupPolicy == "true") {
        set(TrayItem::RefreshPolicy, [&](ItemState& i) {
            if (s.policyRefreshStarted) {
                if (i.enabled) i = {false, REFRESHING_POLICY};
            } else {
                i = {true, REFRESH_POLICY};
            }
        });
    }
    if (s.backUpStarted) {
        // With totalBackupCount 3 and noOfFilesToBeBackedUp 10 the tooltip reads "Backup in
        // Progress. 3/10files". As long as the count is 0 it shows CONNECTING instead.
        state.toolTip = s.totalBackupCount != 0 ? "Backup in Progress. " + std::to_string(s.totalBackupCount) + "/" +
                                                      std::to_string(s.noOfFilesToBeBackedUp) + "files"
                                                : CONNECTING;
        set(TrayItem::StopBackup, [](ItemState& i) { i.enabled = true; });
        set(TrayItem::Restore, [](ItemState& i) { i.enabled = false; });
        set(TrayItem::InitiateBackup, [&](ItemState& i) {
            // Enabled means this is the first run to see the backup, so the animation is asked for
            // once. After a click on the item initiateBackup has disabled it before, and starts
            // the animation on its own.
            if (i.enabled) {
                i = {false, BACKUP_IN_PROGRESS};
                effects.startAnimation = true;
            }
        });
    } else {
        set(TrayItem::InitiateBackup, [&](ItemState& i) { i = {!s.restoreStarted, INITIATE_BACKUP}; });
        set(TrayItem::Restore, [](ItemState& i) { i.enabled = true; });
        // Puts the normal tooltip back after a backup; apply() sends it on only if the text really
        // changed.
        state.toolTip = idleToolTip;
        // A waiting backup (a 5-minute retry, a slot held back by a
        // restore) is the user's to stop as well.
        set(TrayItem::StopBackup, [&](ItemState& i) { i = {s.backupWaiting, STOP_BACKUP}; });
        // No backup runs in this branch, but a sync still may, so the idle picture also needs the
        // idle main status. With a backup running the flag stays at its initial value.
        effects.showIdlePicture = s.mainStatus == MAIN_STATUS_IDLE;
    }
    return effects;
}

// ---- Links ----------------------------------------------------------------------------

std::string formUrlEncode(const std::string& value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned char so that std::isalnum is defined for each byte and c >> 4 stays within
    // 0 to 15, the range of HEX. For example, "a b/c" gives "a+b%2Fc", where '/' is 0x2F and is
    // written as its two halves, 2 and F.
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '*' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

// Differs from formUrlEncode in its spaces, which become %20 because a mail link does not read '+'
// as a space. The second pass cannot hit a real plus, as the first one has turned that into %2B:
// "a +b" goes to "a+%2Bb" and then to "a%20%2Bb".
std::string encode(const Text& id) {
    std::string encoded = formUrlEncode(orEmpty(id));
    std::string out;
    for (char c : encoded) out += c == '+' ? std::string("%20") : std::string(1, c);
    return out;
}

// Adds the '?' itself, so mailLink must not carry a query yet. An absent id leaves the subject
// empty.
std::string supportMailLink(const std::string& mailLink, const Text& id) {
    return mailLink + "?subject=" + encode(id);
}

// ---- Services -------------------------------------------------------------------------

void TrayServices::fillDefaults() {
    // Just the slots left empty are filled, so a caller can pass its own function for any single
    // service. Each service the presenter calls has a default here, which is why the other methods
    // call them with no test for an empty function. A new service needs its default here too.
    if (!startSync) startSync = [] { return QuillonThreadHelper::startSync(true); };
    // The slot due as of the click: its containers and backup type.
    if (!startServerBackup) startServerBackup = [] { return QuillonThreadHelper::startDueSlotBackup(); };
    if (!cancelBackup) cancelBackup = [] { QuillonThreadHelper::cancelCurrentBackupProcess(true); };
    if (!refreshBackupPolicy) {
        refreshBackupPolicy = [] {
            // The timer is reset after the check has returned; if the check throws, the timer is
            // left alone.
            WindowsCheckBackupPolicy::checkGroupPolicy();
            QuillonThreadHelper::resetBackupTimer();
        };
    }
    if (!refreshSyncPolicy) {
        refreshSyncPolicy = [] {
            WindowsCheckSyncPolicy::checkSyncPolicy();
            QuillonThreadHelper::resetSyncTimer();
        };
    }
    if (!hasBackupFolders) {
        hasBackupFolders = [] {
            // The DAO is made anew on each call, so it uses the database address stored at that
            // moment. No result and an empty result both count as having no folders.
            const auto folders =
                BackUpFolderDAOImpl(orEmpty(SettingHelper::getBackUpDbUrl())).getAllFolderToBackUpFiles();
            return folders && !folders->empty();
        };
    }
    if (!hasScheduledContainer) {
        hasScheduledContainer = [] {
            return !QuillonThreadHelper::containerNames(NotificationHelper::getScheduledContainerNames()).empty();
        };
    }
    if (!portalToken) {
        portalToken = [](const std::string& host, std::optional<int> port, const Text& userName, const Text& token) {
            return askCloudForPortalToken(host, port, userName, token);
        };
    }
    if (!sendSupportLogs) {
        sendSupportLogs = [] {
            return SupportHelper::sendNewSupportLogs(SettingHelper::getCloudName(), SettingHelper::getUserName(),
                                                     SettingHelper::getDeviceName(), true);
        };
    }
    if (!supportRequestInitiated) supportRequestInitiated = [] { return SupportHelper::isSupportRequestInitiated(); };
    if (!supportRequestId) supportRequestId = [] { return SupportHelper::getSupportRequestId(); };
    if (!setSupportRequestId) setSupportRequestId = [](Text id) { SupportHelper::setSupportRequestId(std::move(id)); };
    if (!sendDecouple) {
        sendDecouple = [] {
            // Address, device id and token are read when the request is sent, not when the
            // defaults are filled, so they match the settings at the time of the click.
            BackupAdapter adapter(orEmpty(SettingHelper::getCloudName()), orEmpty(SettingHelper::getKeystorePath()));
            adapter.getDecoupleResponse(orEmpty(SettingHelper::getCurrentCloudIpAddress()),
                                        SettingHelper::getDeviceUUId(), SettingHelper::readTokenFromFile());
        };
    }
    if (!disconnectDrive) disconnectDrive = [] { WindowsSettingsHelper::dsconnectWebDAVasNetworkDrive(); };
    if (!refreshDirectory) refreshDirectory = [] { DirectoryRefreshHelper().refreshDirectory(); };
    if (!beginReset) beginReset = [] { return UIHelper::beginReset(); };
    if (!decoupleReset) decoupleReset = [] { UIHelper::runReset(); };
    if (!statisticsBeforeExit) {
        statisticsBeforeExit = [](const std::string& status) {
            PolicyManagementServerHelper::sendCurrentStatisticsToServerBeforeExit(status);
        };
    }
    // The default runs the step directly and sets no time limit; a bound exists only if the caller
    // passes a service that has one.
    if (!boundedAtExit) boundedAtExit = [](const std::string&, std::function<void()> step) { step(); };
    if (!endChildProcess) endChildProcess = [] {};
    // The default logs and returns, so exitApplication then comes back to its caller with the
    // process still running.
    if (!exit) exit = [](int code) { trayPresenterLog()->error("No exit is set up for the tray (code {})", code); };
    if (!balloon) balloon = &UIHelper::updateSystrayToolTipNotification;
    if (!displaySyncingGif) displaySyncingGif = &UIHelper::displaySyncingGif;
    if (!keepAnimating) keepAnimating = &UIHelper::keepAnimating;
    if (!showIdlePicture)
        showIdlePicture = [] { UIHelper::updateSystrayImageAccordingToStage(SyncConstants::CORVANA_IMAGE()); };
    if (!runInBackground) {
        // The presenter lives as long as the process: its workers never outlive it.
        runInBackground = [](std::function<void()> work) {
            // An exception that leaves a thread's function ends the process through
            // std::terminate, hence guarded() around the work. Each call gets its own detached
            // thread, so two pieces of work have no fixed order between them.
            std::thread([work = std::move(work)] { guarded("Exception :", work); }).detach();
        };
    }
}

// ---- Presenter ---------------------------------------------------------------------------

TrayPresenter::TrayPresenter(std::shared_ptr<UiDispatcher> ui, std::shared_ptr<MessageService> messages,
                             std::shared_ptr<TrayDesktop> desktop, TrayWindows windows, TrayServices services)
    : ui_(std::move(ui)),
      messages_(std::move(messages)),
      desktop_(std::move(desktop)),
      windows_(std::move(windows)),
      services_(std::move(services)) {
    // Done before any other method can run, so the copies of services_ that workers take later
    // hold the full set.
    services_.fillDefaults();
}

// stopTimer also ends the feed subscription, whose callback uses this object.
TrayPresenter::~TrayPresenter() {
    stopTimer();
}

std::vector<TrayMenuEntry> TrayPresenter::buildMenu(std::shared_ptr<TrayMenuView> view) {
    const auto& whiteLabel = PropertyHelper::values();
    trayPresenterLog()->info("Loading systray");
    std::lock_guard lock(mutex_);
    // A stored version of 0 leaves uiVersion_ at the value it had.
    if (const int version = SettingHelper::getUiVersion(); version != 0) {
        uiVersion_ = version;
        trayPresenterLog()->info("UI version in systray{}", version);
    }
    auto menu = trayMenu(whiteLabel.SYSTRAY_OPEN_SHORTCUT_FOLDER_LABEL,
                         refreshPolicyBuilt(SettingHelper::getIsEnableBackupPolicy()));
    // Kept apart from state_ because refreshBackupItems needs it again when a backup ends.
    idleToolTip_ = whiteLabel.SYSTRAY_TOOLTIP_LABEL;
    state_ = TrayState::built(menu, idleToolTip_);
    // Forgetting what was shown makes the next jobs treat the latest snapshot as new, so the fresh
    // menu is brought up to date even if the status has not changed since the old one.
    syncSeen_.reset();
    backupSeen_.reset();
    // view_ is a weak reference: the caller has to keep the view alive, and once it is gone the
    // refreshes return early.
    view_ = std::move(view);
    // Lets a tray that was disposed of before be shown again.
    disposed_ = false;
    return menu;
}

// The pointer is not owned, so the feed must live as long as it is followed. Set it before
// startTimer, because follow() does nothing without a feed, and do not change it while following,
// because unfollow() unsubscribes from whatever feed_ holds then.
void TrayPresenter::setStatusFeed(StatusFeed* feed) {
    std::lock_guard lock(followMutex_);
    feed_ = feed;
}

void TrayPresenter::startTimer(std::shared_ptr<PeriodicTicker> ticker) {
    // First: the feed's current snapshot is posted before any run's jobs.
    follow();
    // A ticker on the user-interface thread may call the jobs directly; with any other ticker they
    // have to be posted there.
    if (ticker->runsOnUiThread()) {
        ticker->start([this] { refreshNow(); }, REFRESH_DELAY, REFRESH_PERIOD);
    } else {
        ticker->start([this] { SystrayNotificationTask(); }, REFRESH_DELAY, REFRESH_PERIOD);
    }
    std::shared_ptr<PeriodicTicker> old;
    {
        std::lock_guard lock(mutex_);
        // The exchange happens under the lock but the old ticker is stopped after it, since a run
        // of that ticker takes mutex_ itself.
        old = std::exchange(ticker_, std::move(ticker));
    }
    if (old) old->stop();
}

void TrayPresenter::startTimer(std::shared_ptr<TimerClock> clock) {
    startTimer(std::make_shared<TaskTimerTicker>("systrayTimer", std::move(clock)));
}

// May be called repeatedly, as the exit, the disposal and the destructor do: the exchange leaves
// ticker_ empty, and unfollow() returns when nothing is followed. The ticker stops first, so the
// feed is given up after the runs that ask it to look.
void TrayPresenter::stopTimer() {
    std::shared_ptr<PeriodicTicker> ticker;
    {
        std::lock_guard lock(mutex_);
        ticker = std::exchange(ticker_, nullptr);
    }
    if (ticker) ticker->stop();
    unfollow();
}

void TrayPresenter::follow() {
    std::lock_guard lock(followMutex_);
    // At most one subscription exists at a time, so calling startTimer again with another ticker
    // does not subscribe twice.
    if (!feed_ || following_) return;
    // Created before subscribing because the callback takes its own share of the flag. The flag
    // therefore outlives following_, and each new round of following gets a flag of its own.
    following_ = std::make_shared<std::atomic<bool>>(true);
    // The feed's timer does not wake for the tray: each refresh asks the
    // feed to look (lookAtFeed); what others make it see comes here too.
    subscription_ = feed_->subscribe(
        [this, alive = following_](const StatusSnapshot& status) {
            // A snapshot can still be on its way when unfollow() runs; the flag is tested before
            // anything of this object is touched.
            if (!alive->load()) return;
            statusChanged(status);
            // On the user-interface thread: a backup that started (or a
            // retry that waits) offers Stop Backup at once, not at the next
            // refresh.
            if (status.backUpStarted || status.backupWaiting) offerStop();
        },
        StatusFeed::ON_DEMAND);
}

void TrayPresenter::unfollow() {
    {
        // This lock ends with its block, so followMutex_ is not held when mutex_ is taken below.
        std::lock_guard lock(followMutex_);
        if (!following_) return;
        following_->store(false);
        following_.reset();
        feed_->unsubscribe(subscription_);
    }
    // A snapshot of a feed no longer followed is not shown.
    std::lock_guard lock(mutex_);
    // With no snapshot both jobs return at once, and the menu stays as it was last shown.
    latest_.reset();
}

// Only stores the snapshot; showing it is left to the jobs. A newer snapshot replaces one not yet
// shown, so states between two refreshes can be skipped.
void TrayPresenter::statusChanged(const StatusSnapshot& status) {
    const TraySnapshot snapshot = TraySnapshot::from(status);
    std::lock_guard lock(mutex_);
    latest_ = snapshot;
}

void TrayPresenter::lookAtFeed() {
    StatusFeed* feed = nullptr;
    {
        std::lock_guard lock(followMutex_);
        // Only the pointer is fetched under followMutex_. The feed is asked after the lock is
        // released, because publishing may call subscribers.
        if (following_) feed = feed_;
    }
    // The returned snapshot is stored right away, so the jobs that follow use it without waiting
    // for the subscription's callback.
    if (feed) statusChanged(feed->publishIfChanged());
}

// The run for a ticker on another thread: the feed is looked at here, and just the two jobs go to
// the user-interface thread, sync before backup. With no view the feed is not asked at all.
void TrayPresenter::SystrayNotificationTask() {
    {
        std::lock_guard lock(mutex_);
        if (view_.expired() || disposed_) return;
    }
    lookAtFeed();
    ui_->post([this] { showSyncJob(); });
    ui_->post([this] { showBackupJob(); });
}

// The same run for a ticker that is already on the user-interface thread, with the jobs called in
// place.
void TrayPresenter::refreshNow() {
    {
        std::lock_guard lock(mutex_);
        if (view_.expired() || disposed_) return;
    }
    lookAtFeed();
    showSyncJob();
    showBackupJob();
}

// Sends the view what differs between before and state_ as it is now, so a change made by someone
// else in the meantime goes along with it. The caller must not hold mutex_, which is taken here;
// it is released again before the view is called.
void TrayPresenter::apply(const TrayState& before) {
    std::shared_ptr<TrayMenuView> view;
    TrayState after;
    {
        std::lock_guard lock(mutex_);
        view = view_.lock();
        if (!view || disposed_) return;
        after = state_;
    }
    for (const auto& [item, state] : after.items) {
        auto it = before.items.find(item);
        // An item that before lacks counts as changed, so an empty before sends the whole menu.
        if (it == before.items.end() || it->second != state) view->setItem(item, state);
    }
    if (after.toolTip != before.toolTip) view->setToolTip(after.toolTip);
}

void TrayPresenter::showSyncJob() {
    try {
        TrayState before;
        RefreshEffects effects;
        {
            std::lock_guard lock(mutex_);
            // An empty syncSeen_ never equals a filled latest_, so after a reset in buildMenu or
            // refreshItem the job does its work even for the same snapshot.
            if (!latest_ || syncSeen_ == latest_) return;
            const TraySnapshot snapshot = *latest_;
            before = state_;
            effects = refreshSyncItems(state_, snapshot);
            // Recorded under the same lock as the change of state_, so the two always belong
            // together.
            syncSeen_ = snapshot;
        }
        apply(before);
        if (effects.startAnimation) services_.displaySyncingGif();
    } catch (const std::exception& e) {
        trayPresenterLog()->error("Exception during the crawl process {}", e.what());
    }
}

// Unlike showSyncJob this one does not stop at an unchanged snapshot, because the animation and
// the idle picture need attention on each run.
void TrayPresenter::showBackupJob() {
    try {
        TrayState before;
        RefreshEffects effects;
        bool unchanged = false;
        bool busy = false;
        {
            std::lock_guard lock(mutex_);
            if (!latest_) return;
            const TraySnapshot snapshot = *latest_;
            busy = snapshot.busy();
            unchanged = backupSeen_ == snapshot;
            if (unchanged) {
                // Nothing is worked out again for a snapshot already seen; the answer found for it
                // then is reused.
                effects.showIdlePicture = backupSeenIdle_;
            } else {
                before = state_;
                effects = refreshBackupItems(state_, snapshot, idleToolTip_);
                backupSeen_ = snapshot;
                backupSeenIdle_ = effects.showIdlePicture;
            }
        }
        // before is left empty for an unchanged snapshot, so calling apply() then would send every
        // item again.
        if (!unchanged) apply(before);
        if (effects.startAnimation) {
            // A new animation is started once; later runs that are still busy only keep it going.
            services_.displaySyncingGif();
        } else if (busy) {
            services_.keepAnimating();
        }
        // Called on each run, also with false, since that is what sets the count of idle runs
        // back.
        if (idlePictureDue(effects.showIdlePicture && !effects.startAnimation)) services_.showIdlePicture();
    } catch (const std::exception& e) {
        trayPresenterLog()->error("Exception during the crawl process {}", e.what());
    }
}

bool TrayPresenter::idlePictureDue(bool idle) {
    std::lock_guard lock(mutex_);
    if (!idle) {
        // Back to 0, so the first idle run after a busy one shows the picture at once. If
        // IDLE_PICTURE_EVERY were 10, idle runs 1, 11 and 21 would show it and those between would
        // not.
        idleRuns_ = 0;
        return false;
    }
    // The picture is read from its file: once when the agent turns idle, then
    // only now and then (a busy spell shorter than a refresh may have left
    // the animation's last frame up).
    return idleRuns_++ % IDLE_PICTURE_EVERY == 0;
}

// Changes Stop Backup alone and keeps its text; the other backup items wait for showBackupJob. An
// item that is enabled already, or missing, ends it without a call to the view.
void TrayPresenter::offerStop() {
    TrayState before;
    {
        std::lock_guard lock(mutex_);
        auto it = state_.items.find(TrayItem::StopBackup);
        if (it == state_.items.end() || it->second.enabled) return;
        before = state_;
        it->second.enabled = true;
    }
    apply(before);
}

void TrayPresenter::refreshItem(TrayItem item, ItemState state) {
    TrayState before;
    {
        std::lock_guard lock(mutex_);
        auto it = state_.items.find(item);
        if (it == state_.items.end()) return;
        before = state_;
        // The state set here is a guess ahead of the status, so the next jobs must work from the
        // snapshot again even if it is unchanged. Sync Now set to "currently syncing" while the
        // status stays idle, for instance, is enabled again by the next showSyncJob.
        syncSeen_.reset();
        backupSeen_.reset();
        it->second = std::move(state);
    }
    apply(before);
}

void TrayPresenter::menuDetected() {
    trayPresenterLog()->info("System Tray - Menu Detection Listener");
    std::lock_guard lock(mutex_);
    // Read again whenever the menu opens, so a version stored since buildMenu takes effect in
    // backupSettings. A result of -1 keeps the value held so far.
    if (const int version = SettingHelper::getUiVersion(); version != -1) uiVersion_ = version;
}

int TrayPresenter::uiVersion() const {
    std::lock_guard lock(mutex_);
    return uiVersion_;
}

// Returns a copy, which the caller can read without the lock but which a later refresh does not
// update.
TrayState TrayPresenter::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void TrayPresenter::handle(TrayItem item) {
    // A device reset closes everything; what the menu asks meanwhile is dropped.
    if (UIHelper::isResetRunning()) {
        trayPresenterLog()->info("A device reset runs: the menu action is ignored");
        return;
    }
    switch (item) {
        case TrayItem::OpenFolder: {
            // The worker takes its own share of the desktop, so it does not need this object.
            auto desktop = desktop_;
            services_.runInBackground([desktop] {
                trayPresenterLog()->info("Clicked to open Corvana folder.");
                desktop->openFolder(syncFolderToOpen());
            });
            break;
        }
        case TrayItem::SyncNow:
            syncNow();
            break;
        case TrayItem::MyFiles:
            runPortal("Launch My files Now", "files", "", false);
            break;
        case TrayItem::SyncSettings:
            trayPresenterLog()->info("Settings or Preferences is selected.");
            loadCorvanaClient();
            break;
        case TrayItem::Search:
            runPortal("Launch Search", "search", formUrlEncode("Corvana"), false);
            break;
        case TrayItem::RefreshSyncPolicy:
            // The service itself is the work: the check and the timer reset both happen on the
            // worker.
            services_.runInBackground(services_.refreshSyncPolicy);
            break;
        case TrayItem::MyBackupFiles:
            runPortal("Launch Portal Now", "mydevices", "", false);
            break;
        case TrayItem::InitiateBackup:
            initiateBackup();
            break;
        case TrayItem::BackupSettings:
            backupSettings();
            break;
        case TrayItem::RefreshPolicy:
            services_.runInBackground(services_.refreshBackupPolicy);
            break;
        case TrayItem::Restore:
            trayPresenterLog()->info("Launch Restore window now.....");
            loadRestoreUI();
            break;
        case TrayItem::StopBackup:
            stopBackup();
            break;
        case TrayItem::SupportRequest:
            supportRequest();
            break;
        case TrayItem::DecoupleUser:
            decouple();
            break;
        case TrayItem::Exit:
            // True is passed on to the settings window's close(); closeSettingsWindow passes false
            // there.
            exitApplication(true);
            break;
        // Headings only open their submenu. They are listed instead of covered by a default, so
        // that a compiler can warn about a TrayItem added without a case.
        case TrayItem::SyncMenu:
        case TrayItem::BackupMenu:
        case TrayItem::SupportMenu:
            break;
    }
}

void TrayPresenter::openFolderFromIcon() {
    if (UIHelper::isResetRunning()) return;
    auto desktop = desktop_;
    services_.runInBackground([desktop] {
        // Tested on the worker, just before the folder would open; with the update dialogue open
        // the click has no effect.
        if (NotificationHelper::isUpdateDialogueOpened.load()) return;
        trayPresenterLog()->info("Corvana folder clicked is selected.");
        desktop->openFolder(syncFolderToOpen());
    });
}

void TrayPresenter::runPortal(const std::string& logText, const std::string& page, const std::string& param,
                              bool settingsPage) {
    auto desktop = desktop_;
    // Copied so that the worker can fetch the token without using this object.
    auto services = services_;
    services_.runInBackground([desktop, services, logText, page, param, settingsPage] {
        try {
            trayPresenterLog()->info("{}", logText);
            const Text portalToken = userAuthenticationToken(services);
            // The address carries the portal token: it is never logged, and
            // the desktop gets a page only the user can read that forwards
            // to it, never the address itself.
            const auto forwarding = platform::writeForwardingPage(
                portalAddress(portalRequestFromSettings(page, param, portalToken, settingsPage)));
            // The page is removed later and not right after this call, because the browser may
            // read it only after openUrl has returned.
            desktop->openUrl(forwarding.url);
            platform::removeForwardingPageLater(forwarding.file);
        } catch (const std::exception& e) {
            trayPresenterLog()->error("Exception : {}", e.what());
        }
    });
}

Text TrayPresenter::getUserAuthenticationToken() {
    return userAuthenticationToken(services_);
}

void TrayPresenter::syncNow() {
    // With a sync already active none is started, but the item and the animation below are set all
    // the same.
    if (NotificationHelper::getMainStatus() != NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE) {
        // The scheduler's mutex is not taken on the user-interface thread.
        services_.runInBackground([start = services_.startSync] {
            start();
            trayPresenterLog()->info("Crawl Started");
        });
    } else {
        trayPresenterLog()->info("STATUS QUILLON ACTIVE");
    }
    refreshItem(TrayItem::SyncNow, {false, tray_text::CURRENTLY_SYNCING});
    // Sets the count of idle runs back, so the idle picture returns promptly once the sync has
    // ended.
    idlePictureDue(false);
    services_.displaySyncingGif();
}

void TrayPresenter::initiateBackup() {
    // Set before the checks; both refusals below replace it with 2, while a backup that is started
    // leaves it at 1.
    NotificationHelper::setBackupStatus(1);
    if (!services_.hasBackupFolders()) {
        NotificationHelper::setBackupStatus(2);
        services_.balloon(tray_text::NO_BACKUP_FOLDERS_TITLE, tray_text::NO_BACKUP_FOLDERS);
        return;
    }
    // The manual backup runs the schedule's containers: with none it would
    // start nothing, so the user is told why.
    if (!services_.hasScheduledContainer()) {
        trayPresenterLog()->warn("Initiate Backup: the policy schedules no container; no backup started");
        NotificationHelper::setBackupStatus(2);
        services_.balloon(tray_text::NO_BACKUP_FOLDERS_TITLE, tray_text::NO_BACKUP_CONTAINERS);
        return;
    }
    // Whatever the start returns is dropped; the menu learns of the run from the status feed.
    services_.runInBackground([start = services_.startServerBackup] { start(); });
    refreshItem(TrayItem::InitiateBackup, {false, tray_text::BACKUP_IN_PROGRESS});
    idlePictureDue(false);
    services_.displaySyncingGif();
}

void TrayPresenter::stopBackup() {
    // A backup runs, or one waits (its 5-minute retry, or a slot held back
    // by a restore), as the status shows it.
    bool waits = false;
    {
        std::lock_guard lock(mutex_);
        waits = latest_ && latest_->backupWaiting;
    }
    // The running backup is asked for live, the waiting one comes from the last snapshot. With
    // neither there is nothing to cancel.
    if (!NotificationHelper::isBackUpStarted() && !waits) return;
    trayPresenterLog()->info("Calling stop backup.");
    const TrayState now = state();
    const auto it = now.items.find(TrayItem::StopBackup);
    if (it == now.items.end()) return;
    // Only the text changes; the enabled flag is carried over. While the run winds down,
    // refreshBackupItems sets just that flag, so the "stopping" text stays until no backup runs,
    // when the normal text comes back.
    refreshItem(TrayItem::StopBackup, {it->second.enabled, tray_text::STOPPING_BACKUP});
    // Stopping waits for the run: never on the user-interface thread.
    services_.runInBackground(services_.cancelBackup);
}

void TrayPresenter::backupSettings() {
    // Both conditions are needed: a flag of "True" with version 1 opens the portal page, while an
    // absent flag or any other version opens the settings window.
    if (refreshPolicyBuilt(SettingHelper::getIsEnableBackupPolicy()) && uiVersion() == 1) {
        runPortal("Launch new settings UI Now", "mybackup", "", true);
        return;
    }
    trayPresenterLog()->info("Settings or  Preferences is selected.");
    loadCorvanaClient();
}

void TrayPresenter::supportRequest() {
    using namespace tray_text;
    // Without consent no logs are sent, but the mail is still opened.
    if (!messages_->question(SUPPORT_TITLE, SUPPORT_QUESTION)) {
        mailStep();
        return;
    }
    // An upload under way ends the request here, with neither a second upload nor a mail.
    if (services_.supportRequestInitiated()) {
        trayPresenterLog()->info("Support Request is Initiated: {}", true);
        return;
    }
    // The upload runs on a worker; its boxes and the mail come back to the
    // user-interface thread, in order.
    services_.runInBackground([this] {
        // Starts as failed, so an upload that throws leads to the same warning as one that reports
        // failure.
        int result = SupportHelper::RESULT_FAILED;
        try {
            result = services_.sendSupportLogs();
        } catch (const std::exception& e) {
            trayPresenterLog()->error("Exception : {}", e.what());
        }
        // The id goes to the clipboard before mailStep(), which clears it. A result that is
        // neither sent nor failed shows no box, yet the mail still opens.
        ui_->post([this, result] {
            if (result == SupportHelper::RESULT_SENT) {
                desktop_->setClipboard(orEmpty(services_.supportRequestId()));
                messages_->information(SUPPORT_SENT_TITLE, SUPPORT_SENT);
            } else if (result == SupportHelper::RESULT_FAILED) {
                messages_->warning(SUPPORT_FAILED_TITLE, SUPPORT_FAILED);
            }
            mailStep();
        });
    });
}

void TrayPresenter::mailStep() {
    trayPresenterLog()->info("Clicked on Help Hyperlink");
    // The id has to be read for the subject before the next line clears it; a later mail then does
    // not carry the id of this request.
    desktop_->openMail(supportMailLink(PropertyHelper::values().HELP_LINK_SEND_MAIL, services_.supportRequestId()));
    services_.setSupportRequestId(std::nullopt);
}

void TrayPresenter::decouple() {
    using namespace tray_text;
    trayPresenterLog()->info("Settings decouple is selected.");
    std::string text = DECOUPLE_QUESTION;
    // A running restore or backup puts its warning in front of the same question.
    if (NotificationHelper::isRestoreStarted() || NotificationHelper::isBackUpStarted()) text = DECOUPLE_BUSY + text;
    if (!messages_->question(DECOUPLE_TITLE, text)) return;
    trayPresenterLog()->info("Clicked on Decouple button");
    decoupleConfirmed();
}

bool TrayPresenter::decoupleConfirmed() {
    // The flag before anything else: from here on the menu refuses Sync Now
    // and the rest while the server is told and the databases go.
    if (!services_.beginReset()) return false;
    // The server request and the reset wait on the network and the runs: on
    // a worker. The reset comes back to the user-interface thread itself.
    services_.runInBackground([services = services_] {
        // A failed request is only logged: the reset of this device goes ahead even if the server
        // could not be told.
        try {
            services.sendDecouple();
        } catch (const std::exception& e) {
            trayPresenterLog()->error("Exception : {}", e.what());
        }
        // Each step has its own guard, so a drive that cannot be disconnected does not keep
        // decoupleReset from being reached.
        guarded("Exception :", services.disconnectDrive);
        guarded("Exception :", services.refreshDirectory);
        services.decoupleReset();
        // Only a reset that did not end the process comes back (tests).
        UIHelper::endReset();
    });
    return true;
}

// Takes the local steps of decoupleConfirmed in the same order, but on the caller's thread,
// without calling beginReset() and without sending the request.
void TrayPresenter::decoupleAfterServerTold() {
    guarded("Exception :", services_.disconnectDrive);
    guarded("Exception :", services_.refreshDirectory);
    services_.decoupleReset();
}

// ---- Windows ---------------------------------------------------------------------------------

bool TrayPresenter::takeWindowLock() {
    // The settings and the restore window share this one lock, so one of them being open keeps the
    // other from opening.
    if (lock_->acquire(SettingHelper::getUiLockUrl())) return true;
    // The window of this process that holds the lock comes to the front, so
    // the user sees why no other one opened: the settings window or the
    // restore window, whichever is open.
    auto raise = [windows = windows_] {
        if ((windows.settings && windows.settings->raise()) || (windows.restore && windows.restore->raise()))
            trayPresenterLog()->info("Trying to maximise");
    };
    // Windows are touched on the user-interface thread only. A posted raise holds its own copy of
    // windows_ and does not need this object.
    if (ui_->isUiThread())
        raise();
    else
        ui_->post(raise);
    trayPresenterLog()->error("Exception while creating Quillon GUI {}", WindowLock::REFUSED);
    return false;
}

void TrayPresenter::loadCorvanaClient() {
    openWindow(windows_.settings, "The settings window is not part of this build");
}

void TrayPresenter::loadRestoreUI() {
    openWindow(windows_.restore, "The restore window is not part of this build");
}

// Defined in this source file because both of its uses, loadCorvanaClient and loadRestoreUI, are
// here as well.
template <class Window>
void TrayPresenter::openWindow(const std::shared_ptr<Window>& window, const char* missing) {
    {
        std::lock_guard lock(mutex_);
        // After the tray has been disposed of no new window is opened.
        if (view_.expired() || disposed_) return;
    }
    if (!window) {
        trayPresenterLog()->info("{}", missing);
        return;
    }
    // Taken before the opening is posted; the window receives the same lock object.
    if (!takeWindowLock()) return;
    ui_->post([window, lock = lock_] {
        try {
            window->open(lock);
        } catch (const std::exception& e) {
            trayPresenterLog()->error("Exception during instantiation of UI {}", e.what());
        }
    });
}

void TrayPresenter::unlockFileUI() {
    lock_->release();
}

// ---- Ends ---------------------------------------------------------------------------------

void TrayPresenter::checkCrawlStatusAndUpdateTable() {
    const auto [main, minor] = NotificationHelper::getStatusPair();
    if (main != NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE) return;
    ActivityHistoryImpl history(orEmpty(SettingHelper::getActivityDBUrl()));
    ActivityTO a;
    a.activityID = NotificationHelper::getCurrentActivityId();
    // During the transfers the row is put together from the live counters and the crawl's time
    // stamp; otherwise it is taken from the database.
    if (minor == NotificationHelper::STATUS_QUILLON_UPLOADING) {
        const std::string stamp = orEmpty(NotificationHelper::getCurrentCrawlTimeStamp());
        std::int64_t millis = 0;
        // std::from_chars reports a bad number without throwing, so an empty or non-numeric stamp
        // leaves the time as it was made. A stamp of "1000" means one second after the epoch of
        // system_clock.
        if (std::from_chars(stamp.data(), stamp.data() + stamp.size(), millis).ec == std::errc()) {
            a.activityTimeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
        }
        a.uploadCount = NotificationHelper::getUploadCount();
        a.downloadCount = NotificationHelper::getDowloadCount();
    } else {
        // Past its transfers (the media step, the end of the run) a run's row
        // still says it transfers until it is FINISHED: it is cut off all the
        // same, with the counts its transfers left in the row.
        const auto row = history.getCurrentStatusFromActivityHistoryTable();
        // A missing row, a row of another activity and a row with any other activity name are left
        // untouched.
        if (!row || row->activityID != a.activityID ||
            orEmpty(row->activityName) != name(CrawlLifecycle::UPLOAD_DOWNLOAD_RUNNING))
            return;
        a = *row;
    }
    // Both ways meet here: whichever row was prepared is stored as EXITED.
    a.activityName = name(CrawlLifecycle::EXITED);
    if (!history.updateEventToActivityHistoryTable(a))
        trayPresenterLog()->error("The cut-off sync {} was not stored as EXITED", a.activityID);
}

bool TrayPresenter::exiting() const {
    std::lock_guard lock(mutex_);
    return exiting_;
}

void TrayPresenter::closeSettingsWindow() {
    if (windows_.settings) guarded("Exception :", [&] { windows_.settings->close(false); });
}

void TrayPresenter::exitApplication(bool askToSave) {
    {
        // The menu's Exit and a signal's end run the sequence once.
        std::lock_guard lock(mutex_);
        // The exchange tests and sets in one step under the lock, so of two ends arriving together
        // just one goes on.
        if (std::exchange(exiting_, true)) return;
    }
    trayPresenterLog()->info("Exiting Client Application");
    // Stopped before the windows and the icon go, so that no new refresh starts in the meantime.
    stopTimer();
    unlockFileUI();
    if (windows_.settings) guarded("Exception :", [&] { windows_.settings->close(askToSave); });
    std::shared_ptr<TrayMenuView> view;
    {
        std::lock_guard lock(mutex_);
        view = view_.lock();
        // The view is let go and disposed_ set in one locked step; the icon itself is removed
        // afterwards, without the lock. A refresh job that runs later sees the flag and returns.
        view_.reset();
        disposed_ = true;
    }
    if (view) guarded("Exception :", [&] { view->disposeIcon(); });
    guarded("Exception :", [&] { checkCrawlStatusAndUpdateTable(); });
    guarded("Exception :", services_.endChildProcess);
    // The three deletions share one guard: if one throws, those after it are skipped, but the exit
    // goes on.
    guarded("Exception :", [] {
        SettingHelper::deleteCorvanaFolderPathTempFile();
        SettingHelper::deleteUserValidityFilePath();
        SettingHelper::deleteNotSyncedFile();
    });
    guarded("Exception :", services_.refreshDirectory);
    if (NotificationHelper::isBackUpStarted()) {
        guarded("Exception :", [] {
            BackupActivityHistoryDAOImpl dao(orEmpty(SettingHelper::getActivityDBUrl()));
            auto row = dao.getCurrentStatusFromBackupActivityHistoryTable();
            // The fail code is stored before the statistics go out below.
            if (row && row->batchStatus == STARTED) {
                row->failCode = EXIT_FAIL_CODE;
                dao.updateFailCodeToBackupActivityHistoryTable(*row);
            }
        });
        guarded("Exception :", [&] { services_.statisticsBeforeExit(FAILED); });
    }
    if (windows_.restore && NotificationHelper::isRestoreStarted()) {
        // The restore's last report goes to the server: the exit does not
        // wait for a server that does not answer.
        guarded("Exception :", [&] {
            // The step holds its own share of the restore window, which keeps the window alive
            // should the step last longer than the wait for it.
            services_.boundedAtExit("The restore's report at exit",
                                    [restore = windows_.restore] { restore->restoreBatchUpdateBeforeExit(); });
        });
    }
    // Comes last because the service may end the process; the code 0 is passed whether or not a
    // guarded step failed.
    services_.exit(0);
}

// Takes the tray down without ending the agent: no history is written, no icon is disposed of and
// exiting_ stays as it is, so exitApplication can still run its sequence later. The settings
// window is closed with false, unlike at the menu's Exit.
void TrayPresenter::disposeSystrayUIShells() {
    stopTimer();
    closeSettingsWindow();
    unlockFileUI();
    std::lock_guard lock(mutex_);
    disposed_ = true;
}

}  // namespace quillon
