/*
 * Hands the making and removing of volume snapshots to an external program, or reports that none
 * was made when no program is configured. configuredSnapshotProvider picks the implementation from
 * the installation settings. In the script provider, create and remove differ just in the
 * arguments they build; both go through run, which checks the program, keeps a needed descriptor
 * open and turns the outcome into a Result.
 */
#include "service/SnapshotProvider.h"

#include <charconv>
#include <vector>

#include "model/InstallSettings.h"
#include "platform/Log.h"
#include "platform/TrustedProgram.h"
#include "service/ExecuteCalloutScript.h"

namespace quillon {

namespace {

constinit const logging::FileLogger snapshotProviderLog{"SnapshotProvider"};

// The descriptor a target below "/proc/self/fd/<n>/" names, or -1.
int heldDescriptor(const std::string& target) {
    const std::string lead = "/proc/self/fd/";
    if (target.rfind(lead, 0) != 0) return -1;
    int fd = 0;
    const char* begin = target.data() + lead.size();
    const char* end = target.data() + target.size();
    // For "/proc/self/fd/7/c_drive" this reads 7 and stops at the slash; "/proc/self/fd/7" ends
    // right after the number and also gives 7. "7x", a missing number or one too large for an int
    // gives -1.
    auto [next, error] = std::from_chars(begin, end, fd);
    if (error != std::errc() || next == begin || (next != end && *next != '/')) return -1;
    return fd;
}

}  // namespace

ScriptSnapshotProvider::ScriptSnapshotProvider(std::string program, std::string toolFolder, std::string separator)
    : program_(std::move(program)), toolFolder_(std::move(toolFolder)), separator_(std::move(separator)) {}

SnapshotProvider::Result ScriptSnapshotProvider::run(const std::vector<std::string>& args, const std::string& target) {
    std::string why;
    // Checked on each call, not once at construction, so a program that stops passing is not run
    // again.
    if (!platform::isTrustedProgram(program_, why)) {
        snapshotProviderLog()->error("Snapshot program {} not run: {}", program_, why);
        return false;
    }
    std::vector<int> keepOpen;
    if (const int fd = heldDescriptor(target); fd >= 0) keepOpen.push_back(fd);
    const auto ran =
        ExecuteCalloutScript::runProgramQuietly(program_, args, ExecuteCalloutScript::serviceWait(), {}, keepOpen);
    if (ran.succeeded) return true;
    return {false, ran.text()};
}

SnapshotProvider::Result ScriptSnapshotProvider::create(const std::string& target, const std::string& volume) {
    // Only the program's argument gets the separator; run takes the bare target, from which it
    // reads the descriptor.
    return run({"Create", "-Target", target + separator_, "-Volume", volume, toolFolder_}, target);
}

SnapshotProvider::Result ScriptSnapshotProvider::remove(const std::string& target, const std::string& volume) {
    return run({"delete", "-Target", target, "-Volume", volume, toolFolder_}, target);
}

SnapshotProvider::Result NullSnapshotProvider::create(const std::string&, const std::string&) {
    static std::atomic<bool> logged{false};
    // exchange returns the previous value, so among concurrent callers exactly one sees false and
    // logs.
    if (!logged.exchange(true))
        snapshotProviderLog()->warn("No snapshot program is configured ({}): backups read the live files",
                                    InstallSettings::SERVICE_SNAPSHOT_SCRIPT);
    return false;
}

SnapshotProvider::Result NullSnapshotProvider::remove(const std::string&, const std::string&) {
    return false;
}

std::shared_ptr<SnapshotProvider> configuredSnapshotProvider(const std::string& defaultToolFolder,
                                                             const std::string& separator) {
    std::string program = InstallSettings::get(InstallSettings::SERVICE_SNAPSHOT_SCRIPT);
    if (program.empty()) return std::make_shared<NullSnapshotProvider>();
    std::string tools = InstallSettings::get(InstallSettings::SERVICE_SNAPSHOT_TOOL_FOLDER);
    return std::make_shared<ScriptSnapshotProvider>(program, tools.empty() ? defaultToolFolder : tools, separator);
}

}  // namespace quillon
