// QuillonAgent: the per-user desktop agent. The start-up (main) thread makes
// the one QApplication, runs the launcher and, once the agent works, the
// Qt event loop (also with no window or icon up); main never
// returns while the agent works: every end goes through AgentExit, which
// releases the single-instance lock first. SIGTERM, SIGINT and SIGHUP end the
// agent in order with exit code 0.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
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

// How long one look at a display or a platform may take: a display that
// accepts a connection and never answers (a forwarded display whose far end
// hangs) counts as one that cannot be opened.
constexpr std::chrono::seconds PLATFORM_PROBE_BOUND{5};

// An end signal that came while the start looked at its platforms: the
// agent ends at once, as a signal before the agent works ends it.
[[noreturn]] void endedWhileStarting(int received) {
    std::cerr << "Signal " << received << " during the start: the agent ends\n";
    std::_Exit(0);
}

// Runs `probe` in a child process and tells whether it ended with 0 within
// PLATFORM_PROBE_BOUND. The end signals (blocked in this thread) are watched
// meanwhile: one of them ends the agent, the child killed first. Called
// before any other thread exists.
bool probeInChild(const sigset_t& endSignals, const std::function<int()>& probe) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // Nothing of the probe's (a toolkit that cannot start aborts and
        // complains) reaches the agent's output or leaves a core file.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull >= 0) {
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        std::_Exit(probe());
    }
    const int childFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    const int signalFd = ::signalfd(-1, &endSignals, SFD_CLOEXEC);
    const auto giveUp = std::chrono::steady_clock::now() + PLATFORM_PROBE_BOUND;
    int status = 0;
    bool ended = false;
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd watched[2] = {{childFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
        // Without a process descriptor (an old kernel) the child is asked
        // for every 50 ms.
        const int ready = ::poll(watched, 2, childFd < 0 ? std::min<long>(left, 50) : static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        if (signalFd >= 0 && (watched[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            const int received =
                ::read(signalFd, &info, sizeof info) == sizeof info ? static_cast<int>(info.ssi_signo) : SIGTERM;
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            endedWhileStarting(received);
        }
        ended = ::waitpid(child, &status, WNOHANG) == child;
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    if (childFd >= 0) ::close(childFd);
    if (signalFd >= 0) ::close(signalFd);
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the X display of that name accepts a connection (its cookie
// included) and answers it within the bound, as the toolkit's connection
// would.
bool xDisplayOpens(const sigset_t& endSignals, const std::string& name) {
    return probeInChild(endSignals, [&name] {
        int screen = 0;
        xcb_connection_t* connection = xcb_connect(name.c_str(), &screen);
        const bool opened = connection != nullptr && xcb_connection_has_error(connection) == 0;
        if (connection != nullptr) xcb_disconnect(connection);
        return opened ? 0 : 1;
    });
}

// Whether the toolkit starts on that platform (its plugin is installed and
// its display, if it has one, answers) within the bound.
bool platformStarts(const sigset_t& endSignals, const std::string& entry) {
    return probeInChild(endSignals, [&entry] {
        ::setenv("QT_QPA_PLATFORM", entry.c_str(), 1);
        int argc = 1;
        char name[] = "QuillonAgent";
        char* argv[] = {name, nullptr};
        QGuiApplication probe(argc, argv);
        return 0;
    });
}

// Where the windows go, decided before the toolkit starts. `visible` is
// false when no person can see a window: the platform chosen draws
// offscreen or nowhere ("offscreen", "minimal"), or no platform named (or,
// with none named, neither Wayland nor X) can show one: no display, a
// display that cannot be opened or does not answer (a stale or hanging
// DISPLAY over ssh), a platform whose plugin is missing or that cannot
// start. Then the platform is the offscreen one, so the agent runs headless
// instead of failing inside the toolkit.
struct WindowPlatform {
    bool visible = true;
    std::string why;  // why not visible
};

WindowPlatform chooseWindowPlatform(const sigset_t& endSignals) {
    const std::string chosen = envText("QT_QPA_PLATFORM");
    // The entries of a ";" list are tried in order, as the toolkit does; ":"
    // starts an entry's options. None named: Wayland where a session names
    // its socket, then X.
    std::vector<std::string> entries;
    for (std::size_t from = 0; from <= chosen.size();) {
        const std::size_t end = std::min(chosen.find(';', from), chosen.size());
        if (end > from) entries.push_back(chosen.substr(from, end - from));
        from = end + 1;
    }
    const bool named = !entries.empty();
    if (!named) {
        if (!envText("WAYLAND_DISPLAY").empty()) entries.emplace_back("wayland");
        entries.emplace_back("xcb");
    }
    const std::string x = envText("DISPLAY");
    std::vector<std::string> tried;
    for (const std::string& entry : entries) {
        const std::string platform = entry.substr(0, entry.find(':'));
        if (platform == "offscreen" || platform == "minimal" || platform == "minimalegl") {
            ::setenv("QT_QPA_PLATFORM", entry.c_str(), 1);
            return {false, "the windows' platform \"" + platform + "\" shows no window"};
        }
        bool starts = false;
        if (platform == "xcb") {
            starts = !x.empty() && xDisplayOpens(endSignals, x);
            if (!starts) tried.push_back(x.empty() ? "no display" : "the display \"" + x + "\" cannot be opened");
        } else if (platform.rfind("wayland", 0) == 0 &&
                   (envText("WAYLAND_DISPLAY").empty() || !QuillonAgentStarter::displayReachable())) {
            tried.push_back("the Wayland display \"" + envText("WAYLAND_DISPLAY") + "\" cannot be reached");
        } else {
            starts = platformStarts(endSignals, entry);
            if (!starts) tried.push_back("the windows' platform \"" + platform + "\" cannot start");
        }
        if (starts) {
            ::setenv("QT_QPA_PLATFORM", entry.c_str(), 1);
            return {};
        }
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string why;
    for (const std::string& reason : tried) why += (why.empty() ? "" : ", ") + reason;
    return {false, why};
}

// Who ends the agent on a signal, once the agent is there to end; before
// that, a signal ends the start at once.
struct EndHandoff {
    std::mutex mutex;
    std::function<void(int)> handler;
};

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
    const WindowPlatform windows = chooseWindowPlatform(signals);
    // From here on the signal thread takes the end signals: the toolkit's
    // start and the launcher's may wait on a display or the network.
    auto endHandoff = std::make_shared<EndHandoff>();
    std::thread([signals, endHandoff] {
        int received = 0;
        if (sigwait(&signals, &received) != 0) return;
        std::function<void(int)> handler;
        {
            std::lock_guard lock(endHandoff->mutex);
            handler = endHandoff->handler;
        }
        if (!handler) endedWhileStarting(received);
        handler(received);
    }).detach();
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

    {
        std::lock_guard lock(endHandoff->mutex);
        endHandoff->handler = [exit, control = runtime](int received) {
            logging::get("QuillonAgent")->info("Signal {}: the agent ends", received);
            control->exit();
            const auto giveUp = std::chrono::steady_clock::now() + SIGNAL_EXIT_BOUND;
            while (!exit->isExiting() && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            exit->exit(AgentExit::OK);
        };
    }

    const int code = launcher->main(args);
    exit->exit(code);
}
