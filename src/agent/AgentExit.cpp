/*
 * Ends the process in two steps: the added handlers run, then the code goes to the wrapped end.
 * mutex_ guards the handler list and the flags for short moments, while exitMutex_ is held for the
 * whole exit. Handlers run without mutex_, so one of them may call isExiting() or addExitHandler()
 * without a deadlock.
 */
#include "agent/AgentExit.h"

#include <exception>

#include "platform/Log.h"

namespace quillon {

namespace {
constinit const logging::FileLogger agentExitLog{"AgentExit"};
}

AgentExit::AgentExit(std::shared_ptr<platform::ProcessExit> end) : end_(std::move(end)) {}

void AgentExit::addExitHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void AgentExit::runExitHandlers() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(mutex_);
        if (handlersRan_) return;
        // Set before the handlers run, so a handler that exits again does not start them a second
        // time. A handler added after this point is stored but not called.
        handlersRan_ = true;
        handlers.swap(handlers_);
    }
    for (auto& handler : handlers) {
        try {
            handler();
        } catch (const std::exception& e) {
            agentExitLog()->error("Exit handler failed: {}", e.what());
        } catch (...) {
            agentExitLog()->error("Exit handler failed");
        }
    }
}

bool AgentExit::isExiting() const {
    std::lock_guard lock(mutex_);
    return exiting_;
}

void AgentExit::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        exiting_ = true;
    }
    // One exit at a time: the first one ends the process; a handler that
    // exits again (recursive) goes straight through.
    std::lock_guard exitLock(exitMutex_);
    runExitHandlers();
    end_->exit(code);
}

}  // namespace quillon
