#include "backup/BackupCloudSupport.h"
#include "backup/StatisticsCollectorJob.h"

namespace quillon {
namespace {

using testing::BackupCloudFixture;
namespace fsys = std::filesystem;

constexpr const char* kStatisticsPath = "/ossory/cloud/acme/save/statistics/";

class StatisticsTest : public BackupCloudFixture {
  protected:
    void SetUp() override {
        BackupCloudFixture::SetUp();
        SettingHelper::setIsStatisticsEnabled("TRUE");
        BackupCrawlDAOImpl(files.backUpCrawlDb).createBackUpStatisticsCrawlTable();
    }

    void select(const fsys::path& folder) {
        BackUpFolderDAOImpl folders(files.backUpDb);
        BackupFolderTO to;
        to.folderPath = folder.string();
        to.createBy = "user";
        ASSERT_TRUE(folders.insertAParentFolder(to));
    }

    // Runs one collection to its end.
    std::unique_ptr<StatisticsCollectorJob> collect() {
        auto collector =
            std::make_unique<StatisticsCollectorJob>(files, std::make_unique<BackupAdapter>("acme", keystore));
        collector->jobSucceded = false;
        collector->run();
        EXPECT_TRUE(collector->jobSucceded.load());
        return collector;
    }

    // (entries, firstCrawl) of each statistics request.
    static std::vector<std::pair<int, std::string>> sent() {
        std::vector<std::pair<int, std::string>> out;
        for (auto& r : requestsTo(kStatisticsPath))
            out.emplace_back(std::stoi(r.notes["added"]), r.notes["firstCrawl"]);
        return out;
    }

    std::int64_t tableRows() const {
        return testing::count(files.backUpCrawlDb, "select count(*) from BKUP_STAT_CRAWL");
    }

    void manyFiles(const std::string& folder, int n) {
        for (int i = 0; i < n; ++i) testing::writeFile(tree() / folder / ("f" + std::to_string(i)), "x");
    }
};

TEST_F(StatisticsTest, RequestsOfFiveThousandWithTheFirstRequestFlag) {
    struct Case {
        int files;  // in one folder: entries are the folder and its files
        std::vector<std::pair<int, std::string>> requests;
    };
    const std::vector<Case> cases = {
        {11999, {{5000, "true"}, {5000, "false"}, {2000, "false"}}},
        {4999, {{5000, "true"}, {0, "false"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        cloud().reset();
        testing::openDb(files.backUpDb).exec("delete from BKFT");
        const std::string folder = "set" + std::to_string(n++);
        manyFiles(folder + "/inner", c.files);
        select(tree() / folder);
        auto collector = collect();
        EXPECT_EQ(sent(), c.requests);
        EXPECT_EQ(collector->filesHashed, c.files);
        EXPECT_EQ(tableRows(), 0);
    }
}

TEST_F(StatisticsTest, NoFoldersSendsOneEmptyFirstRequest) {
    collect();
    EXPECT_EQ(sent(), (std::vector<std::pair<int, std::string>>{{0, "true"}}));
}

TEST_F(StatisticsTest, WhatIsReported) {
    testing::writeFile(tree() / "a.txt", "a");
    testing::writeFile(tree() / ".cvsdn.tmp", "partial");
    testing::writeFile(tree() / ".hidden", "h");
    testing::writeFile(tree() / "CHUNK" / "p", "p");
    testing::writeFile(tree() / "windows" / "w.txt", "w");
    fsys::create_directory_symlink("/", tree() / "rootlink");
    select(tree());
    collect();
    EXPECT_FALSE(fsys::exists(tree() / ".cvsdn.tmp"));
    // a.txt, windows and windows/w.txt (a user folder on Linux).
    EXPECT_EQ(sent(), (std::vector<std::pair<int, std::string>>{{3, "true"}}));
}

TEST_F(StatisticsTest, SystemFolderNamesAreLeftOutOnlyOnWindows) {
    for (const char* folder : {"windows", "ProgramData", "Program Files", "Program Files (x86)", "Users"})
        testing::writeFile(tree() / "deep" / folder / "f.txt", "f");
    select(tree());
    platform::FakePlatform windows = platform::FakePlatform::forWindows();
    {
        platform::ScopedPlatform onWindows(windows);
        collect();
    }
    // deep, Users, Users/f.txt
    EXPECT_EQ(sent(), (std::vector<std::pair<int, std::string>>{{3, "true"}}));
    cloud().reset();
    collect();  // on Linux they are ordinary folders: 1 + 5 folders + 5 files
    EXPECT_EQ(sent(), (std::vector<std::pair<int, std::string>>{{11, "true"}}));
}

TEST_F(StatisticsTest, DisabledSendsNothingAndReadsNoContent) {
    SettingHelper::setIsStatisticsEnabled("false");
    manyFiles("d", 10);
    select(tree());
    auto collector = collect();
    EXPECT_TRUE(requestsTo(kStatisticsPath).empty());
    EXPECT_EQ(collector->filesHashed, 0);
    EXPECT_EQ(tableRows(), 0);
}

TEST_F(StatisticsTest, SendErrorSkipsTheRestAndKeepsTheTable) {
    manyFiles("d", 6000);
    select(tree());
    cloud().setRoutes({{.method = "POST", .path = kStatisticsPath, .reply = {.status = 500}}});
    collect();
    EXPECT_EQ(requestsTo(kStatisticsPath).size(), 1u);
    EXPECT_EQ(tableRows(), 6001);
}

TEST_F(StatisticsTest, NothingWhileABackupRuns) {
    testing::writeFile(tree() / "a.txt", "a");
    select(tree());
    BackupCrawlDAOImpl crawl(files.backUpCrawlDb);
    ASSERT_TRUE(crawl.insertListOfFileNamesIntoBackupStatCrawlTable({tree() / "a.txt"}));
    NotificationHelper::setBackUpStarted(true);
    StatisticsCollectorJob collector(files, std::make_unique<BackupAdapter>("acme", keystore));
    collector.run();
    EXPECT_TRUE(requestsTo(kStatisticsPath).empty());
    EXPECT_EQ(tableRows(), 1);
}

}  // namespace
}  // namespace quillon
