#pragma once
// What the settings window's status page shows, one tick at a time, from the
// status holder: the status line, which layer of the progress area is on top,
// the upload and download rows, the last-sync line and the "Sync Now" button.
// Plain state: the page copies it into its widgets on the UI thread.

#include <memory>
#include <string>

namespace quillon {

// Starts a sync run on the user's request (the scheduler's manual sync).
class SyncStarter {
  public:
    virtual ~SyncStarter() = default;
    // True when a run started.
    virtual bool startManualSync() = 0;
};

// The scheduler's ManualSyncHelper.
class ManualSyncStarter final : public SyncStarter {
  public:
    bool startManualSync() override;
};

struct StatusPageState {
    enum class Layer { Details, Progress };

    std::string statusText;
    Layer layer = Layer::Details;
    // The "Sync Status" group inside the progress layer.
    bool progressGroupVisible = true;
    bool uploadRowsVisible = true;
    std::string uploadFile;
    std::string uploadFileTooltip;
    std::string uploadCount;
    bool downloadRowsVisible = true;
    std::string downloadFile;
    std::string downloadCount;
    std::string lastSyncText;
    bool syncNowVisible = true;
    bool syncNowEnabled = true;

    bool operator==(const StatusPageState&) const = default;
};

class StatusPageModel {
  public:
    // The longest file name the progress rows show whole.
    static constexpr std::size_t MAX_NAME_LENGTH = 20;
    static constexpr const char* LAST_SYNC_PREFIX = "Last successful sync at: ";
    static constexpr const char* NO_TIME = " N.A ";

    // `initialStatus`: the status line before the first tick (the white-label
    // "InSync-Label").
    StatusPageModel(std::shared_ptr<SyncStarter> starter, std::string initialStatus);

    // One refresh, in the order status line, upload rows, download rows, idle
    // line. Writes minor status 9 to the holder when it is idle and automatic
    // sync is off.
    const StatusPageState& tick();
    // "Sync Now": minor status 9 when automatic sync is off, the manual sync,
    // and the button disabled until the next tick.
    const StatusPageState& startManualSyncProcess();

    const StatusPageState& state() const { return state_; }

    // The last-sync line for a time in milliseconds (0: none).
    static std::string lastSyncLine(std::int64_t millis);

  private:
    void changeNotificationStatus();
    void changeUploadStatus(std::size_t maxLength);
    void chnageDownloadStatus(std::size_t maxLength);
    void changeIdleStatus();

    std::shared_ptr<SyncStarter> starter_;
    StatusPageState state_;
};

}  // namespace quillon
