// The superseded backup uploads, the sync crawl start, group policy and
// gateway ping, and names that would leave their path segment.
#include <nlohmann/json.hpp>

#include "CloudFixture.h"
#include "api/BackupAdapter.h"
#include "api/SyncAdapter.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"

namespace quillon {
namespace {

using testing::HeaderPairs;

// Calls the backup and sync adapters against a local test cloud and compares what reached it with
// exact expectations. A test builds a file record with record(), hands it to an adapter call, then
// takes the recorded request and checks its path, headers or form. partNames() turns the "parts"
// note of such a request, a JSON list of name and value pairs, into the names alone, with repeats
// and order kept. Routes and requests stay in the cloud within a test, so it is reset before the
// next call's single request is looked at.
std::vector<std::string> partNames(const testing::RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& p : nlohmann::json::parse(r.notes.at("parts"))) out.push_back(p.at(0).get<std::string>());
    return out;
}

class DataRequestsMore : public CloudFixture {
  protected:
    // Writes a real three-byte file and describes it, so the digest and clientData agree with what
    // is on disk. fileSize is left alone, yet the merge form below is expected to carry file-size
    // 3, the length of "abc".
    BackupTO record() {
        BackupTO f;
        f.fileName = "a.txt";
        f.abstractFilePath = "/home/alice";
        f.md5checksum = MD5Generator::generateMD5OfString("abc");
        f.lastModifiedTimestamp = 1700000000000;
        f.clientData = testing::writeFile(dir / "a.txt", "abc").string();
        return f;
    }
};

TEST_F(DataRequestsMore, TheSupersededUploadsSendTheirFormsInOrder) {
    BackupAdapter adapter("acme", keystore);
    // The 3 is the adapter's own result for a success, not an HTTP status and not maxVersions,
    // which is 3 here too; the merge further down returns the plain 200 instead.
    EXPECT_EQ(adapter.uploadFileUsingGateway(record(), host(), std::nullopt, dir / "a.txt", "acme", "tok", "alice",
                                             "dev-1", "Linux", "gw-old", "bk-0", 3, "batch-1", "false"),
              3);
    auto gateway = onlyRequest();
    EXPECT_EQ(gateway.path, "/ZantrexBuilder/upload/file/");
    // The eight names ahead of "file" come once more behind it, and fileMD5 and token come twice
    // behind it. Comparing lists, not sets, holds the repeats and the places of all 30 parts.
    EXPECT_EQ(partNames(gateway), (std::vector<std::string>{"gatewayName",
                                                            "cloudName",
                                                            "userName",
                                                            "deviceUUID",
                                                            "osType",
                                                            "file-path",
                                                            "file-name",
                                                            "prevGatewayName",
                                                            "file",
                                                            "file-size",
                                                            "osType",
                                                            "userName",
                                                            "deviceUUID",
                                                            "file-path",
                                                            "file-name",
                                                            "cloudName",
                                                            "token",
                                                            "prevGatewayName",
                                                            "gatewayName",
                                                            "fileMD5",
                                                            "dedupifiedBackupId",
                                                            "maxVersions",
                                                            "is-base-folder",
                                                            "is-folder",
                                                            "is-exists",
                                                            "fileMD5",
                                                            "token",
                                                            "modified",
                                                            "batchIdForBackup",
                                                            "userUnderLegalHold"}));

    // Forgets the gateway upload, so that onlyRequest() below finds the merge request alone.
    cloud().reset();
    ChunkFileElement chunk;
    chunk.fileName = "part-1";
    chunk.checksum = "c";
    chunk.fileChunks = {"part-1", "part-2"};
    EXPECT_EQ(adapter.storeFileInExternalStorage(record(), "localhost", port(), "acme", "tok", chunk, "Linux", "dev-1",
                                                 "bk-1", "alice", false, "bk-0", "gw-old", 3),
              200);
    auto merge = onlyRequest();
    EXPECT_EQ(merge.path, "/ossory/cloud/acme/files/chunk/all");
    // No "file" part is among these: the merge names the chunks to be joined and sends no file
    // bytes. fileChunkNames and deviceUUID are the two names sent twice.
    EXPECT_EQ(partNames(merge),
              (std::vector<std::string>{
                  "modified",     "fileChunkNames", "checkSum",    "fileChunkNames", "fileName",   "fileCompletePath",
                  "deviceUUID",   "Content-Type",   "osType",      "userName",       "deviceUUID", "file-path",
                  "file-name",    "is-base-folder", "is-folder",   "is-exists",      "cloudName",  "backupId",
                  "prevBackupId", "gatewayName",    "maxVersions", "token",          "file-size",  "fileMD5"}));
    // Looks in the raw JSON text, so the blank after the comma is part of what must match.
    EXPECT_NE(merge.notes["parts"].find("[\"file-size\", \"3\"]"), std::string::npos);

    cloud().reset();
    // The result may have no value: a success gives the backup id, here "bk-" and the MD5 of the
    // content, and the 500 set up below gives nothing.
    EXPECT_EQ(adapter.uploadExternalBackUpFile(record(), "localhost", port(), dir / "a.txt", "tok"),
              "bk-" + MD5Generator::generateMD5OfString("abc"));
    EXPECT_EQ(onlyRequest().path, "/ossory/cloud/acme/externalbackup/upload");
    cloud().setRoutes({{.path = "/ossory/cloud/acme/externalbackup/upload", .reply = {.status = 500}}});
    EXPECT_FALSE(adapter.uploadExternalBackUpFile(record(), "localhost", port(), dir / "a.txt", "tok"));
}

TEST_F(DataRequestsMore, TheSyncCrawlStartPolicyAndPingAnswer) {
    SyncAdapter adapter("acme", keystore);
    ResponseTO crawl = adapter.initiateCrawlRequest("localhost", port(), "tok");
    EXPECT_EQ(crawl.responseCode, 200);
    EXPECT_EQ(crawl.response, "<mini-clouds-complete/>");
    EXPECT_EQ(onlyRequest().requestHeaders(), (HeaderPairs{{"Content-Type", "text/xml"}, {"token", "tok"}}));
    // A 401 answer's body is kept as well (the sync run reads it); others not.
    for (int status : {401, 403}) {
        cloud().setRoutes({{.path = "/ossory/cloud/acme/crawl/initiate",
                            .reply = {.status = status, .body = "<mini-clouds-complete/>"}}});
        ResponseTO refused = adapter.initiateCrawlRequest("localhost", port(), "tok");
        EXPECT_EQ(refused.responseCode, status);
        // Text() is a text without a value, so after the 403 the body must be gone altogether and
        // not just empty.
        EXPECT_EQ(refused.response, status == 401 ? Text("<mini-clouds-complete/>") : Text());
    }

    cloud().setRoutes({{.path = "/ossory/cloud/acme/groupSyncPolicy", .reply = {.status = 404}}});
    // A 404 gives an empty result without an exception, while a server that cannot be reached
    // raises, as the closed port below shows.
    EXPECT_FALSE(adapter.getSyncPolicyElement("localhost", port(), "laptop", "tok", "dev-1", "alice"));
    EXPECT_EQ(lastRequest().requestHeaders(), (HeaderPairs{{"Content-Type", "text/xml"},
                                                           {"deviceName", "laptop"},
                                                           {"token", "tok"},
                                                           {"deviceUUID", "dev-1"},
                                                           {"userName", "alice"}}));
    EXPECT_THROW(adapter.getSyncPolicyElement("localhost", testing::closedLoopbackPort(), "l", "t", "d", "u"),
                 CrawlAdapterException);

    EXPECT_EQ(adapter.pingGatewayIP(host()), 200);
    EXPECT_EQ(lastRequest().path, "/ZantrexBuilder/ping/");
    // Unlike the policy request, the ping reports an unreachable gateway as 0 and does not raise;
    // 0 cannot be mistaken for an HTTP status.
    EXPECT_EQ(adapter.pingGatewayIP("localhost:" + std::to_string(testing::closedLoopbackPort())), 0);
}

TEST_F(DataRequestsMore, ACloudNameThatWouldLeaveItsSegmentSendsNothing) {
    // The cloud name becomes one segment of paths such as /ossory/cloud/acme/upload, where "..",
    // "." and a "/" would change which path is meant. Two of the calls refuse by raising, and
    // getDeltaGzip() refuses by returning code 404.
    for (const char* name : {"..", ".", "a/b"}) {
        SCOPED_TRACE(name);
        SyncAdapter sync(name, keystore);
        stream::SyncStreamReader reader(fs::SyncRoot(dir / "sync", "docs"), {});
        EXPECT_THROW(sync.downloadFileUsingMultiPart("<files/>", host(), std::nullopt, false, "d", "b", reader),
                     CrawlAdapterException);
        EXPECT_EQ(sync.getDeltaGzip("x", "localhost", port(), "0", "/", "t").responseCode, 404);
        BackupAdapter backup(name, keystore);
        EXPECT_THROW(backup.uploadBackUpFile(record(), "localhost", port(), dir / "a.txt", "t"), CrawlAdapterException);
    }
    // Checked once behind the loop, this covers all nine calls: three names with three calls each.
    EXPECT_TRUE(cloud().requests().empty());
}

}  // namespace
}  // namespace quillon
