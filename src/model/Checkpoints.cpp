/*
 * Ends the process at a chosen named point. Arming fills one shared record under its mutex and
 * sets an atomic flag; a pass reads the flag first and locks the record only when a point is
 * armed.
 */
#include "model/Checkpoints.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "platform/Log.h"

namespace quillon {

namespace {

struct Armed {
    std::mutex mutex;
    std::string name;
    std::int64_t target = 1;
    std::int64_t passes = 0;
};

Armed& state() {
    static Armed armed;
    return armed;
}

std::atomic<bool> anyArmed{false};
std::atomic<void (*)(std::string_view)> killAction{nullptr};

// arm() locks the record's mutex, which is not recursive, so callers run this before they take
// that lock.
void armFromEnvironmentOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (const char* spec = std::getenv(Checkpoints::ENVIRONMENT_VARIABLE); spec != nullptr && *spec != '\0')
            Checkpoints::arm(spec);
    });
}

}  // namespace

bool Checkpoints::arm(std::string_view spec) {
    std::string_view name = spec;
    std::int64_t target = 1;
    // The last colon splits the text: "a:b:2" means point "a:b", second pass.
    if (const auto colon = spec.rfind(':'); colon != std::string_view::npos) {
        name = spec.substr(0, colon);
        const auto number = spec.substr(colon + 1);
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), target);
        // "x:", "x:0" and "x:2z" all fail here, before the record is touched, so an earlier arming
        // stays in force.
        if (ec != std::errc() || end != number.data() + number.size() || target < 1) return false;
    }
    Armed& a = state();
    std::lock_guard lock(a.mutex);
    a.name = std::string(name);
    a.target = target;
    a.passes = 0;
    anyArmed = !a.name.empty();
    return true;
}

void Checkpoints::disarm() {
    arm("");
}

std::string Checkpoints::armed() {
    armFromEnvironmentOnce();
    Armed& a = state();
    std::lock_guard lock(a.mutex);
    return a.name;
}

void Checkpoints::pass(std::string_view name) {
    armFromEnvironmentOnce();
    if (!anyArmed.load()) return;
    Armed& a = state();
    {
        std::lock_guard lock(a.mutex);
        // Passes of other names are not counted. With target 3, passes 1 and 2 return, the third
        // goes on, and a fourth returns again because 4 is not 3.
        if (a.name != name || ++a.passes != a.target) return;
    }
    // The mutex is already released, so the action may itself arm or disarm a point.
    if (auto action = killAction.load()) {
        action(name);
        return;
    }
    static const auto logger = logging::get("Checkpoints");
    logger->info("Checkpoint {} reached: killing the process", name);
    logging::flush();
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);  // not reached
}

void Checkpoints::setKillAction(void (*action)(std::string_view name)) {
    killAction = action;
}

}  // namespace quillon
