#pragma once
// Stores a backup run's restart watermark from a thread of its own, at most
// once per interval: the upload thread offers each new value and goes on at
// once, never waiting for the database. The first value offered after a quiet
// interval is stored without delay; values offered within an interval of the
// last store wait for its end, and only the highest of them is stored. A run
// killed between two stores therefore sends again at most the batches
// confirmed since the last store (one interval's worth, plus the batch open
// at the kill). flush() stores the highest value offered and returns once it
// is stored (the end of a run, a stop); the destructor flushes.
//
// The checkpoint "backup.watermarkStored" is passed after every store.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace quillon {

class WatermarkWriter {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_INTERVAL{1000};

    // `store` runs on the writer's thread only, one call at a time, with
    // values that only grow. `initial` counts as stored already.
    WatermarkWriter(std::function<void(std::int64_t)> store, std::int64_t initial,
                    std::chrono::milliseconds interval = DEFAULT_INTERVAL);
    ~WatermarkWriter();
    WatermarkWriter(const WatermarkWriter&) = delete;
    WatermarkWriter& operator=(const WatermarkWriter&) = delete;

    // A new watermark; lower or equal values than the highest offered are
    // ignored. Never waits for a store.
    void offer(std::int64_t value);
    // Stores the highest value offered now (unless it is stored already) and
    // returns when it is.
    void flush();
    // The value last stored.
    std::int64_t stored() const;

  private:
    void loop();

    const std::function<void(std::int64_t)> store_;
    const std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;      // the writer: a value, a flush, the end
    std::condition_variable storedCv_;  // flush(): a store finished
    std::int64_t offered_;
    std::int64_t stored_;
    bool flushing_ = false;
    bool ending_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastStore_;  // none: nothing stored yet
    std::thread thread_;
};

}  // namespace quillon
