#pragma once
// What the windows take from the agent: its status feed (every status shown
// comes from the feed's snapshots), its control (every action goes through
// it) and the worker pool for work that must not run on the user-interface
// thread. Filled once before the first window opens; the feed and the control
// outlive every window.

#include <atomic>
#include <functional>
#include <memory>

#include "agent/AgentControl.h"
#include "agent/StatusFeed.h"
#include "platform/WorkerPool.h"

namespace quillon {

struct AgentLink {
    StatusFeed* feed = nullptr;
    std::shared_ptr<AgentControl> control;
    std::shared_ptr<WorkerPool> workers;
};

// The pool of the windows made without one (tests, tools): made on first
// use, kept until the process ends. The agent hands its own pool to each.
std::shared_ptr<WorkerPool> fallbackWorkers();

// A subscription to the feed for one view, ended by its destructor. Each
// snapshot reaches `changed` on the user-interface thread, never after the
// destructor (made and destroyed on that thread). No feed: nothing arrives.
class StatusSubscription {
  public:
    StatusSubscription() = default;
    StatusSubscription(StatusFeed* feed, std::function<void(const StatusSnapshot&)> changed);
    ~StatusSubscription();
    StatusSubscription(const StatusSubscription&) = delete;
    StatusSubscription& operator=(const StatusSubscription&) = delete;

  private:
    StatusFeed* feed_ = nullptr;
    int id_ = 0;
    std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace quillon
