#pragma once
// The one lock shared by the windows the tray menu opens (the settings window
// and the restore window): at most one of them exists at a time, in this
// process or any other of the same user. An exclusive, non-waiting flock on
// "CorvanaUI.lock" in the product folder (platform::InstanceLock: the file is
// locked before anything deletes it, so a stale file is harmless and a held
// one is never bypassed).

#include <filesystem>
#include <mutex>
#include <optional>

#include "model/Text.h"
#include "platform/InstanceLock.h"

namespace quillon {

class WindowLock {
  public:
    // Why the last acquire() failed.
    enum class Refusal {
        None,
        HeldHere,       // a window of this process holds it
        HeldElsewhere,  // another process holds it
        Error,          // no path, or the file cannot be opened or locked
    };
    // The failure's message when a window cannot open.
    static constexpr const char* REFUSED = "Instance already running. Unable to acquire lock. Terminate application.";

    // Takes the lock at the file without waiting; false and the reason in
    // lastRefusal() otherwise. A none or empty path fails at once.
    bool acquire(const Text& file);
    // Releases the lock and deletes its file; nothing when not held. A failure
    // is logged and the lock is dropped all the same.
    void release();
    bool held() const;
    Refusal lastRefusal() const;

  private:
    mutable std::mutex mutex_;
    std::optional<platform::InstanceLock> lock_;
    Refusal refusal_ = Refusal::None;
};

}  // namespace quillon
