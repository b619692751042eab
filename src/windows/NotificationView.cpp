/*
 * Shows the sync status page and, on request, a separate activity history window. Snapshots from
 * the agent's feed go into the model and into an open history view, and then the page is
 * refreshed; a timer refreshes it between snapshots. Both paths run through updateNotifications,
 * which asks the model for its state and hands it to show, the one place that applies a state to
 * the finished widgets. Teardown stops the feed and the timer first, then closes the history
 * window, and disposes the base view last.
 */
#include "windows/NotificationView.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QSizePolicy>
#include <QVBoxLayout>
#include <exception>
#include <functional>

#include "model/PropertyHelper.h"
#include "platform/Log.h"
#include "windows/QtText.h"
#include "windows/WindowPictures.h"
#include "windows/WindowPlacement.h"

namespace quillon {

namespace {
constinit const logging::FileLogger notificationViewLog{"NotificationView"};

// A top-level window that hands its close to a callback.
class HistoryWindow final : public QWidget {
  public:
    // Has no parent widget, so the page does not own it. CustomizeWindowHint with the two other
    // hints limits the frame to a title and a close button.
    explicit HistoryWindow(std::function<void()> onClose)
        : QWidget(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
          onClose_(std::move(onClose)) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        event->accept();
        // The window still exists during the callback: with WA_DeleteOnClose, Qt deletes it only
        // after this handler has returned.
        if (onClose_) onClose_();
    }

  private:
    std::function<void()> onClose_;
};

// Plain text keeps file names and status texts from being read as markup.
QLabel* plainLabel(QWidget* parent, const QFont& font) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    return label;
}

// A widget whose place in its layout stays taken while it is hidden.
void keepPlaceWhenHidden(QWidget* widget) {
    // sizePolicy() returns a copy, so the changed policy has to be set back.
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
}

}  // namespace

// The parameter is copied into agent_ and then moved into model_. Members are initialised in the
// order of their declaration, not of this list, so agent_ has to be declared first.
NotificationView::NotificationView(QWidget* parent, AgentLink agent)
    : agent_(agent), model_(std::move(agent), PropertyHelper::values().INSYNC_LABEL) {
    // The widgets come before the subscription, because its callback updates them.
    generateUI(parent);
    // The model takes the snapshot before the refresh, so the state drawn already reflects it. The
    // history view gets the same snapshot only while its window is open.
    status_ = std::make_unique<StatusSubscription>(agent_.feed, [this](const StatusSnapshot& snapshot) {
        model_.statusChanged(snapshot);
        if (activityView_) activityView_->statusChanged(snapshot);
        updateNotifications();
    });
}

NotificationView::~NotificationView() {
    disposeAllNotification();
}

