// The earlier per-file uploader against the test cloud: the cutting rule and
// the part names, resume, dedup, the one-retry rule, the retry bound and the
// stop conditions.

#include <thread>
#include <utility>

#include "backup/superseded/SupersededFixture.h"

namespace quillon::testing {
namespace {

// Runs the per-file uploader against the test cloud and checks the requests that arrived, the BKIT
// rows, the recorded sleeps and the uploader's own counters. A test writes its files with sized,
// turns them into records with recordsOf, hands those to uploader and mostly calls run, which
// works through the list in the test's own thread. Records hold each file as it was when recordsOf
// ran, so a later change counts as a change after the crawl. Routes on the cloud must be set
// before the run starts. Waits go to the fake sleeper, so a 60 second retry takes no time.
class BackUpUploadTest : public SupersededFixture {
  protected:
    // Both hooks replace what the run would ask of its surroundings: the gateway is the test cloud
    // whatever address is passed in, and the memory figure is fixed at 10.0, so the load of the
    // machine has no say in the outcome.
    std::unique_ptr<Recording<BackUpUpload>> uploader(std::vector<BackupTO> list, std::vector<DedupTO> dedups = {}) {
        SupersededUploadHooks hooks;
        hooks.chooseGateway = [](const Text&) { return Text(cloud().host()); };
        hooks.usedMemory = [] { return std::optional<double>(10.0); };
        return std::make_unique<Recording<BackUpUpload>>(Text(cloud().host()), std::nullopt, Text("acme"),
                                                         Text("tok-abc123"), std::move(list), files, Text(keystore),
                                                         std::move(dedups), hooks);
    }
    // Names come in the order the cloud recorded the requests, so comparing the list checks the
    // sending order too.
    static std::vector<std::string> putNames() {
        std::vector<std::string> out;
        for (auto& r : requestsTo(kPut)) out.push_back(r.notes.at("file-name"));
        return out;
    }
    // A part whose value is not a string is passed over. A missing field gives a marker text
    // rather than an empty string, so absent and empty stay apart.
    static std::string formValue(const RecordedRequest& r, const std::string& name) {
        for (auto& p : nlohmann::json::parse(r.notes.at("parts")))
            if (p[0] == name && p[1].is_string()) return p[1];
        return "<none>";
    }
};

// The threshold is inclusive: 1048576 bytes are cut into 1048576 / 524288 = 2 parts and joined by
// one merge request, while one byte less goes as a single PUT. uploadCount counts files, not
// parts, hence 2.
TEST_F(BackUpUploadTest, PartsAreCutAtTheThresholdWhileThePolicyIsOff) {
    const auto big = sized("big.bin", 1048576);
    const auto small = sized("small.bin", 1048575, 'k');
    auto upload = uploader(recordsOf({big, small}));
    upload->run();
    EXPECT_EQ(upload->uploadCount, 2);
    EXPECT_EQ(requestsTo(kChunk).size(), 2U);  // two parts of 524288
    EXPECT_EQ(requestsTo(kMerge).size(), 1U);
    EXPECT_EQ(putNames(), std::vector<std::string>{"small.bin"});
    EXPECT_EQ(bkit(), (std::map<std::string, std::string>{{"big.bin", "COMPLETED"}, {"small.bin", "COMPLETED"}}));
    // The part folder went with the parts.
    for (auto& e : std::filesystem::directory_iterator(tree()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".cvchnkz")) << e.path();
}

TEST_F(BackUpUploadTest, PartsAreNamedByNumberAndDigest) {
    const auto source = sized("f.bin", 1200000);
    const auto folder = dir / "parts";
    std::filesystem::create_directories(folder);
    // splitAndWrite is called directly and run is not, so the list can be empty and nothing is
    // sent.
    auto upload = uploader({});
    const auto names = upload->splitAndWrite(source, folder);
    ASSERT_EQ(names.size(), 3U);
    // 1200000 bytes fill two parts of 524288, which leaves 1200000 - 1048576 = 151424 for the
    // last.
    const std::uintmax_t sizes[] = {524288, 524288, 151424};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto part = folder / names[i];
        // The number has nine digits and starts at 1. The digest is that of the part's own bytes,
        // not of the source file.
        EXPECT_EQ(names[i], "part00000000" + std::to_string(i + 1) + "." + md5Of(part));
        EXPECT_EQ(std::filesystem::file_size(part), sizes[i]);
    }
    // An empty file gives none.
    EXPECT_TRUE(upload->splitAndWrite(writeFile(dir / "empty", ""), folder).size() == 0);
}

TEST_F(BackUpUploadTest, PolicyWithoutSplittingSendsLargeFilesWhole) {
    // The policy is on but pftEnabled is false, so size no longer leads to cutting: 2 MiB, twice
    // the length that is cut while the policy is off, goes as one PUT.
    setSupersededPolicy(true, "false", 1, 4);
    SettingHelper::setIsExternalStorageSelected(Text("false"));
    const auto big = sized("big.bin", 2 * 1048576);
    auto upload = uploader(recordsOf({big}));
    upload->run();
    EXPECT_EQ(putNames(), std::vector<std::string>{"big.bin"});
    EXPECT_TRUE(requestsTo(kChunk).empty());
}

TEST_F(BackUpUploadTest, ADeduplicatedFileGoesWholeWithItsBackupId) {
    setSupersededPolicy(true, "true", 1, 4);
    const auto big = sized("big.bin", 2 * 1048576);
    auto records = recordsOf({big});
    // The entry carries the record's own digest, which is what ties bk-77 to big.bin. Splitting is
    // enabled and the file is 2 MiB, so it is this match that keeps it whole and sends it to the
    // gateway path.
    auto upload = uploader(records, {DedupTO{records[0].md5checksum, Text("bk-77")}});
    upload->run();
    const auto sent = requestsTo(kGatewayFile);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(formValue(sent[0], "dedupifiedBackupId"), "bk-77");
    EXPECT_TRUE(requestsTo("/ZantrexBuilder/upload/file/chunks/").empty());
    EXPECT_EQ(upload->uploadCount, 1);
}

// The 200 replies carry no body, so they name no next chunk, and the uploader waits 60 seconds
// before it posts again. After one empty answer the retry succeeds; after two the file fails
// without a second wait, so the sleep count is 1 in both cases.
TEST_F(BackUpUploadTest, AnEmptyNextChunkIsRetriedOnceThenTheFileFails) {
    struct Case {
        int emptyAnswers;
        bool uploaded;
    };
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        cloud().reset();
        cloud().setRoutes({{.method = "POST", .path = kChunk, .times = c.emptyAnswers, .reply = {.status = 200}}});
        // Recorded sleeps carry over from one case to the next, so each case counts from here.
        const auto before = sleeps().size();
        const auto big = sized("big.bin", 1048576);
        auto upload = uploader(recordsOf({big}));
        upload->run();
        EXPECT_EQ(upload->uploadCount, c.uploaded ? 1 : 0) << c.emptyAnswers;
        EXPECT_EQ(sleeps().size() - before, 1U) << c.emptyAnswers;
        EXPECT_EQ(sleeps().back(), std::chrono::milliseconds(60000));
        // Both cases share one database, and the first leaves a big.bin row in it. The 0 expected
        // in the second case therefore also shows that the old row is gone after the failure.
        EXPECT_EQ(bkit().count("big.bin"), c.uploaded ? 1U : 0U);
    }
}

