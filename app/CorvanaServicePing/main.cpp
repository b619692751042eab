// CorvanaServicePing: asks the local service's command channel for a "ping",
// through the agent's own client, and says whether the service answered.
//
//   CorvanaServicePing [ENDPOINT]
//
// ENDPOINT defaults to service.command.endpoint of the installation settings
// (/etc/corvana/quillon.properties or QUILLON_INSTALL_CONFIG). Exit status 0
// when the service answered "200" within 5 seconds, 1 when it did not, 2 for
// a usage error.

#include <cstdio>
#include <string>

#include "api/ListnerAdapter.h"
#include "model/InstallSettings.h"

using namespace quillon;

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h"))) {
        std::fprintf(argc > 2 ? stderr : stdout, "usage: CorvanaServicePing [ENDPOINT]\n");
        return argc > 2 ? 2 : 0;
    }
    if (const std::string problem = InstallSettings::problem(); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 2;
    }
    const std::string endpoint =
        argc == 2 ? argv[1] : InstallSettings::get(InstallSettings::SERVICE_COMMAND_ENDPOINT);
    ListnerAdapter client(endpoint, ListnerAdapter::Waits::fromSettings());
    if (client.checkForService()) {
        std::printf("the service answers on %s\n", endpoint.c_str());
        return 0;
    }
    std::printf("no answer from %s\n", endpoint.c_str());
    return 1;
}
