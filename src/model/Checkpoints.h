#pragma once
// Named points in the engines where a crash test may end the process. A
// point does nothing unless it is armed: the end-to-end driver arms one by
// name (its command line, or the environment variable QUILLON_KILL_AT read on
// first use) with "name" or "name:k" (the k-th time the point is passed,
// from 1). When an armed point is passed the k-th time the process sends
// itself SIGKILL: no destructor, no flush, no clean-up runs, as with a power
// cut or an OOM kill.
//
//     Checkpoints::pass("backup.batchOpened");
//
// Thread-safe; an unarmed pass is one atomic load.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

class Checkpoints {
  public:
    Checkpoints() = delete;

    static constexpr const char* ENVIRONMENT_VARIABLE = "QUILLON_KILL_AT";

    // Arms one point ("name" or "name:k"); an empty text disarms. Returns
    // false for a malformed text (nothing armed then).
    static bool arm(std::string_view spec);
    static void disarm();
    // The armed point's name ("" when none).
    static std::string armed();

    // Passes the named point; ends the process when it is the armed point's
    // k-th pass.
    static void pass(std::string_view name);

    // Test hook: what the armed pass does instead of SIGKILL (null: SIGKILL).
    static void setKillAction(void (*action)(std::string_view name));
};

}  // namespace quillon
