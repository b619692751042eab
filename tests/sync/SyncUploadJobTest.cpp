// The single-thread sync uploader: one stream per run, whole files up to
// 5 MiB, 512 KiB parts above, rows deleted only after the stream's 200.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <optional>
#include <set>

#include "SyncUploadFixture.h"
#include "model/InFlightArtefacts.h"
#include "model/InstallSettings.h"
#include "model/fs/CorvanaFileSystemUtils.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "support/HeldPartFolder.h"
#include "support/PartFolderSwap.h"
#include "sync/MultiThreadSyncUploadJob.h"
#include "sync/SyncUploadJob.h"

namespace quillon {
namespace {

// Runs the real job against the test cloud on localhost. Host, cloud name and token are fixed
// here, while the gateway is passed in, so a test can tell by the gatewayName header which of the
// two names a section was given.
class TestSingleStreamJob : public SyncUploadJob {
  public:
    TestSingleStreamJob(Balloons& b, int port, std::string table, std::string dev, std::string imagePath,
                        std::string base, std::string name, std::string keystore, Text gateway)
        : SyncUploadJob("localhost", port, "acme", std::move(table), std::move(dev), std::move(imagePath),
                        std::move(base), std::move(name), Text("tok-1"), std::move(keystore), std::move(gateway)),
          balloons(b) {}
    // The thread is stopped here and not left to the base destructor: by then the derived part is
    // gone, and a late notification could no longer reach the override below or its balloons
    // reference.
    ~TestSingleStreamJob() override { stopAndJoin(); }
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override {
        balloons.add(title, message);
    }
    // Borrowed, so the object passed in must outlive the job.
    Balloons& balloons;
};

class SingleStreamUpload : public SyncUploadFixture {
  protected:
    void SetUp() override {
        SyncUploadFixture::SetUp();
        // This is the value the header table test expects back as maxVersions "3".
        SettingHelper::setMaxVersionsToKeep(3);
    }
    // Runs one job from start to end. The count is read after join(), when the thread has finished
    // with it. A failed ASSERT leaves just this helper, not the calling test, and uploadCount then
    // keeps its earlier value.
    void runJob() {
        TestSingleStreamJob j(balloons, port(), files.uploadTableDb.string(), dev().string(),
                              (files.baseDb / snapshot).string(), files.baseDb.string(), snapshot, keystore, host());
        ASSERT_TRUE(j.start());
        j.join();
        uploadCount = j.getUploadCount();
    }
    // Builds content that can be told apart by position and by seed. With seed 1 the bytes begin
    // 1, 32, 63, and byte 9 wraps to 280 % 253 = 27. The sequence repeats every 253 bytes, which
    // does not divide the 524288 of a part, so neighbouring parts start at different points and a
    // swapped or lost part changes the joined MD5.
    static std::string pattern(std::size_t size, int seed) {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            s[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 253);
        return s;
    }
    // Returns the sections of the one stream a run should send. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value. With no stream the failure is recorded and
    // an empty array comes back, so streams[0] is not touched.
    nlohmann::json onlyStream() {
        auto streams = requestsTo(kBatch);
        EXPECT_EQ(streams.size(), 1u);
        return streams.empty() ? nlohmann::json::array() : sections(streams[0]);
    }
    // Starts at -1 so that a run that did not finish cannot pass for one that counted 0 files.
    int uploadCount = -1;
};

// Pins both sides of the size limit. 5242880 bytes is 10 * 524288 and still goes whole; 5242881
// bytes gives ten full parts and an eleventh of a single byte, followed by the part list.
TEST_F(SingleStreamUpload, FiveMebibytesGoWholeOneByteMoreGoesInElevenPartsAndAPartList) {
    const std::string whole = pattern(5242880, 1);
    const std::string split = pattern(5242881, 2);
    local("w.bin", whole);
    local("s.bin", split);
    queue({row("Corvana", "w.bin", whole), row("Corvana", "s.bin", split)});
    runJob();

    const auto s = onlyStream();
    ASSERT_EQ(s.size(), 13u);  // one whole file, eleven parts, one part list
    // Grouping by name leaves the order of the two files open, but push_back keeps the stream
    // order within a file. That is why the part list must be found at index 11, after its parts.
    std::map<std::string, std::vector<nlohmann::json>> byFile;
    for (const auto& e : s) byFile[header(e, "file-name")].push_back(e);
    ASSERT_EQ(byFile["w.bin"].size(), 1u);
    EXPECT_EQ(byFile["w.bin"][0]["size"], 5242880);
    // The header has three states: missing on a whole file, "true" on a part and "false" on the
    // part list.
    EXPECT_EQ(header(byFile["w.bin"][0], "isAChunkFile"), "<none>");
    const auto& parts = byFile["s.bin"];
    ASSERT_EQ(parts.size(), 12u);
    std::string names;
    for (int i = 0; i < 11; ++i) {
        char expected[32];
        // Parts count from 1 with nine digits, so i = 0 expects "part000000001.". The rfind with
        // position 0 is a prefix test, as a digest follows the dot.
        std::snprintf(expected, sizeof expected, "part%09d.", i + 1);
        EXPECT_EQ(header(parts[i], "chunkFileName").rfind(expected, 0), 0u) << i;
        EXPECT_EQ(header(parts[i], "isAChunkFile"), "true");
        EXPECT_EQ(parts[i]["size"], i < 10 ? 524288 : 1);
        EXPECT_TRUE(parts[i]["verified"].get<bool>());
        // Collects the names in stream order, joined by commas. The body of the part list must be
        // this very string, so both the order and the separator matter.
        names += (i ? "," : "") + header(parts[i], "chunkFileName");
    }
    EXPECT_EQ(header(parts[11], "isAChunkFile"), "false");
    EXPECT_EQ(parts[11]["body"], names);
    EXPECT_TRUE(parts[11]["verified"].get<bool>()) << "the parts join to the file's MD5";
    // The two kinds of section differ here: the part list carries the gateway given to the
    // constructor, the whole file carries the server name the job connects to.
    EXPECT_EQ(header(parts[11], "gatewayName"), host());
    EXPECT_EQ(header(byFile["w.bin"][0], "gatewayName"), "localhost");
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(uploadCount, 2);
    EXPECT_EQ(NotificationHelper::getUploadCount(), "2/2");
    // Two entries are the two source files, so the folder that held the parts has been removed.
    EXPECT_EQ(std::distance(fsys::directory_iterator(sync()), fsys::directory_iterator()), 2);
    EXPECT_EQ(InFlightArtefacts::instance().size(), 0u);
}

// Compares names, values and order together. The user name is set in mixed case and expected in
// lower case, and fileMD5 is expected twice, at the second and the seventh place.
TEST_F(SingleStreamUpload, WholeFileCarriesTheHeaderTableInOrder) {
    local("a.txt", "hello");
    queue({row("Corvana", "a.txt", "hello")});
    SettingHelper::setUserName(Text("Alice.SMITH"));
    runJob();
    const auto s = onlyStream();
    ASSERT_EQ(s.size(), 1u);
    // A vector of pairs, since a map would lose the order and merge the repeated fileMD5.
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& h : s[0]["headers"]) seen.emplace_back(h[0], h[1]);
    const std::string md5sum = md5("hello");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"gatewayName", "localhost"}, {"fileMD5", md5sum},
        {"maxVersions", "3"},         {"is-base-folder", "false"},
        {"is-folder", "false"},       {"is-exists", "true"},
        {"fileMD5", md5sum},          {"modified", std::to_string(kRecorded)},
        {"backupBatchId", "b-7"},     {"userUnderLegalHold", "false"},
        {"userName", "alice.smith"},  {"deviceUUID", "dev-1"},
        {"file-path", "Corvana"},     {"file-name", "a.txt"},
        {"cloudName", "acme"},        {"token", "tok-1"},
        {"osType", "Linux(win)"},     {"file-size", "5"}};
    // The section may carry transport lines before the file headers.
    ASSERT_GE(seen.size(), expected.size());
    // Takes the last 18 entries, as many as the table has. The size check before it keeps the
    // iterator from moving in front of begin(), and extra lines are tolerated at the front but not
    // between or after the file headers.
    const std::vector<std::pair<std::string, std::string>> tail(seen.end() - static_cast<long>(expected.size()),
                                                                seen.end());
    EXPECT_EQ(tail, expected);
}

