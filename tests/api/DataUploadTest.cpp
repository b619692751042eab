// Uploads, chunk forms, de-duplication and deltas against the test cloud:
// header lists in order, result tables per adapter, refusals and cancel.
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "CloudFixture.h"
#include "api/BackupAdapter.h"
#include "api/MediaAdapter.h"
#include "api/SyncAdapter.h"
#include "model/Base64.h"
#include "model/Exceptions.h"
#include "model/MD5Generator.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::HeaderPairs;

// Sends much the same record through the backup, sync and media adapters to a test cloud and
// checks both directions: the headers, form parts and bodies that arrive, and the results the
// adapters make of given statuses. Many tests keep their cases in a table, some with the call
// itself as a lambda, and run them in one loop. The fixture supplies the record, the local file
// and the cloud; loops set routes or reset the cloud before they call, so what is read back
// belongs to that call. A closed loopback port plays the unreachable server.
const std::string kName = "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.txt";  // résumé €.txt
// 19 bytes long. The expected sizes and digests are worked out from this text, so it can be
// changed without touching the tables.
const std::string kContent = "content of the file";

class DataUpload : public CloudFixture {
  public:
    // Public, like the helpers below: the case lambdas get the fixture as a DataUpload&, and
    // through such a reference a test body, which is a class derived from the fixture, could not
    // reach protected members.
    const std::string& ks() const { return keystore; }
    // Non-ASCII letters in name and folder put the header encoding to the test, and the time ends
    // in 123 milliseconds that must arrive unrounded. fileSize is 19 for a folder too, while the
    // folder uploads are expected to send file-size 0.
    BackupTO backupRecord(bool folder) {
        BackupTO f;
        f.fileName = kName;
        f.abstractFilePath = "/home/alice/d\xC3\xA9";
        f.md5checksum = MD5Generator::generateMD5OfString(kContent);
        f.metaData = "rw-r--r--";
        f.lastModifiedTimestamp = 1700000000123;
        f.isFolder = folder;
        f.baseFolder = true;
        f.fileSize = static_cast<std::int64_t>(kContent.size());
        return f;
    }
    MediaTO mediaRecord(bool folder) {
        MediaTO m;
        // Copies just the FileTO part that both record types share; what BackupTO adds to it is
        // cut off, and fields of the media record are set below.
        static_cast<FileTO&>(m) = static_cast<FileTO>(backupRecord(folder));
        m.isExists = true;
        m.extension = "txt";
        m.mediaType = "document";
        return m;
    }
    std::filesystem::path local() { return testing::writeFile(dir / "local.txt", kContent); }
};

std::string b64(const std::string& s) {
    return base64Encode(s);
}

