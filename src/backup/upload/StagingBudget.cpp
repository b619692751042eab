/*
 * Keeps the staged bytes per folder and their running total under one mutex, so a release
 * subtracts exactly what its folder had added and wakes the waiting threads.
 */
#include "backup/upload/StagingBudget.h"

#include "model/Exceptions.h"

namespace quillon {

void StagingBudget::waitForRoom(std::stop_token stop) {
    // Passing reserves nothing: with a budget of 100 and 99 staged, a file of 50 still passes and
    // its stage() brings the total to 149.
    std::unique_lock lock(mutex_);
    if (!room_.wait(lock, stop, [&] { return staged_ == 0 || staged_ < budget_; })) throw InterruptedException();
}

void StagingBudget::stage(const std::string& folder, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    folders_[folder] += bytes;
    staged_ += bytes;
}

void StagingBudget::release(const std::string& folder) {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return;
    staged_ -= it->second;
    folders_.erase(it);
    room_.notify_all();
}

std::int64_t StagingBudget::staged() const {
    std::lock_guard lock(mutex_);
    return staged_;
}

}  // namespace quillon
