/*
 * Checks that the GIF reader returns the frame count and the delays in file order, and refuses
 * damaged input. The files are built in memory byte by byte, then altered or cut short. A refusal
 * is an exception whose missing() tells an absent file from an unusable one.
 */
#include <gtest/gtest.h>

#include "GifBytes.h"
#include "status/FrameSource.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

using testing::gifBytes;

TEST(FrameSourceTest, FrameCountAndDelaysInFileOrder) {
    // A delay is stored in two bytes: 300 needs both of them and 65535 is the largest that fits.
    const std::vector<std::vector<int>> cases = {{5, 5}, {7}, {0, 12, 300, 65535}};
    for (const auto& delays : cases) {
        FrameSource frames = FrameSource::fromBytes(gifBytes(delays));
        EXPECT_EQ(frames.frameCount(), delays.size());
        EXPECT_EQ(frames.delays(), delays);
    }
}

TEST(FrameSourceTest, AFrameWithoutControlBlockHasNoDelay) {
    std::string g = gifBytes({9});
    // Drop the graphics control block of the only frame.
    g.erase(13 + 6, 8);
    EXPECT_EQ(FrameSource::fromBytes(g).delays(), std::vector<int>{0});
}

TEST(FrameSourceTest, BrokenOrMissingFilesAreRefused) {
    testing::TempDir dir;
    const std::string whole = gifBytes({5, 5});
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Cutting 12 bytes removes the trailer, the last frame's 5 data bytes and 6 of its 10
    // descriptor bytes, so the first frame is whole and the second breaks off.
    for (const Case& c :
         {Case{"empty", ""}, Case{"not a GIF", "PNG\r\n..."}, Case{"no frame", gifBytes({})},
          Case{"cut short", whole.substr(0, whole.size() - 12)}, Case{"header only", whole.substr(0, 6)}}) {
        const auto file = testing::writeFile(dir / "bad.gif", c.bytes);
        try {
            FrameSource::fromFile(file.string());
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const FrameSourceError& e) {
            EXPECT_FALSE(e.missing()) << c.name;
        }
    }
    // A folder in place of a file counts as missing too.
    for (const auto& missing : {(dir / "none.gif").string(), dir.path().string()}) {
        try {
            FrameSource::fromFile(missing);
            ADD_FAILURE() << missing << " was accepted";
        } catch (const FrameSourceError& e) {
            EXPECT_TRUE(e.missing()) << missing;
        }
    }
}

}  // namespace
}  // namespace quillon
