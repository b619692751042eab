#pragma once
// "Backup Manager": the window in which the user picks the folders to back
// up. Application-modal, no close button, Escape refused; it closes through
// " Save " (after the folders are stored) or " Cancel ", and deletes itself
// when it closes. The opener (the backup page's "Configure folders for
// backup" button) makes it with its window as parent and shows it.
//
// Save copies the lists of added and removed folders on this thread and runs
// on a worker with its copy while Add, Remove and browsing are disabled; its
// boxes are shown here while the worker waits, none once the window is gone.

#include <QDialog>
#include <QPointer>
#include <memory>

#include "agent/MessageService.h"
#include "status/UiDispatcher.h"
#include "windows/FontsManager.h"
#include "windows/model/AgentLink.h"
#include "windows/model/FolderChooserModel.h"

class QLineEdit;
class QListWidget;
class QPushButton;
class QTableWidget;
class QToolButton;

namespace quillon {

namespace platform {
class Platform;
}

class BackupManagerView : public QDialog {
  public:
    static constexpr const char* TITLE = "Backup Manager";

    // What the window works with; an unset member is the agent's own (the
    // backup database of the settings, the add-folder request on the stored
    // cloud address and token, Qt boxes over this window, the process's
    // user-interface dispatcher, the process's platform).
    struct Services {
        std::shared_ptr<BackUpFolderDAO> dao;
        AddFolderRequest addFolder;
        std::shared_ptr<MessageService> boxes;
        std::shared_ptr<UiDispatcher> ui;
        const platform::Platform* platform = nullptr;
        std::shared_ptr<WorkerPool> workers;  // default: fallbackWorkers()
    };

    explicit BackupManagerView(QWidget* parent);
    BackupManagerView(QWidget* parent, Services services);
    ~BackupManagerView() override;

    void saveSettings();
    void cancelSettings();

    // For the tests and the screenshots.
    QTableWidget* folderTable() const { return table_; }
    QListWidget* selectedList() const { return selected_; }
    QLineEdit* pathField() const { return path_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* removeButton() const { return remove_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    QToolButton* backButton() const { return back_; }
    bool saving() const { return saving_; }
    // Opens the folder of the table's row (the double-click).
    void openRow(int row);
    void goBack();

  protected:
    void reject() override;  // Escape: refused
    void closeEvent(QCloseEvent* event) override;

  private:
    void build();
    void fillTable();
    void fillSelected();
    void addSelected(const std::string& path);
    void addFolder();
    void removeFolder();
    void closeWindow();
    void tell(const std::optional<ChooserNotice>& notice);

    Services services_;
    FontsManager fonts_;
    FolderBrowser browser_;
    FolderChooserModel model_;
    bool saving_ = false;
    bool closing_ = false;
    QTableWidget* table_ = nullptr;
    QListWidget* selected_ = nullptr;
    QLineEdit* path_ = nullptr;
    QToolButton* back_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// The process's dispatcher over the Qt main thread (made on first use, on the
// main thread, and kept for the life of the process).
std::shared_ptr<UiDispatcher> mainThreadDispatcher();

}  // namespace quillon
