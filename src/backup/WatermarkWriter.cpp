/*
 * Runs one background thread that hands the highest offered value to a callback, while a mutex
 * guards the offered and stored values and the flags. offer() only raises a number and flush()
 * waits for one; the loop makes the callback call with the mutex released, so offers pass during a
 * slow store. One condition variable wakes the loop, the other tells waiting flushes that a store
 * ended.
 */
#include "backup/WatermarkWriter.h"

#include <exception>

#include "model/Checkpoints.h"
#include "platform/Faults.h"
#include "platform/Log.h"

namespace quillon {

namespace {
constinit const logging::FileLogger watermarkWriterLog{"WatermarkWriter"};
}  // namespace

WatermarkWriter::WatermarkWriter(std::function<void(std::int64_t)> store, std::int64_t initial,
                                 std::chrono::milliseconds interval)
    : store_(std::move(store)), interval_(interval), offered_(initial), stored_(initial) {
    // Started in the body, once every member the loop reads is initialised.
    thread_ = std::thread([this] { loop(); });
}

WatermarkWriter::~WatermarkWriter() {
    flush();
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void WatermarkWriter::offer(std::int64_t value) {
    {
        std::lock_guard lock(mutex_);
        if (value <= offered_) return;
        offered_ = value;
    }
    wake_.notify_all();
}

void WatermarkWriter::flush() {
    std::unique_lock lock(mutex_);
    // The target is fixed here, so values offered later do not prolong this wait.
    const std::int64_t target = offered_;
    if (stored_ >= target) return;
    flushing_ = true;
    wake_.notify_all();
    storedCv_.wait(lock, [&] { return stored_ >= target; });
}

std::int64_t WatermarkWriter::stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

void WatermarkWriter::loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        // Nothing stored yet: the first value is due at once (the clock's
        // epoch is the boot, which may lie within one interval).
        const auto due = lastStore_ ? *lastStore_ + interval_ : std::chrono::steady_clock::time_point::min();
        const bool waiting = offered_ > stored_;
        if (ending_ && !waiting) return;
        if (!waiting) {
            wake_.wait(lock);
            continue;
        }
        if (!flushing_ && !ending_ && std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        const std::int64_t value = offered_;
        // Cleared before the store: a flush arriving during it sets the flag again, and its higher
        // value skips the interval.
        flushing_ = false;
        lock.unlock();
        try {
            store_(value);
        } catch (const std::exception& e) {
            // The value counts as stored: a resumed run starts at most one
            // interval further back, and the next value tries again.
            passFaults(e);
            watermarkWriterLog()->error("Could not store the restart watermark {}: {}", value, e.what());
        }
        Checkpoints::pass("backup.watermarkStored");
        lock.lock();
        // Takes the value written, not offered_, which may have risen meanwhile; the loop then
        // sees it as waiting.
        stored_ = value;
        lastStore_ = std::chrono::steady_clock::now();
        storedCv_.notify_all();
    }
}

}  // namespace quillon
