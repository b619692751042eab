// A stop that arrives from another thread while the earlier backup path is
// uploading: the request in flight is cut short, the run ends and nothing is
// recorded as uploaded. The thread sanitizer pass runs these.

#include <chrono>
#include <thread>

#include "backup/superseded/SupersededFixture.h"

namespace quillon::testing {
namespace {

// The agent's form of the job with its tray calls left out.
class StoppableJob final : public WindowsSupersededBackUpJob {
  public:
    using WindowsSupersededBackUpJob::WindowsSupersededBackUpJob;
    ~StoppableJob() override { stopAndJoin(); }
    void updateSystrayImageAccordingToStage(const std::string&) override {}
    void updateSystrayToolTipNotification(const std::string&, const std::string&) override {}
};

class StopDuringUploadTest : public SupersededFixture {
  protected:
    // Waits until the test cloud has recorded a request to `path`.
    static bool requestArrived(const std::string& path) {
        return testing::eventually([&] { return !requestsTo(path).empty(); }, std::chrono::milliseconds(20000));
    }
    // Waits until the job's run has returned.
    static bool ended(const BaseJob& job) {
        return testing::eventually([&] { return !job.isAlive(); }, std::chrono::milliseconds(20000));
    }
};

// The job's own stop (as its supervisor sends it) reaches the uploader it
// runs while that uploader's request hangs.
TEST_F(StopDuringUploadTest, TheJobsStopEndsTheUploadInFlight) {
    SettingHelper::setIsEnableBackupPolicy(Text("false"));
    file("a.txt", "alpha", 1'600'000'000'000);
    file("b.txt", "bravo", 1'600'000'000'000);
    cloud().setRoutes({{.method = "PUT", .path = kPut, .reply = {.status = 200, .neverAnswer = true}}});
    fake.fakeClock.advance(std::chrono::milliseconds(60000));
    StoppableJob backup(false, files);
    backup.refreshAddress = [] {};
    backup.chooseGateway = [](const Text&) { return Text(cloud().host()); };
    ASSERT_TRUE(backup.start());
    ASSERT_TRUE(requestArrived(kPut));
    backup.requestStop();
    const bool stopped = ended(backup);
    if (!stopped) backup.pauseBackup(true);  // lets the run end so that the test fails, not hangs
    backup.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(backup.outcome, "stopped short");
    EXPECT_EQ(NotificationHelper::getTotalBackupCount(), 0);
    EXPECT_FALSE(NotificationHelper::isBackUpStarted());
    EXPECT_EQ(SettingHelper::getLastSuccessfulBackup(), 0);
    EXPECT_TRUE(storedFiles().empty());
}

// A stop while the multipart stream waits for the gateway's answer: the
// stream is cancelled, its rows FAILED and the restart id stays, so the next
// run sends them.
TEST_F(StopDuringUploadTest, AStopWhileTheStreamIsUnansweredFailsItsRows) {
    setSupersededPolicy(true, "true", 1, 4);
    addRunInProgress();
    const auto small = sized("small.txt", 4000);
    const auto big = sized("big.bin", 1048576 + 10);
    ASSERT_TRUE(NewBackUpCrawlDAOImpl(files.backUpCrawlDb).insertListIntoTable(recordsOf({small, big})));
    cloud().setRoutes({{.method = "POST", .path = kUpload, .reply = {.status = 200, .neverAnswer = true}}});
    SupersededUploadHooks hooks;
    hooks.chooseGateway = [](const Text&) { return Text(cloud().host()); };
    hooks.usedMemory = [] { return std::optional<double>(10.0); };
    Recording<NewBackUpUpload> upload(Text(cloud().host()), std::nullopt, Text("acme"), Text("tok-abc123"), files,
                                      Text(keystore), std::vector<DedupTO>{}, false, 0, Text("ALL"), hooks);
    ASSERT_TRUE(upload.start());
    ASSERT_TRUE(requestArrived(kUpload));
    upload.stop();
    EXPECT_TRUE(ended(upload));
    upload.join();
    EXPECT_EQ(upload.uploadCount, 0);
    EXPECT_EQ(crawlStatus(), (std::map<std::string, std::string>{{"big.bin", "FAILED"}, {"small.txt", "FAILED"}}));
    EXPECT_EQ(latestRow()->restartID, 0);
    EXPECT_EQ(count(files.backUpDb, "BKUP_STAT where status = 'Uploaded'"), 0);
    // No part folder is left beside the file.
    for (auto& e : std::filesystem::directory_iterator(tree()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".cvchnkz")) << e.path();
}

}  // namespace
}  // namespace quillon::testing