TEST_F(BackUpUploadTest, TheInterruptedRowIsResumedFirst) {
    const auto a = sized("a.txt", 10);
    const auto b = sized("b.txt", 20);
    const auto c = sized("c.txt", 30);
    auto records = recordsOf({a, b, c});
    // The row matches the third record, so resuming it shows in the sending order: c.txt moves
    // ahead, while a.txt and b.txt keep their places.
    BackupTO interrupted = records[2];
    interrupted.bkupStatus = "STARTED";
    interrupted.gatewayIP = "gw-old:443";
    ASSERT_TRUE(BackUpImageDAOImpl(files.backUpDb).insertFileToBackupImageTable(interrupted));
    auto upload = uploader(records);
    upload->run();
    EXPECT_EQ(putNames(), (std::vector<std::string>{"c.txt", "a.txt", "b.txt"}));
    // The gateway stored with the row is kept here even though the hook picked the test cloud for
    // the requests.
    EXPECT_EQ(upload->prevIPForGateway, Text("gw-old:443"));
    EXPECT_EQ(bkit().at("c.txt"), "COMPLETED");
}

TEST_F(BackUpUploadTest, TheInterruptedRowIsSetFailedWhenItIsNotResumedFirst) {
    const auto a = sized("a.txt", 10);
    auto records = recordsOf({a});
    BackupTO gone = records[0];
    // Only the name differs from the record in the list. That is enough for the row not to be
    // resumed, so it is closed as FAILED instead of staying STARTED.
    gone.fileName = "elsewhere.txt";
    gone.bkupStatus = "STARTED";
    ASSERT_TRUE(BackUpImageDAOImpl(files.backUpDb).insertFileToBackupImageTable(gone));
    auto upload = uploader(records);
    upload->run();
    EXPECT_EQ(bkit().at("elsewhere.txt"), "FAILED");
}

