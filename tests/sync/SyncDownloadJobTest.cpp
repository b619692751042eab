// The sync download worker against the test cloud: a temporary sync folder,
// real database files, a fixed clock.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/CloudFixture.h"
#include "db/ActivityHistoryDAO.h"
#include "db/DatabaseFiles.h"
#include "db/ImageTableHistoryDAO.h"
#include "db/Sqlite.h"
#include "model/Base64.h"
#include "model/Checkpoints.h"
#include "model/MD5Generator.h"
#include "model/NotificationHelper.h"
#include "model/StringLiterals.h"
#include "model/fs/CrawlArtefacts.h"
#include "model/stream/TemporaryFile.h"
#include "model/xml/CreateXmlObject.h"
#include "platform/FakePlatform.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "support/TimeScale.h"
#include "sync/SyncDownloadJob.h"

namespace quillon {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// The stored snapshot and the job both get kCrawlTime, and local files are stamped relative to it:
// kCrawlTime + 5000 is newer than the crawl, kBeforeCrawl is older. The fake clock is set to a
// third value, 1700000000000, so a number in a conflict name can be told apart from both of these.
constexpr std::int64_t kCrawlTime = 1750000000000;
constexpr std::int64_t kBeforeCrawl = 1740000000000;

// Feeds all bytes in one update. The hex text is compared as it stands with the checksum in queue
// rows, part headers and snapshot entries, so those places must use the same form.
std::string md5Hex(const std::string& bytes) {
    Md5 m;
    m.update(bytes);
    return m.hexDigest();
}

// One file as the test cloud holds it. The path is the folder in sync notation, starting with the
// sync folder's name and separated by backslashes; it does not include the file name. Path and
// name together are what the helpers below use to tell entries apart.
struct Stored {
    std::string path, name, content;
};

// Builds a queue or snapshot row. The content goes into the checksum only, so callers that just
// need the row to name an entry pass an empty string. A folder gets the text "null" as its
// checksum, not a missing value.
FileTO row(const std::string& path, const std::string& name, const std::string& content, bool folder = false) {
    FileTO f;
    f.fileName = name;
    f.abstractFilePath = path;
    f.md5checksum = folder ? "null" : md5Hex(content);
    f.metaData = "meta";
    f.miniCloudId = "0";
    f.lastModifiedTimestamp = 1600000000000;
    f.isFolder = folder;
    f.isExists = true;
    f.fileRevisionId = "r1";
    return f;
}

// A raw part for the test cloud's "sync_raw" knob: headers in order.
nlohmann::json rawPart(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    // A JSON array of two-element arrays keeps the headers in the given order and allows a name to
    // occur twice. A nlohmann::json object would sort them by name and hold each name once.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [n, v] : headers) list.push_back(nlohmann::json::array({n, v}));
    return nlohmann::json{{"headers", list}, {"body", body}};
}

// Opens the job's protected steps to the tests and adds a hook for created folders. Most tests
// call run() on their own thread; the stop tests call start() and join() so that they can act
// while the stream is still coming.
class TestDownloadJob : public SyncDownloadJob {
  public:
    using SyncDownloadJob::SyncDownloadJob;
    // The thread has to end here, in the most derived destructor. Once this destructor is done,
    // onFolder is destroyed and virtual calls no longer reach the overrides of this class, so a
    // worker still running would use a dead object.
    ~TestDownloadJob() override { stopAndJoin(); }
    void updateSystrayToolTipNotification(const std::string&, const std::string&) override {}
    std::function<void(const FileTO&)> onFolder;

    // The request document as the transport would read it.
    std::string writeRequest() {
        // Stands in for run() in the timing test: the stores are opened, the request is read to
        // its end, and only then does that test call doPostchanges() and flush() on the same job.
        // Keep that order.
        openStores();
        StreamBody body = requestBody();
        std::string out;
        // The body is pulled in pieces of up to 16384 bytes until a read returns 0. Each piece is
        // appended by its length, because the buffer holds no terminating zero.
        char buffer[16384];
        while (std::size_t n = body.read(buffer, sizeof buffer)) out.append(buffer, n);
        return out;
    }
    using SyncDownloadJob::doPostchanges;
    using SyncDownloadJob::flush;

  protected:
    void folderCreated(const FileTO& folder) override {
        // Calling an empty std::function throws, and all but one test leave the hook unset.
        if (onFolder) onFolder(folder);
    }
};

// Runs the job against real database files and a real folder below the fixture's temporary
// directory. A test fills the queue and the cloud (serve, or queue and hold apart), builds a job,
// runs it, then reads the outcome back from the disk, the queue table, the snapshot table and the
// static settings. Tests that loop over cases share one fixture, so they must reset those places
// themselves at the start of each round.
class DownloadWorker : public CloudFixture {
  protected:
    void SetUp() override {
        CloudFixture::SetUp();
        HttpClient::setDefaultTimeouts(10s, 10s);
        // Conflict copies are named after this clock, so "a.txt" moves to
        // "a(conflict1700000000000).txt" and the tests can spell the name out.
        fake.fakeClock.set(1700000000000);
        // The settings are static and outlive a test. They are reset first, because a reset after
        // the next lines would undo the database paths and the device id set there.
        SettingHelper::restoreInitialValues();
        SettingHelper::setActivityDBUrl(files.activityDb.string());
        SettingHelper::setUploadTableDBUrl(files.uploadTableDb.string());
        SettingHelper::setDeviceUUId("dev-1");
        fsys::create_directories(files.baseDb);
        fsys::create_directories(sync());
        ASSERT_TRUE(DownloadTableImpl(files.downloadTableDb).createDownloadTable());
        ASSERT_TRUE(UploadTableImpl(files.uploadTableDb).createUploadTable());
        ASSERT_TRUE(ActivityHistoryImpl(files.activityDb).createActivityHistoryDB());
        // The history gets the crawl time as text, the same text job() passes on, and it creates
        // the snapshot's table for the activity described below. The batch id "b-7" given there is
        // what the download request later carries in its batchId header.
        ImageTableHistoryImpl history(files.imageTableHistoryDb, std::to_string(kCrawlTime), files.baseDb);
        ASSERT_TRUE(history.createImageTableHistory());
        ActivityTO activity;
        activity.activityName = "SCANNING";
        activity.activityTimeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(kCrawlTime));
        activity.uploadCount = "0";
        activity.downloadCount = "0";
        activity.batchId = "b-7";
        auto created = history.createImageTable(activity);
        ASSERT_TRUE(created);
        // This one name serves twice: as the database file inside files.baseDb and as the table
        // inside that file. That is why later code opens files.baseDb / snapshot and then passes
        // snapshot again as the table.
        snapshot = *created->imageTableName;
        cloud().setState(R"({"sync_requested": true})");
    }

    void TearDown() override {
        SettingHelper::restoreInitialValues();
        CloudFixture::TearDown();
    }

    // The job gets dev() as its device folder and "Corvana" as the sync folder name, so everything
    // it places must land below sync(). The two functions and the name set in job() have to agree.
    fsys::path dev() const { return dir / "home"; }
    fsys::path sync() const { return dir / "home" / "Corvana"; }

    // Adds to the rows already in the table, so a test may call it again after serve(). A failed
    // ASSERT leaves only this helper, not the test that called it.
    void queue(const std::vector<FileTO>& rows) {
        ASSERT_TRUE(DownloadTableImpl(files.downloadTableDb).insertListToTable(rows));
    }
    // The cloud's files and knobs.
    void hold(const std::vector<Stored>& stored, const nlohmann::json& knobs = nlohmann::json::object()) {
        // The content travels as base64 because JSON text must be valid UTF-8, and some tests
        // store arbitrary bytes. Every state sent also repeats sync_requested, as SetUp does.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& f : stored)
            list.push_back({{"path", f.path}, {"name", f.name}, {"content_b64", base64Encode(f.content)}});
        cloud().setState(nlohmann::json{{"files", list}, {"knobs", knobs}, {"sync_requested", true}}.dump());
    }
    // Queued and held: each stored file is a row too.
    void serve(const std::vector<Stored>& stored, const nlohmann::json& knobs = nlohmann::json::object()) {
        // The rows are made from the same content the cloud holds, so the listed checksum and the
        // body agree. A test that needs them to differ, or needs a folder row, calls queue() and
        // hold() itself.
        std::vector<FileTO> rows;
        for (const auto& f : stored) rows.push_back(row(f.path, f.name, f.content));
        queue(rows);
        hold(stored, knobs);
    }

