// Conflict names, with the time from the platform clock.
#include <gtest/gtest.h>

#include "platform/FakePlatform.h"
#include "sync/ConflictFileNameGenerator.h"

namespace quillon {
namespace {

TEST(ConflictFileName, PutsTheTimeBeforeTheLastDotUnlessTheDotLeads) {
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    fake.fakeClock.set(1700000000000);
    const std::pair<const char*, const char*> cases[] = {
        {"report.docx", "report(conflict1700000000000).docx"},
        {"a.tar.gz", "a.tar(conflict1700000000000).gz"},
        {"README", "README(conflict1700000000000)"},
        {".profile", ".profile(conflict1700000000000)"},
        {"x.", "x(conflict1700000000000)."},
        {" a.txt", " a(conflict1700000000000).txt"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(ConflictFileNameGenerator::generateConflictFileName(name), expected);
    EXPECT_EQ(ConflictFileNameGenerator::generateConflictFileName("a.b", 42), "a(conflict42).b");
}

// Names near the 255-byte limit lose the end of their stem, never inside a
// UTF-8 sequence; the marker and the extension stay whole.
TEST(ConflictFileName, ALongNameIsShortenedToFitTheFileSystem) {
    const std::string mark = "(conflict1700000000000)";  // 23 bytes
    std::string cjk;
    for (int i = 0; i < 81; ++i) cjk += "\xe6\x96\x87";  // three bytes each
    const std::pair<std::string, std::string> cases[] = {
        {std::string(246, 'n') + ".txt", std::string(228, 'n') + mark + ".txt"},
        // 228 bytes of room: "a" and 75 characters (226 bytes); a 76th would cut one.
        {"a" + cjk + ".txt", "a" + cjk.substr(0, 225) + mark + ".txt"},
        {std::string(232, 'x'), std::string(232, 'x') + mark},
        {std::string(240, 'x'), std::string(232, 'x') + mark},
        // An extension that leaves no room: the whole name is cut.
        {"a." + std::string(240, 'e'), "a." + std::string(230, 'e') + mark},
        {std::string(231, 'x') + ".", std::string(231, 'x') + mark + "."},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const std::string got = ConflictFileNameGenerator::generateConflictFileName(name, 1700000000000);
        EXPECT_EQ(got, expected);
        EXPECT_LE(got.size(), 255u);
    }
}

}  // namespace
}  // namespace quillon
