#pragma once
// The restore window: the widgets over RestoreModel, which holds every rule.
// Opened from the backup page (modal over it, at its position) or from the
// tray menu (a top-level window with a minimise button, holding the window
// lock until it closes). Escape does not close it. Closing it during a run
// closes it at once: the run is stopped and ends by itself with its
// "FAILED" report.
//
// Server texts (device, user and entry names) are shown as plain text.

#include <QDialog>
#include <QPointer>
#include <memory>

#include "agent/MessageService.h"
#include "agent/TrayWindows.h"
#include "agent/WindowLock.h"
#include "status/UiDispatcher.h"
#include "windows/model/RestoreModel.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;
class QWidget;

namespace quillon {

class RestoreBackup final : public QDialog {
  public:
    // From the backup page: modal over the parent, at its position.
    RestoreBackup(QWidget* parent, UiDispatcher& ui, MessageService& messages, FolderChooser& chooser,
                  RestoreServices services = {});
    // From the tray: a top-level modal window with minimise, placed by the
    // screen's size; keeps the lock until it closes.
    RestoreBackup(std::shared_ptr<WindowLock> lock, UiDispatcher& ui, MessageService& messages, FolderChooser& chooser,
                  RestoreServices services = {});
    ~RestoreBackup() override;

    // The status refresh every second.
    void startRestoreBackup();
    // Builds the controls, starts the device-list fetch and shows the
    // window; returns false.
    bool openShell();
    // One status refresh.
    void updateRestoreDisplay();
    // The tray's Exit: a running batch is reported as failed.
    void restoreBatchUpdateBeforeExit();

    const std::shared_ptr<RestoreModel>& model() const { return model_; }

    // The controls, for the tests.
    QTableWidget* deviceTable() const { return deviceTable_; }
    QTableWidget* folderTable() const { return folderTable_; }
    QLineEdit* destination() const { return destination_; }
    QPushButton* restoreButton() const { return restoreButton_; }
    QPushButton* closeButton() const { return closeButton_; }
    QLabel* statusLabel() const { return status_; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;

  private:
    void build();
    void fillDevices();
    void fillEntries();
    void chooseFolder();
    void finishClose();

    std::shared_ptr<RestoreModel> model_;
    std::shared_ptr<WindowLock> lock_;
    MessageService& messages_;
    FolderChooser& chooser_;
    QTimer* timer_ = nullptr;
    QTableWidget* deviceTable_ = nullptr;
    QTableWidget* folderTable_ = nullptr;
    QGroupBox* deviceGroup_ = nullptr;
    QWidget* pathGroup_ = nullptr;
    QGroupBox* folderGroup_ = nullptr;
    QGroupBox* destinationGroup_ = nullptr;
    QPushButton* backButton_ = nullptr;
    QLabel* pathLabel_ = nullptr;
    QLineEdit* destination_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* second_ = nullptr;
    QLabel* fileLabel_ = nullptr;
    QLabel* countLabel_ = nullptr;
    QPushButton* restoreButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QCheckBox* allVersions_ = nullptr;
    bool closing_ = false;
};

// The restore window as the tray opens it.
class QtRestoreWindows final : public RestoreWindows {
  public:
    // `agent`: the agent's parts each window's services take (read when it opens).
    QtRestoreWindows(UiDispatcher& ui, MessageService& messages, FolderChooser& chooser, RestoreServices services = {},
                     std::shared_ptr<const AgentLink> agent = nullptr);
    void open(std::shared_ptr<WindowLock> lock) override;
    bool raise() override;
    void restoreBatchUpdateBeforeExit() override;
    // The open window, if any.
    RestoreBackup* window() const { return window_; }

  private:
    UiDispatcher& ui_;
    MessageService& messages_;
    FolderChooser& chooser_;
    RestoreServices services_;
    std::shared_ptr<const AgentLink> agent_;
    QPointer<RestoreBackup> window_;
    // The model of the last window: its run may outlive the window.
    std::shared_ptr<RestoreModel> lastModel_;
};

}  // namespace quillon
