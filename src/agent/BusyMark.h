#pragma once
// A busy mark of the status holder taken by compare-exchange and given back
// when its holder leaves, whichever way.

#include <atomic>

namespace quillon {

class BusyMark {
  public:
    // Takes the mark when it is clear; owns() tells whether it did.
    explicit BusyMark(std::atomic<bool>& mark) : mark_(mark) {
        bool expected = false;
        owned_ = mark_.compare_exchange_strong(expected, true);
    }
    ~BusyMark() {
        if (owned_) mark_ = false;
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;
    bool owns() const { return owned_; }

  private:
    std::atomic<bool>& mark_;
    bool owned_ = false;
};

}  // namespace quillon
