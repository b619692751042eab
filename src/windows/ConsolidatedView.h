#pragma once
// The settings window: a tool bar ("  Notifications  ", "  Account  ") over a
// page area that shows one page at a time. It is built holding the window
// lock and releases the lock once, when it closes, or when its building
// fails (then nothing of it remains: no window, no timer).

#include <QAction>
#include <QPointer>
#include <QStackedLayout>
#include <QToolBar>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "agent/WindowLock.h"
#include "windows/BaseView.h"
#include "windows/FontsManager.h"
#include "windows/PreferencesViews.h"
#include "windows/model/IntervalLists.h"
#include "windows/model/StatusPageModel.h"

namespace quillon {

class MessageService;
class NotificationView;

// Builds a page in the page area.
using PageFactory = std::function<std::unique_ptr<BaseView>(QWidget* pageArea)>;

// What the settings window needs from outside. Absent members take their
// defaults: Qt boxes on the window, the real pages; an absent account or
// media page is empty, absent window openers do nothing. The status and the
// actions (Sync Now, the timer re-arms) go through the agent link, read when
// the window opens.
struct SettingsWindowParts {
    std::shared_ptr<MessageService> messages;
    std::shared_ptr<const AgentLink> agent;
    // The backup page's "Configure folders for backup" and "Restore Backed-up device".
    WindowOpener openFolderChooser;
    WindowOpener openRestoreWindow;
    // Pages 2 (account) and 3 (media).
    PageFactory accountPage;
    PageFactory mediaPage;
    // Replacements of the built-in pages 0, 1 and 4 (tests).
    PageFactory syncPage;
    PageFactory backupPage;
    PageFactory statusPage;
};

class ConsolidatedView {
  public:
    static constexpr int MENU_SETTINGS = 0;
    static constexpr int MENU_BACKUP = 1;
    static constexpr int MENU_ACCOUNT = 2;
    static constexpr int MENU_MEDIA = 3;
    static constexpr int MENU_NOTIFICATION = 4;

    // Builds and opens the window. A failure is logged ("Exception in UIMain
    // constructor: "); the window is then not open and the lock released.
    ConsolidatedView(std::shared_ptr<WindowLock> lock, SettingsWindowParts parts = {});
    ~ConsolidatedView();
    ConsolidatedView(const ConsolidatedView&) = delete;
    ConsolidatedView& operator=(const ConsolidatedView&) = delete;

    // Puts page 0 to 4 on top, building it first; other numbers change nothing.
    void setDataForCentralArea(int page);
    // Closes the window; with askToSave the save question comes first. A
    // second close does nothing.
    void close(bool askToSave);

    bool isOpen() const { return shell_ != nullptr; }
    QWidget* shell() const { return shell_; }
    QToolBar* toolBar() const { return toolBar_; }
    QAction* notificationToolItem() const { return notificationToolItem_; }
    QAction* accountToolItem() const { return accountToolItem_; }
    BaseView* page(int number) const;
    NotificationView* notificationPage() const;
    SyncPreferencesView* preferencesPage() const;
    BackUpPreferencesView* backUpFolderView() const;
    // The page on top.
    QWidget* topPage() const;

  private:
    void build();
    void generateUI();
    void askWhetherSettingsChangesAreToBeApplied();
    void disposeAllToolBarWidgets();
    void disposeAllStackedCompositePagesOnShell();
    void releaseLock();
    std::unique_ptr<BaseView> makePage(int number);

    SettingsWindowParts parts_;
    AgentLink agent_;
    std::shared_ptr<WindowLock> uiFileLock_;
    FontsManager fonts_;
    QPointer<QWidget> shell_;
    QPointer<QToolBar> toolBar_;
    QPointer<QAction> notificationToolItem_;
    QPointer<QAction> accountToolItem_;
    QPointer<QWidget> centerWizardPanel_;
    QPointer<QStackedLayout> centerWizardLayout_;
    std::array<std::unique_ptr<BaseView>, 5> pages_;
};

}  // namespace quillon
