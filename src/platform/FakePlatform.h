/*
 * Replaces time, sleeping and machine facts with values held in memory. The platform owns one
 * clock and one sleeper tied to it, so a sleep by the code under test advances the time that the
 * same platform reports. The clock and the sleeper may be used from several threads; the plain
 * fields have no lock and should be set before other threads read them.
 */
#pragma once
// A platform for tests: every answer is a field the test sets. forWindows() and
// forLinux() give ready-made machines.
#include <atomic>
#include <map>
#include <mutex>

#include "platform/Platform.h"

namespace quillon::platform {

// Holds wall time and steady time separately. After set(5000) and advance(250 ms) on a new clock,
// wall time is 5250 and steady time 250.
class FakeClock final : public Clock {
  public:
    explicit FakeClock(std::int64_t nowMillis = 1'700'000'000'000) : now_(nowMillis), steady_(0) {}
    std::int64_t nowMillis() const override { return now_.load(); }
    std::int64_t steadyMillis() const override { return steady_.load(); }
    // Moves wall time only, as when a system clock is corrected; steady time never jumps with it.
    void set(std::int64_t nowMillis) { now_ = nowMillis; }
    // Each addition is atomic by itself, but the two are not one step: a concurrent reader may see
    // only the first.
    void advance(std::chrono::milliseconds by) {
        now_ += by.count();
        steady_ += by.count();
    }

  private:
    std::atomic<std::int64_t> now_;
    std::atomic<std::int64_t> steady_;
};

// Records sleeps and returns at once, advancing the fake clock when it has one.
class FakeSleeper final : public Sleeper {
  public:
    explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
    bool sleepFor(std::chrono::milliseconds duration, std::stop_token stop = {}) override;
    // Gives a copy taken under the lock, so a test can inspect it while other threads still sleep.
    std::vector<std::chrono::milliseconds> sleeps() const;

  private:
    // Not owned and may be null; a clock given here must outlive the sleeper.
    FakeClock* clock_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

class FakePlatform final : public Platform {
  public:
    FakePlatform();
    static FakePlatform forWindows();  // "Windows 10", "\\", C:\Users\alice, drives C: D: E: Z:
    static FakePlatform forLinux();    // "Linux", "/", /home/alice

    // Declaring the copy constructor leaves the class without a move constructor, so a platform
    // returned by value is either built in place or copied; in both cases its sleeper keeps a
    // valid clock.
    FakePlatform(const FakePlatform& other);
    FakePlatform& operator=(const FakePlatform&) = delete;

    std::string osName() const override { return os; }
    std::string fileSeparator() const override { return separator; }
    std::string homeFolder() const override { return home; }
    std::string appDataFolder() const override { return appData; }
    std::string tempFolder() const override { return temp; }
    std::string userName() const override { return user; }
    std::string hostName() const override { return host; }
    std::optional<std::string> getEnv(const std::string& name) const override;
    std::vector<FileSystemRoot> fileSystemRoots() const override { return roots; }
    Clock& clock() override { return fakeClock; }
    Sleeper& sleeper() override { return fakeSleeper; }

    std::string os = "Linux";
    std::string separator = "/";
    std::string home = "/home/alice";
    std::string appData = "/home/alice/.local/share";
    std::string temp = "/tmp";
    std::string user = "alice";
    std::string host = "alice-laptop";
    // Empty at first, also in the ready-made machines: the real environment is never consulted.
    std::map<std::string, std::string> env;
    std::vector<FileSystemRoot> roots;
    FakeClock fakeClock;
    // Bound to the clock declared just above, which is destroyed after it.
    FakeSleeper fakeSleeper{&fakeClock};
};

}  // namespace quillon::platform
