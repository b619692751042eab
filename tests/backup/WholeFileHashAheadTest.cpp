#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup/WholeFileHashAhead.h"
#include "model/Exceptions.h"

namespace quillon {
namespace {

// A reader that fails for the files named "bad" and gives the name as the
// digest of the others, so a test sees which file each result belongs to.
AheadDigest fakeReading(const std::string& source, std::stop_token) {
    if (source.starts_with("bad")) throw std::runtime_error("reading failed");
    AheadDigest d;
    d.size = static_cast<std::int64_t>(source.size());
    d.md5 = source;
    return d;
}

TEST(WholeFileHashAhead, AFailedReadingCostsOnlyItsOwnDigest) {
    struct Case {
        const char* name;
        std::vector<std::string> offered;  // rows 1, 2, ... in order
        std::int64_t taken;
        Text expected;  // the digest handed over; none: the producer reads itself
    };
    const std::vector<Case> cases = {
        {"skipped failure before the row", {"bad-1", "bad-2", "three"}, 3, std::string("three")},
        {"the row's own failure", {"one", "bad-2"}, 2, std::nullopt},
        {"skipped good rows", {"one", "two", "three"}, 3, std::string("three")},
        {"row never offered", {"one"}, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WholeFileHashAhead ahead(2, {}, &fakeReading);
        std::int64_t id = 0;
        for (const auto& source : c.offered) ahead.offer(++id, source, 1);
        std::optional<AheadDigest> got;
        ASSERT_NO_THROW(got = ahead.take(c.taken));
        EXPECT_EQ(got ? got->md5 : Text(), c.expected);
    }
}

TEST(WholeFileHashAhead, AStopStillEndsTheTake) {
    std::stop_source stop;
    WholeFileHashAhead ahead(1, stop.get_token(), [](const std::string&, std::stop_token token) {
        while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw InterruptedException();
        return AheadDigest{};
    });
    ahead.offer(1, "slow", 1);
    ahead.offer(2, "slow", 1);
    stop.request_stop();
    EXPECT_THROW(ahead.take(2), InterruptedException);
}

}  // namespace
}  // namespace quillon
