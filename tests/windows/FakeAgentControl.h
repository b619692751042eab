#pragma once
// The agent as the windows' tests see it: a control that records each call
// with the thread it came on, and a dispatcher that runs what is posted at
// once on the caller's thread (a feed over it delivers on the test's thread).
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentControl.h"
#include "agent/StatusFeed.h"
#include "status/UiDispatcher.h"
#include "support/TimeScale.h"

namespace quillon::testing {

class FakeAgentControl final : public AgentControl {
  public:
    struct Call {
        std::string what;
        std::thread::id thread;
    };

    bool startBackup() override { return note("startBackup"); }
    bool startSync() override { return note("startSync"); }
    void stopBackup() override { note("stopBackup"); }
    void refreshPolicies() override { note("refreshPolicies"); }
    RestoreState restoreState() const override { return readStatusSnapshot().restore; }
    RestoreStatus& restoreStatus() override { return HolderStatus::restore(); }
    void decouple() override { note("decouple"); }
    void exit() override { note("exit"); }
    void resetSyncTimer() override { note("resetSyncTimer"); }
    void resetBackupTimer() override { note("resetBackupTimer"); }
    // With `forwardStatus` the status writes also reach the holder, as the
    // agent's own control does.
    void showSyncDisabled() override {
        note("showSyncDisabled");
        if (forwardStatus) HolderStatus::showSyncDisabled();
    }
    void showIdleSyncState(bool enabled) override {
        note(enabled ? "showIdleSyncState(true)" : "showIdleSyncState(false)");
        if (forwardStatus) HolderStatus::showIdleSyncState(enabled);
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) out.push_back(c.what);
        return out;
    }
    int count(const std::string& what) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(
            std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.what == what; }));
    }
    // Waits (scaled bound) until `what` was called `n` times.
    bool awaitCount(const std::string& what, int n) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, scaled(std::chrono::milliseconds(10000)), [&] {
            return std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.what == what; }) >= n;
        });
    }

    bool forwardStatus = true;

  private:
    bool note(std::string what) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(what), std::this_thread::get_id()});
        changed_.notify_all();
        return true;
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
};

// Runs every task at once on the calling thread.
class InlineDispatcher final : public UiDispatcher {
  public:
    void post(Task task) override { task(); }
    bool postAndWait(Task task, std::stop_token) override {
        task();
        return true;
    }
    bool isUiThread() const override { return true; }
};

}  // namespace quillon::testing
