#pragma once
// The notification-area menu without a widget toolkit: the menu's items, the
// two-second refresh as a function from the status feed's latest snapshot to
// item states and tooltip, every menu handler, the portal and mail links, the
// Exit sequence and the decouple. The toolkit side (SystemTrayUI in the windows library)
// builds the widgets from trayMenu(), shows what the presenter hands its
// TrayMenuView and calls the presenter's handlers from the menu's actions.
//
// Threads: handlers are called on the user-interface thread; the ones that
// wait on the network or the scheduler hand their work to a worker
// (TrayServices::runInBackground) and come back to the user-interface
// thread for boxes and item changes. No handler holds the scheduler's mutex
// or waits for a run on the user-interface thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/MessageService.h"
#include "agent/PeriodicTicker.h"
#include "agent/StatusFeed.h"
#include "agent/TrayWindows.h"
#include "agent/WindowLock.h"
#include "api/PortalAddress.h"
#include "model/Text.h"
#include "status/UiDispatcher.h"

namespace quillon {

// Every entry of the menu, submenus included.
enum class TrayItem {
    SyncMenu,
    BackupMenu,
    SupportMenu,
    DecoupleUser,
    Exit,
    OpenFolder,
    SyncNow,
    MyFiles,
    SyncSettings,
    Search,
    RefreshSyncPolicy,
    MyBackupFiles,
    InitiateBackup,
    BackupSettings,
    RefreshPolicy,
    Restore,
    StopBackup,
    SupportRequest,
};

struct ItemState {
    bool enabled = true;
    std::string text;
    bool operator==(const ItemState&) const = default;
};

// One entry as built: a submenu when `children` is not empty.
struct TrayMenuEntry {
    TrayItem item;
    ItemState state;
    std::vector<TrayMenuEntry> children;
};

// The fixed texts of the menu.
namespace tray_text {
inline constexpr const char* SYNC_MENU = "&Sync and Share";
inline constexpr const char* BACKUP_MENU = "&Backup";
inline constexpr const char* SUPPORT_MENU = "&Support";
inline constexpr const char* DECOUPLE_USER = "Decouple User";
inline constexpr const char* EXIT = "Exit";
inline constexpr const char* SYNC_NOW = "Sync Now";
inline constexpr const char* CURRENTLY_SYNCING = "Currently Syncing...";
inline constexpr const char* MY_FILES = "My Files";
inline constexpr const char* SYNC_SETTINGS = "Sync Settings";
inline constexpr const char* SEARCH = "Search ";
inline constexpr const char* REFRESH_SYNC_POLICY = "Refresh Sync Policy";
inline constexpr const char* REFRESHING_POLICY = "Refreshing Policy";
inline constexpr const char* MY_BACKUP_FILES = "My Backup Files";
inline constexpr const char* INITIATE_BACKUP = "Initiate Backup";
inline constexpr const char* BACKUP_IN_PROGRESS = "Backup in progress";
inline constexpr const char* BACKUP_SETTINGS = "Backup Settings";
inline constexpr const char* REFRESH_POLICY = "Refresh Policy";
inline constexpr const char* RESTORE = "Restore";
inline constexpr const char* STOP_BACKUP = "Stop Backup";
inline constexpr const char* STOPPING_BACKUP = "Stopping Backup...";
inline constexpr const char* SUPPORT_REQUEST = "Support Request";
inline constexpr const char* CONNECTING = "Trying to connect to the server. This may take some time.";
inline constexpr const char* NO_BACKUP_FOLDERS_TITLE = "Corvana Quillon";
inline constexpr const char* NO_BACKUP_FOLDERS = "You have no folders configured for backup";
inline constexpr const char* NO_BACKUP_CONTAINERS = "You have no containers scheduled for backup";
inline constexpr const char* SUPPORT_TITLE = "Support request";
inline constexpr const char* SUPPORT_QUESTION = "Do you want to add end point logs with request";
inline constexpr const char* SUPPORT_SENT_TITLE = "Support Request Raised Successfully";
inline constexpr const char* SUPPORT_SENT = "Thank you for contacting Corvana Support.\nClick Ok to open mail.";
inline constexpr const char* SUPPORT_FAILED_TITLE = "Request Failed";
inline constexpr const char* SUPPORT_FAILED = "Failed to send logs.\nClick Ok to open mail.";
inline constexpr const char* DECOUPLE_TITLE = "Decouple Device";
inline constexpr const char* DECOUPLE_QUESTION = "Are you sure you want to decouple this computer?";
inline constexpr const char* DECOUPLE_BUSY = "Restore/Backup is in progress.\n";
}  // namespace tray_text

// True when the "Refresh Policy" item is built: the flag is "true" in any case.
bool refreshPolicyBuilt(const Text& isEnableBackupPolicy);
// The menu as built, in order; "Stop Backup" disabled, every other item enabled.
std::vector<TrayMenuEntry> trayMenu(const std::string& openFolderLabel, bool withRefreshPolicy);

// What the refresh takes of a status snapshot.
struct TraySnapshot {
    int mainStatus = 100;
    int minorStatus = 6;
    bool syncPolicyRefreshStarted = false;
    bool policyRefreshStarted = false;
    bool backUpStarted = false;
    bool backupWaiting = false;
    bool restoreStarted = false;
    int totalBackupCount = 0;
    int noOfFilesToBeBackedUp = 0;
    Text isEnableBackupPolicy;

