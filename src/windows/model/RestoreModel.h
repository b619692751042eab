#pragma once
// The restore window without its widgets: the device list, the drill-down
// into a device's stored folders and a file's versions, the destination
// checks, the restore run with its batch reports and history row, and the
// status texts the window shows every second. The restore part of the
// status comes from the feed's snapshots (statusChanged) and the model's own
// writes, which go to the agent's RestoreStatus.
//
// Threads. Every public operation but restoreBatchUpdateBeforeExit() is
// called on the user-interface thread, and the lists, the selection and the
// texts live there only. List fetches and the run go on the worker
// pool and hand their results to the user-interface thread through the
// dispatcher; a result that arrives after close() is dropped. The run never
// waits for the window: closing during a run stops and aborts it, and the run
// ends by itself with its "FAILED" report and row.
//
// One run at a time in the process, and never beside a backup: the Restore
// click takes the activity slot for the restore in one step (the command
// listener's restore and the scheduler's backups take the same slot).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/AgentControl.h"
#include "agent/MessageService.h"
#include "agent/StatusFeed.h"
#include "model/Text.h"
#include "model/TransferObjects.h"
#include "platform/WorkerPool.h"
#include "status/UiDispatcher.h"
#include "windows/model/AgentLink.h"
#include "windows/model/RestoreCloud.h"

namespace quillon {

class RestoreActivityDAO;

// The display states of the restore status (successfulRestore).
struct RestoreStates {
    static constexpr int FAILED = 0;
    static constexpr int COMPLETED = 1;
    static constexpr int NOTHING_RESTORED = 2;
    static constexpr int LOADING = 3;
    static constexpr int DEVICES_SHOWN = 4;
    static constexpr int SESSION_EXPIRED = 5;
    static constexpr int CONNECTION_LOST = 6;
    static constexpr int SELECTED = 8;
};

enum class DeviceIcon { None, Windows, Mac, Android, Question };
// The icon of a device row by its lower-cased OS type, first match: "win",
// "ios" or "mac", "android"; another non-empty type has none; an empty or
// absent one the question mark.
DeviceIcon deviceIconFor(const Text& osType);

// "dd-MMM-yyyy HH:mm:ss" in local time with English month names.
std::string formatModifiedTime(std::int64_t millis);

// True when the record is a folder ("true" in any case).
bool isFolderEntry(const DisplayTo& entry);

// Sorts by a column key, stable (an insertion sort: the "Username" rule is
// no strict weak ordering, so the library sorts are not safe with it).
// "Folders/Files", "Size(KB)", "ModifiedTime": folders first, then display
// name, size or modified time; "Username": by user name when both are
// non-empty, else equal; any other key: device name. The direction applies
// to the second key only.
void sortListForRestore(std::vector<DisplayTo>& list, const std::string& key, bool ascending);

// The rows of a version list: entries without a name or not existing are
// dropped; the others are named " Version " + a counter that starts at the
// number received and drops by one after every entry, kept or dropped.
std::vector<DisplayTo> versionRows(const std::vector<DisplayTo>& received);

// What the window shows besides its tables.
struct RestoreDisplay {
    std::string status = "Loading information";
    std::string second;
    bool restoreEnabled = false;
    bool closeEnabled = true;
    bool groupsEnabled = true;  // device, path and folder groups
    bool destinationEnabled = true;
    bool checkBoxEnabled = true;
    bool progressVisible = false;
    std::string fileLabel;
    std::string fileTooltip;
    std::string countLabel;
    bool operator==(const RestoreDisplay&) const = default;
};

// What the run and the fetches need besides the server; each absent member
// is the real one (a BackupAdapter from the settings, the privacy gateway
// for "ANY", the drive space, the restore history of the activity database,
// the agent's restore status in the holder, a pool of the model's own).
struct RestoreServices {
    std::function<std::shared_ptr<RestoreCloud>()> newClient;
    std::function<Text()> gateway;
    std::function<std::string()> systemSpace;
    std::function<std::shared_ptr<RestoreActivityDAO>()> history;
    // The status writes (AgentControl::restoreStatus(); outlives the model).
    RestoreStatus* status = nullptr;
    // The fetches, the run and the close's abort run here.
    std::shared_ptr<WorkerPool> workers;
    // Between open() and close() the model takes the restore status from
    // this feed's snapshots (outlives the model; none: only its own writes).
    StatusFeed* feed = nullptr;
};

// The services with the agent's parts: its restore status, its pool, its feed.
RestoreServices linkedTo(RestoreServices services, const AgentLink& agent);

class RestoreModel : public std::enable_shared_from_this<RestoreModel> {
  public:
    // The window's side, called on the user-interface thread.
    struct Hooks {
        std::function<void()> devicesChanged;  // devices() changed
        std::function<void()> entriesChanged;  // entries(), the first column's title
        std::function<void()> closeWindow;     // the window is to close (after a message)
    };

    static std::shared_ptr<RestoreModel> create(UiDispatcher& ui, MessageService& messages,
                                                RestoreServices services = {});
    ~RestoreModel();
    RestoreModel(const RestoreModel&) = delete;
    RestoreModel& operator=(const RestoreModel&) = delete;

    void setHooks(Hooks hooks);

