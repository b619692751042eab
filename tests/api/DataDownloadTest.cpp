// Downloads against the test cloud: single files through a temporary file,
// the status tables, digest checks, the restore and sync streams with the
// test cloud's corruption knobs, browsing, and cancel.
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "CloudFixture.h"
#include "api/BackupAdapter.h"
#include "api/SyncAdapter.h"
#include "db/BackupPolicyDAO.h"
#include "model/Base64.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"
#include "model/fs/RestoreHelper.h"
#include "settings/SettingHelper.h"
#include "support/ScopedEnv.h"

namespace quillon {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using testing::HeaderPairs;

// A file as the test cloud should hold it. The content is raw bytes, mtime counts milliseconds
// since the Unix epoch, and an mtime left out stays 0.
struct Stored {
    std::string path, name, content;
    std::int64_t mtime = 0;
};

// Returns paths relative to the folder. A missing folder gives an empty set, so a test may ask
// before anything was written there, and the set makes comparisons independent of the order in
// which the directory is walked.
std::set<std::string> filesBelow(const fsys::path& folder) {
    std::set<std::string> out;
    if (!fsys::exists(folder)) return out;
    for (const auto& e : fsys::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out.insert(fsys::relative(e.path(), folder).string());
    return out;
}

class DataDownload : public CloudFixture {
  protected:
    // The files the test cloud holds, and its knobs.
    void hold(const std::vector<Stored>& files, const nlohmann::json& knobs = nlohmann::json::object()) {
        // Starts as an explicit array, because a default json value with nothing pushed into it
        // would be dumped as null instead of an empty list.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& f : files)
            list.push_back(
                {{"path", f.path}, {"name", f.name}, {"content_b64", base64Encode(f.content)}, {"mtime", f.mtime}});
        cloud().setState(nlohmann::json{{"files", list}, {"knobs", knobs}}.dump());
    }

    // The device, user and batch set here are the values the header checks expect back. Fields
    // left alone, such as the backup id, are expected as empty header values.
    RestoreElement restoreInto(const fsys::path& destination) {
        RestoreElement e;
        e.destinationPath = destination.string();
        e.deviceUUid = "dev-1";
        e.fileUserOwner = "alice";
        e.restoreBatchId = "rb-1";
        return e;
    }

    fsys::path dest() { return dir / "restore"; }
};

// Both contents are 13 bytes long and the times are one second apart. The second file lies in a
// subfolder, so a restore has to create nested folders as well.
const std::vector<Stored> kTwoFiles = {{"/home/u/docs", "a.txt", "alpha content", 1600000000000},
                                       {"/home/u/docs/sub", "b.txt", "beta content!", 1600000001000}};

TEST_F(DataDownload, ASingleFileGoesThroughATemporaryFileAndTheStatusTable) {
    // The same HTTP status can map to different results in the two calls: a 204 gives 2 from
    // downloadFile but 204 from the gateway variant.
    struct Row {
        int status;
        int cloudResult, gatewayResult;
    };
    const std::vector<Row> rows = {{507, 5, 5}, {204, 2, 204}, {420, 1009, 1009}, {421, 1008, 1008}, {500, 2, 2}};
    FileElement file;
    file.fileCompletePath = "/home/u/docs";
    file.fileName = "a.txt";
    file.backupId = "bk-1";
    // The target exists beforehand, so each failing row can show that an unsuccessful download
    // leaves the old content in place.
    const fsys::path target = testing::writeFile(dir / "a.txt", "previous");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        // A prefix route on "/" matches whatever path is asked for, so one rule answers both
        // download variants although they may use different addresses.
        cloud().setRoutes({{.path = "/", .prefix = true, .reply = {.status = row.status}}});
        BackupAdapter adapter("acme", keystore);
        EXPECT_EQ(adapter.downloadFile(host(), std::nullopt, "tok", file, target, "dev-1"), row.cloudResult);
        EXPECT_EQ(adapter.downloadFileViaGateway(host(), std::nullopt, "tok", file, target, "dev-1", "alice", "acme"),
                  row.gatewayResult);
        EXPECT_EQ(testing::readFile(target), "previous");
        // A temporary file left behind by either failed call would raise the count to 3.
        EXPECT_EQ(filesBelow(dir.path()).size(), 2u);  // the target and the key store
    }
    // Takes away the last row's catch-all route, which would otherwise go on answering 500 in
    // place of the held files.
    cloud().setRoutes({});
    hold(kTwoFiles);
    BackupAdapter adapter("acme", keystore);
    // 4 is the result for success here and in the other download calls of these tests.
    EXPECT_EQ(adapter.downloadFileViaGateway(host(), std::nullopt, "tok", file, target, "dev-1", "alice", "acme"), 4);
    EXPECT_EQ(testing::readFile(target), "alpha content");
    // 86400000 ms is 24 hours, the read timeout the client has after a single file download; the
    // chunked restore test expects 20 minutes.
    EXPECT_EQ(adapter.client().readTimeout(), 86400000ms);
    EXPECT_EQ(lastRequest().requestHeaders(), (HeaderPairs{{"gatewayName", host()},
                                                           {"file-path", "/home/u/docs"},
                                                           {"file-name", "a.txt"},
                                                           {"token", "tok"},
                                                           {"deviceUUID", "dev-1"},
                                                           {"userName", "alice"},
                                                           {"cloudName", "acme"},
                                                           {"backupId", "bk-1"}}));
}

TEST_F(DataDownload, ASyncDownloadIsCheckedAgainstFileMD5UnlessItIsAThumbnail) {
    // Neither entry gives a time, so both have mtime 0. The knob spoils the digest of bad.txt
    // only; its content is still sent correctly, as the thumbnail download below shows.
    hold({{"docs", "a.txt", "alpha"}, {"docs", "bad.txt", "beta"}}, {{"wrong_digest", "bad.txt"}});
    const fsys::path target = testing::writeFile(dir / "out.txt", "previous");
    SyncAdapter adapter("acme", keystore);
    FileTO good;
    good.abstractFilePath = "docs";
    good.fileName = "a.txt";
    EXPECT_EQ(adapter.downloadFile(host(), good, std::nullopt, target, false, "tok", "alice"), 4);
    EXPECT_EQ(testing::readFile(target), "alpha");
    // The test never sets this field: the download itself fills in the checksum of the FileTO it
    // was handed.
    EXPECT_EQ(good.md5checksum, MD5Generator::generateMD5OfString("alpha"));
    EXPECT_EQ(lastRequest().path, "/ZantrexBuilder/cloud/acme/sync/download/file/");
    // Folder and file name are joined with a slash into relative-path. The revision, which the
    // test does not set, is still sent, as an empty value.
    EXPECT_EQ(lastRequest().requestHeaders(), (HeaderPairs{{"relative-path", "docs/a.txt"},
                                                           {"multi-cloud-id", "null"},
                                                           {"token", "tok"},
                                                           {"file-name", "a.txt"},
                                                           {"syncRevisionId", ""},
                                                           {"userName", "alice"}}));

    FileTO bad = good;
    bad.fileName = "bad.txt";
    // A digest mismatch gives 3, distinct from the 2 that a plain server error gives further down,
    // and the target keeps the content of the earlier good download.
    EXPECT_EQ(adapter.downloadFile1(host(), bad, std::nullopt, target, false, "tok"), 3);
    EXPECT_EQ(testing::readFile(target), "alpha");
    // A thumbnail carries no digest and is not checked.
    EXPECT_EQ(adapter.downloadFile1(host(), bad, std::nullopt, target, true, "tok"), 4);
    EXPECT_EQ(testing::readFile(target), "beta");

    // A 200 without "fileMD5" cannot be verified.
    cloud().setRoutes({{.path = "/ossory/cloud/acme/download/", .reply = {.status = 200, .body = "unverified"}}});
    // A missing digest is treated like a wrong one: result 3, with the target still holding "beta"
    // from the thumbnail download.
    EXPECT_EQ(adapter.downloadFile1(host(), good, std::nullopt, target, false, "tok"), 3);
    EXPECT_EQ(testing::readFile(target), "beta");
    // Only the first entry spells out std::pair; it fixes the element type that the bare braces
    // after it are converted to.
    for (auto [status, result] : {std::pair{507, 5}, {401, 1010}, {420, 1009}, {421, 1008}, {500, 2}}) {
        cloud().setRoutes({{.path = "/ossory/cloud/acme/download/", .reply = {.status = status}}});
        EXPECT_EQ(adapter.downloadFile1(host(), good, std::nullopt, target, false, "tok"), result);
    }
}

TEST_F(DataDownload, ARestoreByChunksWritesEveryFileWithItsTime) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        // Clears what the uncompressed pass restored, so the compressed pass cannot succeed on
        // files that are already there.
        fsys::remove_all(dest());
        // Chunks of 4 do not divide the 13-byte contents evenly (4 + 4 + 4 + 1), so each file has
        // to be joined from several parts with a short last one. The preamble is text in front of
        // the first part that must not end up in a file.
        hold(kTwoFiles, {{"chunk_size", 4}, {"compress", compress}, {"preamble", "ignored\r\n"}, {"lone_lf", true}});
        RestoreElement element = restoreInto(dest());
        BackupAdapter adapter("acme", keystore);
        EXPECT_EQ(adapter.downloadFileViaGateway1(host(), std::nullopt, "tok", "acme", element), 4);
        EXPECT_EQ(testing::readFile(dest() / "home/u/docs/a.txt"), "alpha content");
        EXPECT_EQ(testing::readFile(dest() / "home/u/docs/sub/b.txt"), "beta content!");
        // The epoch of the filesystem clock is not fixed by the standard, so the time is converted
        // to the system clock before it is compared with milliseconds since 1970.
        EXPECT_EQ(std::chrono::file_clock::to_sys(fsys::last_write_time(dest() / "home/u/docs/sub/b.txt")),
                  std::chrono::system_clock::time_point(1600000001000ms));
        // The call writes its progress back into the element it was given. The trailing space
        // belongs to the text and is compared too.
        EXPECT_EQ(element.restoreCount, "2/2 ");
        EXPECT_EQ(adapter.client().readTimeout(), 1200000ms);
    }
    // Checked after the loop, so this is the request of the compressed pass. None of the expected
    // headers mentions compression.
    EXPECT_EQ(lastRequest().requestHeaders(), (HeaderPairs{{"gatewayName", host()},
                                                           {"file-path", ""},
                                                           {"token", "tok"},
                                                           {"deviceUUID", "dev-1"},
                                                           {"userName", "alice"},
                                                           {"cloudName", "acme"},
                                                           {"restoreBatchId", "rb-1"},
                                                           {"devicePath", ""},
                                                           {"fileName", ""},
                                                           {"downloadAllVersions", "false"},
                                                           {"backupId", ""},
                                                           {"restore-by-chunks", "true"}}));
}

