#pragma once
// The activity slot: at most one of a backup and a restore runs at a time.
// Its state is the status holder's two flags (backUpStarted,
// restoreStarted), which the tray, the listener and the update check read;
// taking the slot looks at both and sets one in a single step, so of a backup
// and a restore started at once exactly one gets it, and the refusal knows
// which one holds it.

#include <functional>
#include <mutex>

#include "model/NotificationHelper.h"

namespace quillon {

class ActivitySlot {
  public:
    ActivitySlot() = delete;

    enum class Activity { Idle, Backup, Restore };

    static Activity activity() {
        if (NotificationHelper::backUpStarted.load()) return Activity::Backup;
        if (NotificationHelper::restoreStarted.load()) return Activity::Restore;
        return Activity::Idle;
    }
    // True when the slot was idle and now holds `a`; false (nothing changed)
    // when a backup or a restore holds it.
    static bool tryTake(Activity a) {
        if (a == Activity::Idle) return false;
        std::lock_guard lock(mutex());
        if (NotificationHelper::backUpStarted.load() || NotificationHelper::restoreStarted.load()) return false;
        (a == Activity::Backup ? NotificationHelper::backUpStarted : NotificationHelper::restoreStarted).store(true);
        return true;
    }
    // Gives back `a` (the other activity's flag is left alone). A restore
    // given back tells the restore-end listener (outside the slot's lock).
    static void release(Activity a) {
        std::function<void()> ended;
        {
            std::lock_guard lock(mutex());
            if (a == Activity::Backup) NotificationHelper::backUpStarted = false;
            if (a == Activity::Restore) {
                NotificationHelper::restoreStarted = false;
                ended = restoreEndListener();
            }
        }
        if (ended) ended();
    }
    // Called on the restore's thread after every restore gave the slot back
    // (the scheduler runs a slot the restore held back). Null: nobody.
    static void setRestoreEndListener(std::function<void()> listener) {
        std::lock_guard lock(mutex());
        restoreEndListener() = std::move(listener);
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::function<void()>& restoreEndListener() {
        static std::function<void()> listener;
        return listener;
    }
};

// The slot held by its owner until the lease is dropped (the scheduler hands
// it to the thread that runs a backup or a whole container sequence).
class ActivityLease {
  public:
    explicit ActivityLease(ActivitySlot::Activity a) : activity_(a), held_(ActivitySlot::tryTake(a)) {}
    ~ActivityLease() {
        if (held_) ActivitySlot::release(activity_);
    }
    ActivityLease(const ActivityLease&) = delete;
    ActivityLease& operator=(const ActivityLease&) = delete;
    explicit operator bool() const { return held_; }

  private:
    const ActivitySlot::Activity activity_;
    const bool held_;
};

// A backup run's hold on the slot for its whole run: taken here, or held for
// it by its caller (a container sequence holds it from its first run to the
// end of its last); given back on every way out only when taken here.
class BackupRunSlot {
  public:
    explicit BackupRunSlot(bool heldByCaller)
        : held_(heldByCaller || ActivitySlot::tryTake(ActivitySlot::Activity::Backup)),
          owned_(held_ && !heldByCaller) {}
    ~BackupRunSlot() {
        if (owned_) ActivitySlot::release(ActivitySlot::Activity::Backup);
    }
    BackupRunSlot(const BackupRunSlot&) = delete;
    BackupRunSlot& operator=(const BackupRunSlot&) = delete;
    explicit operator bool() const { return held_; }

  private:
    const bool held_;
    const bool owned_;
};

}  // namespace quillon