TEST_F(DataUpload, ThePutUploadsSendTheirHeadersInOrder) {
    const std::string md5 = MD5Generator::generateMD5OfString(kContent);
    const std::string size = std::to_string(kContent.size());
    struct Case {
        const char* name;
        std::function<int(DataUpload&)> call;
        std::string path;
        HeaderPairs headers;
    };
    const std::vector<Case> cases = {
        {"backup file",
         [](DataUpload& t) {
             BackupAdapter a("acme", t.ks());
             return a.uploadBackUpFile(t.backupRecord(false), "localhost", t.port(), t.local(), "tok");
         },
         "/ossory/cloud/acme/backup/upload",
         {{"header-encoding", "base64"},
          {"file-name", b64(kName)},
          {"file-path", b64("/home/alice/d\xC3\xA9")},
          {"meta-data", b64("rw-r--r--")},
          {"modified", "1700000000123"},
          {"is-folder", "false"},
          {"is-exists", "true"},
          {"fileMD5", md5},
          {"token", "tok"},
          {"is-base-folder", "true"},
          {"file-size", size},
          {"Content-Type", "binary/octet-stream"}}},
        {"backup folder",
         [](DataUpload& t) {
             // A folder has no bytes to send: the path names nothing on disk and the call must
             // still succeed, so it cannot depend on opening a local file.
             BackupAdapter a("acme", t.ks());
             return a.uploadBackUpFile(t.backupRecord(true), "localhost", t.port(), "/nonexistent", "tok");
         },
         "/ossory/cloud/acme/backup/upload",
         {{"header-encoding", "base64"},
          {"file-name", b64(kName)},
          {"file-path", b64("/home/alice/d\xC3\xA9")},
          {"meta-data", b64("rw-r--r--")},
          {"modified", "1700000000123"},
          {"is-folder", "true"},
          {"is-exists", "true"},
          {"fileMD5", md5},
          {"token", "tok"},
          {"is-base-folder", "true"},
          {"file-size", "0"}}},
        {"sync file",
         [](DataUpload& t) {
             SyncAdapter a("acme", t.ks());
             FileTO f = t.backupRecord(false);
             f.isExists = true;
             // A sync folder travels in the form every device sends.
             f.abstractFilePath = "Corvana/d\xC3\xA9/sub";
             // The folder's slashes turn into backslashes before the Base64 step, so
             // "Corvana/dé/sub" arrives as "Corvana\dé\sub"; backup and media paths keep their
             // slashes. With no multi-cloud id set here, the header carries the word null. The
             // nullptr says that no conflict name is wanted.
             return a.uploadFile(f, "localhost", t.port(), t.local(), nullptr, "tok");
         },
         "/ossory/cloud/acme/upload",
         {{"header-encoding", "base64"},
          {"multi-cloud-id", "null"},
          {"file-name", b64(kName)},
          {"modified", "1700000000123"},
          {"file-path", b64("Corvana\\d\xC3\xA9\\sub")},
          {"meta-data", b64("rw-r--r--")},
          {"is-folder", "false"},
          {"is-exists", "true"},
          {"fileMD5", md5},
          {"token", "tok"},
          {"file-size", size},
          {"Content-Type", "binary/octet-stream"}}},
        {"media file",
         [](DataUpload& t) {
             MediaAdapter a("acme", t.ks());
             return a.uploadMediaFile(t.mediaRecord(false), t.host(), t.local(), "tok");
         },
         "/ossory/cloud/acme/upload/media",
         {{"header-encoding", "base64"},
          {"file-name", b64(kName)},
          {"extension", b64("txt")},
          {"file-path", b64("/home/alice/d\xC3\xA9")},
          {"meta-data", b64("rw-r--r--")},
          {"modified", "1700000000123"},
          {"is-folder", "false"},
          {"is-exists", "true"},
          {"fileMD5", md5},
          {"token", "tok"},
          {"media-type", "document"},
          {"file-size", size},
          {"Content-Type", "binary/octet-stream"}}},
        {"media folder",
         [](DataUpload& t) {
             MediaAdapter a("acme", t.ks());
             return a.uploadMediaFile(t.mediaRecord(true), t.host(), "/nonexistent", "tok");
         },
         "/ossory/cloud/acme/upload/media",
         {{"header-encoding", "base64"},
          {"file-name", b64(kName)},
          {"extension", b64("txt")},
          {"file-path", b64("/home/alice/d\xC3\xA9")},
          {"meta-data", b64("rw-r--r--")},
          {"modified", "1700000000123"},
          {"is-folder", "true"},
          {"is-exists", "true"},
          {"fileMD5", md5},
          {"token", "tok"},
          {"media-type", "document"},
          {"file-size", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().reset();
        EXPECT_EQ(c.call(*this), 3);
        auto seen = onlyRequest();
        EXPECT_EQ(seen.method, "PUT");
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.requestHeaders(), c.headers);
        // Tells the folder cases from the expected headers alone: a file upload ends its list with
        // Content-Type, a folder upload with file-size. A new case has to keep to this.
        const bool folder = c.headers[c.headers.size() - 1].first == "file-size";
        EXPECT_EQ(seen.body, folder ? "" : kContent);
        EXPECT_EQ(seen.notes["file-name"], kName);  // decoded by the test cloud
        if (!folder) {
            EXPECT_EQ(seen.notes["verified"], "true");
        }
    }
}

TEST_F(DataUpload, EachUploadMapsTheStatusByItsOwnTable) {
    struct Row {
        int status;
        int backup, sync, media;
    };
    // 200, 420, 421, 449, 503 and 507 give one result in all three adapters. The rest differ: 409
    // is 4 for sync but 2 elsewhere, 401 is 1010 for sync alone, 419 is 2 for backup and 1006 for
    // the other two, and backup passes 500 and 502 through where the others return 2.
    const std::vector<Row> rows = {{200, 3, 3, 3},          {409, 2, 4, 2},          {401, 2, 1010, 2},
                                   {419, 2, 1006, 1006},    {420, 1009, 1009, 1009}, {421, 1008, 1008, 1008},
                                   {449, 1011, 1011, 1011}, {500, 500, 2, 2},        {502, 502, 2, 2},
                                   {503, 2, 2, 2},          {507, 1007, 1007, 1007}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        // One prefix route serves the paths of all three adapters. The conflict header is in each
        // reply, so the checks below show that it is read on 409 and ignored otherwise.
        cloud().setRoutes(
            {{.path = "/ossory/cloud/acme/",
              .prefix = true,
              .reply = {.status = row.status,
                        .headers = {{"upload-conflict", "local (conflict).txt"}, {"errorMessage", "no"}}}}});
        BackupAdapter backup("acme", keystore);
        SyncAdapter sync("acme", keystore);
        MediaAdapter media("acme", keystore);
        EXPECT_EQ(backup.uploadBackUpFile(backupRecord(false), "localhost", port(), local(), "tok"), row.backup);
        // Starts with text in it because uploadFile() appends the conflict name: 409 gives
        // "was:local (conflict).txt", and a string that was left alone still reads "was:".
        std::string conflict = "was:";
        EXPECT_EQ(sync.uploadFile(backupRecord(false), "localhost", port(), local(), &conflict, "tok"), row.sync);
        EXPECT_EQ(conflict, row.status == 409 ? "was:local (conflict).txt" : "was:");
        EXPECT_EQ(media.uploadMediaFile(mediaRecord(false), host(), local(), "tok"), row.media);
    }
}

TEST_F(DataUpload, AMissingLocalFileOrAnUnreachableServerRaises) {
    BackupAdapter backup("acme", keystore);
    try {
        backup.uploadBackUpFile(backupRecord(false), "localhost", port(), dir / "missing", "tok");
        ADD_FAILURE() << "no exception";
    } catch (const CrawlAdapterException& e) {
        // rfind() with position 0 can match at the start only, so this reads: the message begins
        // with "IOException ".
        EXPECT_EQ(orEmpty(e.getMessage()).rfind("IOException ", 0), 0u);
    }
    EXPECT_TRUE(cloud().requests().empty());
    SyncAdapter sync("acme", keystore);
    EXPECT_THROW(
        sync.uploadFile(backupRecord(false), "localhost", testing::closedLoopbackPort(), local(), nullptr, "t"),
        CrawlAdapterException);
}

// The form parts as the test cloud parsed them: name and text value (a file
// part as "file:<name>:<size>").
std::vector<std::pair<std::string, std::string>> formParts(const testing::RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : nlohmann::json::parse(r.notes.at("parts"))) {
        // A part is a pair of name and value; the value is a string for a text part and an object
        // with filename and size for a file part, written as "file:part-0002:11" for example.
        const auto& v = p.at(1);
        out.emplace_back(p.at(0).get<std::string>(), v.is_string() ? v.get<std::string>()
                                                                   : "file:" + v.at("filename").get<std::string>() +
                                                                         ":" + std::to_string(v.at("size").get<int>()));
    }
    return out;
}

TEST_F(DataUpload, AChunkTravelsAsAStandardFormWithItsPartsInOrder) {
    auto chunkFile = testing::writeFile(dir / "part-0002", "chunk bytes");
    ChunkFileElement chunk;
    chunk.fileName = "part-0002";
    chunk.checksum = MD5Generator::generateMD5OfString("chunk bytes");
    chunk.fileCompletePath = chunkFile.string();
    // Differs from the "dev-2" passed to the call: the form has a deviceUUID part for each, the
    // chunk's first, and the different values show which is which.
    chunk.deviceUUID = "dev-1";
    chunk.fileChunks = {"part-0001", "part-0002", "part-0003"};
    BackupAdapter adapter("acme", keystore);
    std::string next =
        adapter.getNextChunkValue(backupRecord(false), "localhost", port(), "acme", "tok", chunk, "Linux", "dev-2",
                                  "alice", "bk-1", true, "gw-old", 3, "batch-9", "false");
    // The adapter hands back the name of the chunk to send next: after part-0002 that is the third
    // entry of fileChunks.
    EXPECT_EQ(next, "part-0003");
    auto seen = onlyRequest();
    EXPECT_EQ(seen.path, "/ZantrexBuilder/upload/file/chunks/");
    EXPECT_EQ(seen.requestHeaders().size(), 1u);  // the form's own Content-Type only
    EXPECT_EQ(seen.notes["verified"], "true");
    // The chunk's values and the whole file's stand side by side: checkSum, fileName and fileSize
    // (11) belong to the chunk, fileMD5, file-name and file-size (19) to the file. Form values are
    // plain UTF-8, not Base64 as in the header uploads, and gatewayName is the host without its
    // port.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"file", "file:part-0002:11"},
        {"fileChunkNames", "part-0001,part-0002,part-0003"},
        {"token", "tok"},
        {"checkSum", *chunk.checksum},
        {"fileName", "part-0002"},
        {"fileCompletePath", chunkFile.string()},
        {"deviceUUID", "dev-1"},
        {"osType", "Linux"},
        {"userName", "alice"},
        {"cloudName", "acme"},
        {"backupId", "bk-1"},
        {"maxVersions", "3"},
        {"prevGatewayName", "gw-old"},
        {"gatewayName", "localhost"},
        {"deviceUUID", "dev-2"},
        {"originalFileName", kName},
        {"file-name", kName},
        {"file-path", "/home/alice/d\xC3\xA9"},
        {"is-base-folder", "true"},
        {"is-folder", "false"},
        {"is-exists", "true"},
        {"modified", "1700000000123"},
        {"fileMD5", *backupRecord(false).md5checksum},
        {"batchIdForBackup", "batch-9"},
        {"userUnderLegalHold", "false"},
        {"file-size", std::to_string(kContent.size())},
        {"fileSize", "11"}};
    EXPECT_EQ(formParts(seen), expected);
}

