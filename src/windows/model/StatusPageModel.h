#pragma once
// What the settings window's status page shows, one tick at a time, from the
// last status snapshot of the feed: the status line, which layer of the
// progress area is on top, the upload and download rows, the last-sync line
// and the "Sync Now" button. Plain state: the page copies it into its widgets
// on the UI thread.

#include <memory>
#include <string>

#include "agent/StatusFeed.h"
#include "windows/model/AgentLink.h"

namespace quillon {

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
    // "InSync-Label"). The actions go to the link's control.
    StatusPageModel(AgentLink agent, std::string initialStatus);

    // The feed's latest snapshot, shown from the next tick on.
    void statusChanged(const StatusSnapshot& snapshot);
    const StatusSnapshot& snapshot() const { return snapshot_; }

    // One refresh from the latest snapshot, in the order status line, upload
    // rows, download rows, idle line. Asks the agent for minor status 9 when
    // it is idle and automatic sync is off.
    const StatusPageState& tick();
    // "Sync Now": minor status 9 when automatic sync is off and the manual
    // sync, both asked of the agent on a worker (never on the calling
    // thread), and the button disabled until the next tick.
    const StatusPageState& startManualSyncProcess();

    const StatusPageState& state() const { return state_; }

    // The last-sync line for a time in milliseconds (0: none).
    static std::string lastSyncLine(std::int64_t millis);

  private:
    void changeNotificationStatus();
    void changeUploadStatus(std::size_t maxLength);
    void chnageDownloadStatus(std::size_t maxLength);
    void changeIdleStatus();

    bool active() const { return snapshot_.mainStatus == MAIN_STATUS_ACTIVE; }
    bool idle() const { return snapshot_.mainStatus == MAIN_STATUS_IDLE; }

    AgentLink agent_;
    StatusSnapshot snapshot_;
    StatusPageState state_;
};

}  // namespace quillon
