/*
 * Runs a whole sync job on the test's own thread and lets the test look at what it did. SetUp
 * points the process-wide settings and the paths at a fresh device, replyWith() scripts the
 * cloud's answers, and job() joins the paths with services() and workers(), whose lambdas read and
 * write the fixture. After a run, the event logs, the received delta documents and the database
 * tables tell the outcome. Files, replies and worker bodies must be set before the run reaches
 * them, and a job must be destroyed before the fixture it points into.
 */
#pragma once
// A sync run against the test cloud: a temporary device folder with its sync
// folder "Corvana", real database files, a fake clock and sleeper, stub
// workers that record when they ran, and the policy, gateway and batch
// services replaced by recording stand-ins.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/CloudFixture.h"
#include "db/ActivityHistoryDAO.h"
#include "db/DatabaseFiles.h"
#include "db/FolderDAO.h"
#include "db/ImageTableHistoryDAO.h"
#include "db/QueueTableDAO.h"
#include "model/NotificationHelper.h"
#include "model/fs/FileSystemUtility.h"
#include "model/xml/CreateXmlObject.h"
#include "platform/FakePlatform.h"
#include "settings/SettingHelper.h"
#include "sync/SyncJob.h"

namespace quillon::testing {

namespace fsys = std::filesystem;

// The events of a run in order ("gateway", "batch:STARTED", "worker:download").
class EventLog {
  public:
    // Locked because workers can have threads of their own and may add events while the run does.
    void add(std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    }
    // Hands out a copy, so a caller can walk it while more events come in.
    std::vector<std::string> all() {
        std::lock_guard lock(m);
        return events;
    }
    void clear() {
        std::lock_guard lock(m);
        events.clear();
    }
    // A missing event gives the length of the log, which is past every real position, so a check
    // that "a" comes before "b" also passes when "b" never happened. all() takes the lock itself;
    // holding it here as well would deadlock, as std::mutex is not recursive.
    std::size_t indexOf(const std::string& e) {
        auto v = all();
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i] == e) return i;
        return v.size();
    }

  private:
    std::mutex m;
    std::vector<std::string> events;
};

// Stands in for a transfer worker: it logs that it ran, then does whatever the test gave it as
// body, passing itself along. The log is held by reference and must outlive the worker.
class StubWorker : public BaseJob {
  public:
    StubWorker(const std::string& workerName, EventLog& events, std::function<void(StubWorker&)> work)
        : BaseJob(workerName), name(workerName), log(events), body(std::move(work)) {}
    // Joins before name and body are destroyed, since run() uses both.
    ~StubWorker() override { stopAndJoin(); }
    void run() override {
        // Logged before the body, so the event is there even if the body blocks, cancels the run
        // or throws.
        log.add("worker:" + name);
        if (body) body(*this);
    }
    void updateSystrayToolTipNotification(const std::string&, const std::string&) override {}

    std::string name;
    EventLog& log;
    std::function<void(StubWorker&)> body;
};

// The sync job with its desktop effects turned into lists and its hashing step opened to the test.
// The lists have no lock, so read them once the run is over.
class TestSyncJob : public WindowsSyncJob {
  public:
    using WindowsSyncJob::WindowsSyncJob;
    ~TestSyncJob() override { stopAndJoin(); }
    void updateSystrayImageAccordingToStage(const std::string& picture) override { pictures.push_back(picture); }
    void updateSystrayToolTipNotification(const std::string& title, const std::string& text) override {
        balloons.emplace_back(title, text);
    }
    void refreshExplorer() override {}
    // Lets a test act at the moment before a file is hashed, for instance to change the file or
    // cancel the run.
    void beforeHashing(const std::string& path) override {
        if (onHash) onHash(*this, path);
    }

    using SyncJob::chooseGateway;
    std::function<void(TestSyncJob&, const std::string&)> onHash;
    std::vector<std::string> pictures;
    std::vector<std::pair<std::string, std::string>> balloons;
};