    // Passing std::nullopt as the gateway gives a job without one. Each call makes a new job, and
    // job()->run() destroys it at the end of the statement, so its thread is joined before the
    // next line looks at the results.
    std::unique_ptr<TestDownloadJob> job(Text gateway = "localhost") {
        auto j = std::make_unique<TestDownloadJob>("localhost", port(), "acme", files.downloadTableDb.string(),
                                                   dev().string(), (files.baseDb / snapshot).string(),
                                                   std::to_string(kCrawlTime), files.baseDb.string(), snapshot, "tok",
                                                   keystore, gateway);
        j->setSyncFolderName("Corvana");
        return j;
    }

    // Returns the open entries as "path|name", for example "Corvana|a.txt". A set makes the
    // comparison independent of table order, and a doubled row would show up once.
    std::set<std::string> queued() {
        std::set<std::string> out;
        for (const auto& f : DownloadTableImpl(files.downloadTableDb).selectListFromTable())
            out.insert(orEmpty(f.abstractFilePath) + "|" + orEmpty(f.fileName));
        return out;
    }
    // The entries of the snapshot in the same "path|name" form as queued(), so the two can be
    // compared. When the table gives no result the set is empty as well, which is what the test
    // with a dropped table reads.
    std::set<std::string> recorded() {
        std::set<std::string> out;
        ImageTableImpl images(files.baseDb / snapshot, files.baseDb);
        for (const auto& f : images.getImageInformation(snapshot).value_or(std::vector<FileTO>{}))
            out.insert(orEmpty(f.abstractFilePath) + "|" + orEmpty(f.fileName));
        return out;
    }
    // Writes an entry as if the file had been synced earlier. Whether a local file counts as
    // unchanged depends on the checksum in this entry, so pass the row of the content that is
    // meant to be known.
    void record(const FileTO& f) {
        ASSERT_TRUE(ImageTableImpl(files.baseDb / snapshot, files.baseDb).storeImageInformation(f, snapshot));
    }
    // Every file and folder below the folder, relative to it.
    static std::set<std::string> entriesBelow(const fsys::path& folder) {
        std::set<std::string> out;
        // The iterator lists a symbolic link but does not go into the folder behind it, and
        // lexically_relative works on the text of the path without resolving links. A link
        // therefore appears under its own name, and its target must be looked at separately.
        for (auto it = fsys::recursive_directory_iterator(folder); it != fsys::recursive_directory_iterator(); ++it)
            out.insert(it->path().lexically_relative(folder).string());
        return out;
    }
    static std::vector<testing::RecordedRequest> downloads() {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : cloud().requests())
            if (r.path == "/ZantrexBuilder/cloud/acme/sync/restore/") out.push_back(r);
        return out;
    }

    // The order of these members matters: scoped refers to fake, so fake is built before it and
    // destroyed after it.
    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    DatabaseFiles files = DatabaseFiles::inFolder(dir / "databases");
    std::string snapshot;
};

TEST_F(DownloadWorker, PlacesEveryRequestedFileAndClosesItsRowAndSnapshotEntry) {
    // 10 << 20 is 10485760 bytes, far more than one read can bring, so this file has to be put
    // together from many pieces.
    const std::string big(10 << 20, 'b');
    std::string binary(300, '\0');
    // The 300 bytes run through all 256 byte values and then start again: index 256 is 0 once
    // more. Zero bytes, carriage returns and line feeds inside a file must come through as they
    // are.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i);
    // Each entry stands for something that could get lost on the way: an empty body, UTF-8 in
    // folder and file names, folders that do not exist yet, a name that starts with a blank, and
    // bytes that are not text.
    const std::vector<Stored> stored = {{"Corvana", "empty.txt", ""},
                                        {"Corvana\\docs", "big.bin", big},
                                        {"Corvana\\\xc3\xa9t\xc3\xa9", "r\xc3\xa9sum\xc3\xa9.txt", "accents"},
                                        {"Corvana\\new\\deep\\er", "n.txt", "nested"},
                                        {"Corvana", " a.txt", "leading blank"},
                                        {"Corvana\\docs", "bin.dat", binary}};
    serve(stored);
    auto j = job();
    // The second and third values bound a close-out group by entries and by time. With a 2 in the
    // first two places, six files take several pages and several groups, and the result must not
    // show where the borders fell.
    j->setPaging(2, 2, 1000ms);
    j->run();
    for (const auto& f : stored) {
        SCOPED_TRACE(f.name);
        fsys::path target = sync();
        const auto parsed = fs::SyncPath::parse(f.path, "Corvana");
        ASSERT_TRUE(parsed);
        // A backslash is an ordinary character in a Linux file name, so the stored path cannot be
        // appended directly. parse() splits it, and "Corvana\docs" adds just "docs" below the sync
        // folder.
        for (const auto& part : parsed->below()) target /= part;
        EXPECT_EQ(testing::readFile(target / f.name), f.content);
    }
    EXPECT_TRUE(queued().empty());
    // An entry is closed in two places: its queue row goes and its snapshot entry appears.
    // Checking one alone would miss a run that did half of it.
    EXPECT_EQ(recorded().size(), stored.size());
    EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
    EXPECT_EQ(NotificationHelper::getDowloadCount(), "6/6");
    EXPECT_EQ(NotificationHelper::getTotalDownloadCount(), 6);
    for (const auto& e : entriesBelow(sync())) EXPECT_EQ(e.find(".cvsdn.tmp"), std::string::npos) << e;

    // The request: the document the landed writer makes of the same rows, in
    // table order, written page by page.
    auto seen = downloads();
    // Paging divides the writing of the document, not the request: six files in pages of two still
    // make one request.
    ASSERT_EQ(seen.size(), 1u);
    std::vector<FileTO> rows;
    for (const auto& f : stored) rows.push_back(row(f.path, f.name, f.content));
    EXPECT_EQ(seen[0].body, *CreateXmlObject::createXmlForDownloadListElement1(
                                CreateXmlObject::formTheDownloadListElement(rows), {}));
    EXPECT_EQ(seen[0].header("batchId"), "b-7");
    EXPECT_EQ(seen[0].header("deviceUUID"), "dev-1");
}

TEST_F(DownloadWorker, AFileThatDoesNotMatchItsDigestChangesNothing) {
    // The first three change the digest header. In the last the content holds the delimiter
    // itself: the received part ends after "before", whose digest is not the one announced for the
    // whole content.
    const std::vector<std::pair<const char*, nlohmann::json>> cases = {
        {"wrong digest", {{"wrong_digest", "a.txt"}}},
        {"missing digest", {{"no_digest", {"a.txt"}}}},
        {"empty digest", {{"empty_digest", {"a.txt"}}}},
        {"delimiter inside the file", nlohmann::json::object()},
    };
    for (const auto& [name, knobs] : cases) {
        SCOPED_TRACE(name);
        DownloadTableImpl(files.downloadTableDb).clearTable();
        // The failed case before left its row queued and the files on disk, so each round empties
        // the table and writes the local copy again. What the test then expects is that exact
        // text, untouched.
        testing::writeFile(sync() / "a.txt", "the local copy");
        std::string content = "new content";
        if (std::string(name) == "delimiter inside the file") content = "before\r\n----CORVANAEOF\r\nafter";
        serve({{"Corvana", "a.txt", content}, {"Corvana", "ok.txt", "fine"}}, knobs);
        auto j = job();
        j->run();
        EXPECT_EQ(testing::readFile(sync() / "a.txt"), "the local copy");
        EXPECT_EQ(queued().count("Corvana|a.txt"), 1u);
        EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
        for (const auto& e : entriesBelow(sync())) EXPECT_EQ(e.find(".cvsdn.tmp"), std::string::npos) << e;
        EXPECT_EQ(recorded().count("Corvana|a.txt"), 0u);
        // After a delimiter inside the content, the reader goes on in the middle of the file's own
        // bytes. What becomes of the following part is not promised for that case, so ok.txt is
        // checked for the others only.
        if (std::string(name) != "delimiter inside the file") {
            // The other file of the stream is placed.
            EXPECT_EQ(testing::readFile(sync() / "ok.txt"), "fine");
            EXPECT_EQ(queued().count("Corvana|ok.txt"), 0u);
        }
    }
}

