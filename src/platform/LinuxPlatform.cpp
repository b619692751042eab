/*
 * Answers the platform's questions about time, folders, user, host and environment from the C
 * library and the process environment. The lookups keep no state and read their source on each
 * call, falling back to a second source or a fixed value when the first gives nothing usable.
 */
#include "platform/LinuxPlatform.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace quillon::platform {

std::int64_t SystemClock::nowMillis() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Counts from an arbitrary start, so only differences between two readings mean anything.
std::int64_t SystemClock::steadyMillis() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// True means the whole time passed without a stop request; a stop that arrives before the final
// check gives false.
bool RealSleeper::sleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
    // A token without a stop source can never fire, so a plain sleep is enough.
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(duration);
        return true;
    }
    // Local to the call: nothing else notifies, they only serve the wait that accepts a stop
    // token.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Only a stop request ends the wait early (the predicate never holds).
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

std::string LinuxPlatform::osName() const {
    return "Linux";
}

std::string LinuxPlatform::homeFolder() const {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string LinuxPlatform::appDataFolder() const {
    // A relative value is ignored, as the XDG rules ask.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') return xdg;
    return homeFolder() + "/.local/share";
}

std::string LinuxPlatform::tempFolder() const {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
    return "/tmp";
}

std::string LinuxPlatform::userName() const {
    // The account database comes before USER, which any parent process can set freely.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
    if (const char* user = std::getenv("USER"); user && *user) return user;
    return "";
}

std::string LinuxPlatform::hostName() const {
    // Zero-filled and one byte larger than the size passed, so a truncated name still ends in a
    // null.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) return buf;
    utsname u{};
    if (::uname(&u) == 0) return u.nodename;
    return "";
}

std::optional<std::string> LinuxPlatform::getEnv(const std::string& name) const {
    // A variable set to nothing gives an empty string, not an absent value; callers have to test
    // for both.
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

}  // namespace quillon::platform
