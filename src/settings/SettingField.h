#pragma once
// One field of the settings facade. Many threads read and write the facade's
// fields; each read or write of a field is whole (a reader sees the old or the
// new value, never a mix). Numbers and flags are atomics, texts and lists are
// behind their own small lock, held only while the value is copied.

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quillon::settings {

template <class T, bool Atomic = std::is_arithmetic_v<T>>
class SettingField {
  public:
    SettingField() = default;
    SettingField(T initial)
        : value_(std::move(initial)) {}  // NOLINT: the initial value of the field
    // Copies the value over (putting fields back to their initial values).
    SettingField& operator=(const SettingField& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    SettingField(const SettingField&) = delete;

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
class SettingField<T, true> {
  public:
    SettingField() = default;
    SettingField(T initial) : value_(initial) {}  // NOLINT: the initial value of the field
    SettingField& operator=(const SettingField& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    SettingField(const SettingField&) = delete;

    T get() const { return value_.load(); }
    void set(T value) { value_.store(value); }

  private:
    std::atomic<T> value_{};
};

}  // namespace quillon::settings
