/*
 * Keeps an optional platform lock behind one mutex, so the presence of that lock alone tells
 * whether this process holds the file. Each acquire records its outcome for a later query, and
 * releasing leaves that record as it was. The mutex stays held during the file work, so callers on
 * other threads wait for it.
 */
#include "agent/WindowLock.h"

#include <chrono>
#include <exception>

#include "platform/Log.h"

namespace quillon {

namespace {
constinit const logging::FileLogger windowLockLog{"SystemTrayUI"};
}

bool WindowLock::acquire(const Text& file) {
    std::lock_guard lock(mutex_);
    if (!file || file->empty()) {
        refusal_ = Refusal::Error;
        return false;
    }
    if (lock_) {
        windowLockLog()->info("UI Already active,cant acquire file Lock");
        refusal_ = Refusal::HeldHere;
        return false;
    }
    try {
        windowLockLog()->info("Trying to acquire uiFileLock");
        // An empty result means another process has the file, a throw that it could not be used;
        // lock_ stays empty in both cases.
        lock_ = platform::InstanceLock::acquire(std::filesystem::path(*file), std::chrono::milliseconds(0));
    } catch (const std::exception& e) {
        windowLockLog()->error("IOException; UI Already active,cant acquire file Lock. {}", e.what());
        refusal_ = Refusal::Error;
        return false;
    }
    if (!lock_) {
        windowLockLog()->info("UI Already active,cant acquire file Lock");
        refusal_ = Refusal::HeldElsewhere;
        return false;
    }
    refusal_ = Refusal::None;
    return true;
}

void WindowLock::release() {
    std::lock_guard lock(mutex_);
    if (!lock_) return;
    windowLockLog()->info("Trying to delete the UI File");
    try {
        windowLockLog()->info("Deleting UI File");
        lock_->releaseAndDelete();
    } catch (const std::exception& e) {
        windowLockLog()->error("Exception : {}", e.what());
    }
    // Runs after a failed delete too, otherwise the next acquire would be refused as HeldHere.
    lock_.reset();
}

bool WindowLock::held() const {
    std::lock_guard lock(mutex_);
    return lock_.has_value();
}

WindowLock::Refusal WindowLock::lastRefusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
}

}  // namespace quillon
