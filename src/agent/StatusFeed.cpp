#include "agent/StatusFeed.h"

#include <vector>

#include "model/NotificationHelper.h"

namespace quillon {

StatusSnapshot readStatusSnapshot() {
    using N = NotificationHelper;
    StatusSnapshot s;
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
    s.backUpStarted = N::isBackUpStarted();
    s.restore.started = N::isRestoreStarted();
    s.restore.finished = N::restoreFinished.load();
    s.restore.successfulRestore = N::successfulRestore.load();
    s.restore.fileBeingRestored = orEmpty(N::getFileBeingRestored());
    return s;
}

StatusFeed::StatusFeed(std::shared_ptr<UiDispatcher> ui, std::shared_ptr<TimerClock> clock,
                       std::chrono::milliseconds every)
    : ui_(std::move(ui)), clock_(std::move(clock)), every_(every) {}

StatusFeed::~StatusFeed() {
    stop();
}

int StatusFeed::subscribe(Subscriber subscriber) {
    auto shared = std::make_shared<Subscriber>(std::move(subscriber));
    int id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        subscribers_[id] = shared;
        armLocked();
    }
    ui_->post([shared, snapshot = readStatusSnapshot()] { (*shared)(snapshot); });
    return id;
}

void StatusFeed::unsubscribe(int id) {
    std::unique_ptr<TaskTimer> ending;
    {
        std::lock_guard lock(mutex_);
        subscribers_.erase(id);
        ending = armLocked();
    }
    ending.reset();  // waits for a sample under way, outside the lock it takes
}

std::unique_ptr<TaskTimer> StatusFeed::armLocked() {
    const bool wanted = started_ && !subscribers_.empty();
    if (wanted && !timer_) {
        timer_ = std::make_unique<TaskTimer>("StatusFeed", clock_);
        timer_->schedule([this] { publishIfChanged(); }, every_, every_);
    }
    if (!wanted && timer_) {
        // The next subscriber gets the holder as it is then, not a stale
        // comparison base.
        last_.reset();
        return std::move(timer_);
    }
    return nullptr;
}

void StatusFeed::start() {
    std::lock_guard lock(mutex_);
    started_ = true;
    armLocked();
}

void StatusFeed::stop() {
    std::unique_ptr<TaskTimer> timer;
    {
        std::lock_guard lock(mutex_);
        started_ = false;
        timer = armLocked();
    }
    timer.reset();  // waits for a sample under way
}

bool StatusFeed::sampling() const {
    std::lock_guard lock(mutex_);
    return timer_ != nullptr;
}

void StatusFeed::publishIfChanged() {
    auto snapshot = readStatusSnapshot();
    std::vector<std::shared_ptr<Subscriber>> targets;
    {
        std::lock_guard lock(mutex_);
        if (last_ && *last_ == snapshot) return;
        last_ = snapshot;
        for (auto& [id, subscriber] : subscribers_) targets.push_back(subscriber);
    }
    if (targets.empty()) return;
    ui_->post([targets = std::move(targets), snapshot = std::move(snapshot)] {
        for (auto& subscriber : targets) (*subscriber)(snapshot);
    });
}

}  // namespace quillon
