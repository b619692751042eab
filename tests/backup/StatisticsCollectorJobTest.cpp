/*
 * Runs the statistics collector over a temporary tree and checks what the test cloud received, how
 * many files were hashed and which rows stay in the crawl table. A test writes files, stores the
 * folder to walk with select(), runs the job to its end with collect() and reads the recorded
 * requests through sent(). Settings, the backup-running flag and the cloud's recorded requests are
 * shared state, so a test that collects twice resets the cloud in between.
 */
#include <nlohmann/json.hpp>

#include "backup/BackupCloudSupport.h"
#include "backup/StatisticsCollectorJob.h"

namespace quillon {
namespace {

using testing::BackupCloudFixture;
namespace fsys = std::filesystem;

constexpr const char* kStatisticsPath = "/ossory/cloud/acme/save/statistics/";

class StatisticsTest : public BackupCloudFixture {
  protected:
    // The base set-up comes first because it provides the database files; the crawl table must
    // exist before a collection or tableRows() uses it.
    void SetUp() override {
        BackupCloudFixture::SetUp();
        SettingHelper::setIsStatisticsEnabled("TRUE");
        BackupCrawlDAOImpl(files.backUpCrawlDb).createBackUpStatisticsCrawlTable();
    }

    // Stores the folder's text as given, without checking that it exists or is absolute; the
    // working-folder test below relies on that. A failed ASSERT here leaves only this helper, not
    // the calling test.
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
        // Cleared first, so the check after run() proves that this run set it.
        collector->jobSucceded = false;
        // Called directly on the test's thread: once it returns, requests and rows can be checked
        // without waiting.
        collector->run();
        EXPECT_TRUE(collector->jobSucceded.load());
        return collector;
    }

