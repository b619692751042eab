// QuillonAgentStarter: runs QuillonAgent with the same words, starts it again
// after a decouple, a crash or an update, and installs a verified update
// (see agent/QuillonAgentStarter.h). The session's autostart entry runs it.

#include <pthread.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/EndSignals.h"
#include "agent/QuillonAgentStarter.h"
#include "platform/Log.h"
#include "platform/Platform.h"

using namespace quillon;

int main(int argc, char** argv) {
    const sigset_t signals = blockEndSignals();

    auto options = QuillonAgentStarter::defaults(std::vector<std::string>(argv + 1, argv + argc));
    logging::setConsole(true);
    try {
        logging::configureFiles(options.productFolder);
    } catch (const std::exception& e) {
        logging::get("QuillonAgentStarter")->error("The log files cannot be opened: {}", e.what());
    }
    QuillonAgentStarter starter(std::move(options));
    std::thread([signals, &starter] {
        int received = 0;
        if (sigwait(&signals, &received) == 0) starter.stop(received);
    }).detach();
    const int code = starter.run();
    logging::flush();
    return code;
}
