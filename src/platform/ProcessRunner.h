#pragma once
// Starts helper programs: the media-hub mount tool, the callout scripts of the
// agent and the snapshot program of the service. A program runs from its
// argument list, never through a shell, so no argument is ever split,
// quoted or interpreted. Secrets belong on standard input where the program
// accepts them: arguments are visible to every user of the machine.
//
// runProcess starts the child in a process group of its own, drains its
// standard output and standard error together, and watches the limits and
// the cancel handle. When a limit passes or the handle is cancelled, the
// whole group gets SIGTERM, SIGKILL 2 seconds later if any member is still
// alive, and the child is reaped.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace quillon::platform {

// Ends a running process from any thread. One handle may serve one run; a
// handle cancelled before the run starts ends it at once.
class ProcessCancel {
  public:
    ProcessCancel();
    ~ProcessCancel();
    ProcessCancel(const ProcessCancel&) = delete;
    ProcessCancel& operator=(const ProcessCancel&) = delete;

    void cancel();  // idempotent, thread-safe
    bool cancelled() const { return cancelled_.load(); }
    // Readable once cancelled (the runner polls it).
    int waitFd() const { return fd_.get(); }

  private:
    std::atomic<bool> cancelled_{false};
    UniqueFd fd_;
};

// Zero means "no limit".
struct ProcessLimits {
    // From the start until the first byte on standard output or error.
    std::chrono::milliseconds firstOutput{0};
    // Without output while the program runs, after its first output.
    std::chrono::milliseconds idleOutput{0};
    // From the start until the program has ended.
    std::chrono::milliseconds total{0};
    // Bytes kept of each output stream; the rest is read and dropped.
    std::size_t outputCap = 16u << 20;
    // Between SIGTERM and SIGKILL.
    std::chrono::milliseconds killGrace{2000};
};

enum class ProcessEnd {
    Exited,     // exitCode holds its code
    Signalled,  // ended by a signal it did not get from us
    TimedOut,   // a limit passed: the group was ended
    Cancelled   // the cancel handle ended the group
};

const char* toString(ProcessEnd end);

struct ProcessSpec {
    std::vector<std::string> argv;  // argv[0] is the program
    std::string standardInput;      // written, then closed; /dev/null when empty
    ProcessLimits limits;
    std::shared_ptr<ProcessCancel> cancel;  // may be null
    // Look a program name without "/" up in PATH (a path is always used as
    // given).
    bool searchPath = true;
    // Descriptors of ours the child gets under the same numbers (each of
    // them open across exec in the child only).
    std::vector<int> keepOpen;
};

struct ProcessOutcome {
    ProcessEnd end = ProcessEnd::Exited;
    int exitCode = -1;  // Exited only
    int signal = 0;     // Signalled only
    std::string standardOutput;
    std::string errorOutput;
    bool truncated = false;  // an output passed outputCap
    pid_t processGroup = 0;  // the child's group (tests check it is gone)

    bool succeeded() const { return end == ProcessEnd::Exited && exitCode == 0; }
};

// Runs the program to its end in the calling thread. Throws
// std::system_error when it cannot be started (missing program or
// interpreter, not executable).
ProcessOutcome runProcess(const ProcessSpec& spec);

// True while some member of the process group is alive (zombies do not
// count: they wait only for their parent to reap them).
bool processGroupAlive(pid_t group);

// ---------------------------------------------------------------------------
// The media hub's interface (tests replace it with a fake).

struct ProcessResult {
    int exitCode = -1;  // 128 + the signal when a signal ended it
    std::string standardOutput;
    std::string errorOutput;
};

class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;
    // Runs the command, feeds it the standard input, waits for it to end and
    // returns its exit code and both outputs. Throws std::system_error when
    // it cannot be started.
    virtual ProcessResult run(const std::vector<std::string>& command, const std::string& standardInput) = 0;
    // Starts the command and does not wait for it. Throws std::system_error
    // when it cannot be started.
    virtual void start(const std::vector<std::string>& command) = 0;
};

class PosixProcessRunner final : public ProcessRunner {
  public:
    ProcessResult run(const std::vector<std::string>& command, const std::string& standardInput) override;
    void start(const std::vector<std::string>& command) override;
};

}  // namespace quillon::platform