    // (entries, firstCrawl) of each statistics request.
    static std::vector<std::pair<int, std::string>> sent() {
        std::vector<std::pair<int, std::string>> out;
        // A request without the "added" note makes stoi throw, so it fails the test instead of
        // counting as zero entries.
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
    // The selected folder itself is not an entry, but "inner" is. 11999 files + 1 = 12000 entries,
    // sent as 5000, 5000 and 2000. 4999 + 1 = 5000 fills one request exactly, and an empty one
    // follows it.
    const std::vector<Case> cases = {
        {11999, {{5000, "true"}, {5000, "false"}, {2000, "false"}}},
        {4999, {{5000, "true"}, {0, "false"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        cloud().reset();
        // Drops the folder selected by the case before, which would otherwise be collected again
        // with this one.
        testing::openDb(files.backUpDb).exec("delete from BKFT");
        const std::string folder = "set" + std::to_string(n++);
        manyFiles(folder + "/inner", c.files);
        select(tree() / folder);
        auto collector = collect();
        EXPECT_EQ(sent(), c.requests);
        EXPECT_EQ(collector->filesHashed, c.files);
        // Once every request was accepted the table is emptied.
        EXPECT_EQ(tableRows(), 0);
    }
}

// Even with nothing to report one request goes out, with 0 entries and the first-request flag.
TEST_F(StatisticsTest, NoFoldersSendsOneEmptyFirstRequest) {
    collect();
    EXPECT_EQ(sent(), (std::vector<std::pair<int, std::string>>{{0, "true"}}));
}

// The partial download is deleted from disk, while the hidden file, the CHUNK folder and the link
// are only left out of the report.
TEST_F(StatisticsTest, WhatIsReported) {
    testing::writeFile(tree() / "a.txt", "a");
    testing::writeFile(tree() / ".cvsdn.tmp", "partial");
    testing::writeFile(tree() / ".hidden", "h");
    testing::writeFile(tree() / "CHUNK" / "p", "p");
    testing::writeFile(tree() / "windows" / "w.txt", "w");
    // Following this link would walk the whole file system, so the exact count below also shows
    // that it is not followed.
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
        // The fake platform holds only inside this block; the second collection walks the same
        // tree as Linux.
        platform::ScopedPlatform onWindows(windows);
        collect();
    }
    // deep, Users, Users/f.txt
    EXPECT_EQ(sent(), (std::vector<std::pair<int, std::string>>{{3, "true"}}));
    // Without the reset sent() would return the first collection's request as well.
    cloud().reset();
    collect();  // on Linux they are ordinary folders: 1 + 5 folders + 5 files
    EXPECT_EQ(sent(), (std::vector<std::pair<int, std::string>>{{11, "true"}}));
}

// A disabled collection still counts as succeeded, since collect() checks the flag, but it hashes
// nothing and leaves no rows.
TEST_F(StatisticsTest, DisabledSendsNothingAndReadsNoContent) {
    SettingHelper::setIsStatisticsEnabled("false");
    manyFiles("d", 10);
    select(tree());
    auto collector = collect();
    EXPECT_TRUE(requestsTo(kStatisticsPath).empty());
    EXPECT_EQ(collector->filesHashed, 0);
    EXPECT_EQ(tableRows(), 0);
}

// 6000 files and their folder make 6001 rows, enough for two requests. The first is answered with
// 500, so the second is never sent and all rows stay; the job still reports success.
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
    // A row put in beforehand shows that the job leaves the table alone: it is neither cleared nor
    // added to.
    ASSERT_TRUE(crawl.insertListOfFileNamesIntoBackupStatCrawlTable({tree() / "a.txt"}));
    NotificationHelper::setBackUpStarted(true);
    StatisticsCollectorJob collector(files, std::make_unique<BackupAdapter>("acme", keystore));
    // Run directly, not through collect(), which would also demand that the job reports success.
    collector.run();
    EXPECT_TRUE(requestsTo(kStatisticsPath).empty());
    EXPECT_EQ(tableRows(), 1);
}

// The process's working folder while it lives; the one before after.
class StatisticsWorkingFolder {
  public:
    explicit StatisticsWorkingFolder(const fsys::path& folder) : before_(fsys::current_path()) {
        fsys::current_path(folder);
    }
    // Uses the error_code overload because an exception leaving a destructor would end the
    // process.
    ~StatisticsWorkingFolder() {
        std::error_code ec;
        fsys::current_path(before_, ec);
    }
    // A copy would set the working folder back a second time, when it is destroyed.
    StatisticsWorkingFolder(const StatisticsWorkingFolder&) = delete;
    StatisticsWorkingFolder& operator=(const StatisticsWorkingFolder&) = delete;

  private:
    fsys::path before_;
};

// The selected folders are kept as the server stores them ("ROOT" and the
// absolute path on Linux): the collection walks that local folder wherever
// the agent was started, never a folder of the same text below its working
// folder; a folder that is still not absolute is not walked at all.
TEST_F(StatisticsTest, AStoredFolderIsTheLocalFolderNotOneBelowTheWorkingFolder) {
    const fsys::path documents = tree() / "Documents";
    testing::writeFile(documents / "report.txt", "mine");
    // "ROOT" joined to "/..." gives a relative path, so the same text can also name a folder below
    // the working folder, where the decoy is put.
    const std::string stored = "ROOT" + documents.string();
    const fsys::path started = dir / "started-here";
    testing::writeFile(started / stored / "secret-in-cwd.txt", "decoy");
    testing::writeFile(started / "relative" / "Docs" / "also-in-cwd.txt", "decoy");
    select(stored);
    select("relative/Docs");
    logging::Capture logs;
    {
        StatisticsWorkingFolder in(started);
        collect();
    }
    const auto requests = requestsTo(kStatisticsPath);
    ASSERT_EQ(requests.size(), 1u);
    const auto added = nlohmann::json::parse(requests[0].notes.at("added_files"));
    // One pair of folder and file name: the folder is reported in its stored form with "ROOT", and
    // neither decoy appears.
    EXPECT_EQ(added, nlohmann::json::array({nlohmann::json::array({stored, "report.txt"})}));
    EXPECT_TRUE(logs.contains("Not walking the backup folder relative/Docs: not an absolute path"));
}

}  // namespace
}  // namespace quillon
