// The earlier multipart uploader against the test cloud: the walk by row id,
// the part sizes and headers, the stream's confirmation and the restart id.

#include <utility>

#include "backup/superseded/SupersededFixture.h"
#include "db/ActivityHistoryDAO.h"

namespace quillon::testing {
namespace {

// Runs the multipart uploader over the rows of NewBkupCrawl and checks the stream sections, the
// stored files, the row statuses and the restart id. The work comes from the database, not from a
// list, so crawlRows must insert the rows before run walks them by id. A confirmed stream turns
// its rows COMPLETED and moves the restart id in the activity row; an unconfirmed one leaves rows
// FAILED and the id where it was, so a later run can take them up again.
class NewBackUpUploadTest : public SupersededFixture {
  protected:
    // The base SetUp comes first because the policy and the activity row go into the databases it
    // prepares. The row must exist before a run, since the restart id is kept in it and
    // storedRestartId reads it from there.
    void SetUp() override {
        SupersededFixture::SetUp();
        setSupersededPolicy(true, "true", 1, 4);
        addRunInProgress();
    }
    // The restart id matters only when restart is true; otherwise the walk begins at the first row
    // whatever id is passed.
    std::unique_ptr<Recording<NewBackUpUpload>> uploader(bool restart = false, std::int64_t restartId = 0) {
        SupersededUploadHooks hooks;
        hooks.chooseGateway = [](const Text&) { return Text(cloud().host()); };
        hooks.usedMemory = [] { return std::optional<double>(10.0); };
        return std::make_unique<Recording<NewBackUpUpload>>(
            Text(cloud().host()), std::nullopt, Text("acme"), Text("tok-abc123"), files, Text(keystore),
            std::vector<DedupTO>{}, restart, restartId, Text("ALL"), hooks);
    }
    // An ASSERT inside a helper leaves only the helper, so a failed insert is reported but the
    // calling test still goes on without its rows.
    void crawlRows(const std::vector<std::filesystem::path>& paths) {
        ASSERT_TRUE(NewBackUpCrawlDAOImpl(files.backUpCrawlDb).insertListIntoTable(recordsOf(paths)));
    }
    std::int64_t storedRestartId() const { return latestRow()->restartID; }
    // The sections of the stream requests: (file-name, isAChunkFile, size, body).
    struct Section {
        std::string name, kind;
        std::size_t size = 0;
        std::string body;
    };
    // Sections are listed in sending order across all stream requests. A request without a
    // sections note is skipped, and the body stays empty where the cloud noted none, so the parts
    // are checked by size and kind.
    static std::vector<Section> sections() {
        std::vector<Section> out;
        for (auto& r : requestsTo(kUpload)) {
            if (!r.notes.contains("sections")) continue;
            for (auto& s : nlohmann::json::parse(r.notes.at("sections"))) {
                Section sec;
                for (auto& h : s["headers"]) {
                    if (h[0] == "file-name") sec.name = h[1];
                    if (h[0] == "isAChunkFile") sec.kind = h[1];
                }
                sec.size = s["size"];
                if (s.contains("body")) sec.body = s["body"];
                out.push_back(sec);
            }
        }
        return out;
    }
};

TEST_F(NewBackUpUploadTest, TheWalkStartsAfterTheRestartId) {
    // Each entry is the restart flag, the id passed in and the first id expected. With the flag
    // set, 41 means row 41 is done and the walk begins at 42. The table is empty here, so
    // firstRowProcessed tells where the walk begins, not which row it found.
    const std::tuple<bool, std::int64_t, std::int64_t> cases[] = {{true, 41, 42}, {false, 41, 1}, {false, 0, 1}};
    for (auto [restart, id, first] : cases) {
        auto upload = uploader(restart, id);
        upload->run();
        EXPECT_EQ(upload->firstRowProcessed, first) << restart << " " << id;
    }
}

TEST_F(NewBackUpUploadTest, PermitsFollowTheThrottleSpeed) {
    auto policy = [](int speed) {
        BackupPolicyTO p;
        p.networkThrottleSpeed = speed;
        return std::optional<BackupPolicyTO>(p);
    };
    // A speed of 256 gives 256 * 32 = 8192 permits. A speed of 0 would come out as no permits at
    // all, so it gets the same 64 as a missing policy.
    EXPECT_EQ(NewBackUpUpload::permitsPerSecond(policy(256)), 8192.0);
    EXPECT_EQ(NewBackUpUpload::permitsPerSecond(policy(0)), 64.0);
    EXPECT_EQ(NewBackUpUpload::permitsPerSecond(std::nullopt), 64.0);
    BackupPolicyTO zero;
    zero.chunkSize = 0;
    // Parts of length 0 could never use up a file, so 0 falls back to 4 MiB, just as a missing
    // policy does.
    EXPECT_EQ(NewBackUpUpload::chunkBytes(zero), 4 * 1048576);
    EXPECT_EQ(NewBackUpUpload::chunkBytes(std::nullopt), 4 * 1048576);
}

TEST_F(NewBackUpUploadTest, AFileInPartsGivesItsPartsAndTheChunkList) {
    setSupersededPolicy(true, "true", 1, 0);  // a stored chunk size of 0 is read as 4
    const auto big = sized("big.bin", 9 * 1048576);
    crawlRows({big});
    auto upload = uploader();
    upload->run();
    EXPECT_EQ(upload->finishStatus, 200);
    const auto s = sections();
    ASSERT_EQ(s.size(), 4U);
    // 9 MiB in parts of 4 MiB gives 4 + 4 + 1. The fourth section is the chunk list, which
    // isAChunkFile marks false to set it apart from the parts.
    const std::size_t sizes[] = {4194304, 4194304, 1048576};
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i].kind, "true");
        EXPECT_EQ(s[i].size, sizes[i]);
    }
    EXPECT_EQ(s[3].kind, "false");
    // The list names the three parts in order, "part%06d.<md5>".
    const auto listed = s[3].body;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ','), 2);
    EXPECT_TRUE(listed.starts_with("part000001.")) << listed;
    EXPECT_NE(listed.find(",part000002."), std::string::npos);
    EXPECT_NE(listed.find(",part000003."), std::string::npos);
    // The cloud holds the file under its own name with the digest of the source, so the parts were
    // joined completely and in order.
    EXPECT_EQ(storedFiles().at("big.bin"), md5Of(big));
    EXPECT_EQ(crawlStatus().at("big.bin"), "COMPLETED");
    EXPECT_EQ(upload->uploadCount, 1);
}

