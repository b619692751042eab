#pragma once
// The media page (page 3 of the settings window's stack; nothing selects it),
// its media hub credentials dialog, and the help-and-about page (nothing
// constructs it). Built and working, opened by no control of the agent.

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "agent/MessageService.h"
#include "status/UiDispatcher.h"
#include "windows/FontsManager.h"
#include "windows/model/AgentLink.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quillon {

class MediaTableDAO;

class MediaManagementView : public QWidget {
  public:
    static constexpr std::array<const char*, 3> TYPES{"Music", "Picture", "Video"};

    struct Services {
        std::shared_ptr<MessageService> boxes;   // default: Qt boxes over the page
        std::shared_ptr<FolderChooser> folders;  // default: the Qt folder dialog
        std::shared_ptr<UiDispatcher> ui;        // default: the main thread's
        std::shared_ptr<MediaTableDAO> dao;      // default: the settings' media database
        std::function<bool()> checkMediaHub;     // default: MediaModel::checkMediaHub
        std::function<bool()> driveMounted;      // default: the mount tool's listing
        std::shared_ptr<WorkerPool> workers;     // default: fallbackWorkers()
    };

    explicit MediaManagementView(QWidget* parent);
    MediaManagementView(QWidget* parent, Services services);

    QLineEdit* pathField(std::size_t type) const { return paths_.at(type); }
    QCheckBox* typeBox(std::size_t type) const { return boxes_.at(type); }
    QPushButton* configureButton(std::size_t type) const { return configure_.at(type); }
    QLabel* statusLabel() const { return status_; }
    QLabel* hubLink() const { return link_; }
    QPushButton* hubButton() const { return hubButton_; }
    // "ENABLED", "DISABLED" or "SCANNING".
    std::string status() const { return statusWord_; }
    // The link and button after a mapping (true) or without one.
    void showMapped(bool mapped);

  private:
    void setStatus(const std::string& word, bool mounted);

    Services services_;
    FontsManager fonts_;
    std::array<QCheckBox*, 3> boxes_{};
    std::array<QLineEdit*, 3> paths_{};
    std::array<QPushButton*, 3> configure_{};
    QLabel* status_ = nullptr;
    QLabel* link_ = nullptr;
    QPushButton* hubButton_ = nullptr;
    std::string statusWord_ = "SCANNING";
};

// "Media Hub Credentials": maps the media hub as a network drive.
class MediaHubDialog : public QDialog {
  public:
    MediaHubDialog(MediaManagementView* page, std::shared_ptr<MessageService> boxes);
    void mapDrive();
    QLineEdit* userField() const { return user_; }
    QLineEdit* passwordField() const { return password_; }

  private:
    QPointer<MediaManagementView> page_;
    std::shared_ptr<MessageService> boxes_;
    QLineEdit* user_ = nullptr;
    QLineEdit* password_ = nullptr;
};

// The help-and-about page: the lines of "About.txt", the hand-filled support
// form and the support mail.
class HelpAndAboutView : public QWidget {
  public:
    explicit HelpAndAboutView(QWidget* parent);
    QLabel* aboutLabel() const { return about_; }

  private:
    QLabel* about_ = nullptr;
};

}  // namespace quillon