// The cloud lists a version (another device announced it) whose bytes it
// does not hold yet and serves the body it has, an older one. That body is
// not the listed version: it is neither placed nor recorded as it, whether
// the device has no copy or the same older copy recorded; the entry stays
// queued, and once the cloud holds the listed bytes the next run brings them.
// The snapshot never claims a checksum the file on disk does not have (a
// later crawl would send the received body back as this device's edit).
TEST_F(DownloadWorker, ABodyOtherThanTheListedVersionIsNotRecordedAsIt) {
    const std::string older = "the older body", listed = "the edit another device announced";
    for (const bool localCopy : {false, true}) {
        SCOPED_TRACE(localCopy ? "the older copy is here and recorded" : "no copy here");
        DownloadTableImpl(files.downloadTableDb).clearTable();
        ImageTableImpl images(files.baseDb / snapshot, files.baseDb);
        // The first round ends with s1.txt on disk and recorded under the listed checksum. Both
        // must go, or the second round would not start from the older copy and the first round's
        // entry would be mistaken for its own.
        images.removeFilTOFromTable(row("Corvana", "s1.txt", older), snapshot);
        fsys::remove(sync() / "s1.txt");
        if (localCopy) {
            testing::writeFile(sync() / "s1.txt", older);
            // An old timestamp together with a matching snapshot entry makes this an unchanged
            // file, one the job may replace without a conflict copy. So if it keeps its content
            // here, the refused body is the reason and not the protection of local edits.
            stream::setLastModified(sync() / "s1.txt", kBeforeCrawl);
            record(row("Corvana", "s1.txt", older));
        }
        // Queue and cloud disagree on s1.txt on purpose: the row carries the digest of the
        // announced edit, the cloud sends the older body. ok.txt agrees on both sides and shows
        // that one refused entry does not stop the rest.
        queue({row("Corvana", "s1.txt", listed), row("Corvana", "ok.txt", "fine")});
        hold({{"Corvana", "s1.txt", older}, {"Corvana", "ok.txt", "fine"}});
        SettingHelper::setErrorOccuredDuringSync(false);
        job()->run();
        const auto entry = images.findEntry(snapshot, "Corvana", "s1.txt");
        if (localCopy) {
            EXPECT_EQ(testing::readFile(sync() / "s1.txt"), older);
            ASSERT_TRUE(entry);
            EXPECT_EQ(orEmpty(entry->md5checksum), md5Hex(older));
        } else {
            EXPECT_FALSE(fsys::exists(sync() / "s1.txt"));
            EXPECT_FALSE(entry) << orEmpty(entry ? entry->md5checksum : Text());
        }
        EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|s1.txt"}));
        EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
        EXPECT_EQ(testing::readFile(sync() / "ok.txt"), "fine");

        // The announcing device sent its bytes meanwhile.
        hold({{"Corvana", "s1.txt", listed}});
        // The flag stays set until someone clears it, so it is cleared here to show that the
        // second run by itself ends without an error.
        SettingHelper::setErrorOccuredDuringSync(false);
        job()->run();
        EXPECT_EQ(entriesBelow(sync()), (std::set<std::string>{"ok.txt", "s1.txt"}));
        EXPECT_EQ(testing::readFile(sync() / "s1.txt"), listed);
        const auto after = images.findEntry(snapshot, "Corvana", "s1.txt");
        ASSERT_TRUE(after);
        EXPECT_EQ(orEmpty(after->md5checksum), md5Hex(listed));
        EXPECT_TRUE(queued().empty());
        EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
    }
}