TEST_F(BackUpUploadTest, AFileChangedAfterTheCrawlFails) {
    const auto a = sized("a.txt", 10);
    auto records = recordsOf({a});
    // The records were made first, so the file's time is now 5000 later than the one they hold.
    // The file must fail with no request sent and no BKIT row written.
    setMtime(a, records[0].lastModifiedTimestamp + 5000);
    auto upload = uploader(records);
    upload->run();
    EXPECT_TRUE(putNames().empty());
    ASSERT_EQ(upload->failedList.size(), 1U);
    EXPECT_TRUE(upload->uploadList.empty());
    EXPECT_TRUE(bkit().empty());
}

// Grows or shrinks the file once its first part is written.
void changeLengthAfterTheFirstPart(Recording<BackUpUpload>& upload, const std::filesystem::path& source,
                                   std::intmax_t delta) {
    // The done flag lives in the closure and survives between calls, so only the first part
    // triggers the resize. The sum is made in signed numbers because delta can be negative:
    // 1200000 - 600000 leaves 600000.
    upload.afterWrite = [source, delta, done = false](const std::filesystem::path&) mutable {
        if (std::exchange(done, true)) return;
        std::filesystem::resize_file(
            source,
            static_cast<std::uintmax_t>(static_cast<std::intmax_t>(std::filesystem::file_size(source)) + delta));
    };
}

// Looks at the direct entries only, which is enough because the tests put their source files
// straight into the tree.
bool partFolderLeft(const std::filesystem::path& folder) {
    for (auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().starts_with(".cvchnkz")) return true;
    return false;
}

// Growth by 100 leaves bytes past the recorded length; shrinking to 600000 leaves 600000 - 524288
// = 75712 bytes for the second part. Both must be noticed before anything is sent: no chunk
// request arrives although the first part was already written.
TEST_F(BackUpUploadTest, AFileThatChangesLengthWhileItIsCutFailsAndItsPartsGo) {
    for (const std::intmax_t delta : {100, -600000}) {
        cloud().reset();
        const auto big = sized("big.bin", 1200000);
        const auto next = sized("next.txt", 10);
        auto upload = uploader(recordsOf({big, next}));
        changeLengthAfterTheFirstPart(*upload, big, delta);
        upload->run();
        EXPECT_TRUE(requestsTo(kChunk).empty()) << delta;
        EXPECT_TRUE(requestsTo(kMerge).empty()) << delta;
        ASSERT_EQ(upload->failedList.size(), 1U) << delta;
        EXPECT_EQ(orEmpty(upload->failedList[0].fileName), "big.bin");
        EXPECT_EQ(putNames(), std::vector<std::string>{"next.txt"}) << delta;  // the run goes on
        EXPECT_EQ(upload->uploadCount, 1) << delta;
        EXPECT_FALSE(bkit().contains("big.bin")) << delta;
        EXPECT_FALSE(partFolderLeft(tree())) << delta;
    }
}

