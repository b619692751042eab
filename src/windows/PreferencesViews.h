#pragma once
// The settings window's sync page (page 0) and backup page (page 1): the
// automatic switch and the interval lists with Apply; the backup page also
// has the buttons that open the backup folder chooser and the restore window.

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "windows/BaseView.h"
#include "windows/FontsManager.h"
#include "windows/UiTimer.h"
#include "windows/model/IntervalLists.h"
#include "windows/model/SaveQuestion.h"

namespace quillon {

class MessageService;

// Opens another window on the settings window (the folder chooser, the
// restore window); an exception is logged by the page.
using WindowOpener = std::function<void(QWidget* shell)>;

// Puts a value in a read-only list: its item selected, or the text shown with
// no item selected.
void showInList(QComboBox* list, const std::string& text);
ListState listState(const QComboBox* list);

class SyncPreferencesView final : public BaseView {
  public:
    SyncPreferencesView(QWidget* parent, std::shared_ptr<MessageService> messages, AgentLink agent);

    QPointer<QComboBox> syncFrequencyHoursCombo;
    QPointer<QComboBox> syncFrequencyMinutesCombo;

    SyncListsState listsState() const;
    void switchClicked();
    void applyClicked();
    void disposeAllSettings();
    void dispose() override { disposeAllSettings(); }

    QPushButton* switchButton() const { return switch_; }
    QPushButton* applyButton() const { return apply_; }
    QLabel* statusLabel() const { return status_; }

  private:
    void showStored();
    void showSwitchState();

    FontsManager fonts_;
    PreferenceCommits commits_;
    bool enabled_ = false;
    std::int32_t syncFrequency = 5;
    QPointer<QLabel> status_, hint_, intervalLabel_, hoursCaption_, minutesCaption_;
    QPointer<QPushButton> switch_, apply_;
};

class BackUpPreferencesView final : public BaseView {
  public:
    BackUpPreferencesView(QWidget* parent, std::shared_ptr<MessageService> messages, AgentLink agent,
                          WindowOpener openFolderChooser, WindowOpener openRestoreWindow);
    ~BackUpPreferencesView() override;

    QPointer<QComboBox> backupFrequencyDaysCombo;
    QPointer<QComboBox> backupFrequencyHoursCombo;
    QPointer<QComboBox> backupFrequencyMinutesCombo;

    BackupListsState listsState() const;
    void switchClicked();
    void applyClicked();
    void saveNewBackupFrequency();
    void configureFoldersClicked();
    void restoreClicked();
    void startBackupTimer();
    void stopBackupTimer();
    void disoposeAllWidgets();
    void dispose() override { disoposeAllWidgets(); }

    int backupTimerStarts() const { return backupTimerStarts_; }
    bool backupTimerActive() const { return timer_ && timer_->active(); }
    QPushButton* switchButton() const { return switch_; }
    QPushButton* applyButton() const { return apply_; }
    QPushButton* restoreButton() const { return restore_; }
    QPushButton* foldersButton() const { return folders_; }
    QWidget* settingsGroup() const { return group_; }
    QLabel* statusLabel() const { return status_; }

  private:
    void showStored();
    void showSwitchState();

    FontsManager fonts_;
    PreferenceCommits commits_;
    WindowOpener openFolderChooser_;
    WindowOpener openRestoreWindow_;
    bool enableAutoBackupToggle = false;
    std::int32_t backupFrequency = 10;
    QPointer<QWidget> group_;
    QPointer<QLabel> status_, hint_, intervalLabel_;
    std::vector<QPointer<QLabel>> captions_;
    QPointer<QPushButton> switch_, apply_, folders_, restore_;
    std::unique_ptr<UiTimer> timer_;
    int backupTimerStarts_ = 0;
};

}  // namespace quillon