TEST_F(DataUpload, ChunkRefusalsRaiseWithTheirStatus) {
    auto chunkFile = testing::writeFile(dir / "part-0001", "x");
    ChunkFileElement chunk;
    chunk.fileName = "part-0001";
    chunk.fileCompletePath = chunkFile.string();
    struct Row {
        int status;
        HeaderPairs headers;
        int backupRaises;  // 0: returns
        int syncRaises;
        std::string result;
    };
    // 507 and 449 raise in both adapters, 449 as the code 1011. 502 raises in backup and is an
    // empty result in sync. A nextChunk header is taken even from a 404, but its name must match
    // in case: NEXTCHUNK gives an empty text.
    const std::vector<Row> rows = {{507, {}, 507, 507, ""}, {449, {}, 1011, 1011, ""},
                                   {502, {}, 502, 0, ""},   {404, {{"nextChunk", "part-0009"}}, 0, 0, "part-0009"},
                                   {200, {}, 0, 0, ""},     {200, {{"NEXTCHUNK", "case"}}, 0, 0, ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        cloud().setRoutes({{.path = "/", .prefix = true, .reply = {.status = row.status, .headers = row.headers}}});
        // Runs one call against its row. A call that returns must give the row's text and have 0
        // in its column; one that raises must carry the number of its column.
        auto check = [&](const std::function<std::string()>& call, int raises) {
            try {
                EXPECT_EQ(call(), row.result);
                EXPECT_EQ(raises, 0);
            } catch (const UploadChunkFileException& e) {
                EXPECT_EQ(e.getErrorStatus(), raises);
                // 502 shares the limit text with 449, and 507 has a text of its own. The double
                // and trailing blanks belong to the messages.
                EXPECT_EQ(orEmpty(e.getMessage()),
                          row.status == 507 ? "ChunkFile Disk Full  Exception " : "ChunkFile User Limit Exceed ");
            }
        };
        BackupAdapter backup("acme", keystore);
        SyncAdapter sync("acme", keystore);
        check(
            [&] {
                return backup.getNextChunkValue(backupRecord(false), "localhost", port(), "acme", "t", chunk, "L", "d",
                                                "u", "b", false, {}, 3, "x", "false");
            },
            row.backupRaises);
        check(
            [&] {
                return sync.getNextChunkValue(backupRecord(false), "localhost", port(), "acme", "t", chunk, "L", "d",
                                              "u", "b", false, {}, 3);
            },
            row.syncRaises);
    }
}

TEST_F(DataUpload, DedupCheckReadsItsHeaderOnlyOn200) {
    struct Row {
        int status;
        HeaderPairs headers;
        std::string result;
    };
    // The 404 row carries the header too, so its empty result shows that the status decides first.
    // A 200 without the header gives an empty text as well.
    for (const auto& row : std::vector<Row>{{200, {{"dedupifiedBackupId", "bk-7"}}, "bk-7"},
                                            {200, {}, ""},
                                            {404, {{"dedupifiedBackupId", "bk-7"}}, ""}}) {
        cloud().setRoutes({{.path = "/ossory/cloud/acme/file/check/dedup/",
                            .reply = {.status = row.status, .headers = row.headers}}});
        BackupAdapter adapter("acme", keystore);
        EXPECT_EQ(adapter.checkFileDedup(host(), "abc", "tok"), row.result);
        // 15 minutes is the read timeout the client has once the check is done.
        EXPECT_EQ(adapter.client().readTimeout(), 900000ms);
    }
    EXPECT_EQ(lastRequest().requestHeaders(), (HeaderPairs{{"token", "tok"}, {"md5checksum", "abc"}}));
}

TEST_F(DataUpload, DeltasCarryTheirBytesUnchangedBothWays) {
    // The length is given because a string built from the literal alone would stop at the first
    // NUL. 24 bytes are written out, and the 25th is the NUL that closes the literal, so the bytes
    // sent also end in one.
    const std::string bytes("\x1f\x8b\x08\x00 binary \0 with NUL \xff", 25);
    struct Call {
        const char* name;
        std::function<std::optional<GzipTO>(DataUpload&, int port)> call;
        std::string path;
        int unreachable;  // the code after a refused connection; -1: absent
    };
    const std::vector<Call> calls = {
        {"backup validate",
         [&](DataUpload& t, int p) {
             BackupAdapter a("acme", t.ks());
             return a.validateDeltaForBackUp(bytes, "localhost", p, true, "tok");
         },
         "/ossory/cloud/acme/crawl/backup/validate", -1},
        {"sync delta",
         [&](DataUpload& t, int p) -> std::optional<GzipTO> {
             SyncAdapter a("acme", t.ks());
             // Returns a plain GzipTO where the other two return an optional, so a refused
             // connection shows as code 404 and not as an absent value.
             return a.getDeltaGzip(bytes, "localhost", p, "0", "/root", "tok");
         },
         "/ossory/cloud/acme/crawl/delta", 404},
        {"media delta",
         [&](DataUpload& t, int p) {
             MediaAdapter a("acme", t.ks());
             return a.validateDeltaForMedia(bytes, "localhost:" + std::to_string(p), false, "tok");
         },
         "/ossory/cloud/acme/crawl/media", -1},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        cloud().reset();
        logging::Capture capture;
        auto ok = c.call(*this, port());
        ASSERT_TRUE(ok) << capture.joined();
        EXPECT_EQ(ok->responseCode, 200);
        EXPECT_EQ(std::string(ok->response.begin(), ok->response.end()), bytes);
        auto seen = onlyRequest();
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.body, bytes);
        // After a failure the status comes back and the body does not, although the reply has one.
        for (int status : {400, 500}) {
            cloud().setRoutes({{.path = c.path,
                                .reply = {.status = status, .headers = {{"errorMessage", "bad"}}, .body = "ignored"}}});
            auto failed = c.call(*this, port());
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->responseCode, status);
            EXPECT_TRUE(failed->response.empty());
        }
        auto unreachable = c.call(*this, testing::closedLoopbackPort());
        if (c.unreachable < 0) {
            EXPECT_FALSE(unreachable);
        } else {
            ASSERT_TRUE(unreachable);
            EXPECT_EQ(unreachable->responseCode, c.unreachable);
        }
    }
    SyncAdapter sync("acme", keystore);
    EXPECT_EQ(sync.initiateCrawlRequest("localhost", testing::closedLoopbackPort(), "tok").responseCode, 404);
}

