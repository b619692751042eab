// CorvanaServicePing: asks the local service's command channel for a "ping",
// through the agent's own client, and says whether the service answered.
//
//   CorvanaServicePing [ENDPOINT]
//
// ENDPOINT defaults to service.command.endpoint of the installation settings
// (/etc/corvana/quillon.properties or QUILLON_INSTALL_CONFIG). Exit status 0
// when the service answered "200" within 5 seconds, 1 when it did not, 2 for
// a usage error (also an endpoint the channel cannot take).

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "api/ListnerAdapter.h"
#include "model/InstallSettings.h"
#include "platform/CommandLine.h"

using namespace quillon;

int main(int argc, char** argv) {
    const platform::ProgramUsage usage{
        "CorvanaServicePing", "[ENDPOINT]",
        "  asks the local service's command channel whether it answers (exit 0: it did, 1: it did not);\n"
        "  ENDPOINT (tcp://host:port, ipc://path) defaults to service.command.endpoint of the installation\n"
        "  settings (/etc/corvana/quillon.properties or QUILLON_INSTALL_CONFIG)\n",
        QN_BUILD_VERSION};
    const std::vector<std::string> words = platform::wordsOf(argc, argv);
    if (const auto answered = platform::answerHelpOrVersion(words, usage, std::cout)) return *answered;
    if (words.size() > 1) return platform::refuseCommandLine(usage, "too many words", std::cerr);
    if (words.size() == 1 && words[0].starts_with("-"))
        return platform::refuseCommandLine(usage, "unknown option: " + words[0], std::cerr);
    if (const std::string problem = InstallSettings::problem(); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 2;
    }
    const std::string endpoint =
        words.size() == 1 ? words[0] : InstallSettings::get(InstallSettings::SERVICE_COMMAND_ENDPOINT);
    try {
        ListnerAdapter client(endpoint, ListnerAdapter::Waits::fromSettings());
        if (client.checkForService()) {
            std::printf("the service answers on %s\n", endpoint.c_str());
            return 0;
        }
    } catch (const std::exception& e) {
        // The channel refuses the endpoint itself (no such transport, no
        // address in it).
        return platform::refuseCommandLine(usage, "not an endpoint: " + endpoint + " (" + e.what() + ")", std::cerr);
    }
    std::printf("no answer from %s\n", endpoint.c_str());
    return 1;
}
