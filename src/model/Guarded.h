#pragma once
// A value that many threads read and write, each read or write whole (a
// reader sees the old or the new value, never a mix). Numbers and flags are
// atomics; texts and lists sit behind their own small lock, held only while
// the value is copied. The fields of the settings facade and of the status
// holder are of this type.

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillon {

template <class T, bool Atomic = std::is_arithmetic_v<T>>
class Guarded {
  public:
    Guarded() = default;
    Guarded(T initial) : value_(std::move(initial)) {}  // NOLINT: the initial value of the field
    // Copies the value over (putting fields back to their initial values).
    Guarded& operator=(const Guarded& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    Guarded(const Guarded&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

template <class T>
class Guarded<T, true> {
  public:
    Guarded() = default;
    Guarded(T initial) : value_(initial) {}  // NOLINT: the initial value of the field
    Guarded& operator=(const Guarded& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    Guarded(const Guarded&) = delete;

    T get() const { return value_.load(); }
    void set(T value) { value_.store(value); }

  private:
    std::atomic<T> value_{};
};

// A process-wide object made on first use, replaceable by tests: set()
// installs one, reset() forgets it, get(make) hands out a copy and makes it
// with `make` first when none is there. The maker runs under the slot's lock,
// so concurrent first uses make it once.
template <class T>
class LazySlot {
  public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    void reset() {
        std::lock_guard lock(mutex_);
        value_.reset();
    }
    template <class Make>
    T get(Make&& make) {
        std::lock_guard lock(mutex_);
        if (!value_) value_ = make();
        return *value_;
    }

  private:
    std::mutex mutex_;
    std::optional<T> value_;
};

}  // namespace quillon

namespace quillon::settings {
template <class T>
using SettingField = Guarded<T>;
}  // namespace quillon::settings
