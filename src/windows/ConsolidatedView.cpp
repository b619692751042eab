/*
 * Runs the settings window: a toolbar above a stack of pages, each made when first opened and kept
 * until the window closes. The constructor builds it all and undoes a standard exception on the
 * spot, so the object exists even when its window does not; a null shell_ marks that state. The
 * close box and the destructor both end in close(), which does its work once: it may ask about
 * changed settings, gives up the window lock, then takes down the toolbar, the pages and the
 * shell.
 */
#include "windows/ConsolidatedView.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <exception>

#include "agent/MessageService.h"
#include "model/PictureNames.h"
#include "model/PropertyHelper.h"
#include "platform/Log.h"
#include "windows/NotificationView.h"
#include "windows/QtMessageService.h"
#include "windows/WindowPictures.h"
#include "windows/WindowPlacement.h"
#include "windows/model/SaveQuestion.h"

namespace quillon {

namespace {
constinit const logging::FileLogger consolidatedViewLog{"ConsolidatedView"};

// Indexed by page number in setDataForCentralArea(), so there must be one entry for each MENU_
// constant, in the order of their values.
constexpr const char* PAGE_LOG[] = {
    "menu option is MENU_SYNC ", "menu option is MENU_ACTIVITY_HISTORY ", "menu option is MENU_ACCOUNT ",
    "menu option = MENU_MEDIA ", "menu option = MENU_NOTIFICATION ",
};

// The window: its close box asks the view to close (with the save question).
class SettingsShell final : public QWidget {
  public:
    // CustomizeWindowHint drops the default decorations, leaving just the title and the close box.
    // The shell has no parent, so the view must delete it.
    explicit SettingsShell(std::function<void()> onClose)
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
          onClose_(std::move(onClose)) {}
    // With the callback gone, a later close event is simply accepted.
    void forget() { onClose_ = nullptr; }

  protected:
    void closeEvent(QCloseEvent* event) override {
        if (!onClose_) {
            event->accept();
            return;
        }
        // The event is refused because the view hides and deletes the window itself.
        event->ignore();
        consolidatedViewLog()->debug("Settings window closed by the user");
        // The callback leads to ConsolidatedView::close(), which calls forget() on this same shell
        // and empties onClose_. Calling a copy keeps the running function alive until it returns.
        auto onClose = onClose_;
        onClose();
    }

