/*
 * Turns the latest status snapshot into the plain values a status page displays. statusChanged()
 * only stores the snapshot; each tick() then rewrites parts of one shared state_ from it, so
 * nothing new shows until the next tick. The manual sync goes the other way: it hands the request
 * to a worker and changes only the button, which a later tick sets again from the snapshot.
 */
#include "windows/model/StatusPageModel.h"

#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "windows/model/DisplayText.h"

namespace quillon {

namespace {
constinit const logging::FileLogger statusPageModelLog{"NotificationView"};
}  // namespace

// active() reads the default snapshot here, since statusChanged() cannot have run yet. The rows
// start hidden although their struct defaults are true.
StatusPageModel::StatusPageModel(AgentLink agent, std::string initialStatus) : agent_(std::move(agent)) {
    state_.statusText = std::move(initialStatus);
    state_.uploadRowsVisible = false;
    state_.downloadRowsVisible = false;
    state_.layer = active() ? StatusPageState::Layer::Progress : StatusPageState::Layer::Details;
    state_.lastSyncText = lastSyncLine(snapshot_.lastSyncTime);
}

void StatusPageModel::statusChanged(const StatusSnapshot& snapshot) {
    snapshot_ = snapshot;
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
    // Shown from the snapshot that follows the change.
    if (idle() && snapshot_.minorStatus != MINOR_STATUS_DISABLED && agent_.control &&
        !SettingHelper::isEnableQuillon()) {
        // Asked again on each such tick until statusChanged() brings a snapshot with the disabled
        // minor status.
        agent_.control->showIdleSyncState(false);
    }
    state_.statusText = snapshot_.statusText;
    // A sync run that refused to sync says why.
    const std::string& reason = snapshot_.syncFailureReason;
    // statusText was assigned afresh above, so the reason is appended once and does not pile up
    // over ticks.
    if (!reason.empty() && idle() && snapshot_.minorStatus == MINOR_STATUS_CLIENT_ERROR)
        state_.statusText += ": " + reason;
    if (!active()) {
        state_.layer = StatusPageState::Layer::Details;
    } else {
        state_.layer = StatusPageState::Layer::Progress;
        state_.progressGroupVisible =
            !orEmpty(snapshot_.fileBeingUploaded).empty() || !orEmpty(snapshot_.fileBeingDownloaded).empty();
    }
    state_.syncNowVisible = true;
    state_.syncNowEnabled = !active();
}

void StatusPageModel::changeUploadStatus(std::size_t maxLength) {
    // Idle leaves the rows and the counter as they were; the status step before this one has
    // already put the details layer on top.
    if (idle()) return;
    const std::string name = orEmpty(snapshot_.fileBeingUploaded);
    if (!name.empty()) {
        state_.uploadRowsVisible = true;
        state_.uploadFile = shortenName(name, maxLength);
        state_.uploadFileTooltip = name;
    } else {
        // Only the visibility changes; the earlier name and tooltip stay in the state.
        state_.uploadRowsVisible = false;
    }
    state_.uploadCount = counterText(snapshot_.uploadCount);
}

void StatusPageModel::chnageDownloadStatus(std::size_t maxLength) {
    if (idle()) return;
    const std::string name = orEmpty(snapshot_.fileBeingDownloaded);
    if (!name.empty()) {
        state_.downloadRowsVisible = true;
        state_.downloadFile = shortenName(name, maxLength);
    } else {
        state_.downloadRowsVisible = false;
    }
    state_.downloadCount = counterText(snapshot_.downloadCount);
}

void StatusPageModel::changeIdleStatus() {
    state_.lastSyncText = lastSyncLine(snapshot_.lastSyncTime);
}

const StatusPageState& StatusPageModel::startManualSyncProcess() {
    const bool disabled = !SettingHelper::isEnableQuillon();
    // The manual sync takes the scheduler's lock: never on this thread.
    if (agent_.control && agent_.workers) {
        // The task holds its own copies of control and the flag, not this, so the worker does not
        // touch state_.
        const bool queued = agent_.workers->post([control = agent_.control, disabled](std::stop_token) {
            if (disabled) control->showSyncDisabled();
            control->startSync();
        });
        if (!queued) statusPageModelLog()->warn("Sync Now not started: the agent is ending");
    }
    state_.syncNowEnabled = false;
    return state_;
}

}  // namespace quillon