// Two kinds of row behave differently when the stream is answered with 500. The small and the
// large file were sent, yet their rows stay queued and are not counted. The temporary file is left
// out of the stream, so its row moves from the queue to the recorded set whatever the answer.
TEST_F(SingleStreamUpload, RowsStayUntilTheStreamAnswered200) {
    const std::string big = pattern(5242881, 3);
    local("a.txt", "aaa");
    local("big.bin", big);
    local(".cvsdn.tmp", "partial");
    queue({row("Corvana", "a.txt", "aaa"), row("Corvana", "big.bin", big), row("Corvana", ".cvsdn.tmp", "partial")});
    // The status is set before the run, as the job sends its stream as soon as it gets there. The
    // stream itself still arrives, which is why its sections can be looked at below.
    cloud().setState(R"({"batch": {"statuses": {"1": 500}}})");
    runJob();

    for (const auto& e : onlyStream()) EXPECT_NE(header(e, "file-name"), ".cvsdn.tmp");
    EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|a.txt", "Corvana|big.bin"}));
    EXPECT_EQ(recorded(), (std::set<std::string>{"Corvana|.cvsdn.tmp"}));
    EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
    EXPECT_EQ(uploadCount, 0);
}

// Both files are split within one folder, which must not mix their parts: each list has to join to
// the MD5 of its own file. 5243880 bytes end in a short part of 1000 + 1 bytes less one, that is
// 1000, after ten full ones, while 6291456 bytes are exactly twelve full parts.
TEST_F(SingleStreamUpload, TwoLargeFilesOfOneFolderLeaveTheUsersChunkFoldersAlone) {
    const std::string one = pattern(5242881 + 1000, 4);
    const std::string two = pattern(6 * 1048576, 5);
    local("docs/one.bin", one);
    local("docs/two.bin", two);
    // These folders belong to the user and have names that could be taken for part folders. They
    // exist before the run, so a cleanup going by such names would delete them and fail the checks
    // at the end.
    testing::writeFile(sync() / "docs" / ".CHUNK" / "mine.txt", "user data");
    fsys::create_directories(sync() / "docs" / "CHUNK");
    queue({row("Corvana\\docs", "one.bin", one), row("Corvana\\docs", "two.bin", two)});
    runJob();

    int lists = 0;
    for (const auto& e : onlyStream())
        if (header(e, "isAChunkFile") == "false") {
            ++lists;
            EXPECT_TRUE(e["verified"].get<bool>()) << header(e, "file-name");
        }
    EXPECT_EQ(lists, 2);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(testing::readFile(sync() / "docs" / ".CHUNK" / "mine.txt"), "user data");
    EXPECT_TRUE(fsys::is_directory(sync() / "docs" / "CHUNK"));
    // Comparing the whole listing, and not just the user's folders, also shows that no part folder
    // of either file was left behind.
    std::set<std::string> left;
    for (const auto& e : fsys::directory_iterator(sync() / "docs")) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".CHUNK", "CHUNK", "one.bin", "two.bin"}));
}