    // Display state 3, the feed's snapshots and the device-list fetch.
    void open();
    // The window closes: results still to come are dropped; a run is stopped
    // and its request aborted (it ends by itself with its "FAILED" report).
    void close();
    bool closed() const;

    // Device table.
    void clickDevice(std::size_t row);
    void doubleClickDevice(std::size_t row);
    void sortDevices(const std::string& column);
    // Folder table.
    void clickEntry(std::size_t row);
    void doubleClickEntry(std::size_t row);
    void sortEntries(const std::string& column);
    void back();
    // The check box was clicked and now reads `checked`.
    void allVersionsClicked(bool checked);

    // The Restore click with the destination text box's text: true when a
    // run started. Shows the boxes of the checks. The destination is checked
    // as it was picked (its links not resolved first) by the check of the
    // command listener's restore, and the run's writer walks it the same way.
    // While a backup holds the activity slot the click ends with the
    // message box "Backup in progress" (BACKUP_RUNNING_MESSAGE).
    bool restoreClicked(const std::string& destination);
    static constexpr const char* BACKUP_RUNNING_MESSAGE =
        "A backup is in progress. Please start the restore again once it has ended.";
    // A destination the restore may not write into (another user's folder,
    // a link of another user on the way, not writable) ends the click with
    // the box "Error": this text followed by why.
    static constexpr const char* REFUSED_DESTINATION_MESSAGE = "The selected folder cannot take the restore: ";

    // The feed's latest snapshot of the restore status; one sampled before
    // the model's last own write is not taken.
    void statusChanged(const RestoreState& state);
    const RestoreState& restoreState() const { return restore_; }

    // The status refresh (every second while the window is open).
    const RestoreDisplay& refreshDisplay();
    const RestoreDisplay& display() const { return display_; }

    // The tray's Exit: reports the running batch as failed, and its row;
    // nothing when no run of this window is active. Any thread.
    void restoreBatchUpdateBeforeExit();

    // State read by the window.
    const std::vector<DisplayTo>& devices() const { return devices_; }
    const std::vector<DisplayTo>& entries() const { return entries_; }
    const std::string& firstColumnTitle() const { return firstColumnTitle_; }
    const std::string& pathLabel() const { return pathLabel_; }
    const Text& fullPath() const { return fullPath_; }
    const Text& previousFolderPath() const { return previousFolderPath_; }
    bool pathGroupVisible() const { return pathGroupVisible_; }
    bool backEnabled() const { return backEnabled_; }
    bool allVersions() const { return allVersions_; }
    bool deviceMode() const { return deviceMode_; }
    const std::optional<DisplayTo>& selectedDevice() const { return selectedDevice_; }
    const std::optional<DisplayTo>& selectedEntry() const { return selectedEntry_; }
    // The request of the last run (filled when the run has begun).
    RestoreElement lastRequest() const;
    // The retry port learnt from a public-address retry, if any.
    std::optional<int> retryPort() const;

    // Waits until no fetch and no run of this model is alive (tests, and the
    // end of a program that must not leave a run behind); false on time-out.
    bool waitIdle(std::chrono::milliseconds timeout) const;

    // The state the background threads share with the window (defined with
    // the model).
    struct Shared;
    struct Run;
    struct RunOrder;

  private:
    RestoreModel(UiDispatcher& ui, MessageService& messages, RestoreServices services);

    void fetchDevices();
    void fetchListing(const Text& path);
    void fetchVersions(const DisplayTo& entry);
    void devicesArrived(std::optional<std::vector<DisplayTo>> devices);
    void listingArrived(const Text& path, std::optional<std::vector<DisplayTo>> listing);
    void versionsArrived(std::optional<std::vector<DisplayTo>> received);
    void showEntries(std::vector<DisplayTo> rows);
    void serverUnreachable();
    // The model's own status writes, known to it at once.
    void setState(int state);
    void setFinished(bool finished);
    // The run's end, handed over on the user-interface thread.
    void runEnded(const RestoreState& ended);
    static void runRestore(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Run>& run,
                           const RunOrder& order);
    // Runs `work` on the worker pool; its result is handed to `done` on
    // the user-interface thread unless the window closed meanwhile.
    template <class Work, class Done>
    void background(Work work, Done done);

    UiDispatcher& ui_;
    MessageService& messages_;
    std::shared_ptr<WorkerPool> workers_;
    std::shared_ptr<Shared> shared_;
    Hooks hooks_;
    RestoreState restore_;
    std::unique_ptr<StatusSubscription> subscription_;

    std::vector<DisplayTo> devices_;
    std::vector<DisplayTo> entries_;
    std::string firstColumnTitle_ = "Folders/Files";
    std::string pathLabel_;
    Text fullPath_;
    Text previousFolderPath_;
    bool deviceMode_ = false;
    std::optional<DisplayTo> selectedDevice_;
    std::optional<DisplayTo> selectedEntry_;
    std::optional<DisplayTo> previousEntry_;
    bool allVersions_ = false;
    bool checkBoxClicked_ = false;
    bool pathGroupVisible_ = false;
    bool backEnabled_ = false;
    bool blink_ = true;
    int deviceSort_ = 0;  // 0 none, 1 up, -1 down
    int entrySort_ = 0;
    RestoreDisplay display_;
};

}  // namespace quillon
