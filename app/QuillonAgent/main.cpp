// QuillonAgent: the per-user desktop agent. The start-up (main) thread makes
// the one QApplication, runs the launcher and, once the agent works, the
// Qt event loop (also with no window or icon up); main never
// returns while the agent works: every end goes through AgentExit, which
// releases the single-instance lock first. SIGTERM, SIGINT and SIGHUP end the
// agent in order with exit code 0.

#include <pthread.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentCommandLine.h"
#include "agent/AgentExit.h"
#include "agent/AgentRuntime.h"
#include "agent/CommandListenerService.h"
#include "agent/EndSignals.h"
#include "agent/QuillonAgentStarter.h"
#include "agent/QuillonLauncher.h"
#include "agent/QuillonScheduler.h"
#include "agent/WindowsPolicyRefreshHelper.h"
#include "model/InstallSettings.h"
#include "platform/Log.h"
#include "platform/WorkerPool.h"
#include "status/DeviceReset.h"
#include "status/DirectoryRefreshHelper.h"
#include "windows/AccountManagementView.h"
#include "windows/BackupManagerView.h"
#include "windows/BaseView.h"
#include "windows/MediaManagementView.h"
#include "windows/QtMessageService.h"
#include "windows/QtSettingsWindows.h"
#include "windows/QtUiDispatcher.h"
#include "windows/RegistrationView.h"
#include "windows/RestoreBackup.h"
#include "windows/SystemTrayUI.h"

using namespace quillon;

namespace {

// How long an orderly end after a signal may take before the process ends anyway.
constexpr std::chrono::seconds SIGNAL_EXIT_BOUND{10};

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Whether the X display of that name accepts a connection (its cookie
// included), as the toolkit's connection would.
bool xDisplayOpens(const std::string& name) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(name.c_str(), &screen);
    const bool opened = connection != nullptr && xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) xcb_disconnect(connection);
    return opened;
}

// Where the windows go, decided before the toolkit starts. `visible` is
// false when no person can see a window: the platform chosen draws
// offscreen or nowhere ("offscreen", "minimal"), or there is no display, or
// the one named cannot be opened (a stale DISPLAY over ssh). The last two
// make the platform the offscreen one, so the agent runs headless instead
// of failing inside the toolkit.
struct WindowPlatform {
    bool visible = true;
    std::string why;  // why not visible
};

WindowPlatform chooseWindowPlatform() {
    const std::string chosen = envText("QT_QPA_PLATFORM");
    // The first of a ";" list is tried first; ":" starts the platform's options.
    const std::string first = chosen.substr(0, chosen.find_first_of(";:"));
    if (first == "offscreen" || first == "minimal" || first == "minimalegl")
        return {false, "the windows' platform \"" + first + "\" shows no window"};
    const std::string x = envText("DISPLAY");
    const bool wayland = !envText("WAYLAND_DISPLAY").empty() && QuillonAgentStarter::displayReachable();
    if (first == "xcb" || first.empty()) {
        if ((first.empty() && wayland) || (!x.empty() && xDisplayOpens(x))) return {};
    } else if (first.rfind("wayland", 0) == 0) {
        if (wayland) return {};
    } else {
        return {};  // a platform of its own (a framebuffer, a remote view)
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (x.empty()) return {false, "no display"};
    return {false, "the display \"" + x + "\" cannot be opened"};
}

}  // namespace