TEST_F(NewBackUpUploadTest, RowsAfterAnIdGapAreSent) {
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 5; ++i) paths.push_back(sized("f" + std::to_string(i) + ".txt", 100 + i));
    crawlRows(paths);
    // The rows have ids 1 to 5, so this leaves 1, 4 and 5. The walk must step over 2 and 3 instead
    // of taking the first missing id for the end of the table. The restart id ends at 5, the last
    // row's id, not at the 3 files sent.
    openDb(files.backUpCrawlDb).exec("delete from NewBkupCrawl where filename in ('f1.txt', 'f2.txt')");
    auto upload = uploader();
    upload->run();
    const auto stored = storedFiles();
    for (const char* n : {"f0.txt", "f3.txt", "f4.txt"}) EXPECT_TRUE(stored.contains(n)) << n;
    EXPECT_EQ(upload->uploadCount, 3);
    EXPECT_EQ(storedRestartId(), 5);
}

TEST_F(NewBackUpUploadTest, AnUnconfirmedStreamFailsItsRowsAndIsSentAgain) {
    const std::string knobs[] = {R"({"batch": {"abort_after": 200}})", R"({"batch": {"statuses": {"1": 500}}})"};
    for (const auto& knob : knobs) {
        cloud().reset();
        openDb(files.backUpCrawlDb).exec("delete from NewBkupCrawl");
        std::vector<std::filesystem::path> paths;
        for (int i = 0; i < 3; ++i) paths.push_back(sized("g" + std::to_string(i) + ".txt", 4000 + i));
        crawlRows(paths);
        cloud().setState(knob);
        auto upload = uploader();
        upload->run();
        EXPECT_EQ(upload->uploadCount, 0) << knob;
        // The rows written into the stream are FAILED; rows after a broken
        // stream are left for the next run.
        EXPECT_EQ(crawlStatus().at("g0.txt"), "FAILED") << knob;
        // How far the stream got decides whether the later rows are FAILED or untouched, so all
        // that is asked of every row is that it is not COMPLETED.
        for (auto& [name, status] : crawlStatus()) EXPECT_NE(status, "COMPLETED") << knob << name;
        EXPECT_EQ(storedRestartId(), 0) << knob;
        EXPECT_EQ(count(files.backUpDb, "BKUP_STAT where status = 'Uploaded'"), 0) << knob;

        // The next run resumes after the stored id and sends them.
        cloud().setState(R"({"batch": {}})");
        // The stored id is still 0, so this restart begins at row 1 and takes the FAILED rows
        // again.
        auto again = uploader(true, storedRestartId());
        again->run();
        EXPECT_EQ(again->uploadCount, 3) << knob;
        EXPECT_EQ(storedFiles().size(), 3U) << knob;
        // Ids begin at 1 again once the table has been emptied, so the last row is 3 in the second
        // pass too.
        EXPECT_EQ(storedRestartId(), 3) << knob;
        // Clears what the good run stored. Otherwise the second knob would start with Uploaded
        // rows and restart id 3, and the checks for 0 above would fail.
        openDb(files.backUpDb).exec("delete from BKUP_STAT");
        BackupActivityTO row = *latestRow();
        row.restartID = 0;
        BackupActivityHistoryDAOImpl(files.activityDb).updateRestartIdINBackupActivityHistoryTable(row);
    }
}

