#pragma once
// Makes and removes the snapshot view of a volume. The contract of a
// snapshot program (README): after "Create" exits 0, <target> is a read-only
// view of the volume's root; a Create over an old view replaces it; "delete"
// removes it.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

class SnapshotProvider {
  public:
    // What became of a call: done, or not and why (a text for the caller's
    // line; empty when the provider has nothing to add).
    struct Result {
        Result(bool made, std::string reason = {}) : done(made), why(std::move(reason)) {}  // NOLINT: from a bool
        explicit operator bool() const { return done; }
        bool done;
        std::string why;
    };

    virtual ~SnapshotProvider() = default;
    // target: the view's folder (without a trailing separator); volume: the
    // mount point, or the drive letter on Windows. True when the view exists.
    // On Linux the target is "/proc/self/fd/<n>/<key>_drive": <n> is the
    // snapshot root as the service opened it, held open for the call.
    virtual Result create(const std::string& target, const std::string& volume) = 0;
    // True when the view is gone.
    virtual Result remove(const std::string& target, const std::string& volume) = 0;
};

// Runs the service's snapshot program with
// ["Create", "-Target", <target>/, "-Volume", <volume>, <tool folder>] and
// ["delete", "-Target", <target>, "-Volume", <volume>, <tool folder>], with the
// service's wait; the run writes no line of its own, a failed one is told in
// the result (command, exit value, the output's first line). A target below
// "/proc/self/fd/<n>/" reaches the program with descriptor <n> open under the
// same number, so it names the same folder there. The program runs only while
// it passes the trusted-program check (platform/TrustedProgram.h); otherwise
// an error is logged.
class ScriptSnapshotProvider final : public SnapshotProvider {
  public:
    ScriptSnapshotProvider(std::string program, std::string toolFolder, std::string separator = "/");
    Result create(const std::string& target, const std::string& volume) override;
    Result remove(const std::string& target, const std::string& volume) override;

  private:
    Result run(const std::vector<std::string>& args, const std::string& target);
    std::string program_, toolFolder_, separator_;
};

// No program configured: nothing is made; logged once per process.
class NullSnapshotProvider final : public SnapshotProvider {
  public:
    Result create(const std::string& target, const std::string& volume) override;
    Result remove(const std::string& target, const std::string& volume) override;
};

// The provider of the installation settings "service.snapshot.script" and
// "service.snapshot.tool.folder" (empty: `defaultToolFolder`).
std::shared_ptr<SnapshotProvider> configuredSnapshotProvider(const std::string& defaultToolFolder,
                                                             const std::string& separator = "/");

}  // namespace quillon
