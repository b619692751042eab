#include "windows/model/StatusPageModel.h"

#include "agent/ManualSyncHelper.h"
#include "model/NotificationHelper.h"
#include "settings/SettingHelper.h"
#include "windows/model/DisplayText.h"

namespace quillon {

namespace {
bool active() {
    return NotificationHelper::getMainStatus() == NotificationHelper::MAIN_STATUS_QUILLON_ACTIVE;
}
bool idle() {
    return NotificationHelper::getMainStatus() == NotificationHelper::MAIN_STATUS_QUILLON_IDLE;
}
}  // namespace

bool ManualSyncStarter::startManualSync() {
    return ManualSyncHelper::startManualSync();
}

StatusPageModel::StatusPageModel(std::shared_ptr<SyncStarter> starter, std::string initialStatus)
    : starter_(std::move(starter)) {
    state_.statusText = std::move(initialStatus);
    state_.uploadRowsVisible = false;
    state_.downloadRowsVisible = false;
    state_.layer = active() ? StatusPageState::Layer::Progress : StatusPageState::Layer::Details;
    state_.lastSyncText = lastSyncLine(NotificationHelper::getLastSyncTime());
}

std::string StatusPageModel::lastSyncLine(std::int64_t millis) {
    return std::string(LAST_SYNC_PREFIX) + (millis == 0 ? std::string(NO_TIME) : activityDateMillis(millis));
}

const StatusPageState& StatusPageModel::tick() {
    changeNotificationStatus();
    changeUploadStatus(MAX_NAME_LENGTH);
    chnageDownloadStatus(MAX_NAME_LENGTH);
    changeIdleStatus();
    return state_;
}

void StatusPageModel::changeNotificationStatus() {
    if (idle() && !SettingHelper::isEnableQuillon()) {
        NotificationHelper::setCurrentActivityState(NotificationHelper::STATUS_QUILLON_DISABLED);
    }
    state_.statusText = NotificationHelper::getCurrentStatus();
    // A sync run that refused to sync says why.
    const std::string reason = NotificationHelper::getSyncFailureReason();
    if (!reason.empty() &&
        NotificationHelper::getStatusPair() ==
            std::pair(NotificationHelper::MAIN_STATUS_QUILLON_IDLE, NotificationHelper::STATUS_CLIENT_ERROR))
        state_.statusText += ": " + reason;
    if (!active()) {
        state_.layer = StatusPageState::Layer::Details;
    } else {
        state_.layer = StatusPageState::Layer::Progress;
        state_.progressGroupVisible = !orEmpty(NotificationHelper::getFileBeingUploaded()).empty() ||
                                      !orEmpty(NotificationHelper::getFileBeingDownloaded()).empty();
    }
    state_.syncNowVisible = true;
    state_.syncNowEnabled = !active();
}

void StatusPageModel::changeUploadStatus(std::size_t maxLength) {
    if (idle()) return;
    const std::string name = orEmpty(NotificationHelper::getFileBeingUploaded());
    if (!name.empty()) {
        state_.uploadRowsVisible = true;
        state_.uploadFile = shortenName(name, maxLength);
        state_.uploadFileTooltip = name;
    } else {
        state_.uploadRowsVisible = false;
    }
    state_.uploadCount = counterText(NotificationHelper::getUploadCount());
}

void StatusPageModel::chnageDownloadStatus(std::size_t maxLength) {
    if (idle()) return;
    const std::string name = orEmpty(NotificationHelper::getFileBeingDownloaded());
    if (!name.empty()) {
        state_.downloadRowsVisible = true;
        state_.downloadFile = shortenName(name, maxLength);
    } else {
        state_.downloadRowsVisible = false;
    }
    state_.downloadCount = counterText(NotificationHelper::getDowloadCount());
}

void StatusPageModel::changeIdleStatus() {
    state_.lastSyncText = lastSyncLine(NotificationHelper::getLastSyncTime());
}

const StatusPageState& StatusPageModel::startManualSyncProcess() {
    if (!SettingHelper::isEnableQuillon()) {
        NotificationHelper::setCurrentActivityState(NotificationHelper::STATUS_QUILLON_DISABLED);
    }
    if (starter_) starter_->startManualSync();
    state_.syncNowEnabled = false;
    return state_;
}

}  // namespace quillon
