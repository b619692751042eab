/*
 * Runs exceptions through a handler shaped like production code: it catches std::exception, calls
 * passFaults first and only then treats the failure as handled. Faults leave the handler again and
 * reach an outer catch, where isFault must agree; other failures stay and leave their message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Faults.h"

namespace quillon {
namespace {

// Which failures a handler of "any failure" keeps, and which go on up.
TEST(Faults, ProgrammingFaultsAndExhaustedMemoryPassOtherFailuresStay) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        bool passes;
    };
    // The base class alone does not decide. length_error, future_error, invalid_argument and
    // out_of_range all derive from std::logic_error, yet the first two pass and the last two stay,
    // since bad input can raise them.
    const std::vector<Case> cases = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, true},
        {"logic_error", [] { throw std::logic_error("unreachable state"); }, true},
        {"length_error", [] { throw std::length_error("vector too long"); }, true},
        {"future_error", [] { throw std::future_error(std::future_errc::no_state); }, true},
        {"runtime_error", [] { throw std::runtime_error("not XML"); }, false},
        {"system_error", [] { throw std::system_error(std::make_error_code(std::errc::no_space_on_device)); }, false},
        {"invalid_argument (refused input)", [] { throw std::invalid_argument("\"..\" is not a name"); }, false},
        {"out_of_range (number too large)", [] { (void)std::stoi("99999999999999999999"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> handled;
        bool passed = false;
        try {
            try {
                c.raise();
            } catch (const std::exception& e) {
                // Must come before the handling: when it throws, the next line is skipped and
                // handled stays empty.
                passFaults(e);
                handled = e.what();
            }
        } catch (const std::exception& e) {
            passed = true;
            EXPECT_TRUE(isFault(e));
        }
        EXPECT_EQ(passed, c.passes);
        // With the check above, this proves that each failure takes exactly one of the two ways.
        EXPECT_EQ(handled.has_value(), !c.passes);
    }
}

}  // namespace
}  // namespace quillon