void NotificationView::generateUI(QWidget* parent) {
    mainParentComposite = parent;
    auto* base = new QWidget(parent);
    baseGroup = base;
    auto* baseLayout = new QVBoxLayout(base);
    baseLayout->setSpacing(6);
    baseLayout->setContentsMargins(0, 0, 0, 0);

    auto* notificationGroup = new QWidget(base);
    auto* groupLayout = new QVBoxLayout(notificationGroup);
    groupLayout->setContentsMargins(5, 10, 5, 0);
    groupLayout->setSpacing(10);
    baseLayout->addWidget(notificationGroup);
    baseLayout->addStretch(1);

    auto* details = new QGroupBox(QStringLiteral("Sync Details"), notificationGroup);
    details->setFont(fonts_.getSmallNormalFont());
    auto* detailsLayout = new QVBoxLayout(details);
    detailsLayout->setContentsMargins(5, 10, 5, 5);
    detailsLayout->setSpacing(10);
    groupLayout->addWidget(details);

    currentStatusMainLabel_ = plainLabel(details, fonts_.getMediumNormalFont());
    currentStatusMainLabel_->setIndent(4);
    currentStatusMainLabel_->setText(qs(model_.state().statusText));
    detailsLayout->addWidget(currentStatusMainLabel_);

    progressStackedComposite_ = new QStackedWidget(details);
    syncDetailsComposite_ = new QWidget(progressStackedComposite_);
    auto* syncDetailsLayout = new QVBoxLayout(syncDetailsComposite_);
    syncDetailsLayout->setContentsMargins(0, 0, 0, 0);
    lastSyncLabel_ = plainLabel(syncDetailsComposite_, fonts_.getMediumNormalFont());
    lastSyncLabel_->setWordWrap(true);
    lastSyncLabel_->setText(qs(model_.state().lastSyncText));
    syncDetailsLayout->addWidget(lastSyncLabel_);
    syncDetailsLayout->addStretch(1);

    // The progress layer holds the group, so the group can be hidden while its layer is on top.
    // The group and its rows keep their places while hidden: the area is as
    // tall in every state, so nothing below it moves as rows come and go.
    progressLayer_ = new QWidget(progressStackedComposite_);
    auto* progressLayout = new QVBoxLayout(progressLayer_);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    uploadDownloadProgressComposite_ = new QGroupBox(QStringLiteral("Sync Status"), progressLayer_);
    keepPlaceWhenHidden(uploadDownloadProgressComposite_);
    progressLayout->addWidget(uploadDownloadProgressComposite_);
    progressLayout->addStretch(1);
    uploadDownloadProgressComposite_->setFont(fonts_.getSmallNormalFont());
    auto* grid = new QGridLayout(uploadDownloadProgressComposite_);
    // Points at the label members themselves, so the loop below can create each label and store it
    // in its member.
    struct Row {
        QPointer<QLabel>* caption;
        QPointer<QLabel>* value;
        const char* text;
        int width;
    };
    const Row rows[] = {
        {&uploadCaption_, &uploadFile_, "File Uploading - ", 146},
        {&uploadedCaption_, &uploadCount_, "Files Uploaded - ", 146},
        {&downloadCaption_, &downloadFile_, "File Downloading - ", 130},
        {&downloadedCaption_, &downloadCount_, "Files Downloaded  - ", 130},
    };
    int r = 0;
    for (const auto& row : rows) {
        *row.caption = plainLabel(uploadDownloadProgressComposite_, fonts_.getMediumNormalFont());
        (*row.caption)->setText(QString::fromUtf8(row.text));
        (*row.caption)->setMinimumWidth(114);
        *row.value = plainLabel(uploadDownloadProgressComposite_, fonts_.getSmallNormalFont());
        (*row.value)->setFixedWidth(row.width);
        keepPlaceWhenHidden(*row.caption);
        keepPlaceWhenHidden(*row.value);
        grid->addWidget(*row.caption, r, 0);
        grid->addWidget(*row.value, r, 1);
        ++r;
    }
    progressStackedComposite_->addWidget(syncDetailsComposite_);
    progressStackedComposite_->addWidget(progressLayer_);
    progressStackedComposite_->setCurrentWidget(model_.state().layer == StatusPageState::Layer::Progress
                                                    ? progressLayer_.data()
                                                    : syncDetailsComposite_.data());
    detailsLayout->addWidget(progressStackedComposite_);

    auto* buttonPannel = new QWidget(details);
    auto* buttons = new QHBoxLayout(buttonPannel);
    buttons->setContentsMargins(3, 0, 0, 0);
    buttons->setSpacing(130);
    activityLink_ = new QLabel(buttonPannel);
    // The one rich text of the page: a fixed link.
    activityLink_->setTextFormat(Qt::RichText);
    // The address is only there to make the text clickable; the handler ignores it.
    activityLink_->setText(QStringLiteral("<a href=\"history\">Sync Activity Details</a>"));
    activityLink_->setFont(fonts_.getMediumNormalFont());
    // The connection has no receiver object, so it lasts as long as the label. Since the handler
    // uses this view, the label must not outlive it; the same holds for the button below.
    QObject::connect(activityLink_.data(), &QLabel::linkActivated, [this](const QString&) { openActivityHistory(); });
    manualSycButton_ = new QPushButton(QStringLiteral("Sync Now"), buttonPannel);
    manualSycButton_->setFont(fonts_.getMediumNormalFont());
    QObject::connect(manualSycButton_.data(), &QPushButton::clicked, [this] {
        notificationViewLog()->info("starting Sync Process  Manualy");
        startManualSyncProcess();
    });
    buttons->addWidget(activityLink_);
    buttons->addWidget(manualSycButton_);
    buttons->addStretch(1);
    detailsLayout->addWidget(buttonPannel);
    // Applies the visibility of rows, group and button, which the building above leaves at its
    // defaults. It comes last because show covers the widgets of both layers.
    show(model_.state());
}

