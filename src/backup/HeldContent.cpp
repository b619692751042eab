/*
 * Counts the bytes of held file content against a fixed bound, using atomics instead of a lock: a
 * caller reserves room first, then passes the content to keep, whose shared pointer gives the room
 * back.
 */
#include "backup/HeldContent.h"

#include <algorithm>
#include <utility>

namespace quillon {

std::shared_ptr<HeldContentBudget> HeldContentBudget::create(std::uint64_t bound) {
    return std::shared_ptr<HeldContentBudget>(new HeldContentBudget(bound));
}

bool HeldContentBudget::reserve(std::uint64_t bytes) {
    std::uint64_t now = held_.load();
    do {
        // The first test keeps bound_ - bytes from wrapping below zero, and comparing with that
        // difference avoids an overflow of now + bytes.
        if (bytes > bound_ || now > bound_ - bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes));
    std::uint64_t peak = peak_.load();
    // A failed exchange reloads peak, so the loop ends once another thread has recorded a peak at
    // least as high.
    while (now + bytes > peak && !peak_.compare_exchange_weak(peak, now + bytes)) {
    }
    return true;
}

void HeldContentBudget::release(std::uint64_t bytes) {
    held_.fetch_sub(bytes);
}

std::shared_ptr<const std::string> HeldContentBudget::keep(std::string content, std::uint64_t reserved) {
    auto* held = new std::string(std::move(content));
    // The budget lives as long as any content it counts.
    return std::shared_ptr<const std::string>(held, [budget = shared_from_this(), reserved](const std::string* p) {
        delete p;
        budget->release(reserved);
    });
}

}  // namespace quillon