// One list of a "crawl" document: the "file-path|file-name" of each entry.
inline std::set<std::string> listOf(const std::string& doc, const std::string& list) {
    std::set<std::string> out;
    auto open = doc.find("<" + list + ">");
    auto close = doc.find("</" + list + ">");
    // A list that is absent, or written as a single self-closing tag, lacks the pair of tags and
    // gives an empty set.
    if (open == std::string::npos || close == std::string::npos) return out;
    std::string part = doc.substr(open, close - open);
    // The lazy match ends at the nearest closing file tag, so neighbouring entries stay apart, and
    // the character class also crosses line breaks, which a dot would not.
    std::regex file("<file>([\\s\\S]*?)</file>");
    std::regex name("<file-name>([^<]*)</file-name>");
    std::regex path("<file-path>([^<]*)</file-path>");
    for (auto it = std::sregex_iterator(part.begin(), part.end(), file); it != std::sregex_iterator(); ++it) {
        // Held in a named string because the smatch objects point into it. A tag that is not found
        // gives an empty part: path Corvana and name a.txt become "Corvana|a.txt", and without a
        // path "|a.txt".
        std::string f = (*it)[1];
        std::smatch n, p;
        std::regex_search(f, n, name);
        std::regex_search(f, p, path);
        out.insert(std::string(p[1]) + "|" + std::string(n[1]));
    }
    return out;
}