TEST_F(DownloadWorker, ALocalFileThatMightHoldChangesIsKeptUnderItsConflictName) {
    // The number is the fake clock's time from SetUp, and it goes between the base name and the
    // extension.
    const std::string conflictName = "a(conflict1700000000000).txt";
    struct Case {
        const char* name;
        const char* local;
        std::int64_t localTime;
        Text snapshotMd5;  // the local file's entry in the snapshot
        bool uploadRow;
        bool takenConflictName;
        std::set<std::string> expectedFiles;
    };
    const std::string local = "local edit";
    // The local file is replaced without a copy when three things hold together: it is not newer
    // than the crawl, its content has the checksum in the snapshot, and no upload row waits for
    // it. The first four cases break one of these each. Equal content comes before all of them:
    // "the same content" is newer, not in the snapshot and queued for upload, yet no copy is made.
    // If the conflict name is in use, the number goes up by one, from 1700000000000 to
    // 1700000000001.
    const Case cases[] = {
        {"newer than the crawl", "local edit", kCrawlTime + 5000, md5Hex(local), false, false, {"a.txt", conflictName}},
        {"older but not what was synced",
         "local edit",
         kBeforeCrawl,
         md5Hex("older"),
         false,
         false,
         {"a.txt", conflictName}},
        {"older, never synced", "local edit", kBeforeCrawl, std::nullopt, false, false, {"a.txt", conflictName}},
        {"waiting for upload", "local edit", kBeforeCrawl, md5Hex(local), true, false, {"a.txt", conflictName}},
        {"older and synced: replaced", "local edit", kBeforeCrawl, md5Hex(local), false, false, {"a.txt"}},
        {"the same content", "incoming", kCrawlTime + 5000, std::nullopt, true, false, {"a.txt"}},
        {"conflict name taken",
         "local edit",
         kCrawlTime + 5000,
         md5Hex(local),
         false,
         true,
         {"a.txt", conflictName, "a(conflict1700000000001).txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(sync());
        DownloadTableImpl(files.downloadTableDb).clearTable();
        UploadTableImpl(files.uploadTableDb).clearTable();
        // Takes out what the previous case left recorded, so that snapshotMd5 alone decides
        // whether this case has an entry.
        ImageTableImpl(files.baseDb / snapshot, files.baseDb)
            .removeFilTOFromTable(row("Corvana", "a.txt", ""), snapshot);
        testing::writeFile(sync() / "a.txt", c.local);
        // Must follow the write, which would stamp the file with the current time.
        stream::setLastModified(sync() / "a.txt", c.localTime);
        if (c.takenConflictName) testing::writeFile(sync() / conflictName, "an older conflict copy");
        if (c.snapshotMd5) {
            FileTO synced = row("Corvana", "a.txt", "");
            // row() computes a checksum from content; here the case names the checksum directly,
            // so it is put in afterwards.
            synced.md5checksum = c.snapshotMd5;
            record(synced);
        }
        if (c.uploadRow) {
            ASSERT_TRUE(UploadTableImpl(files.uploadTableDb).insertListToTable({row("Corvana", "a.txt", c.local)}));
        }
        serve({{"Corvana", "a.txt", "incoming"}});
        job()->run();
        EXPECT_EQ(entriesBelow(sync()), c.expectedFiles);
        EXPECT_EQ(testing::readFile(sync() / "a.txt"), "incoming");
        if (c.expectedFiles.count(conflictName) && !c.takenConflictName) {
            EXPECT_EQ(testing::readFile(sync() / conflictName), c.local);
        }
        if (c.takenConflictName) {
            EXPECT_EQ(testing::readFile(sync() / conflictName), "an older conflict copy");
            EXPECT_EQ(testing::readFile(sync() / "a(conflict1700000000001).txt"), c.local);
        }
        EXPECT_TRUE(queued().empty());
        EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
    }
}

TEST_F(DownloadWorker, PlacementThreadsGiveTheSameFilesCopiesAndRowsAsOne) {
    // One stream with every kind of entry, run once with everything on the
    // reading thread and once with files written on threads of their own:
    // the disk, the tables, the flag and the counters come out the same.
    const std::string local = "local edit";
    std::vector<Stored> stored = {{"Corvana", "newer.txt", "incoming"},   // conflict copy
                                  {"Corvana", "synced.txt", "incoming"},  // replaced
                                  {"Corvana", "same.txt", "incoming"},    // left as it is
                                  {"Corvana", "queued.txt", "incoming"},  // conflict copy (upload row)
                                  {"Corvana", "dir", "incoming"},         // a folder in the way
                                  {"Corvana", "bad.txt", "incoming"},     // wrong digest
                                  {"Corvana", "alone.txt", "incoming"},   // status part alone
                                  {"Corvana", "gone.txt", "incoming"},    // 507
                                  {"Corvana\\big", "big.bin", std::string((1 << 20) + 5, 'B')}};
    // Nine special files and these 60 make 69. The small ones are spread over four folders by i %
    // 4, so f59 lands in d3, and files in the same new folder can be in work at the same time.
    for (int i = 0; i < 60; ++i)
        stored.push_back({"Corvana\\d" + std::to_string(i % 4), "f" + std::to_string(i), "small " + std::to_string(i)});
    const nlohmann::json knobs = {
        {"wrong_digest", "bad.txt"}, {"status_only", {"alone.txt"}}, {"download_status", {{"gone.txt", 507}}}};
    struct Outcome {
        std::map<std::string, std::string> disk;
        std::set<std::string> queued, recorded;
        bool error = false;
        std::string counter;
        bool operator==(const Outcome&) const = default;
    };
    // Sets up the same starting point for both runs. Disk, queue, upload table, snapshot entries
    // and error flag are all reset, since anything the first run left would make the second differ
    // for reasons other than the threads.
    auto runWith = [&](std::size_t threads) {
        fsys::remove_all(sync());
        fsys::create_directories(sync() / "dir");
        DownloadTableImpl(files.downloadTableDb).clearTable();
        UploadTableImpl(files.uploadTableDb).clearTable();
        ImageTableImpl images(files.baseDb / snapshot, files.baseDb);
        for (const auto& f : stored) images.removeFilTOFromTable(row(f.path, f.name, ""), snapshot);
        SettingHelper::setErrorOccuredDuringSync(false);
        for (const char* name : {"newer.txt", "synced.txt", "queued.txt"}) {
            testing::writeFile(sync() / name, local);
            // All three files are recorded with their true checksum, so one thing at a time
            // decides: newer.txt is kept because of its time, queued.txt because of the upload row
            // added below, and synced.txt has nothing that protects it.
            stream::setLastModified(sync() / name, std::string(name) == "newer.txt" ? kCrawlTime + 5000 : kBeforeCrawl);
            FileTO synced = row("Corvana", name, local);
            record(synced);
        }
        testing::writeFile(sync() / "same.txt", "incoming");
        EXPECT_TRUE(UploadTableImpl(files.uploadTableDb).insertListToTable({row("Corvana", "queued.txt", local)}));
        serve(stored, knobs);
        auto j = job();
        // 69 rows do not divide evenly by 7, so the last page is a short one. The small group size
        // also makes the close-out write many times during the run.
        j->setPaging(7, 5, 1000ms);
        // With 0 the files are written on the thread that reads the stream; with 3 they are handed
        // to that many threads.
        j->setPlacementThreads(threads);
        j->run();
        Outcome out;
        // A folder is noted with a marker in place of content, so a folder and a file under the
        // same name do not compare as equal.
        for (auto it = fsys::recursive_directory_iterator(sync()); it != fsys::recursive_directory_iterator(); ++it)
            out.disk[it->path().lexically_relative(sync()).string()] =
                it->is_directory() ? "<folder>" : testing::readFile(it->path());
        out.queued = queued();
        out.recorded = recorded();
        out.error = SettingHelper::isErrorOccuredDuringSync();
        out.counter = NotificationHelper::getDowloadCount();
        return out;
    };
    const Outcome one = runWith(0);
    const Outcome several = runWith(3);
    EXPECT_EQ(one.disk, several.disk);
    EXPECT_EQ(one.queued, several.queued);
    EXPECT_EQ(one.recorded, several.recorded);
    EXPECT_EQ(one.error, several.error);
    EXPECT_EQ(one.counter, several.counter);
    // And what that is: the conflict copies, the failures kept queued.
    const std::string conflict = "(conflict1700000000000).txt";
    EXPECT_EQ(several.disk.at("newer" + conflict), local);
    EXPECT_EQ(several.disk.at("queued" + conflict), local);
    EXPECT_EQ(several.disk.count("synced" + conflict), 0u);
    EXPECT_EQ(several.disk.at("synced.txt"), "incoming");
    EXPECT_EQ(several.disk.at("dir"), "<folder>");
    EXPECT_EQ(several.disk.at("big/big.bin"), std::string((1 << 20) + 5, 'B'));
    EXPECT_EQ(several.disk.at("d3/f59"), "small 59");
    EXPECT_EQ(several.disk.count("bad.txt"), 0u);
    // gone.txt is missing from this set although it was not placed: status 507 takes its row away.
    // The other three failures keep theirs for the next run.
    EXPECT_EQ(several.queued, (std::set<std::string>{"Corvana|dir", "Corvana|bad.txt", "Corvana|alone.txt"}));
    EXPECT_TRUE(several.error);
    // 69 files less dir, bad.txt, alone.txt and gone.txt, which were not placed, gives 65.
    // same.txt counts as placed although its content was already there.
    EXPECT_EQ(several.counter, "65/69");
}

TEST_F(DownloadWorker, AFolderInTheWayFailsTheEntryAndStays) {
    // No snapshot entry says that a.txt was ever a synced folder, and that is the difference from
    // the next test, where such an entry is recorded first. Here the folder must stay and the
    // incoming file fails.
    testing::writeFile(sync() / "a.txt" / "inside.txt", "kept");
    serve({{"Corvana", "a.txt", "incoming"}});
    job()->run();
    EXPECT_EQ(testing::readFile(sync() / "a.txt" / "inside.txt"), "kept");
    EXPECT_EQ(entriesBelow(sync()), (std::set<std::string>{"a.txt", "a.txt/inside.txt"}));
    EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|a.txt"}));
    EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
}

// The cloud turned a synced folder into a file of the same name, or a file
// into a folder: the local entry of the old kind gives way. What holds
// nothing this device changed goes; what holds a change is kept under a
// conflict name.
TEST_F(DownloadWorker, AnEntryOfTheOtherKindInTheWayGivesWay) {
    // The folder part that the snapshot entry of a file inside a.txt carries: the sync folder, the
    // separator, then a.txt, which is a folder in this case.
    const std::string inside = "Corvana" + StringLiterals::FILE_SEPARATOR() + "a.txt";
    struct Case {
        const char* name;
        std::function<void()> local;   // the entry in the way (and its snapshot row)
        std::function<void()> queued;  // what the cloud sends
        std::set<std::string> expected;
    };
    const auto file = [&] { serve({{"Corvana", "a.txt", "incoming"}}); };
    // A folder arrives as a queue row alone. The cloud holds no body for it, so hold() is given no
    // files.
    const auto folder = [&] {
        queue({row("Corvana", "d", "", true)});
        hold({});
    };
    // Makes the file at the given place look untouched since the last sync. The row is built from
    // the bytes on disk, and row and file get the same time from before the crawl, so neither the
    // checksum nor the time hints at a change.
    const auto synced = [&](const std::string& path, const std::string& name, const fsys::path& at) {
        FileTO f = row(path, name, testing::readFile(at));
        f.lastModifiedTimestamp = kBeforeCrawl;
        stream::setLastModified(at, kBeforeCrawl);
        record(f);
    };
    // An empty folder and one whose content matches the snapshot are removed. With one unknown
    // file inside, the whole folder is moved, so inside.txt is found below the conflict name. A
    // file in the way of a folder follows the same rule: the unchanged one goes, the changed one
    // is renamed. The changed file must remain the last case, because the check after the loop
    // reads what it left on disk.
    const Case cases[] = {
        {"an empty folder in the way of a file", [&] { fsys::create_directories(sync() / "a.txt"); }, file, {"a.txt"}},
        {"a folder holding only what was synced",
         [&] {
             testing::writeFile(sync() / "a.txt" / "inside.txt", "synced");
             synced(inside, "inside.txt", sync() / "a.txt" / "inside.txt");
         },
         file,
         {"a.txt"}},
        {"a folder holding a change",
         [&] { testing::writeFile(sync() / "a.txt" / "inside.txt", "never synced"); },
         file,
         {"a.txt", "a(conflict1700000000000).txt", "a(conflict1700000000000).txt/inside.txt"}},
        {"an unchanged file in the way of a folder",
         [&] {
             testing::writeFile(sync() / "d", "synced");
             synced("Corvana", "d", sync() / "d");
         },
         folder,
         {"d"}},
        {"a changed file in the way of a folder",
         [&] { testing::writeFile(sync() / "d", "never synced"); },
         folder,
         {"d", "d(conflict1700000000000)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(sync());
        fsys::create_directories(sync());
        DownloadTableImpl(files.downloadTableDb).clearTable();
        // Empties the table but keeps it, so the entries recorded next are the only ones this case
        // starts with.
        db::Db::open(files.baseDb / snapshot, db::OpenMode::ExistingOnly, 1s).exec("DELETE FROM " + snapshot);
        SettingHelper::setErrorOccuredDuringSync(false);
        record(row("Corvana", "a.txt", "", true));  // a.txt was a synced folder
        // The local state comes first and the queue second; the job then meets an entry of the
        // other kind that was there before it started.
        c.local();
        c.queued();
        job()->run();
        EXPECT_EQ(entriesBelow(sync()), c.expected);
        if (c.expected.count("a.txt")) {
            EXPECT_EQ(testing::readFile(sync() / "a.txt"), "incoming");
        }
        if (c.expected.count("d")) {
            EXPECT_TRUE(fsys::is_directory(sync() / "d"));
        }
        EXPECT_TRUE(queued().empty());
        EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
    }
    EXPECT_EQ(testing::readFile(sync() / "d(conflict1700000000000)"), "never synced");
}

TEST_F(DownloadWorker, StatusPartsCloseOnlyWhatArrived) {
    // Three ways an entry can end without a file: full.txt sends its data and then 507, gone.txt
    // sends 507 with no data, and alone.txt sends a status part with neither data nor 507.
    serve({{"Corvana", "full.txt", "x"}, {"Corvana", "gone.txt", "y"}, {"Corvana", "alone.txt", "z"}},
          {{"download_status", {{"full.txt", 507}, {"gone.txt", 507}}}, {"status_only", {"alone.txt", "gone.txt"}}});
    job()->run();
    // 507 drops the row for good without recording it; a status part with no
    // data before it fails its entry and keeps the row.
    EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|alone.txt"}));
    EXPECT_TRUE(recorded().empty());
    EXPECT_FALSE(fsys::exists(sync() / "alone.txt"));
    // A file the server's status part fails is not placed.
    EXPECT_FALSE(fsys::exists(sync() / "full.txt"));
    EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
    // Two rows were closed, but the counter counts placed files and there were none.
    EXPECT_EQ(NotificationHelper::getDowloadCount(), "0/3");
}

TEST_F(DownloadWorker, A507AloneLeavesTheErrorFlagAsItWas) {
    // In the test above alone.txt also fails, so the flag there does not tell what a 507 does.
    // Here the 507 is the only event.
    serve({{"Corvana", "full.txt", "x"}}, {{"download_status", {{"full.txt", 507}}}, {"status_only", {"full.txt"}}});
    job()->run();
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
}

TEST_F(DownloadWorker, PartsNobodyAskedForAreDroppedWithoutAFolder) {
    // The explicit length 11 keeps the zero byte in the path: seven letters, the backslash, "a",
    // the zero and "b". Without it the string would end at "a". The other two parts are a data
    // part and a status part for an entry that is not in the queue.
    const nlohmann::json raw = nlohmann::json::array(
        {rawPart({{"fileName", "nul"}, {"filePath", std::string("Corvana\\a\0b", 11)}, {"md5Checksum", md5Hex("r")}},
                 "r"),
         rawPart({{"fileName", "x.txt"}, {"filePath", "Corvana\\unasked"}, {"md5Checksum", md5Hex("r")}}, "r"),
         rawPart({{"fileName", "x.txt"}, {"filePath", "Corvana\\unasked"}, {"isAChunkFile", "false"}}, "")});
    serve({{"Corvana", "ok.txt", "fine"}},
          {{"sync_raw", raw}, {"sync_extra", {{{"path", "Corvana\\extra"}, {"name", "e.txt"}, {"content", "e"}}}}});
    job()->run();
    // Neither "unasked" nor "extra" exists, so a part has to be matched with a requested entry
    // before any folder is made for it. The queue is empty at the end, yet the unrequested parts
    // still set the error flag.
    EXPECT_EQ(entriesBelow(sync()), (std::set<std::string>{"ok.txt"}));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
}

TEST_F(DownloadWorker, NothingIsWrittenOutsideTheSyncFolder) {
    const fsys::path outside = dir / "outside";
    fsys::create_directories(outside);
    fsys::create_directories(sync());
    // A link inside the sync folder that leads out of it. The path text of an entry below it looks
    // harmless, so a check of the text alone would let the file be written into outside.
    fsys::create_directory_symlink(outside, sync() / "link");
    // In order: a path that climbs at once, one that climbs after a valid start, another first
    // folder, an absolute path, an empty name, a separator in the name, a name that is the parent
    // folder, and the link as the last folder and as one further up. ok.txt shows that the stream
    // is still read to its end.
    const std::vector<Stored> hostile = {{"..", "x.txt", "1"},
                                         {"Corvana\\..\\..\\x", "x.txt", "2"},
                                         {"Docs\\x", "x.txt", "3"},
                                         {"/etc/x", "x.txt", "4"},
                                         {"Corvana", "", "5"},
                                         {"Corvana", "a/b", "6"},
                                         {"Corvana", "..", "7"},
                                         {"Corvana\\link", "x.txt", "8"},
                                         {"Corvana\\link\\deeper", "x.txt", "9"},
                                         {"Corvana", "ok.txt", "fine"}};
    serve(hostile);
    job()->run();
    EXPECT_EQ(entriesBelow(dir.path() / "home"), (std::set<std::string>{"Corvana", "Corvana/link", "Corvana/ok.txt"}));
    // Needs its own check, since entriesBelow() lists the link without going into it.
    EXPECT_TRUE(fsys::is_empty(outside));
    EXPECT_EQ(entriesBelow(dir.path()).count("x.txt"), 0u);
    // The nine refused entries stay queued; ok.txt is the one that is closed.
    EXPECT_EQ(queued().size(), hostile.size() - 1);
    EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
}

TEST_F(DownloadWorker, DataPartKindsAndHeaderValuesAsTheyCome) {
    // The body is the name itself, so one argument gives name, content and digest.
    auto data = [](const char* name, const char* kind) {
        return rawPart(
            {{"fileName", name}, {"filePath", "Corvana"}, {"md5Checksum", md5Hex(name)}, {"isAChunkFile", kind}}, name);
    };
    auto status = [](const char* name, const char* kind) {
        return rawPart({{"fileName", name}, {"filePath", "Corvana"}, {"isAChunkFile", kind}}, "");
    };
    // "TRUE", "true" and an empty value mark a data part; "false", "no" and "anything" mark a
    // status part. The name " upper" also has to keep its leading blank: a trimmed header value
    // would match no queued row.
    const nlohmann::json raw =
        nlohmann::json::array({data(" upper", "TRUE"), status(" upper", "false"), data("empty", ""),
                               status("empty", "no"), data("lower", "true"), status("lower", "anything")});
    queue({row("Corvana", " upper", " upper"), row("Corvana", "empty", "empty"), row("Corvana", "lower", "lower")});
    // The cloud lists no files of its own, so the reply is made of the raw parts.
    hold({}, {{"sync_raw", raw}});
    job()->run();
    EXPECT_EQ(testing::readFile(sync() / " upper"), " upper");
    EXPECT_EQ(testing::readFile(sync() / "empty"), "empty");
    EXPECT_EQ(testing::readFile(sync() / "lower"), "lower");
    EXPECT_TRUE(queued().empty());
}

TEST_F(DownloadWorker, ABrokenStreamKeepsWhatWasClosedAndQueuesTheRest) {
    // The parts of a.txt and b.txt are a few hundred bytes in all, so a cut at byte 5000 falls
    // into big.bin with its 1048576 bytes. The abrupt close has no fixed position, which is why
    // the checks on it are looser.
    const std::vector<std::pair<const char*, nlohmann::json>> breaks = {{"truncated", {{"truncate", 5000}}},
                                                                        {"abrupt close", {{"abrupt", true}}}};
    for (const auto& [name, knobs] : breaks) {
        SCOPED_TRACE(name);
        fsys::remove_all(sync());
        fsys::create_directories(sync());
        DownloadTableImpl(files.downloadTableDb).clearTable();
        ASSERT_TRUE(
            ImageTableImpl(files.baseDb / snapshot, files.baseDb)
                .removeFilTOListFromTable({row("Corvana", "a.txt", "A"), row("Corvana", "b.txt", "B")}, snapshot));
        serve({{"Corvana", "a.txt", "A"}, {"Corvana", "b.txt", "B"}, {"Corvana", "big.bin", std::string(1 << 20, 'x')}},
              knobs);
        job()->run();
        const auto left = queued();
        EXPECT_EQ(left.count("Corvana|big.bin"), 1u);
        if (std::string(name) == "truncated") {
            // The cut falls inside the last file: the two before it are closed.
            EXPECT_EQ(left, (std::set<std::string>{"Corvana|big.bin"}));
            EXPECT_EQ(recorded().count("Corvana|a.txt"), 1u);
        }
        // A reset may also drop what was in flight before it: whatever was
        // closed is placed whole and recorded, the rest is queued and not on
        // disk, and nothing half-written stays.
        const auto onDisk = entriesBelow(sync());
        for (const auto& e : onDisk) EXPECT_TRUE(e == "a.txt" || e == "b.txt") << e;
        for (const char* f : {"a.txt", "b.txt"}) {
            // The queue decides what counts as closed, and the disk and the snapshot must then
            // agree with it. This holds wherever the connection broke.
            const bool closed = left.count(std::string("Corvana|") + f) == 0;
            EXPECT_EQ(onDisk.count(f) == 1, closed) << f;
            EXPECT_EQ(recorded().count(std::string("Corvana|") + f) == 1, closed) << f;
        }
    }
}

TEST_F(DownloadWorker, EntriesTheReplyDidNotCloseSetTheErrorFlag) {
    struct Case {
        const char* what;
        nlohmann::json knobs;
        std::set<std::string> left;  // queued afterwards
    };
    // The flag must follow from what is left open and not from a read error: in the omit cases the
    // reply ends properly, but entries that were asked for never came. The cut at 5000 falls
    // inside the 1 MiB of b.txt.
    const std::vector<Case> cases = {
        {"the whole reply", nlohmann::json::object(), {}},
        {"a reply without the second entry", {{"omit", {"b.txt"}}}, {"Corvana|b.txt"}},
        {"a reply without any entry", {{"omit", {"a.txt", "b.txt"}}}, {"Corvana|a.txt", "Corvana|b.txt"}},
        {"a reply cut inside the second file", {{"truncate", 5000}}, {"Corvana|b.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadTableImpl(files.downloadTableDb).clearTable();
        fsys::remove_all(sync());
        fsys::create_directories(sync());
        SettingHelper::setErrorOccuredDuringSync(false);
        serve({{"Corvana", "a.txt", "A"}, {"Corvana", "b.txt", std::string(1 << 20, 'b')}}, c.knobs);
        job()->run();
        EXPECT_EQ(queued(), c.left);
        EXPECT_EQ(SettingHelper::isErrorOccuredDuringSync(), !c.left.empty());
    }
}

TEST_F(DownloadWorker, ARequestThatFailsSetsTheErrorFlag) {
    serve({{"Corvana", "a.txt", "A"}});
    // A gateway nobody listens on.
    auto j = std::make_unique<TestDownloadJob>("localhost", 1, "acme", files.downloadTableDb.string(), dev().string(),
                                               (files.baseDb / snapshot).string(), std::to_string(kCrawlTime),
                                               files.baseDb.string(), snapshot, "tok", keystore, "localhost");
    j->setSyncFolderName("Corvana");
    j->run();
    EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|a.txt"}));
    EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
}

TEST_F(DownloadWorker, AStreamCutBetweenAFileAndItsStatusPlacesNothingForTheOpenEntry) {
    // The reply's layout for two files (a data part, then its status part).
    const std::string D = "\r\n----CORVANAEOF";
    auto data = [&](const std::string& name, const std::string& content) {
        return "\r\nfileName:" + name + "\r\nfilePath:Corvana\r\nmd5Checksum:" + md5Hex(content) + "\r\n\r\n" +
               content + D;
    };
    auto status = [&](const std::string& name) {
        return "\r\nfileName:" + name + "\r\nfilePath:Corvana\r\nisAChunkFile:false\r\ndownloadStatus:0\r\n\r\n" + D;
    };
    // With these names and one byte of content a data part takes 101 bytes and a status part 92,
    // each with its closing delimiter. So aData is 14 + 101 = 115. The texts must match the
    // cloud's reply byte for byte, or the cuts below fall in other places than their names say.
    const std::size_t aData = std::string("----CORVANAEOF").size() + data("a.txt", "A").size();
    const std::size_t aStatus = status("a.txt").size();
    const std::size_t bData = data("b.txt", "B").size();
    struct Cut {
        const char* name;
        std::size_t at;
        bool aClosed;
    };
    // The cuts are at bytes 115, 117, 145, 190, 191 and 310. Between 190 and 191 lies the last
    // byte of the blank line after a's status headers: with it the entry is closed, even though
    // the delimiter after the status part has not come. The last cut leaves a closed and b with
    // all its data but no status.
    const std::vector<Cut> cuts = {
        {"a's data whole, nothing after its delimiter", aData, false},
        {"a's data ended, its status part not begun", aData + 2, false},
        {"inside a's status headers", aData + 30, false},
        {"a's status headers one byte short", aData + aStatus - D.size() - 1, false},
        {"a's status part whole", aData + aStatus - D.size(), true},
        {"b's data ended, its status part not begun", aData + aStatus + bData + 2, true},
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.name);
        fsys::remove_all(sync());
        fsys::create_directories(sync());
        DownloadTableImpl(files.downloadTableDb).clearTable();
        ASSERT_TRUE(
            ImageTableImpl(files.baseDb / snapshot, files.baseDb)
                .removeFilTOListFromTable({row("Corvana", "a.txt", "A"), row("Corvana", "b.txt", "B")}, snapshot));
        serve({{"Corvana", "a.txt", "A"}, {"Corvana", "b.txt", "B"}}, {{"truncate", cut.at}});
        job()->run();
        const auto left = queued();
        const auto onDisk = entriesBelow(sync());
        EXPECT_EQ(left.count("Corvana|a.txt") == 0, cut.aClosed);
        // A file is on disk exactly when its entry was closed and recorded;
        // no temporary file stays.
        for (const char* f : {"a.txt", "b.txt"}) {
            // a.txt has a fixed expectation above; here both files are held to the rule that
            // queue, disk and snapshot tell the same story.
            const bool closed = left.count(std::string("Corvana|") + f) == 0;
            EXPECT_EQ(onDisk.count(f) == 1, closed) << f;
            EXPECT_EQ(recorded().count(std::string("Corvana|") + f) == 1, closed) << f;
        }
        for (const auto& e : onDisk) EXPECT_TRUE(e == "a.txt" || e == "b.txt") << e;
    }
}

// The counter as the first placement found it, before the file was counted.
std::string counterAtFirstPlacement;

// While a file's bytes come, the status shows its name and the files to
// bring ("<placed>/<files>" from the start): the stream is cut inside the
// first file's bytes, then inside the second's after the first was placed.
TEST_F(DownloadWorker, TheNameShownIsTheFileWhoseBytesComeNow) {
    const std::string D = "\r\n----CORVANAEOF";
    const std::string A(1000, 'A'), B(1000, 'B');
    auto data = [&](const std::string& name, const std::string& content) {
        return "\r\nfileName:" + name + "\r\nfilePath:Corvana\r\nmd5Checksum:" + md5Hex(content) + "\r\n\r\n" +
               content + D;
    };
    auto status = [&](const std::string& name) {
        return "\r\nfileName:" + name + "\r\nfilePath:Corvana\r\nisAChunkFile:false\r\ndownloadStatus:0\r\n\r\n" + D;
    };
    // As in the test before, but with 1000 bytes of content: a data part is 1100 bytes, aData is
    // 1114 and the status part is 92.
    const std::size_t aData = std::string("----CORVANAEOF").size() + data("a.txt", A).size();
    const std::size_t aStatus = status("a.txt").size();
    const std::size_t bData = data("b.txt", B).size();
    struct Cut {
        const char* what;
        std::size_t at;
        const char* shown;
        const char* counter;
        bool placed;  // a was placed
    } cuts[] = {
        {"inside a's bytes", aData - D.size() - 500, "a.txt", "0/2", false},
        {"inside b's bytes, a placed", aData + aStatus + bData - D.size() - 500, "b.txt", "1/2", true},
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.what);
        fsys::remove_all(sync());
        fsys::create_directories(sync());
        DownloadTableImpl(files.downloadTableDb).clearTable();
        // Both values are static and would otherwise still show the previous round, which could
        // pass for the result of this one.
        NotificationHelper::setDowloadCount("0/0");
        NotificationHelper::setFileBeingDownloaded(std::string());
        serve({{"Corvana", "a.txt", A}, {"Corvana", "b.txt", B}}, {{"truncate", cut.at}});
        counterAtFirstPlacement = "<not placed>";
        // The checkpoint's action is replaced by one that reads the counter, so the run goes on.
        // Armed with ":1" it acts at the first placement, and "0/2" there shows that a file is on
        // disk before it is counted.
        Checkpoints::setKillAction(
            [](std::string_view) { counterAtFirstPlacement = NotificationHelper::getDowloadCount(); });
        ASSERT_TRUE(Checkpoints::arm("sync.downloadPlaced:1"));
        job()->run();
        // The checkpoint and its action are static too, so they are taken away before the next
        // round and before other tests run.
        Checkpoints::disarm();
        Checkpoints::setKillAction(nullptr);
        if (cut.placed) {
            EXPECT_EQ(counterAtFirstPlacement, "0/2");
        }
        EXPECT_EQ(orEmpty(NotificationHelper::getFileBeingDownloaded()), cut.shown);
        EXPECT_EQ(NotificationHelper::getDowloadCount(), cut.counter);
        EXPECT_FALSE(fsys::exists(sync() / "b.txt"));
    }
}

TEST_F(DownloadWorker, CancelMidStreamEndsWithinASecond) {
    std::vector<Stored> stored;
    for (int i = 0; i < 40; ++i) stored.push_back({"Corvana", "f" + std::to_string(i), "content"});
    serve(stored, {{"slow_ms", 100}});
    auto j = job();
    // One entry per group and no waiting time: each closed entry is written to the database on its
    // own. The loop below relies on that, since it watches the queue table to learn that the
    // stream is under way.
    j->setPaging(1000, 1, 0ms);
    ASSERT_TRUE(j->start());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (queued().size() == stored.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_LT(queued().size(), stored.size());
    const auto asked = std::chrono::steady_clock::now();
    // The flag is set before the transfer is aborted, so a worker woken by the broken transfer
    // already finds that it was told to stop.
    j->isTerminated = true;
    j->abortDownloadProcesses();
    j->join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    const auto left = queued();
    // The stop has to come before the stream's end, or the test would only have seen an ordinary
    // finish.
    EXPECT_FALSE(left.empty());
    // Each closed entry is placed; each queued one is not.
    for (const auto& f : stored) {
        const bool placed = fsys::exists(sync() / f.name);
        EXPECT_EQ(placed, left.count("Corvana|" + f.name) == 0) << f.name;
    }
}

TEST_F(DownloadWorker, EveryGroupingRecordsEveryClosedEntryByTheEndOfTheRun) {
    struct Case {
        const char* name;
        std::size_t entries;
        std::chrono::milliseconds time;
    };
    // A group is written when it has enough entries or is old enough. Limits of 1000 entries and
    // one hour are out of reach for six entries, so in the last case everything depends on the
    // write at the end of the run.
    const std::vector<Case> cases = {{"a group per entry", 1, 0ms},
                                     {"groups of two", 2, 1h},
                                     {"by time only", 1000, 1ms},
                                     {"one partial group written at the end", 1000, 1h}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(sync());
        fsys::create_directories(sync());
        DownloadTableImpl(files.downloadTableDb).clearTable();
        db::Db::open(files.baseDb / snapshot, db::OpenMode::ExistingOnly, 1s).exec("DELETE FROM " + snapshot);
        std::vector<Stored> stored;
        for (int i = 0; i < 5; ++i)
            stored.push_back({"Corvana", "f" + std::to_string(i), "content " + std::to_string(i)});
        serve(stored);
        // A folder has no part in the stream, but its entry must be recorded and closed like the
        // files. It is the sixth entry next to f0 to f4.
        queue({row("Corvana", "made", "", true)});
        auto j = job();
        j->setPaging(1000, c.entries, c.time);
        j->run();
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(recorded(), (std::set<std::string>{"Corvana|f0", "Corvana|f1", "Corvana|f2", "Corvana|f3",
                                                     "Corvana|f4", "Corvana|made"}));
        EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
    }
}

TEST_F(DownloadWorker, AStopWritesThePartialGroupOfWhatWasPlaced) {
    std::vector<Stored> stored;
    for (int i = 0; i < 40; ++i) stored.push_back({"Corvana", "f" + std::to_string(i), "content"});
    serve(stored, {{"slow_ms", 100}});
    auto j = job();
    j->setPaging(1000, 1000, 1h);  // nothing is written before the stop
    ASSERT_TRUE(j->start());
    // f1 is the second file, so at least two placed entries are waiting in memory when the stop
    // comes. That is where the lower bound of 2 recorded entries below comes from.
    ASSERT_TRUE(testing::eventually([&] { return fsys::exists(sync() / "f1"); }, 20s, 20ms));
    j->isTerminated = true;
    j->abortDownloadProcesses();
    j->join();
    const auto left = queued();
    const auto done = recorded();
    EXPECT_FALSE(left.empty());
    EXPECT_GE(done.size(), 2u);
    for (const auto& f : stored) {
        const bool placed = fsys::exists(sync() / f.name);
        // The group was written after the stop: a placed file that was still queued, or not
        // recorded, would mean that the entries in memory were dropped.
        EXPECT_EQ(placed, left.count("Corvana|" + f.name) == 0) << f.name;
        EXPECT_EQ(placed, done.count("Corvana|" + f.name) == 1) << f.name;
    }
}

TEST_F(DownloadWorker, AGroupThatCannotBeWrittenFailsTheRunAndChangesNeitherFile) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
    };
    // The two cases fail on opposite sides. The trigger refuses the queue delete, so the snapshot
    // entry must not stay; the dropped table refuses the snapshot entry, so the queue row must not
    // go. The dropped table has to be the last case, because nothing in the loop creates it again.
    const std::vector<Case> cases = {
        {"the queue refuses the delete",
         [&] {
             db::Db::open(files.downloadTableDb, db::OpenMode::ExistingOnly, 1s)
                 .exec(
                     "CREATE TRIGGER refuse BEFORE DELETE ON DownloadTable BEGIN SELECT RAISE(ABORT, 'refused'); "
                     "END;");
         }},
        {"the snapshot table is gone",
         [&] { db::Db::open(files.baseDb / snapshot, db::OpenMode::ExistingOnly, 1s).exec("DROP TABLE " + snapshot); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingHelper::setErrorOccuredDuringSync(false);
        // Has to come before clearTable(), whose deletes the trigger of the case before would
        // refuse.
        db::Db::open(files.downloadTableDb, db::OpenMode::ExistingOnly, 1s).exec("DROP TRIGGER IF EXISTS refuse");
        DownloadTableImpl(files.downloadTableDb).clearTable();
        serve({{"Corvana", "a.txt", "A"}, {"Corvana", "b.txt", "B"}});
        // Broken only after serve() has queued the rows, so the failure meets the job and not the
        // setup.
        c.breakIt();
        auto j = job();
        j->setPaging(1000, 1, 0ms);
        j->run();
        EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync()) << "a run whose close-out failed is no success";
        // The snapshot entry and the queued row change together or not at
        // all: every entry is queued again and none is recorded.
        EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|a.txt", "Corvana|b.txt"}));
        EXPECT_TRUE(recorded().empty());
    }
}

TEST_F(DownloadWorker, OnlyFoldersStillAskAndThenMakeTheFolders) {
    // The folders x and y above z have no rows of their own. They are made on the way to z but not
    // recorded, as the expected set of three entries shows.
    queue({row("Corvana", "a", "", true), row("Corvana\\a", "b", "", true), row("Corvana\\x\\y", "z", "", true)});
    hold({});
    job()->run();
    auto seen = downloads();
    ASSERT_EQ(seen.size(), 1u);
    // Folders are not listed in the request, so the document is empty; it is sent all the same.
    EXPECT_EQ(seen[0].body, "<files/>");
    EXPECT_TRUE(fsys::is_directory(sync() / "a/b"));
    EXPECT_TRUE(fsys::is_directory(sync() / "x/y/z"));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(recorded(), (std::set<std::string>{"Corvana|a", "Corvana\\a|b", "Corvana\\x\\y|z"}));
    EXPECT_EQ(NotificationHelper::getDowloadCount(), "0/0");
}

// Names another system gives that this file system can never hold: a
// backslash (a separator in every sync path), a line break, a name or a
// folder over the longest name (100 CJK characters: 300 bytes). Each is
// neither requested (its body never comes) nor made; it leaves the queue
// with one warning naming it, fails nothing, and the next run asks for
// nothing again.
TEST_F(DownloadWorker, NamesThisDiskCannotHoldAreLeftOnTheCloudWithOneWarning) {
    std::string cjk;
    // Each character takes three bytes in UTF-8, so 100 of them make 300 bytes. Linux file systems
    // limit a name to 255 bytes, not characters.
    for (int i = 0; i < 100; ++i) cjk += "\xe6\xbc\xa2";
    struct Case {
        const char* what;
        std::string path, name;
        bool folder;
    };
    const std::vector<Case> cases = {
        {"a backslash in a file name", "Corvana", "bs\\from-cloud.txt", false},
        {"a backslash in a folder name", "Corvana", "x\\y", true},
        {"a line feed", "Corvana", "line\nfeed.txt", false},
        {"a carriage return in a folder name", "Corvana", "cr\rfolder", true},
        {"an over-long file name", "Corvana", cjk + ".txt", false},
        {"an over-long folder name", "Corvana", cjk, true},
        {"below a folder with a line feed", "Corvana\\a\nb", "f.txt", false},
        {"below an over-long folder", "Corvana\\" + cjk, "f.txt", false},
    };
    std::vector<FileTO> rows;
    std::vector<Stored> held;
    for (const auto& c : cases) {
        rows.push_back(row(c.path, c.name, c.folder ? "" : c.what, c.folder));
        // Folders have no body. The files are held by the cloud with matching content, so it is
        // the job's own choice that keeps them away and not a missing body.
        if (!c.folder) held.push_back({c.path, c.name, c.what});
    }
    rows.push_back(row("Corvana", "ok.txt", "fine"));
    held.push_back({"Corvana", "ok.txt", "fine"});
    rows.push_back(row("Corvana", "okfolder", "", true));
    queue(rows);
    hold(held);
    logging::Capture capture;
    job()->run();

    EXPECT_EQ(entriesBelow(sync()), (std::set<std::string>{"ok.txt", "okfolder"}));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(recorded(), (std::set<std::string>{"Corvana|ok.txt", "Corvana|okfolder"}));
    EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
    const auto seen = downloads();
    ASSERT_EQ(seen.size(), 1u);
    // The document must be the one made from ok.txt alone: the names that cannot be stored are
    // left out before the request is written, and the folder is not listed in it.
    EXPECT_EQ(seen[0].body, *CreateXmlObject::createXmlForDownloadListElement1(
                                CreateXmlObject::formTheDownloadListElement({row("Corvana", "ok.txt", "fine")}), {}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t warnings = 0;
        // A line counts when it is a warning, names this entry and its folder, and says where the
        // file stays. Two cases share the name f.txt, so the folder is needed to tell them apart.
        // printable() is applied because a raw line break would not be found in the log text.
        for (const auto& line : capture.lines())
            warnings += line.level == spdlog::level::warn &&
                        line.text.find("\"" + fs::printable(c.name) + "\" in \"" + fs::printable(c.path) + "\"") !=
                            std::string::npos &&
                        line.text.find("stays on the cloud") != std::string::npos;
        EXPECT_EQ(warnings, 1u);
    }

    // The next run has nothing to ask for.
    capture.clear();
    job()->run();
    // Still the one request of the first run, which is how the second run is seen to have asked
    // for nothing.
    EXPECT_EQ(downloads().size(), 1u);
    EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());
}

TEST_F(DownloadWorker, AStopDuringTheFolderLoopLeavesTheRestQueued) {
    queue({row("Corvana", "a", "", true), row("Corvana", "b", "", true), row("Corvana", "c", "", true)});
    hold({});
    auto j = job();
    j->onFolder = [&](const FileTO& f) {
        // The hook runs inside the folder loop, after a was made. The stop takes effect before the
        // next folder, but a itself is still recorded and leaves the queue.
        if (f.fileName == "a") j->isTerminated = true;
    };
    j->run();
    EXPECT_TRUE(fsys::is_directory(sync() / "a"));
    EXPECT_FALSE(fsys::exists(sync() / "b"));
    EXPECT_EQ(queued(), (std::set<std::string>{"Corvana|b", "Corvana|c"}));
    EXPECT_EQ(recorded(), (std::set<std::string>{"Corvana|a"}));
}

// The processor time of this process, in seconds: the calling thread's and
// the batch writer's (waits for the disk and for other processes of a busy
// machine do not count).
double processSeconds() {
    // Whole seconds and nanoseconds are joined into one number; 2 s and 500000000 ns give 2.5.
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(DownloadWorker, TheCloseOutGrowsLinearlyWithTheRequest) {
    // Each status part finds its entry by key (a scan of the request per
    // status part would make 10x the entries cost 100x); the row deletes are
    // batched. The best of a few rounds on each side, so a busy machine does
    // not decide. The bound leaves room for what grows with the table itself:
    // a batch's deletes reach more pages of the table's key index in a larger
    // table (measured 11-18x here, at a load of 7) while still far below the
    // 100x of a scan per status part.
    auto closeOut = [&](int n, int rounds) {
        // Larger than any real round, so the first measurement replaces it.
        double best = 1e9;
        for (int round = 0; round < rounds; ++round) {
            DownloadTableImpl(files.downloadTableDb).clearTable();
            std::vector<FileTO> rows;
            rows.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i)
                rows.push_back(row("Corvana\\d" + std::to_string(i % 100), "f" + std::to_string(i), ""));
            queue(rows);
            auto j = job();
            // The request is written before the clock starts, which keeps the inserts and the
            // document out of the measurement. At least 50 bytes per row, 500000 for 10000
            // entries, shows that the rows really went into it.
            EXPECT_GT(j->writeRequest().size(), static_cast<std::size_t>(n) * 50);
            const double start = processSeconds();
            // Status 507 closes a row without a file and without a snapshot entry, so what is
            // measured is finding the entry and deleting its row.
            for (int i = 0; i < n; ++i)
                j->doPostchanges(false, "f" + std::to_string(i), "Corvana\\d" + std::to_string(i % 100), 507);
            // Inside the measured span, because it writes the last group; the rows in it would
            // otherwise still be queued at the check below.
            j->flush();
            best = std::min(best, processSeconds() - start);
            EXPECT_TRUE(queued().empty());
        }
        return best;
    };
    const double small = closeOut(10000, 3);
    const double large = closeOut(100000, 2);
    // A sanitizer's shadow memory makes the larger table costlier still
    // (22.7x seen under AddressSanitizer on a loaded machine).
    const double bound = testing::kTimeScale > 1 ? 40 : 30;
    std::printf("close-out of 10k entries %.3f s, of 100k %.3f s: %.1fx\n", small, large, large / small);
    EXPECT_LE(large, bound * small) << "10k: " << small << " s, 100k: " << large << " s";
}

TEST_F(DownloadWorker, ASuccessfulRunKeepsAnErrorAnotherWorkerSet) {
    // A run sets the flag but does not clear it, not even when it succeeds. That is why tests that
    // expect a clean flag after an earlier failure clear it themselves.
    SettingHelper::setErrorOccuredDuringSync(true);
    serve({{"Corvana", "a.txt", "A"}});
    job()->run();
    EXPECT_EQ(testing::readFile(sync() / "a.txt"), "A");
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
}

TEST_F(DownloadWorker, AnEmptyTableOrNoGatewayRequestsNothing) {
    // A value the run could not arrive at itself, so "0/0" afterwards shows that the counters are
    // reset even when there is nothing to download.
    NotificationHelper::setDowloadCount("7/9");
    job()->run();
    EXPECT_EQ(NotificationHelper::getDowloadCount(), "0/0");
    EXPECT_EQ(NotificationHelper::getTotalDownloadCount(), 0);
    EXPECT_FALSE(SettingHelper::isErrorOccuredDuringSync());

    serve({{"Corvana", "a.txt", "A"}});
    // Unlike an empty table, a missing gateway with a row waiting is an error. The row stays
    // queued, and the check for requests covers both runs of this test.
    job(std::nullopt)->run();
    EXPECT_TRUE(SettingHelper::isErrorOccuredDuringSync());
    EXPECT_TRUE(downloads().empty());
    EXPECT_EQ(queued().size(), 1u);
}

}  // namespace
}  // namespace quillon
