#include "windows/model/AgentLink.h"

namespace quillon {

std::shared_ptr<WorkerPool> fallbackWorkers() {
    // Never destroyed: nothing at the process's end waits for its jobs.
    static auto* pool = new std::shared_ptr<WorkerPool>(std::make_shared<WorkerPool>("Windows"));
    return *pool;
}

StatusSubscription::StatusSubscription(StatusFeed* feed, std::function<void(const StatusSnapshot&)> changed)
    : feed_(feed), alive_(std::make_shared<std::atomic<bool>>(true)) {
    if (!feed_) return;
    // A snapshot already posted when the view goes finds the flag down.
    id_ = feed_->subscribe([alive = alive_, changed = std::move(changed)](const StatusSnapshot& s) {
        if (alive->load()) changed(s);
    });
}

StatusSubscription::~StatusSubscription() {
    if (alive_) alive_->store(false);
    if (feed_) feed_->unsubscribe(id_);
}

}  // namespace quillon