    static TraySnapshot from(const StatusSnapshot& status);
    bool operator==(const TraySnapshot&) const = default;
    // A run the icon animates for: a backup, or an active sync that is not
    // disabled (the refresh starts the animation for these).
    bool busy() const;
};

// The item states the icon shows, and its tooltip.
struct TrayState {
    std::map<TrayItem, ItemState> items;
    std::string toolTip;

    // The states right after the menu is built.
    static TrayState built(const std::vector<TrayMenuEntry>& menu, const std::string& toolTip);
};

// What a refresh job asks beyond the item states.
struct RefreshEffects {
    bool startAnimation = false;
    bool showIdlePicture = false;
};

// The refresh's first job (sync items) and second job (backup items and
// tooltip). Items that are not in `state` (not built) are left alone.
RefreshEffects refreshSyncItems(TrayState& state, const TraySnapshot& s);
RefreshEffects refreshBackupItems(TrayState& state, const TraySnapshot& s, const std::string& idleToolTip);

// ---- Links -----------------------------------------------------------------------

// The portal addresses: PortalRequest and portalAddress (api/PortalAddress.h).

// Form-URL encoding of a query value (blank as "+").
std::string formUrlEncode(const std::string& value);
// The mail subject's encoding: form-URL encoding with "%20" for a blank; an
// absent id is empty.
std::string encode(const Text& id);
// mailLink + "?subject=" + encode(id).
std::string supportMailLink(const std::string& mailLink, const Text& id);

// ---- What the presenter drives ------------------------------------------------------

// The icon and its menu (user-interface thread).
class TrayMenuView {
  public:
    virtual ~TrayMenuView() = default;
    virtual void setItem(TrayItem item, const ItemState& state) = 0;
    virtual void setToolTip(const std::string& text) = 0;
    // Removes the icon and its menu (Exit).
    virtual void disposeIcon() = 0;
};

// The desktop's handlers: a folder in the file manager, an address in the
// browser, a "mailto:" link in the mail program, and the clipboard.
class TrayDesktop {
  public:
    virtual ~TrayDesktop() = default;
    virtual bool openFolder(const std::string& path) = 0;
    virtual bool openUrl(const std::string& address) = 0;
    virtual bool openMail(const std::string& link) = 0;
    virtual void setClipboard(const std::string& text) = 0;
};

// Keeps what it was asked to open (tests, the headless agent).
class RecordingTrayDesktop final : public TrayDesktop {
  public:
    struct Call {
        enum Kind { Folder, Url, Mail, Clipboard } kind;
        std::string text;
        bool operator==(const Call&) const = default;
    };
    bool openFolder(const std::string& path) override { return record({Call::Folder, path}); }
    bool openUrl(const std::string& address) override { return record({Call::Url, address}); }
    bool openMail(const std::string& link) override { return record({Call::Mail, link}); }
    void setClipboard(const std::string& text) override { record({Call::Clipboard, text}); }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    bool record(Call c) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(c));
        return true;
    }
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// The agent's parts the handlers call; fillDefaults() gives every empty
// member the real one.
struct TrayServices {
    std::function<bool()> startSync;          // a manual sync run
    std::function<bool()> startServerBackup;  // a manual container backup of the slot due now
    std::function<void()> cancelBackup;       // the user stops the live backup run
    std::function<void()> refreshBackupPolicy;
    std::function<void()> refreshSyncPolicy;
    // True when folders are selected for backup.
    std::function<bool()> hasBackupFolders;
    // True when the policy's schedule names a container to back up (the
    // status holder's, which every arm of the backup timer sets).
    std::function<bool()> hasScheduledContainer;
    // The portal token and cloud name the cloud answers; absent: no answer.
    PortalTokenSource portalToken;
    // 2 sent, 1 failed (SupportHelper).
    std::function<int()> sendSupportLogs;
    std::function<bool()> supportRequestInitiated;
    std::function<Text()> supportRequestId;
    std::function<void(Text)> setSupportRequestId;
    // The decouple: the reset flag set (false: a reset already runs), the
    // server told, the network drive disconnected, the reset.
    std::function<bool()> beginReset;
    std::function<void()> sendDecouple;
    std::function<void()> disconnectDrive;
    std::function<void()> refreshDirectory;
    std::function<void()> decoupleReset;  // ends the process with 20001
    // Exit: the statistics report before the end, the child process, the end.
    std::function<void(const std::string& status)> statisticsBeforeExit;
    // Runs a step of the exit that reports to a server (the restore run's
    // batch) and waits for it at most its bound; in place by default.
    std::function<void(const std::string& what, std::function<void()> step)> boundedAtExit;
    std::function<void()> endChildProcess;
    std::function<void(int code)> exit;
    // Tray bridge.
    std::function<void(const std::string&, const std::string&)> balloon;
    std::function<void()> displaySyncingGif;
    // Starts the busy animation unless it runs (frames that step on are left
    // alone): every refresh that finds a run asks it, so a run that turned
    // busy after its menu item was disabled, or began as another ended,
    // animates too.
    std::function<void()> keepAnimating;
    std::function<void()> showIdlePicture;
    // Runs work off the user-interface thread (a thread of its own).
    std::function<void(std::function<void()>)> runInBackground;