void NotificationView::show(const StatusPageState& s) {
    // The main label stands for the whole page: once it is destroyed, its guarded pointer is null
    // and there is nothing left to update.
    if (!currentStatusMainLabel_) return;
    currentStatusMainLabel_->setText(qs(s.statusText));
    QWidget* layer = s.layer == StatusPageState::Layer::Progress ? progressLayer_.data() : syncDetailsComposite_.data();
    if (progressStackedComposite_ && layer && progressStackedComposite_->currentWidget() != layer) {
        progressStackedComposite_->setCurrentWidget(layer);
    }
    // A guarded pointer is read once: each read may find the widget gone.
    if (QWidget* group = uploadDownloadProgressComposite_) group->setVisible(s.progressGroupVisible);
    // The upload captions and values share one flag, and the download ones below another, so a
    // caption is not left without its value.
    for (QLabel* l : {uploadCaption_.data(), uploadFile_.data(), uploadedCaption_.data(), uploadCount_.data()}) {
        if (l) l->setVisible(s.uploadRowsVisible);
    }
    for (QLabel* l :
         {downloadCaption_.data(), downloadFile_.data(), downloadedCaption_.data(), downloadCount_.data()}) {
        if (l) l->setVisible(s.downloadRowsVisible);
    }
    if (uploadFile_) {
        // An empty tooltip text becomes an empty QString, which shows no tooltip, rather than an
        // empty "<qt></qt>". A name such as "a<b" becomes "<qt>a&lt;b</qt>" and reads as "a<b".
        uploadFile_->setText(qs(s.uploadFile));
        // Shown as typed: escaped inside a rich-text tooltip.
        uploadFile_->setToolTip(s.uploadFileTooltip.empty()
                                    ? QString()
                                    : QStringLiteral("<qt>") + qs(s.uploadFileTooltip).toHtmlEscaped() +
                                          QStringLiteral("</qt>"));
    }
    if (uploadCount_) uploadCount_->setText(qs(s.uploadCount));
    if (downloadFile_) downloadFile_->setText(qs(s.downloadFile));
    if (downloadCount_) downloadCount_->setText(qs(s.downloadCount));
    if (lastSyncLabel_) lastSyncLabel_->setText(qs(s.lastSyncText));
    if (QPushButton* button = manualSycButton_) {
        button->setVisible(s.syncNowVisible);
        button->setEnabled(s.syncNowEnabled);
    }
}

void NotificationView::updateNotifications() {
    // Called from the timer and from the feed. A standard exception ends here instead of passing
    // into those callers; it is logged, and the next refresh tries again.
    try {
        show(model_.tick());
    } catch (const std::exception& e) {
        notificationViewLog()->debug("Exception {}", e.what());
    }
}

void NotificationView::startManualSyncProcess() {
    // Draws the state the model returns at once, so the click has a visible effect without waiting
    // for the next refresh.
    show(model_.startManualSyncProcess());
}

void NotificationView::startNotificationTimerTask() {
    if (!timer_) {
        timer_ = std::make_unique<UiTimer>(std::chrono::milliseconds(10), std::chrono::milliseconds(1000),
                                           [this] { updateNotifications(); });
    }
    // Calling this while the timer runs changes nothing, and timerStarts_ counts real starts only:
    // start, start, stop, start gives 2.
    if (!timer_->active()) {
        ++timerStarts_;
        timer_->start();
    }
}

void NotificationView::stopNotificationTimerTask() {
    // Destroys the timer, so a later start builds a new one.
    timer_.reset();
}

void NotificationView::openActivityHistory() {
    // One history window at a time: a second click on the link brings the open one to the front.
    if (activityShell_) {
        activityShell_->raise();
        activityShell_->activateWindow();
        return;
    }
    // The callback holds this view, so the window must be closed before the view goes;
    // disposeAllNotification sees to that.
    auto* window = new HistoryWindow([this] { closeActivityHistory(); });
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QString::fromUtf8(ActivityHistoryView::WINDOW_TITLE));
    const QPixmap picture = WindowPictures::windowPicture();
    if (!picture.isNull()) window->setWindowIcon(QIcon(picture));
    window->setFont(fonts_.getSmallNormalFont());
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Starts from the model's current snapshot, so the history does not have to wait for the next
    // one from the feed.
    activityView_ = std::make_unique<ActivityHistoryView>(window, model_.snapshot());
    layout->addWidget(activityView_->getBaseGroup());
    if (baseGroup && baseGroup->window())
        WindowPlacement::place(window, baseGroup->window()->frameGeometry().topLeft());
    activityShell_ = window;
    window->adjustSize();
    window->show();
    // Started last, when the window is shown and both members are set.
    activityView_->startActivityTimerTask();
}

void NotificationView::closeActivityHistory() {
    // Runs when the user closes the window and again during teardown, so it must stand being
    // called twice; with no view left it does nothing more. It does not close the window itself.
    if (activityView_) activityView_->disposeAllActivityHistoryFields();
    activityView_.reset();
    // Cleared here because the window is deleted later than it closes; otherwise a click in
    // between would raise the closing window instead of opening a new one.
    activityShell_ = nullptr;
}

void NotificationView::disposeAllNotification() {
    // The feed and the timer end first, so neither can refresh the page or the history view while
    // these are being taken down.
    status_.reset();
    stopNotificationTimerTask();
    fonts_.disposeFonts();
    if (activityShell_) {
        // A local copy is needed because closeActivityHistory clears the member. The close() after
        // it calls closeActivityHistory once more through the window's callback, which then finds
        // nothing to do.
        QWidget* window = activityShell_;
        closeActivityHistory();
        window->close();
    }
    // Also covers a history view that is left although its window pointer is already null.
    closeActivityHistory();
    BaseView::dispose();
}

}  // namespace quillon
