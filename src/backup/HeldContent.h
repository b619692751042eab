#pragma once
// The bytes of small files kept from their hashing until their upload, as
// the text of their section body (the hashing thread encodes them): the
// upload sends the very bytes whose digest it sends, without opening,
// reading and encoding the file again.
//
// All content held at once stays under one bound (HeldContentBudget, in
// bytes of the files; their text is a third larger and a little more): a file
// that finds no room is hashed as before and read again by its upload. Room
// is taken before a file is read and never waited for, so holding content
// can slow nothing down nor hold anything up; it is given back when the last
// record sharing the content lets go of it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace quillon {

class HeldContentBudget : public std::enable_shared_from_this<HeldContentBudget> {
  public:
    // The bytes held at once by one backup run unless told otherwise: the
    // engine's queue of waiting files is full of small files well below it.
    static constexpr std::uint64_t DEFAULT_BOUND = 64ULL << 20;

    static std::shared_ptr<HeldContentBudget> create(std::uint64_t bound = DEFAULT_BOUND);

    // Takes room for `bytes` when all held content stays within the bound.
    bool reserve(std::uint64_t bytes);
    void release(std::uint64_t bytes);
    // What was kept of content read into room reserved for it (`reserved`
    // bytes): the room is given back when the last owner of the result lets
    // go.
    std::shared_ptr<const std::string> keep(std::string content, std::uint64_t reserved);

    std::uint64_t bound() const { return bound_; }
    std::uint64_t held() const { return held_.load(); }
    // The most held at once so far.
    std::uint64_t peak() const { return peak_.load(); }

  private:
    explicit HeldContentBudget(std::uint64_t bound) : bound_(bound) {}

    const std::uint64_t bound_;
    std::atomic<std::uint64_t> held_{0};
    std::atomic<std::uint64_t> peak_{0};
};

}  // namespace quillon