// A large file whose part folder another transfer uses (the backup of the
// same file, in this process or another, holds it): that folder and its
// part stay, and the file goes in parts of its own that join to its content.
TEST_F(SingleStreamUpload, APartFolderAnotherTransferUsesStaysAndTheFileGoesInItsOwnParts) {
    // The part folder's name is a fixed prefix and the Base64 form of the file name. Building it
    // here lets the test occupy the very folder the job would choose first.
    const std::string name = ".cvchnkz" + CorvanaFileSystemUtils().convertStringTOBase64(Text("s.bin"));
    const std::string heldPart = "part000000001.c4ca4238a0b923820dcc509a6f75849b";
    for (const bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "a transfer of this process" : "a transfer of another process");
        fresh();
        const std::string split = pattern(5242881, 6);
        local("s.bin", split);
        const fsys::path held = sync() / name;
        // The folder is held before the job starts and for the whole run, so the job meets it in
        // use when it comes to split the file.
        testing::HeldPartFolder other(held, heldPart, registered);
        queue({row("Corvana", "s.bin", split)});
        runJob();
        const auto s = onlyStream();
        ASSERT_EQ(s.size(), 12u) << "eleven parts and the part list";
        EXPECT_EQ(header(s[11], "isAChunkFile"), "false");
        EXPECT_TRUE(s[11]["verified"].get<bool>()) << "the parts join to the file's MD5";
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(testing::readFile(held / heldPart), "1") << "the other transfer's part stays";
        std::set<std::string> left;
        for (const auto& e : fsys::directory_iterator(sync())) left.insert(e.path().filename().string());
        // Exactly the source and the held folder may remain. A further entry would be the job's
        // own part folder, not cleaned up.
        EXPECT_EQ(left, (std::set<std::string>{"s.bin", name})) << "its own part folder is gone";
        // The hold ends before the registry is counted, so an entry still there could only be one
        // the job left.
        other.letGo();
        EXPECT_EQ(InFlightArtefacts::instance().size(), 0u);
    }
}

