#pragma once
// The notification-area icon: a QSystemTrayIcon with its QMenu, built from
// the TrayPresenter's menu and driven by it. It is the launcher's tray seam
// (its loop is the Qt event loop of the main thread) and the tray bridge's
// view (UIHelper: balloons, pictures, the busy animation).
//
// No notification area: the desktop is asked once a second, up to 30 s
// (an autostart often comes before the panel); the icon appears as soon as
// one is there. Until then, or when none comes, the agent works on in the
// event loop with no icon.

#include <QPixmap>
#include <QPointer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentSeams.h"
#include "agent/TrayPresenter.h"
#include "status/TrayView.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace quillon {

class QtUiDispatcher;

class SystemTrayUI final : public TraySeam,
                           public TrayView,
                           public TrayMenuView,
                           public std::enable_shared_from_this<SystemTrayUI> {
  public:
    struct Options {
        // How long and how often the desktop is asked for a notification area.
        std::chrono::milliseconds trayWait{30000};
        std::chrono::milliseconds trayPoll{1000};
        // Empty: QSystemTrayIcon::isSystemTrayAvailable.
        std::function<bool()> trayAvailable;
        // The pictures (empty: the white-label ones).
        std::string iconPath;
        std::string animationPath;
        // How long a balloon stays up.
        std::chrono::milliseconds balloonTime{10000};
    };

    // On the main thread, after the QApplication.
    SystemTrayUI(std::shared_ptr<QtUiDispatcher> ui, std::shared_ptr<TrayPresenter> presenter, Options options);
    ~SystemTrayUI() override;

    // ---- TraySeam -------------------------------------------------------------------
    // Shows the icon (now or once a notification area appears) and runs the
    // event loop until it is quit.
    void loadSystemTray() override;
    // Closes the settings window, releases the window lock and hides the icon.
    void disposeSystrayUIShells() override;
    // A signal's end: the Exit sequence without the settings window's
    // question; the loop ends after it.
    void quit() override;

    // ---- TrayView (user-interface thread) --------------------------------------------
    bool isBalloonVisible() const override;
    void showBalloon(const std::string& title, const std::string& message) override;
    bool setPicture(const std::string& path, int size) override;
    void showFrame(std::size_t index) override;
    void closeSettingsWindow() override;
    void disposeShells() override;

    // ---- TrayMenuView (user-interface thread) ----------------------------------------
    void setItem(TrayItem item, const ItemState& state) override;
    void setToolTip(const std::string& text) override;
    void disposeIcon() override;

    // Builds the icon, its balloon and its menu, starts the refresh and
    // registers with the tray bridge; false (nothing built) when the desktop
    // has no notification area. Main thread.
    bool showIcon();

    // The widgets (tests).
    QSystemTrayIcon* icon() const;
    QMenu* menu() const;
    QAction* action(TrayItem item) const;

  private:
    void addEntries(QMenu* menu, const std::vector<TrayMenuEntry>& entries);
    bool trayAvailable() const;

    std::shared_ptr<QtUiDispatcher> ui_;
    std::shared_ptr<TrayPresenter> presenter_;
    Options options_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::map<TrayItem, QAction*> actions_;
    QPointer<QTimer> poll_;
    std::vector<QPixmap> frames_;
    bool framesLoaded_ = false;
    std::chrono::steady_clock::time_point balloonUntil_{};
};

// The desktop's handlers through QDesktopServices and the clipboard; calls
// from other threads are handed to the user-interface thread.
class QtTrayDesktop final : public TrayDesktop {
  public:
    explicit QtTrayDesktop(std::shared_ptr<QtUiDispatcher> ui) : ui_(std::move(ui)) {}
    bool openFolder(const std::string& path) override;
    bool openUrl(const std::string& address) override;
    bool openMail(const std::string& link) override;
    void setClipboard(const std::string& text) override;

  private:
    std::shared_ptr<QtUiDispatcher> ui_;
};

}  // namespace quillon
