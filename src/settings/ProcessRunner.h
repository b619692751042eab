#pragma once
// Starts helper programs (the media-hub mount tool). The program is looked up
// in PATH and started directly, without a shell. Secrets go to its standard
// input, never into its argument list, where every user of the machine could
// read them.

#include <memory>
#include <string>
#include <vector>

namespace quillon {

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

}  // namespace quillon
