#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/Files.h"
#include "support/TempDir.h"

namespace quillon::platform {
namespace {

namespace stdfs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Both durabilities keep the promise readers rely on: the new content with
// the mode, or on a failure the old file untouched; no temporary file stays.
class AtomicWriteTest : public ::testing::TestWithParam<Durability> {
  protected:
    std::size_t entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir.path())) ++n;
        return n;
    }
    testing::TempDir dir;
};

TEST_P(AtomicWriteTest, ReplacesTheContentWithTheMode) {
    const stdfs::path file = dir / "marker.txt";
    writeFile(file, "an older and longer content");
    writeFileAtomically(file, "/home/alice/Corvana", 0644, GetParam());
    EXPECT_EQ(readFile(file), "/home/alice/Corvana");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(), 1u);

    writeFileAtomically(dir / "empty.txt", "", 0600, GetParam());
    EXPECT_EQ(readFile(dir / "empty.txt"), "");
    EXPECT_EQ(entries(), 2u);
}

TEST_P(AtomicWriteTest, AFailedRenameLeavesTheTargetAndNoTemporary) {
    // A folder in the target's place: the rename fails after the bytes were written.
    const stdfs::path target = dir / "marker.txt";
    writeFile(target / "inside.txt", "kept");
    EXPECT_THROW(writeFileAtomically(target, "new", 0644, GetParam()), std::system_error);
    EXPECT_TRUE(stdfs::is_directory(target));
    EXPECT_EQ(readFile(target / "inside.txt"), "kept");
    EXPECT_EQ(entries(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Durabilities, AtomicWriteTest, ::testing::Values(Durability::Durable, Durability::Rebuilt),
                         [](const ::testing::TestParamInfo<Durability>& param) {
                             return param.param == Durability::Durable ? "Durable" : "Rebuilt";
                         });

}  // namespace
}  // namespace quillon::platform
