#pragma once
// The settings window's status page: the sync state from the status feed's
// snapshots, shown as each arrives and refreshed every second, the link to the sync activity history window and
// "Sync Now".

#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>
#include <memory>

#include "windows/ActivityHistoryView.h"
#include "windows/BaseView.h"
#include "windows/FontsManager.h"
#include "windows/UiTimer.h"
#include "windows/model/StatusPageModel.h"

namespace quillon {

class NotificationView final : public BaseView {
  public:
    NotificationView(QWidget* parent, AgentLink agent);
    ~NotificationView() override;

    void startNotificationTimerTask();
    void stopNotificationTimerTask();
    // One refresh from the latest snapshot (what each timer run does).
    void updateNotifications();
    void startManualSyncProcess();
    // Opens the sync history window, or brings it to the front.
    void openActivityHistory();
    void disposeAllNotification();
    void dispose() override { disposeAllNotification(); }

    // For tests and screenshots.
    bool timerActive() const { return timer_ && timer_->active(); }
    int timerStarts() const { return timerStarts_; }
    QWidget* historyWindow() const { return activityShell_; }
    ActivityHistoryView* historyView() const { return activityView_.get(); }
    QLabel* statusLabel() const { return currentStatusMainLabel_; }
    QLabel* lastSyncLabel() const { return lastSyncLabel_; }
    QLabel* uploadFileLabel() const { return uploadFile_; }
    QLabel* activityLink() const { return activityLink_; }
    QPushButton* syncNowButton() const { return manualSycButton_; }
    QStackedWidget* progressArea() const { return progressStackedComposite_; }
    QWidget* progressLayer() const { return progressLayer_; }
    QGroupBox* progressGroup() const { return uploadDownloadProgressComposite_; }

  private:
    void generateUI(QWidget* parent);
    void show(const StatusPageState& state);
    void closeActivityHistory();

    FontsManager fonts_;
    AgentLink agent_;
    StatusPageModel model_;
    std::unique_ptr<StatusSubscription> status_;
    QPointer<QLabel> currentStatusMainLabel_;
    QPointer<QStackedWidget> progressStackedComposite_;
    QPointer<QWidget> syncDetailsComposite_;
    QPointer<QLabel> lastSyncLabel_;
    QPointer<QWidget> progressLayer_;
    QPointer<QGroupBox> uploadDownloadProgressComposite_;
    QPointer<QLabel> uploadCaption_, uploadFile_, uploadedCaption_, uploadCount_;
    QPointer<QLabel> downloadCaption_, downloadFile_, downloadedCaption_, downloadCount_;
    QPointer<QLabel> activityLink_;
    QPointer<QPushButton> manualSycButton_;
    std::unique_ptr<UiTimer> timer_;
    int timerStarts_ = 0;
    QPointer<QWidget> activityShell_;
    std::unique_ptr<ActivityHistoryView> activityView_;
};

}  // namespace quillon