TEST_F(NewBackUpUploadTest, AFileThatChangesLengthWhileItIsCutFailsAndItsPartsGo) {
    // Taking 5 MiB from 9 leaves exactly the 4 MiB of the first part, so the cut then meets the
    // end of the file on a part boundary, with no short part to give the change away.
    for (const std::intmax_t delta : {100, -5 * 1048576}) {
        cloud().reset();
        openDb(files.backUpCrawlDb).exec("delete from NewBkupCrawl");
        const auto big = sized("big.bin", 9 * 1048576);
        const auto next = sized("next.txt", 10);
        crawlRows({big, next});
        auto upload = uploader();
        upload->afterWrite = [big, delta, done = false](const std::filesystem::path&) mutable {
            if (std::exchange(done, true)) return;
            const auto size = static_cast<std::intmax_t>(std::filesystem::file_size(big));
            std::filesystem::resize_file(big, static_cast<std::uintmax_t>(size + delta));
        };
        upload->run();
        // No part of it went into the stream; the next file did.
        for (const auto& s : sections()) EXPECT_NE(s.kind, "true") << delta;
        EXPECT_FALSE(storedFiles().contains("big.bin")) << delta;
        EXPECT_TRUE(storedFiles().contains("next.txt")) << delta;
        EXPECT_EQ(crawlStatus().at("big.bin"), "FAILED") << delta;
        // Only next.txt counts: the failed file does not hold up the walk to the rows after it.
        EXPECT_EQ(upload->uploadCount, 1) << delta;
        for (auto& e : std::filesystem::directory_iterator(tree()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".cvchnkz")) << delta << e.path();
    }
}

TEST_F(NewBackUpUploadTest, WithoutExternalStorageNoStreamIsOpened) {
    // With this setting off, both files go by the per-file requests even though the policy is on:
    // small.txt as one PUT, and big.bin, 10 bytes over 1 MiB, in parts closed by one merge.
    SettingHelper::setIsExternalStorageSelected(Text("false"));
    const auto small = sized("small.txt", 100);
    const auto big = sized("big.bin", 1048576 + 10);
    crawlRows({small, big});
    auto upload = uploader();
    upload->run();
    EXPECT_FALSE(upload->streamOpened);
    EXPECT_TRUE(requestsTo(kUpload).empty());
    EXPECT_EQ(requestsTo(kPut).size(), 1U);
    EXPECT_EQ(requestsTo(kMerge).size(), 1U);  // the large file went in parts
    EXPECT_EQ(upload->uploadCount, 2);
}

}  // namespace
}  // namespace quillon::testing
