#pragma once
// How the agent process ends, whoever ends it (menu, signal, decouple,
// update, failed start): the registered exit handlers run once, in the
// order they were added (the lock release is one), then the process ends
// with the code through the given end (ImmediateProcessExit, a fake in tests).
//
// Exit codes: 0 after the menu's Exit, a signal, a refused second start and
// a window closed without registering; 1 after a failed start; 20001 after a
// decouple reset; 20002 when an update is ready. A waiting parent sees the
// low 8 bits: 20001 as 33, 20002 as 34.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ProcessExit.h"

namespace quillon {

class AgentExit final : public platform::ProcessExit {
  public:
    static constexpr int OK = 0;
    static constexpr int FAILED = 1;
    static constexpr int DECOUPLED = 20001;
    static constexpr int UPDATE_READY = 20002;

    explicit AgentExit(std::shared_ptr<platform::ProcessExit> end = std::make_shared<platform::ImmediateProcessExit>());

    // Adds a handler run before the process ends. A handler that throws is
    // logged; the others still run.
    void addExitHandler(std::function<void()> handler);
    // Runs the handlers (the first call only), then ends with the code. A
    // second exit from another thread waits for the first (which ends the
    // process); with a fake end it only records its code.
    void exit(int code) override;
    // Runs the handlers now if they have not run yet (tests, the last thread).
    void runExitHandlers();
    // True once an exit has begun (long waits end on it).
    bool isExiting() const;

  private:
    std::shared_ptr<platform::ProcessExit> end_;
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> handlers_;
    bool handlersRan_ = false;
    std::recursive_mutex exitMutex_;
    bool exiting_ = false;
};

}  // namespace quillon