TEST_F(DataUpload, TheSyncDeltaPathFollowsTheMiniCloud) {
    SyncAdapter sync("acme", keystore);
    // Id "0" goes to the plain delta path; another id, or none, goes to crawl/mc/delta. The header
    // repeats the id, and without one it carries the word null.
    for (auto [id, path, header] : {std::tuple{Text("0"), "/ossory/cloud/acme/crawl/delta", "0"},
                                    std::tuple{Text("7"), "/ossory/cloud/acme/crawl/mc/delta", "7"},
                                    std::tuple{Text(), "/ossory/cloud/acme/crawl/mc/delta", "null"}}) {
        cloud().reset();
        sync.getDeltaGzip("x", "localhost", port(), id, "/root", "tok");
        auto seen = onlyRequest();
        EXPECT_EQ(seen.path, path);
        EXPECT_EQ(seen.requestHeaders(), (HeaderPairs{{"Content-Type", "text/xml"},
                                                      {"Content-Encoding", "gzip"},
                                                      {"multi-cloud-id", header},
                                                      {"file-path", "/root"},
                                                      {"token", "tok"}}));
    }
}

TEST_F(DataUpload, CancelFromAnotherThreadEndsAnUploadWithinASecond) {
    // The server takes the request and stays silent, so the upload sits in its wait for a reply.
    cloud().setRoutes({{.path = "/ossory/cloud/acme/backup/upload", .reply = {.neverAnswer = true}}});
    BackupAdapter adapter("acme", keystore);
    // Far beyond the one second checked at the end, so an upload that ends in time was ended by
    // the cancel and not by its timeout.
    adapter.client().setReadTimeout(20s);
    // launch::async forces a thread of its own; a deferred task would not start until get(), which
    // comes after the upload it has to cancel.
    auto cancel = std::async(std::launch::async, [&] {
        // Waits up to 2 seconds (200 times 10 ms) for the request to arrive, then 100 ms more for
        // the uploading thread to reach its wait. Cancelling earlier could meet an upload that has
        // not begun.
        for (int i = 0; i < 200 && cloud().requests().empty(); ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        adapter.cancelHttpPut();
        return std::chrono::steady_clock::now();
    });
    try {
        adapter.uploadBackUpFile(backupRecord(false), "localhost", port(), local(), "tok");
        ADD_FAILURE() << "no exception";
    } catch (const CrawlAdapterException& e) {
        EXPECT_EQ(orEmpty(e.getMessage()), "Exception :Request aborted");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - cancel.get(), 1s);
}

TEST_F(DataUpload, TheRestartPointCarriesTheCloudNameWithItsSlash) {
    BackupAdapter adapter("acme", keystore);
    BackupTO record = backupRecord(false);
    record.restartId = 42;
    // Returns the HTTP status itself, and 0 when the server cannot be reached, as the last check
    // shows. The path has no cloud name in it; the name travels in a header instead.
    EXPECT_EQ(adapter.sendRestartID(record, host(), "batch-1", "dev-1"), 200);
    auto seen = onlyRequest();
    EXPECT_EQ(seen.path, "/ossory/update/restartid");
    EXPECT_EQ(seen.requestHeaders(),
              (HeaderPairs{
                  {"restartId", "42"}, {"backupBatchId", "batch-1"}, {"cloudName", "/acme"}, {"deviceUUID", "dev-1"}}));
    EXPECT_EQ(adapter.sendRestartID(record, "localhost:" + std::to_string(testing::closedLoopbackPort()), "b", "d"), 0);
}

}  // namespace
}  // namespace quillon