TEST_F(BackUpUploadTest, AnExpiredSessionStopsTheOtherFiles) {
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 10; ++i) paths.push_back(sized("f" + std::to_string(i), 10));
    // The route has no limit on its uses. One PUT for ten files therefore shows that the first 421
    // ends the run, rather than each file failing in turn.
    cloud().setRoutes({{.method = "PUT", .path = kPut, .reply = {.status = 421}}});
    auto upload = uploader(recordsOf(paths));
    upload->run();
    EXPECT_EQ(requestsTo(kPut).size(), 1U);
    EXPECT_TRUE(upload->isTerminated);
    EXPECT_EQ(upload->uploadCount, 0);
}

TEST_F(BackUpUploadTest, APartRefusedAgainAndAgainEndsTheRunAfter30Retries) {
    const auto big = sized("big.bin", 1048576);
    const auto next = sized("next.txt", 10);
    cloud().setRoutes({{.method = "POST", .path = kChunk, .reply = {.status = 502}}});
    auto upload = uploader(recordsOf({big, next}));
    upload->run();
    // The first attempt and 30 retries make 31 requests, with one wait for each retry. When the
    // last is refused too, the whole run ends, not just this file.
    EXPECT_EQ(requestsTo(kChunk).size(), 31U);
    EXPECT_EQ(sleeps().size(), 30U);
    EXPECT_TRUE(upload->isTerminated);
    EXPECT_TRUE(putNames().empty());  // the run stopped before the next file
}

TEST_F(BackUpUploadTest, AUserFolderNamedChunkIsLeftAlone) {
    const auto big = sized("big.bin", 1048576);
    // big.bin is long enough to be cut, so a part folder is made and removed beside these two. The
    // clean-up must match its own folder only, or a user's folder with a similar name would go
    // with it.
    writeFile(tree() / "CHUNK" / "keep.txt", "mine");
    writeFile(tree() / ".CHUNK" / "keep.txt", "mine too");
    auto upload = uploader(recordsOf({big}));
    upload->run();
    EXPECT_EQ(upload->uploadCount, 1);
    EXPECT_EQ(readFile(tree() / "CHUNK" / "keep.txt"), "mine");
    EXPECT_EQ(readFile(tree() / ".CHUNK" / "keep.txt"), "mine too");
}

TEST_F(BackUpUploadTest, AStopCutsTheRequestInFlightShort) {
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 3; ++i) paths.push_back(sized("f" + std::to_string(i), 10));
    cloud().setRoutes({{.method = "PUT", .path = kPut, .reply = {.status = 200, .neverAnswer = true}}});
    auto upload = uploader(recordsOf(paths));
    // The upload needs its own thread here: run would block this one on the unanswered PUT, and
    // nobody could call stop.
    upload->start();
    // Wait for the first request to arrive, then stop.
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(20000));
    while (requestsTo(kPut).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(requestsTo(kPut).size(), 1U);
    upload->stop();
    // That join returns shows the hanging request was broken off. The request count below stays at
    // 1, so it was not repeated and the other two files were not begun.
    upload->join();
    EXPECT_EQ(upload->uploadCount, 0);
    EXPECT_EQ(requestsTo(kPut).size(), 1U);
}

}  // namespace
}  // namespace quillon::testing
