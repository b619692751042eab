#pragma once
// How many bytes of split parts sit on disk waiting to be uploaded, shared by
// an upload owner (which splits files) and the upload engine (which removes
// the part folders). Bytes count from the split until their folder is
// removed or the engine gives the record up. An owner asks for room before
// splitting: it waits while the staged bytes reach the budget; when nothing
// is staged any file passes, however large.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

namespace quillon {

class StagingBudget {
  public:
    static constexpr std::int64_t DEFAULT_BUDGET = 1'073'741'824;  // 1 GiB

    explicit StagingBudget(std::int64_t budget = DEFAULT_BUDGET) : budget_(budget) {}

    // Waits while the staged bytes are at or above the budget. Throws
    // InterruptedException when the stop token is requested while waiting.
    void waitForRoom(std::stop_token stop = {});
    // The parts in `folder` (an absolute path) now take `bytes`.
    void stage(const std::string& folder, std::int64_t bytes);
    // The folder's parts are gone (or given up); unknown folders are ignored.
    void release(const std::string& folder);

    std::int64_t staged() const;
    std::int64_t budget() const { return budget_; }

  private:
    const std::int64_t budget_;
    mutable std::mutex mutex_;
    std::condition_variable_any room_;
    std::map<std::string, std::int64_t> folders_;
    std::int64_t staged_ = 0;
};

}  // namespace quillon
