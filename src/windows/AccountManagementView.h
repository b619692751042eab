#pragma once
// The settings window's account page (page 2): where the agent is connected,
// its about text, the decouple button and the support request link. A plain
// widget on the parent the frame gives; the frame puts it in its page stack.
//
// The decouple request and the support request run on a worker while the
// page's window takes no input; their boxes, the mail and the reset come
// back to this thread.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "windows/FontsManager.h"
#include "windows/model/AccountModel.h"

class QGroupBox;
class QLabel;
class QPushButton;

namespace quillon {

// Links handed to the desktop (QDesktopServices).
class QtLinkOpener final : public LinkOpener {
  public:
    bool openLink(const std::string& link) override;
};

class AccountManagementView : public QWidget {
  public:
    struct Services {
        std::shared_ptr<MessageService> boxes;  // default: Qt boxes over the page
        std::shared_ptr<UiDispatcher> ui;       // default: the main thread's
        std::shared_ptr<LinkOpener> links;      // default: the desktop's
        // The decouple's steps; default: the agent's, with `changeAccount`.
        DecoupleSteps decouple;
        std::function<int()> sendSupportRequest;  // default: SupportHelper's
        std::shared_ptr<WorkerPool> workers;      // default: fallbackWorkers()
    };

    // `changeAccount` is the launcher's reset (QuillonLauncher::changeAccount).
    AccountManagementView(QWidget* parent, std::function<void()> changeAccount);
    AccountManagementView(QWidget* parent, Services services);
    ~AccountManagementView() override;

    void generateUI();
    void generateUISupportdata();
    void disposeAllAccountWidgets();
    // The decouple request alone (the page ignores the answer).
    int sendDecoupleRequest();
    static std::string encode(const Text& text) { return AccountModel::encode(text); }
    static void readAboutStringFromFile(std::string& builder) { AccountModel::readAboutStringFromFile(builder); }

    // For the tests and the screenshots.
    QPushButton* decoupleButton() const { return decouple_; }
    QLabel* supportLink() const { return supportLink_; }
    QGroupBox* accountGroup() const { return group_; }
    QLabel* aboutLabel() const { return about_; }
    AccountActions& actions() { return *actions_; }

  private:
    void setBusy(bool busy);

    Services services_;
    FontsManager fonts_;
    std::unique_ptr<AccountActions> actions_;
    QGroupBox* group_ = nullptr;
    QWidget* decoupleRow_ = nullptr;
    QPushButton* decouple_ = nullptr;
    QWidget* aboutBox_ = nullptr;
    QLabel* about_ = nullptr;
    QLabel* supportLink_ = nullptr;
};

}  // namespace quillon
