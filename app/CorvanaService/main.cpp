// CorvanaService: the system service beside the desktop agents. Runs in the
// foreground under systemd (Type=notify): binds the command channel, logs and
// tells systemd the bound endpoint ("listening on ..."), serves until
// SIGTERM or SIGINT, and exits 0 after a stop; a failed start exits non-zero so
// that systemd restarts it. It takes no words: --help and --version answer
// without starting anything, any other word is refused (exit 2).

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "model/InstallSettings.h"
#include "platform/CommandLine.h"
#include "platform/Log.h"
#include "service/Hwserver2.h"
#include "service/ServiceConfig.h"
#include "service/ServiceEvents.h"

using namespace quillon;

int main(int argc, char** argv) {
    const platform::ProgramUsage usage{
        "CorvanaService", "",
        "  the system service: serves the local command channel in the foreground (systemd Type=notify)\n"
        "  until SIGTERM or SIGINT; its settings: /etc/corvana/quillon.properties or QUILLON_INSTALL_CONFIG\n",
        QN_BUILD_VERSION};
    const std::vector<std::string> words = platform::wordsOf(argc, argv);
    if (const auto answered = platform::answerHelpOrVersion(words, usage, std::cout)) return *answered;
    if (!words.empty()) return platform::refuseCommandLine(usage, "unexpected word: " + words[0], std::cerr);

    // Every thread made from here on inherits the blocked signals; only the
    // signal thread takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);  // ends the signal thread when the run ends by itself
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    EventSink sink;
    // A settings file named on purpose (or present) that cannot be read is a
    // fault of the installation: running on the built-in defaults would bind
    // another channel and use other folders than the administrator chose.
    if (const std::string problem = InstallSettings::problem(); !problem.empty()) {
        ServiceEvents::error(problem);
        sd_notifyf(0, "STATUS=%s", problem.c_str());
        logging::flush();
        return 1;
    }
    ServiceConfig config = ServiceConfig::load();
    // Root writes its debug file, downloads and packages there: a folder
    // someone else may change (or one below such a folder) could turn any
    // of them into a link to a file of the system.
    if (std::string why; !config.acceptFolders(why)) {
        ServiceEvents::error(why);
        sd_notifyf(0, "STATUS=%s", why.c_str());
        logging::flush();
        return 1;
    }
    {
        std::string why;
        if (!sink.openFile(config.logFolder, why, config.logMaxBytes)) ServiceEvents::error("File not Found:" + why);
    }
    if (!config.settingsProblem.empty()) ServiceEvents::error(config.settingsProblem);

    Hwserver2 server(config);
    if (!server.init()) {
        sd_notifyf(0, "STATUS=cannot bind the command channel %s", config.endpoint.c_str());
        return 1;
    }

    std::atomic<bool> stopping{false};
    std::thread signalThread([&] {
        int received = 0;
        while (sigwait(&signals, &received) == 0) {
            if (received == SIGUSR1) return;
            stopping = true;
            sd_notify(0, "STOPPING=1");
            server.stop();
            return;
        }
    });

    ServiceEvents::info("listening on " + server.boundEndpoint());
    sd_notifyf(0, "READY=1\nSTATUS=listening on %s", server.boundEndpoint().c_str());
    bool stopped = server.run();
    if (!stopping) pthread_kill(signalThread.native_handle(), SIGUSR1);
    signalThread.join();
    server.finish();
    logging::flush();
    return stopped ? 0 : 1;
}
