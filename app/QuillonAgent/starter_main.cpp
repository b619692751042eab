// QuillonAgentStarter: runs QuillonAgent with the same words, starts it again
// after a decouple, a crash or an update, and installs a verified update
// (see agent/QuillonAgentStarter.h). The session's autostart entry runs it.

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "AgentCommandLine.h"
#include "agent/EndSignals.h"
#include "agent/QuillonAgentStarter.h"
#include "platform/Log.h"
#include "platform/Platform.h"

using namespace quillon;

int main(int argc, char** argv) {
    const std::vector<std::string> words = platform::wordsOf(argc, argv);
    const platform::ProgramUsage usage =
        agentUsage("QuillonAgentStarter",
                   "  runs QuillonAgent with these words, and again after a decouple, a crash or an update\n");
    if (const auto answered = platform::answerHelpOrVersion(words, usage, std::cout)) return *answered;
    // As the agent refuses them, before any log file is made (an unknown
    // option would get 2 from the agent, which the starter takes for a crash).
    if (const auto refused = refusedAgentWords(words, usage)) return *refused;

    const sigset_t signals = blockEndSignals();

    auto options = QuillonAgentStarter::defaults(words);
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
