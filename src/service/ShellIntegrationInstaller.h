#pragma once
// Registers the file-manager components at service start by running the
// configured registrar once with five arguments: the three component paths
// (<component folder>/libCorvanaExt<B>.so, libCorvanaIOS<B>.so,
// libCorvanaIONS<B>.so; CorvanaExt<B>.dll, CorvanaIOS<B>.dll and
// CorvanaIONS<B>.dll where the platform is Windows), the platform B ("64" or
// "32") and "install". The registrar runs through the
// process runner (never a shell; each argument whole) only while it passes
// the trusted-program check; both its outputs are drained, it gets 60 seconds,
// and its exit code is not read. Without a configured registrar one
// information event says so.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

namespace platform {
class ProcessCancel;
}

// "64" or "32": from PROCESSOR_ARCHITECTURE and PROCESSOR_ARCHITEW6432 when
// either is set (a name ending in "64" gives "64"), else from the machine
// name of uname() (`machine`, read when absent).
std::string platformBits(const std::optional<std::string>& architecture,
                         const std::optional<std::string>& wowArchitecture,
                         const std::optional<std::string>& machine = std::nullopt);

class ShellIntegrationInstaller {
  public:
    static constexpr std::chrono::seconds REGISTRAR_LIMIT{60};

    ShellIntegrationInstaller(std::string registrar, std::string componentFolder);

    // The three component file names for the platform.
    static std::vector<std::string> componentFiles(const std::string& bits);
    // The five arguments for the platform.
    std::vector<std::string> arguments(const std::string& bits) const;

    // Runs the registrar (see above); failures are events, never thrown. The
    // handle (may be null) ends the registrar when the service stops.
    void installDll(std::shared_ptr<platform::ProcessCancel> cancel = nullptr);

  private:
    std::string registrar_;
    std::string componentFolder_;
};

}  // namespace quillon