TEST_F(DataDownload, ARestoreByChunksTakesThePartsOfAnyBackupWhateverTheDevicesPolicySaysToday) {
    // The file was backed up in packed parts of 8 MiB. The restoring device's
    // policy names that part size still, a smaller one since, or there is
    // none (another device than the one the file was backed up from).
    std::string content;
    // Digests of 0, 1, 2 and so on give content that is the same in each run but does not repeat,
    // so a part lost or written at the wrong offset changes the final digest. At 9 MiB the file
    // exceeds one 8 MiB part and needs a second, shorter one.
    for (int i = 0; content.size() < (std::size_t{9} << 20); ++i)
        content += MD5Generator::generateMD5OfString(std::to_string(i));
    hold({{"/home/u/images", "disk.img", content, 1600000000000}}, {{"chunk_size", 8 << 20}, {"compress", true}});
    struct Case {
        const char* what;
        std::optional<std::int32_t> policyPartMiB;  // none: no policy
    };
    const std::vector<Case> cases = {
        {"the same policy", 8},
        {"a smaller part size since", 4},
        {"another device", std::nullopt},
    };
    const Text before = SettingHelper::getBackUpDbUrl();
    // The database address is a global setting that other tests share. A failed ASSERT returns
    // from the test early, so the old value is put back by a scope guard and not by a last
    // statement.
    testing::AtScopeEnd restore([before] { SettingHelper::setBackUpDbUrl(before); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fsys::remove_all(dest());
        // The case name doubles as a folder name. Each case thus gets its own database, and a
        // policy stored by an earlier case cannot be found by "another device".
        const fsys::path db = dir / c.what / "backup.db";
        fsys::create_directories(db.parent_path());
        BackupPolicyDAOImpl dao(db);
        ASSERT_TRUE(dao.createBackupPolicyTable());
        // Without a part size the table exists but stays empty, which is the case of a device that
        // has no policy.
        if (c.policyPartMiB) {
            BackupPolicyTO policy;
            policy.policyGroupName = "Default";
            policy.chunkSize = *c.policyPartMiB;
            policy.compressionEnabled = true;
            ASSERT_TRUE(dao.insertBackupPolicyDetailsToTable(policy));
        }
        // Must come before the download, which would otherwise run with the previous case's
        // database as the configured one.
        SettingHelper::setBackUpDbUrl(db.string());
        RestoreElement element = restoreInto(dest());
        BackupAdapter adapter("acme", keystore);
        EXPECT_EQ(adapter.downloadFileViaGateway1(host(), std::nullopt, "tok", "acme", element), 4);
        const fsys::path restored = dest() / "home/u/images/disk.img";
        // file_size throws on a missing file. Recording the failure and moving on lets the
        // remaining cases still run.
        if (!fsys::exists(restored)) {
            ADD_FAILURE() << "not restored";
            continue;
        }
        EXPECT_EQ(fsys::file_size(restored), content.size());
        // Comparing digests instead of contents also keeps a failure message from printing 9 MiB
        // of text.
        EXPECT_EQ(MD5Generator::generateMD5OfFile(restored), Text(MD5Generator::generateMD5OfString(content)));
    }
}

TEST_F(DataDownload, ABadDigestFailsOnlyItsFileAndKeepsTheOldOne) {
    // Placed exactly where a.txt would be restored, so a download that replaced the file before
    // checking its digest would destroy this text.
    testing::writeFile(dest() / "home/u/docs/a.txt", "the user's copy");
    for (bool byChunks : {true, false}) {
        SCOPED_TRACE(byChunks);
        hold(kTwoFiles, {{"wrong_digest", "a.txt"}});
        RestoreElement element = restoreInto(dest());
        BackupAdapter adapter("acme", keystore);
        int result = byChunks ? adapter.downloadFileViaGateway1(host(), std::nullopt, "tok", "acme", element)
                              : adapter.downloadFileViaGateway2(host(), std::nullopt, "tok", "acme", element);
        // One failed file makes the whole restore return 2, even though b.txt next to it is
        // restored correctly.
        EXPECT_EQ(result, 2);
        EXPECT_EQ(testing::readFile(dest() / "home/u/docs/a.txt"), "the user's copy");
        EXPECT_EQ(testing::readFile(dest() / "home/u/docs/sub/b.txt"), "beta content!");
        // The comparison is exact, so a rejected temporary file left beside the old copy would
        // show up as an extra name.
        EXPECT_EQ(filesBelow(dest()), (std::set<std::string>{"home/u/docs/a.txt", "home/u/docs/sub/b.txt"}));
        // Removed so that the second reader has to restore it again. The user's a.txt stays, since
        // it must survive both passes.
        fsys::remove(dest() / "home/u/docs/sub/b.txt");
    }
}

TEST_F(DataDownload, ABrokenStreamFailsAsEachReaderSays) {
    const std::vector<std::pair<const char*, nlohmann::json>> breaks = {{"truncated", {{"truncate", 120}}},
                                                                        {"abrupt close", {{"abrupt", true}}}};
    for (const auto& [name, knobs] : breaks) {
        SCOPED_TRACE(name);
        hold(kTwoFiles, knobs);
        BackupAdapter adapter("acme", keystore);
        RestoreElement byChunks = restoreInto(dest());
        // The three readers report the same break differently: the chunked restore throws, the
        // whole-file restore returns 2, and the sync download returns the HTTP status and leaves
        // the failure in its reader.
        try {
            adapter.downloadFileViaGateway1(host(), std::nullopt, "tok", "acme", byChunks);
            // Reached only if the call returns normally; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const CrawlAdapterException& e) {
            EXPECT_EQ(orEmpty(e.getMessage()), "IOException ");
        }
        RestoreElement whole = restoreInto(dest());
        EXPECT_EQ(adapter.downloadFileViaGateway2(host(), std::nullopt, "tok", "acme", whole), 2);

        SyncAdapter sync("acme", keystore);
        stream::SyncStreamReader reader(fs::SyncRoot(dir / "sync", "docs"), {});
        // The status line arrived before the stream broke, so the call still returns 200. Only the
        // reader's result tells that the download failed.
        EXPECT_EQ(sync.downloadFileUsingMultiPart("<files/>", host(), std::nullopt, false, "dev-1", "b-1", reader),
                  200);
        EXPECT_EQ(reader.result(), 2);
        // Whatever came before the break is whole; nothing half-written stays.
        for (const auto& f : filesBelow(dir.path())) EXPECT_EQ(f.find(".qntmp"), std::string::npos) << f;
    }
}

TEST_F(DataDownload, TheSyncBatchDownloadPlacesFilesAndReportsEachEntry) {
    // The folder of b.txt uses a backslash, as a Windows client would send it; the reader must
    // turn it into a real subfolder, sync/docs/sub.
    hold({{"docs", "a.txt", "A"}, {"docs\\sub", "b.txt", "B"}, {"docs", "bad.txt", "C"}},
         {{"wrong_digest", "bad.txt"}});
    std::vector<std::pair<std::string, bool>> closed;
    stream::SyncStreamReader::Hooks hooks;
    // Captures the list by reference, so the list is declared before the reader and outlives it.
    hooks.onStatus = [&](bool ok, const std::string& name, const std::string&, int) { closed.emplace_back(name, ok); };
    stream::SyncStreamReader reader(fs::SyncRoot(dir / "sync", "docs"), hooks);
    SyncAdapter sync("acme", keystore);
    EXPECT_EQ(sync.downloadFileUsingMultiPart("<files/>", host(), std::nullopt, false, "dev-1", "b-1", reader), 200);
    EXPECT_EQ(reader.result(), 2);
    EXPECT_EQ(testing::readFile(dir / "sync/docs/a.txt"), "A");
    EXPECT_EQ(testing::readFile(dir / "sync/docs/sub/b.txt"), "B");
    EXPECT_FALSE(fsys::exists(dir / "sync/docs/bad.txt"));
    // A vector keeps the order, so this checks that entries are reported in the order held, once
    // each, and that the rejected file is reported as well, with false.
    EXPECT_EQ(closed,
              (std::vector<std::pair<std::string, bool>>{{"a.txt", true}, {"b.txt", true}, {"bad.txt", false}}));
    auto seen = lastRequest();
    EXPECT_EQ(seen.path, "/ZantrexBuilder/cloud/acme/sync/restore/");
    EXPECT_EQ(seen.body, "<files/>");
    EXPECT_EQ(seen.requestHeaders(),
              (HeaderPairs{{"Content-Type", "text/xml"}, {"deviceUUID", "dev-1"}, {"batchId", "b-1"}}));

    // An error status still hands its body to the reader (no parts in it).
    cloud().setRoutes({{.path = "/ZantrexBuilder/cloud/acme/sync/restore/", .reply = {.status = 500, .body = "no"}}});
    // A fresh reader, because the first one already holds the result 2.
    stream::SyncStreamReader empty(fs::SyncRoot(dir / "sync", "docs"), {});
    EXPECT_EQ(sync.downloadFileUsingMultiPart("<files/>", host(), std::nullopt, false, "dev-1", "b-1", empty), 500);
    // With no parts nothing has failed, so the reader says 4 even though the server answered 500.
    // A caller has to look at both the returned status and the reader's result.
    EXPECT_EQ(empty.result(), 4);
}

TEST_F(DataDownload, CancelFromAnotherThreadEndsASlowDownloadWithinASecond) {
    // The headers of one chunked part, sent at once. No closing boundary follows, so the download
    // is still in the middle of this file when the cancel comes.
    std::vector<std::pair<std::string, int>> slow = {
        {"----CORVANAEOF\r\nfileName:a\r\nfilePath:/d\r\nmd5Checksum:x\r\n"
         "isAChunkFile:true\r\n\r\n",
         0}};
    // At 100 ms for each of the 50 pieces the answer would run for about 5 seconds, so a call that
    // ends within the 1 second limit was ended by the cancel.
    for (int i = 0; i < 50; ++i) slow.emplace_back(std::string(100, 'x'), 100);
    cloud().setRoutes({{.path = "/ZantrexBuilder/download/files/", .reply = {.chunks = slow}},
                       {.path = "/ZantrexBuilder/cloud/acme/sync/download/file/", .reply = {.chunks = slow}}});
    BackupAdapter backup("acme", keystore);
    SyncAdapter sync("acme", keystore);
    // From the cancel to the end of the call; the cancel comes once the test
    // cloud has the request and has started answering.
    auto timed = [](const std::function<void()>& cancel, const std::function<void()>& call) {
        // Read before the thread starts. Otherwise the call's own request might already be
        // counted, and the wait below would run its full length.
        const std::size_t before = cloud().requests().size();
        auto canceller = std::async(std::launch::async, [&] {
            // Waits at most 200 times 10 ms, about 2 seconds, and then cancels anyway, so a
            // request that never arrives does not keep this thread waiting.
            for (int i = 0; i < 200 && cloud().requests().size() == before; ++i) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(300ms);
            cancel();
            return std::chrono::steady_clock::now();
        });
        call();
        const auto ended = std::chrono::steady_clock::now();
        // The end time was taken before get(), so waiting for the thread is not measured. The
        // result can be negative if the call ends before the cancel function has returned, which
        // still passes the limit.
        return ended - canceller.get();
    };
    RestoreElement element = restoreInto(dest());
    auto elapsed = timed([&] { backup.abortRequest(); },
                         [&] {
                             try {
                                 backup.downloadFileViaGateway1(host(), std::nullopt, "tok", "acme", element);
                                 ADD_FAILURE() << "no exception";
                             } catch (const CrawlAdapterException& e) {
                                 EXPECT_EQ(orEmpty(e.getMessage()), "IOException ");
                             }
                         });
    EXPECT_LT(elapsed, 1s);
    FileTO file;
    file.abstractFilePath = "d";
    file.fileName = "a";
    // Unlike the backup adapter, a cancelled sync download does not throw; it returns 3, the same
    // result as a failed digest check.
    elapsed = timed([&] { sync.cancelHttpget(); },
                    [&] { EXPECT_EQ(sync.downloadFile(host(), file, std::nullopt, dir / "a", false, "t", "u"), 3); });
    EXPECT_LT(elapsed, 1s);
    // Holds both when the folder was never created and when it is empty; a partial or temporary
    // file would break it.
    EXPECT_TRUE(filesBelow(dest()).empty());
    EXPECT_FALSE(fsys::exists(dir / "a"));
}

TEST_F(DataDownload, BrowsingReadsTheListsAndTheDeviceListSetsItsFlags) {
    cloud().setState(R"({"devices": ["laptop", "desktop"]})");
    BackupAdapter adapter("acme", keystore);
    auto devices = adapter.getAllRegisteredDevicesByUser(host(), std::nullopt, "tok");
    // Stops the test here if there is no list, because the next lines dereference it.
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[1].deviceName, "desktop");

    cloud().setRoutes({{.path = "/ossory/cloud/acme/backup/device/all", .reply = {.status = 420}}});
    // The flag is shared static state, so it is reset first; finding it true afterwards then shows
    // that this call set it.
    RestoreHelper::deviceBlocked = false;
    devices = adapter.getAllRegisteredDevicesByUser(host(), std::nullopt, "tok");
    // A blocked device yields a list that is present but empty, so a caller can tell the block
    // from a device list without entries only by the flag.
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->empty());
    EXPECT_TRUE(RestoreHelper::deviceBlocked);

    cloud().setRoutes({});
    hold(kTwoFiles);
    auto list = adapter.restoreFromSelectedDeviceToFolder(host(), std::nullopt, "tok", "<restore/>");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->fileElementList.size(), 2u);
    // Nothing listens on the closed port, so the connection itself fails. That is reported by an
    // exception and not by an empty result.
    EXPECT_THROW(adapter.restoreFromSelectedDeviceToFolder("localhost:" + std::to_string(testing::closedLoopbackPort()),
                                                           std::nullopt, "tok", "<restore/>"),
                 CrawlAdapterException);
}

}  // namespace
}  // namespace quillon