// A large file whose part folder another user replaces by a link to a folder
// of the sync's owner, just after it is made and at each later step: the
// linked folder is left as it was, none of its files goes into the stream,
// and the file is not counted sent: its row waits for the next run (one
// warning names the folder); the next file of the stream still goes.
TEST_F(SingleStreamUpload, APartFolderReplacedByALinkIsNeverUsedAndItsFileIsNotCountedSent) {
    using Swap = testing::PartFolderSwap;
    const std::string name = ".cvchnkz" + CorvanaFileSystemUtils().convertStringTOBase64(Text("s.bin"));
    // Each round swaps the folder at another moment, from its creation to just before its removal,
    // because a check made at one step says nothing about the path at the next.
    for (const char* step : {Swap::MADE, Swap::BEFORE_SPLIT, Swap::BEFORE_SEND, Swap::BEFORE_REMOVE}) {
        SCOPED_TRACE(step);
        fresh();
        const std::string split = pattern(5242881, 9);
        local("s.bin", split);
        local("t.txt", "small");
        Swap swap(sync() / name, dir / "theirs", step);
        queue({row("Corvana", "s.bin", split), row("Corvana", "t.txt", "small")});
        // Must be in place before the run, as the warnings counted at the end of the round are
        // taken from it.
        logging::Capture logs;
        runJob();
        // Ends the test if the job did not pass the chosen step. Without a swap s.bin would be
        // sent normally and the checks below would fail for a misleading reason.
        ASSERT_TRUE(swap.swapped());

        EXPECT_TRUE(swap.theirsUnchanged()) << "nothing written into or deleted from the linked folder";
        std::set<std::string> sent;
        for (const auto& section : onlyStream()) {
            // Compares digests and not names, so a file from the linked folder is noticed under
            // whatever name it was sent.
            EXPECT_FALSE(swap.isTheirs(section["md5"].get<std::string>())) << "a file of theirs was sent";
            if (header(section, "isAChunkFile") == "true") {
                EXPECT_TRUE(header(section, "chunkFileName").starts_with("part"));
            }
            // Only t.txt is required in this set. Whether s.bin appears is left open, since with a
            // late swap its parts may already be in the stream; what counts is that its row is
            // kept.
            sent.insert(header(section, "file-name"));
        }
        EXPECT_TRUE(sent.contains("t.txt"));
        EXPECT_EQ(uploadCount, 1) << "only t.txt counted";
        EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|s.bin"})) << "the row waits for the next run";
        EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
        EXPECT_EQ(swap.warningsNamingTheFolder(logs), 1) << logs.joined();
    }
}

// A file written to while its parts are cut (after the first part): it is
// not written into the stream, fails (row kept, snapshot row gone, error
// flag), and the stream still carries the next file.
TEST_F(SingleStreamUpload, LargeFileThatShrinksOrGrowsWhileSplitFailsAndNothingOfItIsSent) {
    // Both sizes differ from the 5243880 bytes at the start. 524388 still covers the part already
    // cut but ends 100 bytes into the second, and 7340032 adds data past the old end.
    struct Case {
        const char* what;
        std::uintmax_t newSize;
    } cases[] = {
        {"shrinks", 524288 + 100},
        {"grows", 7 * 1048576},
    };
    // Both contents are above 5242880 bytes, so both files take the splitting path, and the second
    // shows that it still works after the first has failed.
    const std::string content = pattern(5242880 + 1000, 7);
    const std::string steady = pattern(5242880 + 2000, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // SetUp ran once for the whole test, so the setting is made again for each round after
        // fresh().
        SettingHelper::setMaxVersionsToKeep(3);
        const auto changing = local("a.bin", content);
        local("b.bin", steady);
        queue({row("Corvana", "a.bin", content), row("Corvana", "b.bin", steady)});
        // The job is built here and not through runJob(), because the observer has to be set
        // between construction and start().
        TestSingleStreamJob j(balloons, port(), files.uploadTableDb.string(), dev().string(),
                              (files.baseDb / snapshot).string(), files.baseDb.string(), snapshot, keystore, host());
        bool changed = false;
        // The resize happens once, when the first part is reported. The flag is needed because
        // b.bin is split too and reports a first part of its own. It is read after join(), so the
        // test does not race with the job.
        j.setSplitObserver([&](int parts) {
            if (parts == 1 && !changed) {
                changed = true;
                fsys::resize_file(changing, c.newSize);
            }
        });
        ASSERT_TRUE(j.start());
        j.join();

        std::set<std::string> sent;
        int lists = 0;
        for (const auto& e : onlyStream()) {
            sent.insert(header(e, "file-name"));
            if (header(e, "isAChunkFile") == "false") {
                ++lists;
                EXPECT_TRUE(e["verified"].get<bool>());
            }
        }
        EXPECT_TRUE(changed);
        EXPECT_EQ(sent, (std::set<std::string>{"b.bin"}));
        EXPECT_EQ(lists, 1);
        EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|a.bin"}));
        EXPECT_EQ(recorded(), (std::set<std::string>{"Corvana|b.bin"}));
        EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
        std::set<std::string> left;
        for (const auto& e : fsys::directory_iterator(sync())) left.insert(e.path().filename().string());
        // Neither the failed file nor the good one may leave a part folder behind.
        EXPECT_EQ(left, (std::set<std::string>{"a.bin", "b.bin"}));
        EXPECT_EQ(InFlightArtefacts::instance().size(), 0u);
    }
}