int main(int argc, char** argv) {
    const platform::ProgramUsage usage = agentUsage(
        "QuillonAgent", "  the per-user desktop agent (the session starts it through QuillonAgentStarter)\n");
    if (const auto answered = platform::answerHelpOrVersion(platform::wordsOf(argc, argv), usage, std::cout))
        return *answered;
    // Every thread made from here on inherits the blocked signals; only the
    // signal thread takes them.
    const sigset_t signals = blockEndSignals();
    ::signal(SIGPIPE, SIG_IGN);

    // Until the log files are open (a start that fails before) lines go to
    // standard error.
    logging::setConsole(true);
    const WindowPlatform windows = chooseWindowPlatform();
    QApplication application(argc, argv);
    // The words the toolkit left (its own options taken out).
    const std::vector<std::string> args = platform::wordsOf(argc, argv);
    // Refused before anything is set up (no profile, no logs).
    if (const auto refused = refusedAgentWords(args, usage)) return *refused;
    // An installation settings file named on purpose (or present) that cannot
    // be read is a fault of the installation, told as such with the file and
    // why: on the built-in defaults the agent would talk to other servers with
    // other keys than the administrator chose.
    if (const std::string problem = InstallSettings::problem(); !problem.empty()) {
        logging::get("QuillonAgent")->error("{}", problem);
        return AgentExit::FAILED;
    }
    // Closing the last window (the registration window) does not end the
    // agent: its loop ends through the tray seam's quit.
    QApplication::setQuitOnLastWindowClosed(false);
    if (!windows.visible) {
        logging::get("QuillonAgent")->info("No window can be seen ({}): the windows are drawn offscreen", windows.why);
    }
    auto ui = std::make_shared<QtUiDispatcher>();
    auto exit = std::make_shared<AgentExit>();
    // The running agent: its control, status feed, reset and background work.
    auto runtime = std::make_shared<AgentRuntime>(exit);
    QuillonLauncher::Options options;
    options.exit = exit;
    options.runtime = runtime;
    options.seams.scheduler = std::make_shared<QuillonScheduler>();
    options.seams.policyTimers = std::make_shared<PolicyTimers>();
    auto listener = std::make_shared<CommandListenerService>();
    options.seams.listener = listener;
    options.seams.ui = ui;
    // The notification-area icon and its menu. The menu's Exit (and a
    // signal's end) runs its sequence, then ends the loop: the launcher
    // returns and the process ends through AgentExit with code 0.
    TrayServices trayServices;
    trayServices.runInBackground = runtime->background();
    trayServices.statisticsBeforeExit = runtime->statisticsReportAtExit();
    trayServices.boundedAtExit = [rt = runtime.get()](const std::string& what, std::function<void()> step) {
        rt->runBounded(what, std::move(step), AgentRuntime::REPORT_WAIT);
    };
    trayServices.exit = [](int) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    };
    // The windows the menu opens: the settings window with the account and
    // media pages and the backup page's folder chooser.
    SettingsWindowParts settingsParts;
    // What the windows take from the agent: the launcher's status feed and
    // control (set once the launcher exists, before any window opens) and
    // the pool for their background work.
    auto agentLink = std::make_shared<AgentLink>();
    agentLink->workers = runtime->workers();
    settingsParts.agent = agentLink;
    // The decouple of every caller (menu, account page, listener) goes
    // through the tray presenter's one entry; set once the presenter exists.
    std::weak_ptr<TrayPresenter> decoupler;
    settingsParts.accountPage = [&decoupler, agentLink](QWidget* area) -> std::unique_ptr<BaseView> {
        // The page builds its account and about parts itself; its decouple
        // is the one entry (the server, the drive and the reset are its steps).
        AccountManagementView::Services services;
        services.decouple.changeAccount = [&decoupler] {
            if (auto presenter = decoupler.lock()) presenter->decoupleConfirmed();
        };
        services.workers = agentLink->workers;
        auto* page = new AccountManagementView(area, std::move(services));
        return std::make_unique<WidgetPage>(area, page, [page] { page->disposeAllAccountWidgets(); });
    };
    settingsParts.mediaPage = [agentLink](QWidget* area) -> std::unique_ptr<BaseView> {
        MediaManagementView::Services services;
        services.workers = agentLink->workers;
        return std::make_unique<WidgetPage>(area, new MediaManagementView(area, std::move(services)));
    };
    settingsParts.openFolderChooser = [agentLink](QWidget* shell) {
        BackupManagerView::Services services;
        services.workers = agentLink->workers;
        (new BackupManagerView(shell, std::move(services)))->show();
    };
    // The restore window, from the menu and from the backup page. The boxes
    // and the folder chooser live as long as the program.
    auto messages = std::make_shared<QtMessageService>();
    auto folderChooser = std::make_shared<QtFolderChooser>();
    settingsParts.openRestoreWindow = [ui, messages, folderChooser, agentLink](QWidget* shell) {
        auto* window = new RestoreBackup(shell, *ui, *messages, *folderChooser, linkedTo({}, *agentLink));
        window->setWindowTitle("Restore Backup");
        window->startRestoreBackup();
        window->openShell();
    };
    TrayWindows trayWindows;
    trayWindows.settings = std::make_shared<QtSettingsWindows>(std::move(settingsParts));
    trayWindows.restore =
        std::make_shared<QtRestoreWindows>(*ui, *messages, *folderChooser, RestoreServices{}, agentLink);
    auto trayPresenter = std::make_shared<TrayPresenter>(ui, messages, std::make_shared<QtTrayDesktop>(ui), trayWindows,
                                                         std::move(trayServices));
    decoupler = trayPresenter;
    // The window lock's file goes with the process, however it ends.
    exit->addExitHandler([trayPresenter] { trayPresenter->unlockFileUI(); });
    options.seams.tray = std::make_shared<SystemTrayUI>(ui, trayPresenter, SystemTrayUI::Options{});
    auto registration = std::make_shared<QtRegistrationSeam>(ui, agentLink->workers);
    options.seams.registration = registration;
    auto launcher = std::make_unique<QuillonLauncher>(std::move(options));
    agentLink->feed = &launcher->statusFeed();
    trayPresenter->setStatusFeed(agentLink->feed);
    agentLink->control = std::shared_ptr<AgentControl>(&launcher->control(), [](AgentControl*) {});
    // The listener's DECOUPLE (flag set, server told): the rest of the one
    // decouple, the media-hub drive and the device reset with the end 20001.
    listener->setDecoupleReset([trayPresenter] { trayPresenter->decoupleAfterServerTold(); });
    registration->attach(RegistrationLauncherLink{
        .silent = [l = launcher.get()] { return QString::fromStdString(l->isSilent()).toLower() == "silent"; },
        .leaveSilentMode = [l = launcher.get()] { l->setIsSilent(QuillonLauncher::FALSE); },
        .certName = [l = launcher.get()] { return l->certName(); },
        .exit = [exit](int code) { exit->exit(code); },
        .refreshDirectory = [] { DirectoryRefreshHelper().refreshDirectory(); },
        .hasDisplay = windows.visible,
    });

    std::thread([signals, exit, control = runtime] {
        int received = 0;
        if (sigwait(&signals, &received) != 0) return;
        logging::get("QuillonAgent")->info("Signal {}: the agent ends", received);
        control->exit();
        const auto giveUp = std::chrono::steady_clock::now() + SIGNAL_EXIT_BOUND;
        while (!exit->isExiting() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        exit->exit(AgentExit::OK);
    }).detach();

    const int code = launcher->main(args);
    exit->exit(code);
}
