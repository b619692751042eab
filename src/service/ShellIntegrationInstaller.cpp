/*
 * Works out the platform width, builds the registrar's argument list from it and runs the
 * registrar once. installDll drives the rest: it reads the two environment variables, passes them
 * to platformBits, and hands the result to arguments, which gets the file names from
 * componentFiles. Progress and failures are reported as service events, and a missing or untrusted
 * registrar ends the call before a process is started.
 */
#include "service/ShellIntegrationInstaller.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "platform/Platform.h"
#include "platform/ProcessRunner.h"
#include "platform/TrustedProgram.h"
#include "service/ServiceEvents.h"

namespace quillon {

namespace {

bool endsWith64(const std::string& text) {
    // The size test comes first because size() - 2 would wrap around for a shorter text.
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "64") == 0;
}

// Keeps unset apart from empty: a variable set to "" still counts as present in platformBits.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

std::string platformBits(const std::optional<std::string>& architecture,
                         const std::optional<std::string>& wowArchitecture, const std::optional<std::string>& machine) {
    // One name ending in "64" is enough: "x86" with "AMD64" gives "64", "x86" alone gives "32".
    // Once either is present the machine name isn't looked at.
    if (architecture || wowArchitecture) {
        bool wide = (architecture && endsWith64(*architecture)) || (wowArchitecture && endsWith64(*wowArchitecture));
        return wide ? "64" : "32";
    }
    std::string name;
    if (machine) {
        name = *machine;
    } else {
        struct utsname u {};
        // If uname fails the name stays empty and the answer is "32"; "x86_64" and "aarch64" give
        // "64", "armv7l" gives "32".
        if (::uname(&u) == 0) name = u.machine;
    }
    return endsWith64(name) ? "64" : "32";
}

ShellIntegrationInstaller::ShellIntegrationInstaller(std::string registrar, std::string componentFolder)
    : registrar_(std::move(registrar)), componentFolder_(std::move(componentFolder)) {}

std::vector<std::string> ShellIntegrationInstaller::componentFiles(const std::string& bits) {
    const bool windows = platform::current().isWindows();
    std::vector<std::string> files;
    for (const char* name : {"CorvanaExt", "CorvanaIOS", "CorvanaIONS"})
        files.push_back(windows ? name + bits + ".dll" : "lib" + (name + bits) + ".so");
    return files;
}

std::vector<std::string> ShellIntegrationInstaller::arguments(const std::string& bits) const {
    const std::string separator = platform::current().fileSeparator();
    std::string folder = componentFolder_;
    // Adds a separator only where none ends the folder, accepting "/" on each platform: "/opt/x"
    // and "/opt/x/" lead to the same paths. An empty folder leaves bare file names.
    if (!folder.empty() && folder.back() != '/' && folder.back() != separator.back()) folder += separator;
    std::vector<std::string> args;
    for (const std::string& file : componentFiles(bits)) args.push_back(folder + file);
    // The order is fixed: three paths, then the width, then the verb.
    args.push_back(bits);
    args.push_back("install");
    return args;
}

void ShellIntegrationInstaller::installDll(std::shared_ptr<platform::ProcessCancel> cancel) {
    ServiceEvents::info("Installing the dll>>>");
    if (registrar_.empty()) {
        ServiceEvents::info("No file-manager registrar is configured (service.registrar.command): nothing to install");
        return;
    }
    auto arch = environment("PROCESSOR_ARCHITECTURE");
    auto wow = environment("PROCESSOR_ARCHITEW6432");
    ServiceEvents::info(arch.value_or("null"));
    ServiceEvents::info("wowArch:" + wow.value_or("null"));
    const std::string bits = platformBits(arch, wow);
    ServiceEvents::info("os architecture...:" + bits);
    std::vector<std::string> args = arguments(bits);
    for (const std::string& file : componentFiles(bits))
        ServiceEvents::info("Installing the dll parameters>>>" + file + " ");
    ServiceEvents::info("Installing the dll parameters platform>>>" + bits);
    ServiceEvents::info("Installing the dll parameters platformNo>>>" + bits);
    std::string why;
    // Checked right before the run, at each call, so an earlier result is never relied on.
    if (!platform::isTrustedProgram(registrar_, why)) {
        ServiceEvents::error("IOException the registrar " + registrar_ + " is not run: " + why);
        return;
    }
    platform::ProcessSpec spec;
    spec.argv.push_back(registrar_);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // The path that was just checked must be the one that runs, so no search by name takes place.
    spec.searchPath = false;
    spec.limits.total = REGISTRAR_LIMIT;
    spec.limits.outputCap = 64 * 1024;  // the lines are read and dropped
    spec.cancel = std::move(cancel);
    try {
        auto outcome = platform::runProcess(spec);
        // Only a timeout is reported here; a non-zero exit code or a cancel passes without an
        // event.
        if (outcome.end == platform::ProcessEnd::TimedOut)
            ServiceEvents::error("IOException the registrar did not end within 60 seconds and was stopped");
    } catch (const std::exception& e) {
        // A registrar that can't be started ends as an event too, so the caller carries on.
        ServiceEvents::error(std::string("IOException ") + e.what());
    }
}

}  // namespace quillon
