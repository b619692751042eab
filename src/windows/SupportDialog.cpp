/*
 * Shows the support form and sends the request in the background. send() first has the three texts
 * checked, then posts the sending to a worker and closes the form; the result comes back as a
 * message box through the UI dispatcher. The worker's job holds its own copies of the services, so
 * it does not depend on the dialog.
 */
#include "windows/SupportDialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <thread>

#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/SupportHelper.h"
#include "windows/BackupManagerView.h"
#include "windows/QtMessageService.h"
#include "windows/WindowPlacement.h"
#include "windows/model/SupportFormModel.h"

namespace quillon {

namespace {
constinit const logging::FileLogger supportDialogLog{"SupportDialog"};
}  // namespace

SupportDialog::SupportDialog(QWidget* parent) : SupportDialog(parent, Services{}) {}

// Fills in each service the caller left empty, so the rest of the class can use all four without
// checking. Given services stay as they are, which allows sending and message boxes to be replaced
// one by one.
SupportDialog::SupportDialog(QWidget* parent, Services services) : QDialog(parent), services_(std::move(services)) {
    if (!services_.boxes) services_.boxes = std::make_shared<QtMessageService>(parent);
    if (!services_.ui) services_.ui = mainThreadDispatcher();
    if (!services_.workers) services_.workers = fallbackWorkers();
    if (!services_.sendSupportRequest) {
        services_.sendSupportRequest = [] {
            return SupportHelper::sendNewSupportLogs(SettingHelper::getCloudName(), SettingHelper::getUserName(),
                                                     SettingHelper::getDeviceName(), true);
        };
    }
    setWindowTitle(QStringLiteral("Support Request"));
    setWindowModality(Qt::ApplicationModal);
    setFont(fonts_.getMediumNormalFont());

    auto* layout = new QVBoxLayout(this);
    auto* contact = new QGroupBox(QStringLiteral("How should we contact you?"));
    auto* contactForm = new QFormLayout(contact);
    address_ = new QLineEdit();
    address_->setMinimumWidth(140);
    contactForm->addRow(QStringLiteral("Email Address"), address_);
    layout->addWidget(contact);

    auto* query = new QGroupBox(QStringLiteral("What is your query?"));
    auto* queryForm = new QFormLayout(query);
    topic_ = new QLineEdit();
    topic_->setMinimumWidth(70);
    description_ = new QPlainTextEdit();
    description_->setFixedHeight(60);
    queryForm->addRow(QStringLiteral("Topic"), topic_);
    queryForm->addRow(QStringLiteral("Description"), description_);
    layout->addWidget(query);

    attach_ = new QCheckBox(QStringLiteral("Attach Logs"));
    attach_->setChecked(true);
    layout->addWidget(attach_);
    send_ = new QPushButton(QStringLiteral("Send"));
    // In a dialog, a push button is by default pressed by Enter. Turned off, so that Enter in the
    // address or topic field does not send a half-filled form.
    send_->setAutoDefault(false);
    layout->addWidget(send_, 0, Qt::AlignRight);
    connect(send_, &QPushButton::clicked, this, [this] { send(); });
}

void SupportDialog::open() {
    if (QWidget* p = parentWidget()) WindowPlacement::place(this, p->window()->pos());
    show();
}

void SupportDialog::send() {
    // A notice means that a field was refused: it is shown and the form stays open with its texts
    // for correction.
    auto notice = SupportFormModel::check(address_->text().toStdString(), topic_->text().toStdString(),
                                          description_->toPlainText().toStdString());
    if (notice) {
        services_.boxes->warning(notice->title, notice->message);
        return;
    }
    if (SupportHelper::isSupportRequestInitiated()) {
        supportDialogLog()->debug("Support Request is Initiated: true");
        return;
    }
    send_->setEnabled(false);
    // Sent with the logs whatever the check box says; the form closes now.
    services_.workers->post(
        [send = services_.sendSupportRequest, ui = services_.ui, boxes = services_.boxes](std::stop_token) {
            // Starts as failed, so that an exception from send() still leads to an outcome box for
            // the user.
            int result = SupportHelper::RESULT_FAILED;
            try {
                result = send();
            } catch (const std::exception& e) {
                supportDialogLog()->error("Support request failed: {}", e.what());
            }
            const ChooserNotice outcome = SupportFormModel::outcome(result, SupportHelper::getSupportRequestId());
            // Message boxes belong to the UI thread, so the worker only prepares the text and
            // posts the showing.
            ui->post([boxes, outcome, result] {
                if (result == SupportHelper::RESULT_SENT) {
                    boxes->information(outcome.title, outcome.message);
                } else {
                    boxes->warning(outcome.title, outcome.message);
                }
            });
        });
    close();
}

}  // namespace quillon
