#pragma once
// A handler that takes any failure of an operation still lets programming
// faults (std::logic_error) and exhausted memory (std::bad_alloc) go on up:
// they are no answer the operation can give, and turning them into "could
// not read" or "not sent" would hide the fault. Two logic errors are input
// failures here, not faults: std::invalid_argument (a refused name that would
// leave its folder, a text that is not a number) and std::out_of_range (a
// number too large for its type, from the number readers).
//
//     } catch (const std::exception& e) {
//         passFaults(e);
//         log()->error("Exception {}", e.what());

#include <exception>
#include <new>
#include <stdexcept>

namespace quillon {

// True for a programming fault or exhausted memory.
inline bool isFault(const std::exception& e) noexcept {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
    return dynamic_cast<const std::logic_error*>(&e) != nullptr &&
           dynamic_cast<const std::invalid_argument*>(&e) == nullptr &&
           dynamic_cast<const std::out_of_range*>(&e) == nullptr;
}

// Rethrows the exception being handled when it is a fault. Call it first in
// a handler of std::exception (only there: it rethrows the current one).
inline void passFaults(const std::exception& e) {
    if (isFault(e)) throw;
}

}  // namespace quillon