    void fillDefaults();
};

class TrayPresenter {
  public:
    // First refresh and period of SystrayNotificationTask.
    static constexpr std::chrono::milliseconds REFRESH_DELAY{500};
    static constexpr std::chrono::milliseconds REFRESH_PERIOD{2000};
    // While idle, the idle picture is shown again every this many refreshes.
    static constexpr int IDLE_PICTURE_EVERY = 15;

    TrayPresenter(std::shared_ptr<UiDispatcher> ui, std::shared_ptr<MessageService> messages,
                  std::shared_ptr<TrayDesktop> desktop, TrayWindows windows, TrayServices services);
    ~TrayPresenter();
    TrayPresenter(const TrayPresenter&) = delete;
    TrayPresenter& operator=(const TrayPresenter&) = delete;

    // The feed the refresh takes its status from; it outlives the presenter's
    // timer. Set before startTimer().
    void setStatusFeed(StatusFeed* feed);
    // Builds the menu entries and the initial state for the view, reading the
    // settings' flag and interface version; the view shows the returned menu.
    std::vector<TrayMenuEntry> buildMenu(std::shared_ptr<TrayMenuView> view);
    // SystrayNotificationTask on `ticker`: after 500 ms, then every 2000 ms;
    // a running ticker is stopped first. A ticker that runs on the
    // user-interface thread runs the two jobs at once instead of posting them.
    // From here to stopTimer() the presenter subscribes to the feed: the
    // feed samples the status only while someone shows it.
    void startTimer(std::shared_ptr<PeriodicTicker> ticker);
    // The same on a TaskTimer of its own.
    void startTimer(std::shared_ptr<TimerClock> clock = steadyTimerClock());
    void stopTimer();
    // One run of the refresh task: two jobs posted to the user-interface
    // thread, each working from the feed's latest snapshot (none yet: they
    // leave everything as it is).
    void SystrayNotificationTask();

