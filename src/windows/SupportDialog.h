#pragma once
// The hand-filled support form ("Support Request"): address, topic and
// description are checked, then the request is sent with the logs on a
// worker (the entered texts are not sent). Only the help-and-about page opens
// it; the account page's request with logs goes through AccountActions.

#include <QDialog>
#include <functional>
#include <memory>

#include "agent/MessageService.h"
#include "status/UiDispatcher.h"
#include "windows/FontsManager.h"
#include "windows/model/AgentLink.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quillon {

class SupportDialog : public QDialog {
  public:
    struct Services {
        std::shared_ptr<MessageService> boxes;  // default: Qt boxes over the parent
        std::shared_ptr<UiDispatcher> ui;       // default: the main thread's
        std::function<int()> sendSupportRequest;
        std::shared_ptr<WorkerPool> workers;  // default: fallbackWorkers()
    };

    explicit SupportDialog(QWidget* parent);
    SupportDialog(QWidget* parent, Services services);

    // Shows the form (application-modal, at the parent's position).
    void open() override;
    // The "Send" button.
    void send();

    QLineEdit* addressField() const { return address_; }
    QLineEdit* topicField() const { return topic_; }
    QPlainTextEdit* descriptionField() const { return description_; }
    QCheckBox* attachLogs() const { return attach_; }
    QPushButton* sendButton() const { return send_; }

  private:
    Services services_;
    FontsManager fonts_;
    QLineEdit* address_ = nullptr;
    QLineEdit* topic_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QCheckBox* attach_ = nullptr;
    QPushButton* send_ = nullptr;
};

}  // namespace quillon