// Calls the splitter directly, without a job or a stream. 3 * 524288 bytes must give three parts
// and no empty fourth.
TEST_F(SingleStreamUpload, SplitterNamesEachPartByItsNumberAndOwnDigest) {
    const auto source = testing::writeFile(dir / "src.bin", pattern(3 * 524288, 6));
    fsys::create_directories(dir / "parts");
    fsys::create_directories(dir / "parts2");
    const auto names = SyncUploadJob::splitAndWrite(source, *fs::PartFolder::open((dir / "parts").string()));
    ASSERT_EQ(names.size(), 3u);
    // "part", nine digits and the dot make 14 characters, so the rest of the name is the digest.
    // It is checked against what was written to disk, not against the source.
    for (const auto& n : names) EXPECT_EQ(n.substr(14), md5(testing::readFile(dir / "parts" / n))) << n;
    EXPECT_EQ(names[0].substr(0, 14), "part000000001.");
    // An empty source gives no names at all, not one empty part. The second folder keeps this run
    // apart from the files the first one wrote.
    testing::writeFile(source, "");
    EXPECT_TRUE(SyncUploadJob::splitAndWrite(source, *fs::PartFolder::open((dir / "parts2").string())).empty());
}

// Checks the choice by type alone; the worker is not started, so the /nowhere paths need not
// exist. True gives the single-stream job, while false and no value give the multi-thread one.
TEST(SyncUploadWorkerChoice, TheSettingSelectsTheSingleStreamUploader) {
    for (auto [single, expectSingle] :
         {std::pair{std::optional<bool>(true), true}, std::pair{std::optional<bool>(false), false},
          std::pair{std::optional<bool>(), false}}) {
        auto worker = makeSyncUploadWorker("localhost", 443, "acme", "/nowhere/u", "/nowhere", "/nowhere/i", "/nowhere",
                                           "ImageTable1", Text("t"), Text("gw"), single);
        // Both casts are checked, which also shows that neither job class derives from the other:
        // if one did, a worker would answer to both.
        EXPECT_EQ(dynamic_cast<SyncUploadJob*>(worker.get()) != nullptr, expectSingle);
        EXPECT_EQ(dynamic_cast<MultiThreadSyncUploadJob*>(worker.get()) != nullptr, !expectSingle);
        EXPECT_EQ(worker->getName(), "Upload thread");
    }
}

class SingleStreamSetting : public SyncUploadFixture {};

TEST_F(SingleStreamSetting, ReadFromTheInstallationSettings) {
    // The settings are read through the platform (here the fake one).
    fake.env[InstallSettings::PATH_ENV] =
        testing::writeFile(dir / "quillon.properties", "sync.upload.single.stream=true\n").string();
    InstallSettings::reload();
    // The last argument is left out, so the choice has to come from the settings file.
    auto worker = makeSyncUploadWorker("localhost", 443, "acme", "/nowhere/u", "/nowhere", "/nowhere/i", "/nowhere",
                                       "ImageTable1", Text("t"), Text("gw"));
    // EXPECT and not ASSERT, so that the two lines after it run even on failure and later tests do
    // not inherit the setting.
    EXPECT_NE(dynamic_cast<SyncUploadJob*>(worker.get()), nullptr);
    fake.env.erase(InstallSettings::PATH_ENV);
    InstallSettings::reload();
}

}  // namespace
}  // namespace quillon
