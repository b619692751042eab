/*
 * Samples the agent's status holder on a timer and delivers each changed snapshot to the
 * subscribers on the user-interface thread. subscribe(), unsubscribe(), start() and stop() all go
 * through armLocked(), which keeps at most one timer at the shortest period wanted; the timer
 * calls publishIfChanged(), which compares with last_ and posts. mutex_ guards the subscribers,
 * the timer and last_, but a replaced timer must be destroyed outside it. The restore window
 * writes its part of the holder through HolderStatus::restore(), whose revision goes into each
 * snapshot read here.
 */
#include "agent/StatusFeed.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "agent/QuillonThreadHelper.h"
#include "model/ActivitySlot.h"
#include "model/NotificationHelper.h"
#include "settings/SettingHelper.h"

namespace quillon {

// The feed has its own copies of these status numbers; if one drifts from the holder's, the build
// stops here.
static_assert(MAIN_STATUS_IDLE == NotificationHelper::MAIN_STATUS_QUILLON_IDLE);
static_assert(MAIN_STATUS_ACTIVE == NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE);
static_assert(MINOR_STATUS_CLIENT_ERROR == NotificationHelper::STATUS_CLIENT_ERROR);
static_assert(MINOR_STATUS_DISABLED == NotificationHelper::STATUS_QUILLON_DISABLED);

namespace {

// The restore part of the holder as the restore window writes it.
class HolderRestoreStatus final : public RestoreStatus {
  public:
    bool takeSlot() override {
        const bool taken = ActivitySlot::tryTake(ActivitySlot::Activity::Restore);
        // A refused attempt changes nothing in the holder, so it does not raise the revision.
        if (taken) count();
        return taken;
    }
    void releaseSlot() override {
        ActivitySlot::release(ActivitySlot::Activity::Restore);
        count();
    }
    bool backupHoldsSlot() const override { return ActivitySlot::activity() == ActivitySlot::Activity::Backup; }
    void setState(int successfulRestore) override {
        NotificationHelper::successfulRestore = successfulRestore;
        count();
    }
    void setFinished(bool finished) override {
        NotificationHelper::restoreFinished = finished;
        count();
    }
    void setFileBeingRestored(const std::string& file) override {
        NotificationHelper::setFileBeingRestored(file);
        count();
    }
    // Does not raise the revision: readStatusSnapshot() does not read this flag.
    void setShowFileBeingRestored(bool show) override { NotificationHelper::showFileBeingRestored = show; }
    std::uint64_t revision() const override { return revision_.load(std::memory_order_acquire); }

  private:
    // After the write: a sample that reads the new revision reads the write.
    void count() { revision_.fetch_add(1, std::memory_order_acq_rel); }
    std::atomic<std::uint64_t> revision_{0};
};

}  // namespace

namespace HolderStatus {

void showSyncDisabled() {
    NotificationHelper::setCurrentActivityState(NotificationHelper::STATUS_QUILLON_DISABLED);
}

void showIdleSyncState(bool enabled) {
    // Leaves the shown state alone while the main status is anything but idle, so a running
    // activity is not overwritten.
    if (NotificationHelper::getMainStatus() != NotificationHelper::MAIN_STATUS_QUILLON_IDLE) return;
    NotificationHelper::setCurrentActivityState(enabled ? NotificationHelper::STATUS_QUILLON_SYNCSUCCESSFUL
                                                        : NotificationHelper::STATUS_QUILLON_DISABLED);
}

RestoreStatus& restore() {
    // One object for the whole process, created on the first call, so writers and samplers share
    // the same revision.
    static HolderRestoreStatus status;
    return status;
}

}  // namespace HolderStatus

StatusSnapshot readStatusSnapshot() {
    using N = NotificationHelper;
    StatusSnapshot s;
    // First: a write counted after this read is not taken for one before it.
    s.restore.revision = HolderStatus::restore().revision();
    // Main and minor status are fetched as a pair, so the text made from them fits both. The other
    // fields are read one after another, so the snapshot as a whole is not a single moment of the
    // holder.
    auto [main, minor] = N::getStatusPair();
    s.mainStatus = main;
    s.minorStatus = minor;
    s.statusText = N::statusText(main, minor);
    s.uploadCount = N::getUploadCount();
    s.downloadCount = N::getDowloadCount();
    s.fileBeingUploaded = N::getFileBeingUploaded();
    s.fileBeingDownloaded = N::getFileBeingDownloaded();
    s.fileBeingBackedup = N::getFileBeingBackedup();
    s.totalUploadCount = N::getTotalUploadCount();
    s.totalDownloadCount = N::getTotalDownloadCount();
    s.totalBackupCount = N::getTotalBackupCount();
    s.lastSyncTime = N::getLastSyncTime();
    s.syncFailureReason = N::getSyncFailureReason();
    s.backUpStarted = N::isBackUpStarted();
    s.backupWaiting = QuillonThreadHelper::backupWaiting();
    s.noOfFilesToBeBackedUp = N::getNoOfFilesToBeBackedUp();
    s.policyRefreshStarted = N::policyRefreshStarted.load();
    s.syncPolicyRefreshStarted = N::syncPolicyRefreshStarted.load();
    s.isEnableBackupPolicy = SettingHelper::getIsEnableBackupPolicy();
    s.restore.started = N::isRestoreStarted();
    s.restore.finished = N::restoreFinished.load();
    s.restore.successfulRestore = N::successfulRestore.load();
    s.restore.fileBeingRestored = orEmpty(N::getFileBeingRestored());
    return s;
}

StatusFeed::StatusFeed(std::shared_ptr<UiDispatcher> ui, std::shared_ptr<TimerClock> clock,
                       std::chrono::milliseconds every, Sampler sample)
    : ui_(std::move(ui)), clock_(std::move(clock)), every_(every), sample_(std::move(sample)) {
    if (!sample_) sample_ = readStatusSnapshot;
}

StatusFeed::~StatusFeed() {
    // The timer's callback uses this object, so the timer has to end before the members go.
    stop();
}

int StatusFeed::subscribe(Subscriber subscriber, std::chrono::milliseconds every) {
    auto shared = std::make_shared<Subscriber>(std::move(subscriber));
    int id = 0;
    std::unique_ptr<TaskTimer> ending;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        // A zero or negative period means the feed's default. With followers at 1000 ms and 250 ms
        // the timer runs every 250 ms, and both receive every change it finds.
        subscribers_[id] = Follower{shared, every > std::chrono::milliseconds::zero() ? every : every_};
        ending = armLocked();
    }
    ending.reset();  // waits for a sample under way, outside the lock it takes
    // The new subscriber gets the present state at once, even before start() or when nothing
    // changes. The sample is taken on the calling thread; only the delivery is posted.
    ui_->post([shared, snapshot = sample_()] { (*shared)(snapshot); });
    return id;
}

