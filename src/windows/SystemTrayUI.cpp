/*
 * Runs the agent's tray icon: the picture, the menu, the balloon and the busy animation, plus the
 * desktop calls for folders, addresses and the clipboard. The presenter supplies the menu entries
 * and receives the clicks. loadSystemTray() tries to show the icon, keeps polling if the desktop
 * has no tray yet, and then runs the application's event loop until exit. Objects must be owned by
 * a shared_ptr, since callbacks take weak or shared references to them. Work that touches widgets
 * from other threads is posted through the UI dispatcher.
 */
#include "windows/SystemTrayUI.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QImageReader>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "model/PictureFiles.h"
#include "model/PropertyHelper.h"
#include "model/SyncConstants.h"
#include "platform/Log.h"
#include "status/UIHelper.h"
#include "windows/QtText.h"
#include "windows/QtUiDispatcher.h"
#include "windows/UiTimer.h"

namespace quillon {

namespace {

constinit const logging::FileLogger systemTrayUILog{"SystemTrayUI"};

// The picture shown when the icon's file cannot be read: a plain badge, so
// that the icon is there to click all the same.
QPixmap fallbackPicture(int size) {
    QPixmap pixmap(size, size);
    // A new pixmap has undefined contents, so it is cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1f, 0x6f, 0xb5));
    painter.setPen(Qt::NoPen);
    // Leaves a one-pixel margin for the smoothed edge: size 16 gives a circle 14 wide, starting at
    // 1.
    painter.drawEllipse(1, 1, size - 2, size - 2);
    return pixmap;
}

// Returns a null pixmap when the file cannot be loaded; callers test for it. The proportions are
// kept, so a 64 by 32 picture at size 16 becomes 16 by 8.
QPixmap scaledPicture(const std::string& path, int size) {
    QPixmap pixmap;
    if (!pixmap.load(qs(PictureFiles::locate(path).string()))) return {};
    return pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

SystemTrayUI::SystemTrayUI(std::shared_ptr<QtUiDispatcher> ui, std::shared_ptr<TrayPresenter> presenter,
                           Options options)
    : ui_(std::move(ui)), presenter_(std::move(presenter)), options_(std::move(options)) {
    if (options_.iconPath.empty()) options_.iconPath = SyncConstants::SYNCING_IMAGE();
    if (options_.animationPath.empty()) options_.animationPath = SyncConstants::CURRENTLY_SYNCING_IMAGE();
}

SystemTrayUI::~SystemTrayUI() {
    presenter_->stopTimer();
    // The poll timer has no parent, so it is deleted here unless it has already removed itself.
    if (poll_) delete poll_.data();
}

bool SystemTrayUI::trayAvailable() const {
    return options_.trayAvailable ? options_.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

// Can be repeated: an existing icon gives true at once, and without a tray it returns false before
// creating anything, so the poll can simply call it again.
bool SystemTrayUI::showIcon() {
    if (icon_) return true;
    if (!trayAvailable()) return false;
    const auto& whiteLabel = PropertyHelper::values();
    const auto entries = presenter_->buildMenu(shared_from_this());

    QPixmap picture = scaledPicture(options_.iconPath, UIHelper::TRAY_PICTURE_SIZE);
    if (picture.isNull()) {
        systemTrayUILog()->error("The tray picture cannot be read: {}", options_.iconPath);
        picture = fallbackPicture(UIHelper::TRAY_PICTURE_SIZE);
    }
    systemTrayUILog()->info("Before loading systray icon>>>>>");
    icon_ = std::make_unique<QSystemTrayIcon>(QIcon(picture));
    icon_->setToolTip(qs(whiteLabel.SYSTRAY_TOOLTIP_LABEL));
    systemTrayUILog()->info("After loading systray icon>>>>>");

    menu_ = std::make_unique<QMenu>();
    actions_.clear();
    addEntries(menu_.get(), entries);
    icon_->setContextMenu(menu_.get());
    // A weak reference, because this object owns the icon and the icon owns the connected
    // function; a shared one would keep both alive for ever.
    std::weak_ptr<SystemTrayUI> self = weak_from_this();
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, [self](QSystemTrayIcon::ActivationReason reason) {
        auto tray = self.lock();
        if (!tray) return;
        if (reason == QSystemTrayIcon::DoubleClick) tray->presenter_->openFolderFromIcon();
        if (reason == QSystemTrayIcon::Context) tray->presenter_->menuDetected();
    });
    icon_->show();
    // The balloon shows once at every start.
    showBalloon(whiteLabel.SYSTRAY_BALLOONTIP_LABEL, whiteLabel.SYSTRAY_BALLOONTIP_BELOW_LABEL);
    // The refresh comes in the event loop: its jobs run there anyway.
    presenter_->startTimer(std::make_shared<UiTicker>(ui_));
    systemTrayUILog()->info("Systray loading and listeners attached");
    UIHelper::setSystemTrayUI(shared_from_this(), ui_);
    return true;
}

// Works recursively: an entry with children becomes a submenu, and only entries without children
// are connected to the presenter. Both kinds are recorded in actions_, so setItem() can change a
// submenu's title too. If an item occurs twice, the later action replaces the earlier one in the
// map.
void SystemTrayUI::addEntries(QMenu* menu, const std::vector<TrayMenuEntry>& entries) {
    for (const auto& entry : entries) {
        QAction* action = nullptr;
        if (!entry.children.empty()) {
            QMenu* sub = menu->addMenu(qs(entry.state.text));
            addEntries(sub, entry.children);
            action = sub->menuAction();
        } else {
            action = menu->addAction(qs(entry.state.text));
            std::weak_ptr<TrayPresenter> presenter = presenter_;
            QObject::connect(action, &QAction::triggered, [presenter, item = entry.item] {
                if (auto p = presenter.lock()) p->handle(item);
            });
        }
        action->setEnabled(entry.state.enabled);
        actions_[entry.item] = action;
    }
}

// Does not return until the event loop ends; what follows exec() is the shutdown.
void SystemTrayUI::loadSystemTray() {
    if (!showIcon()) {
        systemTrayUILog()->info("No notification area yet: asked again every {} ms for {} ms",
                                options_.trayPoll.count(), options_.trayWait.count());
        auto* timer = new QTimer();
        poll_ = timer;
        // A steady clock keeps the deadline right when the system time is changed. With a poll of
        // 2 s and a wait of 60 s, tries go on until the first tick at or after 60 s, and that tick
        // still tries before giving up.
        const auto giveUp = std::chrono::steady_clock::now() + options_.trayWait;
        timer->setInterval(static_cast<int>(options_.trayPoll.count()));
        std::weak_ptr<SystemTrayUI> self = weak_from_this();
        QObject::connect(timer, &QTimer::timeout, [self, timer, giveUp] {
            auto tray = self.lock();
            if (!tray) return;
            // Checked first, so that no icon appears while the agent is already exiting.
            if (tray->presenter_->exiting()) {
                timer->deleteLater();
                return;
            }
            if (tray->showIcon()) {
                // The timer is inside its own signal here, so it must not be deleted directly.
                timer->deleteLater();
            } else if (std::chrono::steady_clock::now() >= giveUp) {
                systemTrayUILog()->info("No notification area: the agent works on without an icon");
                timer->deleteLater();
            }
        });
        timer->start();
    }
    // The start-up's lines are on disk before the agent goes idle.
    logging::flush();
    QApplication::exec();
    presenter_->stopTimer();
    systemTrayUILog()->info("Clean Exit Dispose All Objects");
    // The loop has ended, so a poll timer that is still waiting is deleted directly.
    if (poll_) delete poll_.data();
    disposeIcon();
}

// Callable from any thread. On the UI thread the windows are dealt with before it returns; from
// another thread the work is only queued, and the shared reference keeps this object alive until
// it has run.
void SystemTrayUI::disposeSystrayUIShells() {
    auto work = [self = shared_from_this()] { self->disposeShells(); };
    if (ui_->isUiThread()) {
        work();
    } else {
        ui_->post(work);
    }
}

void SystemTrayUI::quit() {
    // Unlike disposeSystrayUIShells(), this goes through post() on the UI thread as well.
    ui_->post([self = shared_from_this()] { self->presenter_->exitApplication(false); });
}

// An estimate by time, as the tray icon does not report when a balloon disappears. With a balloon
// time of 10 s it stays true for 10 s, even if the user dismisses the balloon sooner.
bool SystemTrayUI::isBalloonVisible() const {
    return std::chrono::steady_clock::now() < balloonUntil_;
}

void SystemTrayUI::showBalloon(const std::string& title, const std::string& message) {
    if (!icon_) return;
    icon_->showMessage(qs(title), qs(message), QSystemTrayIcon::Information,
                       static_cast<int>(options_.balloonTime.count()));
    balloonUntil_ = std::chrono::steady_clock::now() + options_.balloonTime;
}

// The result says whether the picture could be read, not whether it is on show: without an icon it
// is still true. An unreadable file leaves the current picture in place.
bool SystemTrayUI::setPicture(const std::string& path, int size) {
    const QPixmap picture = scaledPicture(path, size);
    if (picture.isNull()) return false;
    if (icon_) icon_->setIcon(QIcon(picture));
    return true;
}

void SystemTrayUI::showFrame(std::size_t index) {
    if (!framesLoaded_) {
        // Set before reading, so that an unreadable animation is tried and logged once and not
        // again for every frame.
        framesLoaded_ = true;
        QImageReader reader(qs(PictureFiles::locate(options_.animationPath).string()));
        while (reader.canRead()) {
            const QImage frame = reader.read();
            // A damaged frame ends the reading, but the frames before it remain usable.
            if (frame.isNull()) break;
            frames_.push_back(QPixmap::fromImage(frame).scaled(UIHelper::TRAY_PICTURE_SIZE, UIHelper::TRAY_PICTURE_SIZE,
                                                               Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
        if (frames_.empty()) systemTrayUILog()->error("The busy animation cannot be read: {}", options_.animationPath);
    }
    // An index beyond the loaded frames leaves the picture alone: with 8 frames, 7 is the last
    // that counts.
    if (icon_ && index < frames_.size()) icon_->setIcon(QIcon(frames_[index]));
}

void SystemTrayUI::closeSettingsWindow() {
    presenter_->closeSettingsWindow();
}

void SystemTrayUI::disposeShells() {
    presenter_->disposeSystrayUIShells();
    // Any other window the menu opened (the restore window) goes too.
    QApplication::closeAllWindows();
    if (icon_) icon_->hide();
}

// Items without an action are ignored, which includes every call before the menu has been built.
void SystemTrayUI::setItem(TrayItem item, const ItemState& state) {
    auto it = actions_.find(item);
    if (it == actions_.end()) return;
    it->second->setEnabled(state.enabled);
    it->second->setText(qs(state.text));
}

void SystemTrayUI::setToolTip(const std::string& text) {
    if (icon_) icon_->setToolTip(qs(text));
}

void SystemTrayUI::disposeIcon() {
    if (icon_) icon_->hide();
    if (menu_) menu_->hide();
    // The widgets go with the loop's end; the actions stay valid until then.
}

QSystemTrayIcon* SystemTrayUI::icon() const {
    return icon_.get();
}

QMenu* SystemTrayUI::menu() const {
    return menu_.get();
}

QAction* SystemTrayUI::action(TrayItem item) const {
    auto it = actions_.find(item);
    return it == actions_.end() ? nullptr : it->second;
}

// ---- Desktop ---------------------------------------------------------------------------

namespace {

// Opens the address with the desktop's handler; when there is none (no
// xdg-open, no program for the kind of address) a box says so and shows the
// address, so that the user can open it by hand.
bool openOrSay(const QUrl& url) {
    if (QDesktopServices::openUrl(url)) return true;
    systemTrayUILog()->error("The desktop could not open the address");
    // A local file is shown as a plain path, which is easier to use by hand than its file address.
    const QString shown = url.isLocalFile() ? url.toLocalFile() : url.toString();
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Cannot Open"),
                                QStringLiteral("The desktop has no program to open\n%1").arg(shown), QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setObjectName(QStringLiteral("linkNotOpened"));
    // open() returns at once, unlike exec(), so the caller is not held up; the box has no parent
    // and deletes itself on closing.
    box->open();
    return false;
}

// From another thread, true means only that the request was queued: whether the desktop opened it
// is not known yet. An invalid address gives false on either thread.
bool openOnUiThread(QtUiDispatcher& ui, QUrl url) {
    if (!url.isValid()) return false;
    if (ui.isUiThread()) return openOrSay(url);
    ui.post([url] { openOrSay(url); });
    return true;
}

}  // namespace

bool QtTrayDesktop::openFolder(const std::string& path) {
    // fromLocalFile() treats the text as a path, so a "#" or "%" in a folder name stays part of
    // the name.
    return openOnUiThread(*ui_, QUrl::fromLocalFile(qs(path)));
}

bool QtTrayDesktop::openUrl(const std::string& address) {
    // Strict parsing makes a malformed address invalid, where the default mode would try to repair
    // it; the call then returns false.
    return openOnUiThread(*ui_, QUrl(qs(address), QUrl::StrictMode));
}

bool QtTrayDesktop::openMail(const std::string& link) {
    return openOnUiThread(*ui_, QUrl(qs(link), QUrl::StrictMode));
}

void QtTrayDesktop::setClipboard(const std::string& text) {
    // The clipboard may only be used on the UI thread. The text is captured by copy, since a
    // posted call can run after the caller's string has gone.
    auto set = [text] { QGuiApplication::clipboard()->setText(qs(text)); };
    if (ui_->isUiThread()) {
        set();
    } else {
        ui_->post(set);
    }
}

}  // namespace quillon
