// The earlier backup path run by the driver program (quillon-e2e --kind
// backup-superseded), once with each uploader, against the test cloud.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "E2eDriver.h"
#include "model/Base64.h"
#include "model/MD5Generator.h"
#include "support/FakeCloud.h"
#include "support/TempDir.h"

namespace quillon {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeCloud;

// Runs the driver's backup-superseded kind against a fresh file tree, once per uploader, and
// checks both what the driver reports and what the cloud holds. SetUp resets the one FakeCloud
// instance that both runs share, then fills a tree under the fixture's own temporary directory.
// The test body launches the driver as a separate process, reads its key=value lines, and compares
// MD5 sums of the stored contents with those of the files on disk.
class BackupSupersededEndToEnd : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        cloud().reset();
        cloud().setState(R"({"backup_model": {}, "backup_validate": {}})");
        // Sizes and fill letters differ per file, so swapped contents change the MD5: i = 3 gives
        // d1/f3.txt with 791 bytes of 'd'. File names must stay unique across folders, because the
        // test looks up stored files by bare name.
        for (int i = 0; i < 5; ++i)
            testing::writeFile(tree() / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i) + ".txt"),
                               std::string(500 + 97 * i, static_cast<char>('a' + i)));
        testing::writeFile(tree() / "big.bin", std::string(3 * 1048576 + 5, 'z'));
    }
    static FakeCloud& cloud() { return FakeCloud::instance(); }
    stdfs::path tree() const { return dir / "tree"; }

    testing::TempDir dir;
};

TEST_P(BackupSupersededEndToEnd, OneRunStoresTheTreeAndReportsTheBatch) {
    const bool multipart = GetParam();
    std::vector<std::string> more = {"--pft", "1", "--chunk", "1", "--throttle", "1000"};
    if (multipart) more.push_back("--multipart");
    const auto run =
        testing::runDriver(testing::driverArguments(testing::driverProgram(), "backup-superseded", cloud().host(),
                                                    cloud().caFile(), dir / "home", tree(), more),
                           "");
    EXPECT_EQ(testing::driverEndProblem(run, testing::DriverEnd::Clean), "") << run.errorOutput;
    EXPECT_EQ(run.value("kind"), "backup-superseded");
    EXPECT_EQ(run.value("outcome"), "uploaded") << run.output;
    EXPECT_EQ(run.value("row.status"), "FINISHED");
    EXPECT_EQ(run.value("row.batchStatus"), "COMPLETED");
    // Five small files plus big.bin make six; change this along with the tree in SetUp.
    EXPECT_EQ(run.value("row.uploadCount"), "6/6");
    EXPECT_EQ(run.value("statisticsRows"), "0");
    std::size_t statistics = 0;
    // Each comparison adds 0 or 1, so this counts the requests to exactly that path.
    for (auto& r : cloud().requests()) statistics += r.path == "/ossory/cloud/acme/save/files/ah/";
    EXPECT_EQ(statistics, 1U);
    // The big file goes in parts by the per-file uploader's direct merge,
    // which the test cloud does not assemble: the whole files are compared,
    // and with the multipart uploader every file.
    std::map<std::string, std::string> stored;
    const auto state = nlohmann::json::parse(cloud().state());
    // Without a "files" key the map stays empty and the first lookup below fails. Content that
    // does not decode is hashed as an empty string, which matches no file here, the smallest being
    // 500 bytes.
    for (auto& f : state.value("files", nlohmann::json::array()))
        stored[f["name"].get<std::string>()] =
            MD5Generator::generateMD5OfString(base64Decode(f["content_b64"].get<std::string>()).value_or(""));
    for (auto& e : stdfs::recursive_directory_iterator(tree())) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (!multipart && name == "big.bin") continue;
        // Checked before stored[name], which would insert an empty entry for a missing file.
        ASSERT_TRUE(stored.contains(name)) << name;
        EXPECT_EQ(stored[name], *MD5Generator::generateMD5OfFile(e.path())) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Uploaders, BackupSupersededEndToEnd, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "Multipart" : "PerFile"); });

}  // namespace
}  // namespace quillon