// A failed compression gives an empty string, not an error, so it would show up as an empty reply
// body.
inline std::string gz(const std::string& text) {
    auto bytes = GZIPHelper::zipRequest(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Values go in unescaped, so a name with an ampersand or angle bracket must be escaped by the
// caller. The modified time is fixed at 1 and the entry is marked as existing, for folders too.
inline std::string fileXml(const std::string& path, const std::string& name, const std::string& md5 = "null",
                           bool folder = false) {
    return "<file><file-name>" + name + "</file-name><file-path>" + path + "</file-path><checksum>" + md5 +
           "</checksum><meta-data>null</meta-data><modified-timestamp>1</modified-timestamp><folder>" +
           (folder ? "true" : "false") + "</folder><exists>true</exists></file>";
}

// The four lists of a delta answer, each given as ready XML, such as several fileXml() results put
// end to end. A default Reply has four empty lists and so asks the device for nothing.
struct Reply {
    std::string deleted, download, notToAdd, rename;
    std::string xml() const {
        return "<crawl-response><deleted-file-list>" + deleted + "</deleted-file-list><download-file-list>" + download +
               "</download-file-list><files-not-to-add-list>" + notToAdd + "</files-not-to-add-list><rename-list>" +
               rename + "</rename-list></crawl-response>";
    }
};

class SyncRun : public CloudFixture {
  protected:
    static constexpr const char* kDelta = "/ossory/cloud/acme/crawl/delta";
    static constexpr const char* kMcDelta = "/ossory/cloud/acme/crawl/mc/delta";
    static constexpr const char* kInitiate = "/ossory/cloud/acme/crawl/initiate";
    static constexpr const char* kMedia = "/ossory/cloud/acme/crawl/media";

    void SetUp() override {
        CloudFixture::SetUp();
        HttpClient::setDefaultTimeouts(std::chrono::seconds(10), std::chrono::seconds(10));
        fake.fakeClock.set(1700000000000);
        // Restoring comes before the setters, because done later it would wipe the values they
        // set.
        SettingHelper::restoreInitialValues();
        SettingHelper::setCloudName("acme");
        SettingHelper::setKeystorePath(keystore);
        SettingHelper::setCurrentCloudIpAddress("localhost");
        SettingHelper::setCurrentHttpsPort(std::to_string(port()));
        // These are globals too, and an earlier test may have left them set.
        NotificationHelper::cloudSpaceExceeded = false;
        NotificationHelper::setTotalUploadCount(0);
        NotificationHelper::setTotalDownloadCount(0);
        // The folder has to exist before the database files are created in it further down.
        fsys::create_directories(files.baseDb);
        fsys::create_directories(sync());
        paths.syncDb = files.syncDb.string();
        paths.folderDb = files.folderDb.string();
        paths.syncedFilesDb = files.syncedFilesDb.string();
        paths.imageTableHistoryDb = files.imageTableHistoryDb.string();
        paths.activityDb = files.activityDb.string();
        paths.downloadTable = files.downloadTableDb.string();
        paths.uploadTable = files.uploadTableDb.string();
        paths.dodTable = files.dodTableDb.string();
        paths.baseDb = files.baseDb.string();
        paths.mediaDb = files.mediaDb.string();
        paths.devicePath = dev().string();
        // A failed ASSERT leaves SetUp at once, and gtest then skips the test body, so no run
        // starts without its tables.
        ASSERT_TRUE(ActivityHistoryImpl(files.activityDb).createActivityHistoryDB());
        ASSERT_TRUE(UploadTableImpl(files.uploadTableDb).createUploadTable());
        ASSERT_TRUE(DownloadTableImpl(files.downloadTableDb).createDownloadTable());
        replyWith(Reply{});
    }

    void TearDown() override {
        SettingHelper::restoreInitialValues();
        NotificationHelper::cloudSpaceExceeded = false;
        CloudFixture::TearDown();
    }

    fsys::path dev() const { return dir / "home"; }
    fsys::path sync() const { return dir / "home" / "Corvana"; }

    // Makes missing folders and overwrites an old file. Binary mode keeps line ends as given, so
    // the bytes on disk, and with them the digest, match content on every platform.
    fsys::path write(const fsys::path& relative, const std::string& content) {
        fsys::path p = sync() / relative;
        fsys::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // The marker tells a missing file from an empty one.
    static std::string read(const fsys::path& p) { return fsys::exists(p) ? readFile(p) : std::string("<missing>"); }

    // The crawl-start answer and the delta answer (both delta paths).
    void replyWith(const Reply& reply, const std::string& miniClouds = "<mini-clouds-complete/>") {
        // Both delta paths get the same gzipped document, so a test need not care which one the
        // run picks. The crawl-start answer goes out as plain text.
        cloud().setRoutes({{.method = "POST", .path = kInitiate, .reply = {.status = 200, .body = miniClouds}},
                           {.method = "POST", .path = kDelta, .reply = {.status = 200, .body = gz(reply.xml())}},
                           {.method = "POST", .path = kMcDelta, .reply = {.status = 200, .body = gz(reply.xml())}}});
    }

    // The lambdas hold this and read policy, gateway and unreachableBatch when called, so a test
    // can change them even after the job is built.
    SyncRunServices services() {
        SyncRunServices s;
        s.token = [] { return Text("tok"); };
        s.currentSyncPolicy = [this]() -> std::optional<SyncPolicyTo> {
            if (!policy) return std::nullopt;
            return policy;
        };
        s.gatewayList = [](const Text&) { return std::optional<std::vector<GatewayTO>>(std::vector<GatewayTO>{}); };
        // Both choosers return the same gateway; the event they log tells which one the job asked.
        s.nearestGateway = [this](const Text&, const std::optional<std::vector<GatewayTO>>&) {
            events.add("gateway:nearest");
            return gateway;
        };
        s.prioritisedGateway = [this](const Text&, const std::optional<std::vector<GatewayTO>>&) {
            events.add("gateway:prioritised");
            return gateway;
        };
        // The status alone goes to events, to show its order among other steps, and the status
        // with its id to reports: STARTED for batch b-1 is kept there as "STARTED b-1".
        s.batchReport = [this](const BatchReport& r) {
            events.add("batch:" + orEmpty(r.status));
            reports.add(orEmpty(r.status) + " " + orEmpty(r.batchId));
            // Thrown after both entries are made, so an unanswered report still shows up in the
            // logs. A report without an id never matches.
            if (!unreachableBatch.empty() && r.batchId && *r.batchId == unreachableBatch)
                throw std::runtime_error("no answer");
            return Text("b-1");
        };
        // Real adapters, so the deltas travel to the test cloud and can be read back through
        // deltas().
        s.syncAdapter = [this] { return std::make_unique<SyncAdapter>("acme", keystore); };
        s.mediaAdapter = [this] { return std::make_unique<MediaAdapter>("acme", keystore); };
        s.refreshCloudAddresses = [] { return true; };
        return s;
    }

    // Each call makes a fresh worker and copies the body at that moment; a body assigned later has
    // no effect on a worker already made.
    SyncWorkerFactory workers() {
        SyncWorkerFactory f;
        f.download = [this](const SyncTransferArgs& a) {
            lastArgs = a;
            return SyncWorker{std::make_unique<StubWorker>("download", events, downloadBody), {}};
        };
        f.upload = [this](const SyncTransferArgs&) {
            return SyncWorker{std::make_unique<StubWorker>("upload", events, uploadBody), {}};
        };
        // Media workers get no body: the test looks at the list they were handed and at the logged
        // event.
        f.media = [this](const SyncMediaArgs& a) {
            mediaHanded = a.media;
            return SyncWorker{std::make_unique<StubWorker>("media", events, nullptr), {}};
        };
        return f;
    }

    std::unique_ptr<TestSyncJob> job() { return std::make_unique<TestSyncJob>(paths, services(), workers()); }

    // One run on the test thread; the next run starts a second later.
    std::unique_ptr<TestSyncJob> runOnce() {
        auto j = job();
        // Called directly and not through start(), so the run has finished when the job is
        // returned and its lists can be read.
        j->run();
        fake.fakeClock.set(fake.fakeClock.nowMillis() + 1000);
        return j;
    }

    // The inflated "crawl" documents the cloud received.
    static std::vector<std::string> deltas() {
        std::vector<std::string> out;
        for (const auto& r : cloud().requests())
            if (r.path == kDelta || r.path == kMcDelta) out.push_back(r.inflated.value_or(""));
        return out;
    }
    // Uses the same "path|name" form as listOf(), so table rows and crawl documents can be
    // compared directly. Duplicate rows collapse into one.
    static std::set<std::string> rowsOf(const std::vector<FileTO>& rows) {
        std::set<std::string> out;
        for (const auto& f : rows) out.insert(orEmpty(f.abstractFilePath) + "|" + orEmpty(f.fileName));
        return out;
    }
    std::set<std::string> uploadRows() { return rowsOf(UploadTableImpl(files.uploadTableDb).selectListFromTable()); }
    std::set<std::string> downloadRows() {
        return rowsOf(DownloadTableImpl(files.downloadTableDb).selectListFromTable());
    }
    std::optional<ActivityTO> latestActivity() {
        return ActivityHistoryImpl(files.activityDb).getCurrentStatusFromActivityHistoryTable();
    }
    std::vector<ActivityTO> activities() {
        return ActivityHistoryImpl(files.activityDb)
            .getAllHistoryActivityHistoryTable()
            .value_or(std::vector<ActivityTO>{});
    }
    std::set<std::string> snapshotFiles() {
        std::set<std::string> out;
        for (const auto& e : fsys::directory_iterator(files.baseDb)) {
            std::string n = e.path().filename().string();
            // Keeps names that begin with ImageTable, except the history database and files with a
            // dash. ImageTable17 stays, while ImageTableHistory and ImageTable17-journal are
            // dropped.
            if (n.rfind("ImageTable", 0) == 0 && n != "ImageTableHistory" && n.find('-') == std::string::npos)
                out.insert(n);
        }
        return out;
    }

    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    // Refers to fake, so it must be declared after it: members are destroyed in reverse order, and
    // fake has to go last.
    platform::ScopedPlatform scoped{fake};
    DatabaseFiles files = DatabaseFiles::inFolder(dir / "databases");
    SyncJobPaths paths;
    EventLog events;
    // Each batch report: its status, a blank and the batch id it names.
    EventLog reports;
    // A batch whose reports get no answer.
    std::string unreachableBatch;
    // A default policy; set it to nullopt for a run that finds none.
    std::optional<SyncPolicyTo> policy = SyncPolicyTo{};
    Text gateway = "gw.example:443";
    std::function<void(StubWorker&)> downloadBody, uploadBody;
    // Arguments of the latest download worker made, or empty when the run made none.
    std::optional<SyncTransferArgs> lastArgs;
    // The run under way (for a worker body that cancels it).
    TestSyncJob* runUnderWay = nullptr;
    std::vector<MediaTO> mediaHanded;
};

}  // namespace quillon::testing