  private:
    std::function<void()> onClose_;
};

// The window's close box no longer reaches the view.
void forgetClose(QWidget* shell) {
    // The cast of a null pointer gives null, so callers need not check; the constructor may get
    // here before a shell was made.
    if (auto* s = dynamic_cast<SettingsShell*>(shell)) s->forget();
}
}  // namespace

ConsolidatedView::ConsolidatedView(std::shared_ptr<WindowLock> lock, SettingsWindowParts parts)
    : parts_(std::move(parts)), uiFileLock_(std::move(lock)) {
    try {
        build();
    } catch (const std::exception& e) {
        consolidatedViewLog()->error("Exception in UIMain constructor: {}", e.what());
        consolidatedViewLog()->trace("{}", e.what());
        // Nothing half-built stays: pages (with their timers), then the window.
        disposeAllStackedCompositePagesOnShell();
        forgetClose(shell_);
        // Deleted at once, unlike in close(), since no event of the window is being handled here.
        // The toolbar goes with it as a child.
        delete shell_.data();
        shell_ = nullptr;
        releaseLock();
    }
}

ConsolidatedView::~ConsolidatedView() {
    // Asks nothing, and does nothing if the window was already closed.
    close(false);
}

// The message service must be set before generateUI(), which passes it to the pages, and it needs
// the shell first. The size is fixed only after the pages are in, so that the hint counts them.
void ConsolidatedView::build() {
    auto* shell = new SettingsShell([this] { close(true); });
    shell_ = shell;
    shell->setAttribute(Qt::WA_DeleteOnClose, false);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // On an available area of 1920 by 1040 this gives (810, 350).
        WindowPlacement::place(shell, QPoint(area.width() / 2 - 150, area.height() / 2 - 170));
    }
    shell->setAutoFillBackground(true);
    QPalette palette = shell->palette();
    palette.setColor(QPalette::Window, QColor(255, 255, 255));
    shell->setPalette(palette);
    shell->setMinimumSize(400, 470);
    auto* layout = new QVBoxLayout(shell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    shell->setWindowTitle(QString::fromStdString(PropertyHelper::values().REGVIEW_APPNAME));
    shell->setFont(fonts_.getMediumNormalFont());
    const QPixmap picture = WindowPictures::windowPicture();
    if (!picture.isNull()) shell->setWindowIcon(QIcon(picture));
    if (!parts_.messages) parts_.messages = std::make_shared<QtMessageService>(shell);
    if (parts_.agent) agent_ = *parts_.agent;

    generateUI();

    shell->adjustSize();
    // Takes the larger value in each direction: a hint of 380 by 520 becomes 400 by 520.
    const QSize size = shell->sizeHint().expandedTo(QSize(400, 470));
    // Not resizable.
    shell->setFixedSize(size);
    shell->show();
}

void ConsolidatedView::generateUI() {
    auto* bar = new QToolBar(shell_);
    toolBar_ = bar;
    bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    bar->setFont(fonts_.getMediumNormalFont());
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setIconSize(QSize(33, 33));
    bar->setMovable(false);
    shell_->layout()->addWidget(bar);
    auto* group = new QActionGroup(bar);
    group->setExclusive(true);

    notificationToolItem_ = new QAction(QStringLiteral("  Notifications  "), bar);
    notificationToolItem_->setToolTip(QStringLiteral("Notifications"));
    notificationToolItem_->setCheckable(true);
    if (QPixmap p = WindowPictures::picture(PictureNames::SYNC_PAGE, 33); !p.isNull())
        notificationToolItem_->setIcon(QIcon(p));
    group->addAction(notificationToolItem_);
    bar->addAction(notificationToolItem_);
    // setChecked() does not emit triggered, so this marks the button without opening its page; the
    // loop at the end does that.
    notificationToolItem_->setChecked(true);
    // The lambda holds a bare this. The connection ends when the action is deleted, which close()
    // does before the view is gone.
    QObject::connect(notificationToolItem_.data(), &QAction::triggered,
                     [this] { setDataForCentralArea(MENU_NOTIFICATION); });

    accountToolItem_ = new QAction(QStringLiteral("  Account  "), bar);
    accountToolItem_->setToolTip(QStringLiteral("Account"));
    accountToolItem_->setCheckable(true);
    if (QPixmap p = WindowPictures::picture(PictureNames::ACCOUNT_PAGE, 33); !p.isNull()) {
        QIcon icon(p);
        icon.addPixmap(p, QIcon::Active);
        accountToolItem_->setIcon(icon);
    }
    group->addAction(accountToolItem_);
    bar->addAction(accountToolItem_);
    QObject::connect(accountToolItem_.data(), &QAction::triggered, [this] { setDataForCentralArea(MENU_ACCOUNT); });

    // Makes these four pages up front, so the save question finds the backup and sync pages even
    // if the user opened neither. The last one stays on top and matches the checked button. The
    // media page is not made here.
    for (int page : {MENU_ACCOUNT, MENU_BACKUP, MENU_SETTINGS, MENU_NOTIFICATION}) setDataForCentralArea(page);
}

// A factory from parts_ wins over the built-in page. When neither yields one, an empty page is
// used, so the result is not null and callers can use it directly.
std::unique_ptr<BaseView> ConsolidatedView::makePage(int number) {
    QWidget* area = centerWizardPanel_;
    auto use = [&](const PageFactory& factory) -> std::unique_ptr<BaseView> {
        if (!factory) return nullptr;
        return factory(area);
    };
    std::unique_ptr<BaseView> page;
    switch (number) {
        case MENU_SETTINGS:
            page = use(parts_.syncPage);
            if (!page) page = std::make_unique<SyncPreferencesView>(area, parts_.messages, agent_);
            break;
        case MENU_BACKUP:
            page = use(parts_.backupPage);
            if (!page) {
                page = std::make_unique<BackUpPreferencesView>(area, parts_.messages, agent_, parts_.openFolderChooser,
                                                               parts_.openRestoreWindow);
            }
            break;
        case MENU_ACCOUNT:
            page = use(parts_.accountPage);
            break;
        case MENU_MEDIA:
            page = use(parts_.mediaPage);
            break;
        default:
            page = use(parts_.statusPage);
            if (!page) page = std::make_unique<NotificationView>(area, agent_);
            break;
    }
    if (!page) page = std::make_unique<EmptyPage>(area);
    return page;
}

void ConsolidatedView::setDataForCentralArea(int number) {
    // Also ignores calls after the window has closed, when shell_ is null.
    if (number < MENU_SETTINGS || number > MENU_NOTIFICATION || !shell_) return;
    if (!centerWizardPanel_) {
        auto* area = new QFrame(shell_);
        area->setFrameShape(QFrame::Box);
        centerWizardPanel_ = area;
        centerWizardLayout_ = new QStackedLayout(area);
        centerWizardLayout_->setContentsMargins(0, 0, 0, 0);
        // The cast relies on build() giving the shell a QVBoxLayout. The stretch of 1 hands the
        // spare height to the pages, not the toolbar.
        static_cast<QVBoxLayout*>(shell_->layout())->addWidget(area, 1);
    }
    consolidatedViewLog()->info("{}", PAGE_LOG[number]);
    auto& page = pages_[static_cast<std::size_t>(number)];
    // A page is reused on later visits, so what the user changed in it survives switching.
    if (!page) page = makePage(number);
    // The guarded layout is read once: each read may find it gone.
    QStackedLayout* layout = centerWizardLayout_;
    if (QWidget* top = page->getBaseGroup(); top && layout) {
        // indexOf() is -1 for a page not yet in the stack, so reopening one does not add it twice.
        if (layout->indexOf(top) < 0) layout->addWidget(top);
        layout->setCurrentWidget(top);
    }
    if (number == MENU_BACKUP) {
        // The cast fails for a page of another type from a factory, and then no timer is started.
        if (auto* backup = dynamic_cast<BackUpPreferencesView*>(page.get())) backup->startBackupTimer();
    }
    if (number == MENU_NOTIFICATION) {
        if (auto* status = dynamic_cast<NotificationView*>(page.get())) status->startNotificationTimerTask();
    }
}

// Null for a number out of range and for a page not yet made or already disposed.
BaseView* ConsolidatedView::page(int number) const {
    if (number < 0 || number > MENU_NOTIFICATION) return nullptr;
    return pages_[static_cast<std::size_t>(number)].get();
}

NotificationView* ConsolidatedView::notificationPage() const {
    return dynamic_cast<NotificationView*>(page(MENU_NOTIFICATION));
}
SyncPreferencesView* ConsolidatedView::preferencesPage() const {
    return dynamic_cast<SyncPreferencesView*>(page(MENU_SETTINGS));
}
BackUpPreferencesView* ConsolidatedView::backUpFolderView() const {
    return dynamic_cast<BackUpPreferencesView*>(page(MENU_BACKUP));
}

QWidget* ConsolidatedView::topPage() const {
    return centerWizardLayout_ ? centerWizardLayout_->currentWidget() : nullptr;
}

// Must run while the pages still exist. A page that is missing, of another type, or without its
// frequency combos is passed as an empty state.
void ConsolidatedView::askWhetherSettingsChangesAreToBeApplied() {
    std::optional<SyncListsState> sync;
    std::optional<BackupListsState> backup;
    if (auto* p = preferencesPage(); p && p->syncFrequencyHoursCombo && p->syncFrequencyMinutesCombo) {
        sync = p->listsState();
    }
    if (auto* p = backUpFolderView();
        p && p->backupFrequencyDaysCombo && p->backupFrequencyHoursCombo && p->backupFrequencyMinutesCombo) {
        backup = p->listsState();
    }
    if (parts_.messages) {
        SaveQuestion::ask(*parts_.messages, PropertyHelper::values().REGVIEW_APPNAME, sync, backup);
    }
}

void ConsolidatedView::releaseLock() {
    if (!uiFileLock_) return;
    // A failed release is logged and does not stop the closing that called it.
    try {
        uiFileLock_->release();
    } catch (const std::exception& e) {
        consolidatedViewLog()->error("Exception when trying to release ui File Lock {}", e.what());
    }
    // Released once: the lock object may be taken again by the next window.
    uiFileLock_.reset();
}

void ConsolidatedView::close(bool askToSave) {
    if (!shell_) return;
    if (askToSave) askWhetherSettingsChangesAreToBeApplied();
    releaseLock();
    disposeAllToolBarWidgets();
    disposeAllStackedCompositePagesOnShell();
    QWidget* shell = shell_;
    // Cleared before the shell is deleted, so a repeated close() stops at its first line and no
    // page can be opened any more.
    shell_ = nullptr;
    // The shell can outlive the view until the event loop deletes it, so it must not call back
    // into the view.
    forgetClose(shell);
    if (shell) {
        shell->hide();
        // The window may be in its own close event: deleted when the loop next runs.
        shell->deleteLater();
    }
    consolidatedViewLog()->info("Disposed all fields");
}

// The actions are children of the toolbar and go before it. The guarded pointers turn null by
// themselves, and deleting a null one does nothing.
void ConsolidatedView::disposeAllToolBarWidgets() {
    fonts_.disposeFonts();
    delete notificationToolItem_.data();
    delete accountToolItem_.data();
    delete toolBar_.data();
}

void ConsolidatedView::disposeAllStackedCompositePagesOnShell() {
    for (int number : {MENU_SETTINGS, MENU_BACKUP, MENU_ACCOUNT, MENU_MEDIA, MENU_NOTIFICATION}) {
        auto& page = pages_[static_cast<std::size_t>(number)];
        if (!page) continue;
        // BaseView's destructor does not delete the page's widgets; dispose() does, so it must
        // come before reset(). Pages not made are skipped, which lets the constructor use this
        // after a partial build.
        page->dispose();
        page.reset();
    }
}

}  // namespace quillon
