#pragma once
// Waits in tests that exchange messages between threads or processes: bounded,
// but stretched under a sanitizer, where everything runs several times
// slower (and a thread-sanitizer report takes long to print).

#include <chrono>

namespace quillon::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeScale = 3;
#else
inline constexpr int kTimeScale = 1;
#endif

// `d` stretched by the build's time scale.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
    return d * kTimeScale;
}

}  // namespace quillon::testing
