/*
 * Implements the test platform: sleeps that are recorded instead of waited for, copying, two
 * sample machines and the lookup of variables. Sleeping moves the platform's own clock, so code
 * that waits and then reads the time sees the time pass.
 */
#include "platform/FakePlatform.h"

namespace quillon::platform {

// The duration is recorded even when a stop was already requested, but the clock then stays put
// and the result is false. The lock covers only the list, not the clock.
bool FakeSleeper::sleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
    }
    if (stop.stop_requested()) return false;
    if (clock_) clock_->advance(duration);
    return true;
}

std::vector<std::chrono::milliseconds> FakeSleeper::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

FakePlatform::FakePlatform() = default;

// Written out because the mutex and the atomics cannot be copied. The copy's sleeper must point at
// the copy's own clock. Steady time restarts at 0 and recorded sleeps are not carried over.
FakePlatform::FakePlatform(const FakePlatform& other)
    : Platform(),
      os(other.os),
      separator(other.separator),
      home(other.home),
      appData(other.appData),
      temp(other.temp),
      user(other.user),
      host(other.host),
      env(other.env),
      roots(other.roots),
      fakeClock(other.fakeClock.nowMillis()),
      fakeSleeper(&fakeClock) {}

FakePlatform FakePlatform::forWindows() {
    FakePlatform p;
    p.os = "Windows 10";
    p.separator = "\\";
    p.home = "C:\\Users\\alice";
    p.appData = "C:\\Users\\alice\\AppData\\Roaming";
    p.temp = "C:\\Users\\alice\\AppData\\Local\\Temp";
    p.user = "alice";
    p.host = "ALICE-PC";
    // Sizes are shifted in 64 bits: 500ull << 30 is 500 GiB, too large for an int.
    p.roots = {
        {"C:\\", "C:", "NTFS", RootKind::Usable, 500ull << 30, 200ull << 30, 200ull << 30},
        {"D:\\", "D:", "CDFS", RootKind::Optical, 0, 0, 0},
        {"E:\\", "E:", "FAT32", RootKind::Removable, 16ull << 30, 8ull << 30, 8ull << 30},
        {"Z:\\", "\\\\server\\share", "NTFS", RootKind::Network, 1ull << 40, 1ull << 39, 1ull << 39},
    };
    return p;
}

// Only the roots are set; the field initializers already describe a Linux machine.
FakePlatform FakePlatform::forLinux() {
    FakePlatform p;
    p.roots = {
        {"/", "/dev/sda1", "ext4", RootKind::Usable, 100ull << 30, 40ull << 30, 35ull << 30},
        {"/home", "/dev/sda2", "ext4", RootKind::Usable, 400ull << 30, 300ull << 30, 280ull << 30},
        {"/proc", "proc", "proc", RootKind::Pseudo, 0, 0, 0},
    };
    return p;
}

// A variable set to an empty text is found and given as such; the case of the name matters, even
// on the Windows machine.
std::optional<std::string> FakePlatform::getEnv(const std::string& name) const {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

}  // namespace quillon::platform
