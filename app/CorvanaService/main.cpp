// CorvanaService: the system service beside the desktop agents. Runs in the
// foreground under systemd (Type=notify): binds the command channel, tells
// systemd it is ready (with the bound endpoint in its status), serves until
// SIGTERM or SIGINT, and exits 0 after a stop; a failed start exits non-zero so
// that systemd restarts it.

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <thread>

#include "platform/Log.h"
#include "service/Hwserver2.h"
#include "service/ServiceConfig.h"
#include "service/ServiceEvents.h"
#include "service/UpdateTask.h"

using namespace quillon;

int main() {
    // Every thread made from here on inherits the blocked signals; only the
    // signal thread takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);  // ends the signal thread when the run ends by itself
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    EventSink sink;
    ServiceConfig config = ServiceConfig::load();
    {
        std::string why;
        if (!sink.openFile(config.logFolder, why, config.logMaxBytes)) ServiceEvents::error("File not Found:" + why);
    }
    if (!config.settingsProblem.empty()) ServiceEvents::error(config.settingsProblem);
    try {
        makeStateFolder(config.stateFolder, ".");
    } catch (const std::exception& e) {
        ServiceEvents::error(std::string("The state folder cannot be made: ") + e.what());
    }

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

    sd_notifyf(0, "READY=1\nSTATUS=listening on %s", server.boundEndpoint().c_str());
    bool stopped = server.run();
    if (!stopping) pthread_kill(signalThread.native_handle(), SIGUSR1);
    signalThread.join();
    server.finish();
    logging::flush();
    return stopped ? 0 : 1;
}
