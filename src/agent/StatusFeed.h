#pragma once
// The status holder as the front end sees it: a snapshot taken as one, pushed
// to every subscriber on the user-interface thread whenever it changes. The
// tray and the windows subscribe here instead of reading the statics.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/AgentControl.h"
#include "agent/TaskTimer.h"
#include "model/Text.h"
#include "status/UiDispatcher.h"

namespace quillon {

struct StatusSnapshot {
    int mainStatus = 0;
    int minorStatus = 0;
    std::string statusText;
    std::string uploadCount, downloadCount;
    Text fileBeingUploaded, fileBeingDownloaded, fileBeingBackedup;
    int totalUploadCount = 0, totalDownloadCount = 0, totalBackupCount = 0;
    std::int64_t lastSyncTime = 0;
    // Why the last sync run refused to sync (empty when it did not).
    std::string syncFailureReason;
    bool backUpStarted = false;
    // A backup waits to run: the 5-minute retry of a failed one, or a slot
    // held back by a restore until its end (the user may stop it).
    bool backupWaiting = false;
    int noOfFilesToBeBackedUp = 0;
    // The backup and sync policy refreshes under way.
    bool policyRefreshStarted = false;
    bool syncPolicyRefreshStarted = false;
    // The settings' backup policy flag as stored (the tray's policy item
    // follows it).
    Text isEnableBackupPolicy;
    RestoreState restore;

    bool operator==(const StatusSnapshot&) const = default;
};

// The main status values of the holder (the windows compare with them).
inline constexpr int MAIN_STATUS_IDLE = 100;
inline constexpr int MAIN_STATUS_ACTIVE = 101;
inline constexpr int MINOR_STATUS_CLIENT_ERROR = 3;
inline constexpr int MINOR_STATUS_DISABLED = 9;

// Reads the status holder now.
StatusSnapshot readStatusSnapshot();

// The status holder's writes that the front end asks of the agent (the
// agent's AgentControl delegates here).
namespace HolderStatus {
// Minor status "disabled", whatever the main status.
void showSyncDisabled();
// While idle: minor status "sync successful" (enabled) or "disabled".
void showIdleSyncState(bool enabled);
// The restore part, written as the restore window asks; one per process.
RestoreStatus& restore();
}  // namespace HolderStatus

class StatusFeed {
  public:
    using Subscriber = std::function<void(const StatusSnapshot&)>;
    using Sampler = std::function<StatusSnapshot()>;
    static constexpr std::chrono::milliseconds SAMPLE_EVERY{500};

    // `sample` reads the status (empty: readStatusSnapshot, the holder).
    StatusFeed(std::shared_ptr<UiDispatcher> ui, std::shared_ptr<TimerClock> clock = steadyTimerClock(),
               std::chrono::milliseconds every = SAMPLE_EVERY, Sampler sample = {});
    ~StatusFeed();
    StatusFeed(const StatusFeed&) = delete;
    StatusFeed& operator=(const StatusFeed&) = delete;

    // The subscriber gets the current snapshot, then every change, each on
    // the user-interface thread. Returns the id for unsubscribe().
    // `every` is how often this subscriber wants the holder looked at (zero:
    // the feed's own period; ON_DEMAND: never by the feed's timer, the
    // subscriber asks with publishIfChanged() on its own beat). The feed
    // samples at the shortest period its subscribers ask for: the tray, which
    // looks on its own refresh, wakes the agent no more than before.
    static constexpr std::chrono::milliseconds ON_DEMAND = std::chrono::milliseconds::max();
    int subscribe(Subscriber subscriber, std::chrono::milliseconds every = {});
    void unsubscribe(int id);

    // Starts and stops the sampling. Between the two the holder is sampled
    // only while someone subscribes: an agent without a window or icon up
    // does not wake for it.
    void start();
    void stop();
    // True while the sampling timer is armed.
    bool sampling() const;
    // Samples now; pushes when the snapshot differs from the last one pushed.
    // Returns the snapshot taken (any thread).
    StatusSnapshot publishIfChanged();

  private:
    std::shared_ptr<UiDispatcher> ui_;
    std::shared_ptr<TimerClock> clock_;
    std::chrono::milliseconds every_;
    Sampler sample_;
    // Arms the timer when started with subscribers; returns a timer to
    // destroy outside the lock when sampling should end.
    std::unique_ptr<TaskTimer> armLocked();

    struct Follower {
        std::shared_ptr<Subscriber> subscriber;
        std::chrono::milliseconds every;
    };
    mutable std::mutex mutex_;
    bool started_ = false;
    std::map<int, Follower> subscribers_;
    // The period the armed timer samples at.
    std::chrono::milliseconds armedEvery_{};
    int nextId_ = 1;
    std::optional<StatusSnapshot> last_;
    std::unique_ptr<TaskTimer> timer_;
};

}  // namespace quillon
