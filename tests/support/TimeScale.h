#pragma once
// Waits in tests that exchange messages between threads or processes: bounded,
// but stretched under a sanitizer, where everything runs several times
// slower (and a thread-sanitizer report takes long to print).

#include <chrono>
#include <thread>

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

// Asks `condition` every `every` until it holds or the (scaled) bound has
// passed; true when it held. For states that send no notice to wait on: a
// file another process writes, a request a fake peer has seen.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + scaled(bound);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace quillon::testing
