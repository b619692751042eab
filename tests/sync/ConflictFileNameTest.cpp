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

}  // namespace
}  // namespace quillon
