#pragma once
// The login window of the registration wizard: the form, the progress page
// and the sync-folder page in one window. The logic lives in RegistrationForm
// and RegistrationProgressView; this class only builds and changes widgets,
// always on the main thread.
//
// QtRegistrationSeam fills the launcher's registration seam: the window for a
// normal start, and the registration thread for a silent one (its login
// window, when the server refuses the silent account, opens on the main
// thread while the main thread waits in the event loop).

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/AgentSeams.h"
#include "agent/RegistrationForm.h"
#include "agent/RegistrationProgressView.h"
#include "model/PropertyHelper.h"
#include "windows/FontsManager.h"
#include "windows/QtMessageService.h"
#include "windows/model/AgentLink.h"

class QEventLoop;
class QLabel;
class QLineEdit;
class QMovie;
class QPushButton;
class QStackedWidget;

namespace quillon {

class UiDispatcher;

// What the window needs of the launcher.
struct RegistrationLauncherLink {
    std::function<bool()> silent;
    std::function<void()> leaveSilentMode;
    std::function<std::string()> certName;
    // After a confirmed close: the process ends with the code.
    std::function<void(int)> exit;
    std::function<void()> refreshDirectory;
    // False when no window can be seen (the process has no display): a
    // refused silent registration then ends instead of waiting on a login
    // window nobody can use.
    bool hasDisplay = true;
};

class RegistrationView final : public QWidget, public RegistrationPages {
  public:
    RegistrationView(std::shared_ptr<UiDispatcher> ui, const WhiteLabel& whiteLabel, RegistrationLauncherLink link,
                     std::function<void(const RegistrationEntries&)> startSilentRegistration = {});
    ~RegistrationView() override;

    // Shows the window and runs an event loop until it is disposed.
    void loadRegistrationUI();
    // The agent ends: an open box or dialog of the window is cancelled and
    // the window disposed without its question (its loop ends).
    void closeAsTheAgentEnds();
    // The host name as the computer-name field shows it.
    std::string getDeviceName();

    // ---- RegistrationPages ----
    void setLoginEnabled(bool enabled) override;
    void setHeading(const std::string& text) override;
    void disposeRegistrationUI() override;
    void showProgressPage() override;
    void showSearching(const std::string& status) override;
    void showValidating(const std::string& status) override;
    void stopAnimation() override;
    void showForm() override;
    void showFolderPage(const std::string& shownFolder) override;
    void setShownFolder(const std::string& shownFolder) override;

    // The widgets, for tests.
    QLineEdit* cloudField() const { return cloudField_; }
    QLineEdit* userField() const { return userField_; }
    QLineEdit* passwordField() const { return passwordField_; }
    QLineEdit* deviceField() const { return deviceField_; }
    QPushButton* loginButton() const { return loginButton_; }
    QLabel* heading() const { return heading_; }
    // The error line about an unreadable settings file (null when there is none).
    QLabel* settingsProblem() const { return settingsProblem_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QLineEdit* folderField() const { return folderField_; }
    QPushButton* browseButton() const { return browseButton_; }
    QStackedWidget* pagePanel() const { return pagePanel_; }
    bool disposed() const { return disposed_; }
    // Replaces the boxes and the folder dialog (tests).
    void setServices(MessageService* messages, FolderChooser* chooser);
    // The running registration (its folder page's handlers).
    std::shared_ptr<RegistrationProgressView> registration() const { return registration_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildForm();
    void loginClicked();
    void startRegistration(const RegistrationEntries& entries);
    RegistrationEntries entries() const;

    std::shared_ptr<UiDispatcher> ui_;
    const WhiteLabel& whiteLabel_;
    RegistrationLauncherLink link_;
    FontsManager fonts_;
    QtMessageService qtMessages_;
    QtFolderChooser qtChooser_;
    MessageService* messages_;
    FolderChooser* chooser_;
    std::unique_ptr<RegistrationForm> form_;
    std::shared_ptr<RegistrationProgressView> registration_;
    std::string deviceName_;

    QLabel* heading_ = nullptr;
    QLabel* settingsProblem_ = nullptr;
    QStackedWidget* pagePanel_ = nullptr;
    QWidget* formPage_ = nullptr;
    QWidget* progressPage_ = nullptr;
    QWidget* folderPage_ = nullptr;
    QLineEdit* cloudField_ = nullptr;
    QLineEdit* userField_ = nullptr;
    QLineEdit* passwordField_ = nullptr;
    QLineEdit* deviceField_ = nullptr;
    QPushButton* loginButton_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* animation_ = nullptr;
    QMovie* movie_ = nullptr;
    QLineEdit* folderField_ = nullptr;
    QPushButton* browseButton_ = nullptr;
    bool finishing_ = false;
    bool disposed_ = false;
    QPointer<QEventLoop> loop_;
};

class QtRegistrationSeam final : public RegistrationSeam {
  public:
    // The silent registration runs on `workers` (default: fallbackWorkers()).
    explicit QtRegistrationSeam(std::shared_ptr<UiDispatcher> ui, std::shared_ptr<WorkerPool> workers = nullptr);
    ~QtRegistrationSeam() override;
    // Set before the launcher starts.
    void attach(RegistrationLauncherLink link) { link_ = std::move(link); }

    void loadRegistrationUI() override;
    // Any thread: the window closes on the user-interface thread.
    void endRegistrationUI() override;
    void startSilentRegistration(const std::string& cloudName, const std::string& deviceName,
                                 const std::string& userName) override;
    // Keeps the main thread in the event loop until the silent registration
    // ended; its failure, if any.
    std::optional<std::string> awaitSilentRegistration() override;

  private:
    void startSilent(const RegistrationEntries& entries);

    // What the registration's job shares with the seam (the job may outlive it).
    struct Silent {
        std::mutex mutex;
        bool started = false;
        bool ended = false;
        QEventLoop* waiting = nullptr;  // user-interface thread
        std::optional<std::string> failure;
    };

    // The open window (set and read on the user-interface thread) and
    // whether the agent ends; shared with the posted close.
    struct Window {
        std::mutex mutex;
        bool ending = false;
        RegistrationView* view = nullptr;
    };

    std::shared_ptr<UiDispatcher> ui_;
    std::shared_ptr<WorkerPool> workers_;
    RegistrationLauncherLink link_;
    std::shared_ptr<Silent> silent_ = std::make_shared<Silent>();
    std::shared_ptr<Window> window_ = std::make_shared<Window>();
};

}  // namespace quillon