    // The right-click: takes the interface version when one is set.
    void menuDetected();
    // Any menu item (user-interface thread).
    void handle(TrayItem item);
    // The icon's double-click: opens the sync folder.
    void openFolderFromIcon();
    // The decouple every caller goes through once the user said yes (the
    // menu, the account page, the command listener): on a worker, the reset
    // flag first (the menu refuses its actions from then on), then the
    // server told, the media-hub drive disconnected, the folder view
    // refreshed and the device reset, which ends the agent with 20001.
    // False when a reset already runs.
    bool decoupleConfirmed();
    // The same steps for a caller that set the reset flag and told the
    // server itself (the command listener): the media-hub drive
    // disconnected, the folder view refreshed, the device reset.
    void decoupleAfterServerTold();

    void loadCorvanaClient();
    void loadRestoreUI();
    // The portal token (the cloud's answer; its cloud name is stored).
    Text getUserAuthenticationToken();
    // A sync cut off in its upload or download stage is stored as EXITED.
    void checkCrawlStatusAndUpdateTable();
    // Releases the window lock and deletes its file.
    void unlockFileUI();
    // The menu's Exit (askToSave: the settings window asks about changes;
    // a signal's end passes false). Ends through TrayServices::exit(0).
    void exitApplication(bool askToSave = true);
    // Closes the settings window without questions and releases the lock.
    void disposeSystrayUIShells();
    // Closes the settings window without questions (the tray bridge).
    void closeSettingsWindow();
    // True once the Exit sequence has begun.
    bool exiting() const;

    // State (tests, the view).
    TrayState state() const;
    std::shared_ptr<WindowLock> windowLock() const { return lock_; }
    int uiVersion() const;

  private:
    void runPortal(const std::string& log, const std::string& page, const std::string& param, bool settingsPage);
    void syncNow();
    void initiateBackup();
    void stopBackup();
    // Stop Backup enabled now (a backup started or one waits).
    void offerStop();
    void supportRequest();
    void mailStep();
    void decouple();
    void backupSettings();
    bool takeWindowLock();
    // Opens a window of the menu on the user-interface thread with the
    // window lock; logs `missing` when this build has no such window.
    template <class Window>
    void openWindow(const std::shared_ptr<Window>& window, const char* missing);
    void apply(const TrayState& before);
    // The feed's subscription, while the timer runs.
    void follow();
    void unfollow();
    // A snapshot of the feed (user-interface thread).
    void statusChanged(const StatusSnapshot& status);
    // The refresh's look: the feed samples now and the snapshot is taken.
    void lookAtFeed();
    // Both jobs now (user-interface thread).
    void refreshNow();
    void showSyncJob();
    void showBackupJob();
    void refreshItem(TrayItem item, ItemState state);
    // True when an idle refresh should show the idle picture; a busy one
    // (idle false) makes the next idle refresh show it.
    bool idlePictureDue(bool idle);

    std::shared_ptr<UiDispatcher> ui_;
    std::shared_ptr<MessageService> messages_;
    std::shared_ptr<TrayDesktop> desktop_;
    TrayWindows windows_;
    TrayServices services_;
    std::shared_ptr<WindowLock> lock_ = std::make_shared<WindowLock>();

    mutable std::mutex mutex_;          // the state below
    std::weak_ptr<TrayMenuView> view_;  // the view owns the presenter
    TrayState state_;
    std::string idleToolTip_;
    int uiVersion_ = -1;
    bool disposed_ = false;
    bool exiting_ = false;
    int idleRuns_ = 0;
    // The snapshot each job last worked from. A job is idempotent: with the
    // same snapshot and no other change of the state since, it changes
    // nothing and starts no animation, so it is skipped. Any other change of
    // the state forgets them.
    std::optional<TraySnapshot> syncSeen_;
    std::optional<TraySnapshot> backupSeen_;
    bool backupSeenIdle_ = false;  // the skipped backup job's idle answer
    std::shared_ptr<PeriodicTicker> ticker_;
    // The feed's latest snapshot as the refresh takes it.
    std::optional<TraySnapshot> latest_;

    // The subscription; held while subscribing and unsubscribing, never by
    // the subscriber (a feed may deliver inside subscribe()).
    std::mutex followMutex_;
    StatusFeed* feed_ = nullptr;
    int subscription_ = 0;
    // Down once unsubscribed: a snapshot already posted is dropped.
    std::shared_ptr<std::atomic<bool>> following_;
};

}  // namespace quillon