void StatusFeed::unsubscribe(int id) {
    std::unique_ptr<TaskTimer> ending;
    {
        std::lock_guard lock(mutex_);
        // A delivery already posted shares ownership of the subscriber and can still call it after
        // this.
        subscribers_.erase(id);
        ending = armLocked();
    }
    ending.reset();  // waits for a sample under way, outside the lock it takes
}

// The caller holds mutex_ and must destroy the returned timer only after releasing it: that
// destruction waits for a running sample, and publishIfChanged() takes the same mutex, so doing it
// under the lock could deadlock. ON_DEMAND is the starting value of the minimum; if no follower
// asks for less, no timer runs.
std::unique_ptr<TaskTimer> StatusFeed::armLocked() {
    auto every = ON_DEMAND;
    for (const auto& [id, follower] : subscribers_) every = std::min(every, follower.every);
    const bool wanted = started_ && every != ON_DEMAND;
    if (!wanted) {
        if (!timer_) return nullptr;
        // The next subscriber gets the holder as it is then, not a stale
        // comparison base.
        last_.reset();
        return std::move(timer_);
    }
    // With periods 250 and 1000, losing the 1000 ms follower keeps the timer, while losing the 250
    // ms one replaces it.
    if (timer_ && armedEvery_ == every) return nullptr;
    // A new period: the timer goes with the old one (destroyed by the caller).
    auto ending = std::move(timer_);
    timer_ = std::make_unique<TaskTimer>("StatusFeed", clock_);
    timer_->schedule([this] { publishIfChanged(); }, every, every);
    armedEvery_ = every;
    return ending;
}

void StatusFeed::start() {
    std::lock_guard lock(mutex_);
    started_ = true;
    // The result can be dropped under the lock because it is null here: a stopped feed has no
    // timer, and a repeated start finds the period unchanged.
    armLocked();
}

void StatusFeed::stop() {
    std::unique_ptr<TaskTimer> timer;
    {
        std::lock_guard lock(mutex_);
        // With started_ false armLocked() hands over the timer and clears last_. The subscribers
        // stay registered, so a later start() samples for them again and its first sample is
        // published.
        started_ = false;
        timer = armLocked();
    }
    timer.reset();  // waits for a sample under way
}

bool StatusFeed::sampling() const {
    std::lock_guard lock(mutex_);
    return timer_ != nullptr;
}

StatusSnapshot StatusFeed::publishIfChanged() {
    // Taken outside the lock, so reading the holder does not block subscribe() or unsubscribe().
    auto snapshot = sample_();
    std::vector<std::shared_ptr<Subscriber>> targets;
    {
        std::lock_guard lock(mutex_);
        // An empty last_ counts as a change, so the first sample after arming from idle is
        // published.
        if (last_ && *last_ == snapshot) return snapshot;
        last_ = snapshot;
        for (auto& [id, follower] : subscribers_) targets.push_back(follower.subscriber);
    }
    if (targets.empty()) return snapshot;
    // Posted after the lock is released. The copied pointers keep the subscribers alive until the
    // user-interface thread has called them, whatever happens to the map meanwhile.
    ui_->post([targets, snapshot] {
        for (auto& subscriber : targets) (*subscriber)(snapshot);
    });
    return snapshot;
}

}  // namespace quillon
