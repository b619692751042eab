/*
 * Gives each test a RestoreModel whose server answers come from a Shared block that the test fills
 * in beforehand and reads afterwards. Whenever the model asks for a client it gets a new
 * ScriptedRestoreCloud over the same Shared, so scripted answers and recorded calls outlive a
 * single client. A test first lets SetUp reset the process-wide state, then builds the model with
 * makeScripted or make, acts on it through onUi, and calls settle before it checks results.
 * TearDown closes the model and waits for it before the base fixture takes its own state down.
 */
#pragma once
// The restore model's tests: a user profile with its databases, the settings
// pointing at the test cloud, the status holder and the device-list flags
// put back, a plain user-interface thread and recorded message boxes; and a
// scripted server client for the cases the test cloud cannot produce.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/MessageService.h"
#include "api/BaseAdapter.h"
#include "api/HttpClient.h"
#include "db/ActivityHistoryDAO.h"
#include "model/Exceptions.h"
#include "model/NotificationHelper.h"
#include "model/fs/RestoreHelper.h"
#include "platform/WorkerPool.h"
#include "status/PolicyFixture.h"
#include "status/UiDispatcher.h"
#include "support/FakeCloud.h"
#include "support/TimeScale.h"
#include "windows/model/RestoreModel.h"

namespace quillon::testing {

// A server client that answers from its fields and keeps what it was sent.
class ScriptedRestoreCloud final : public RestoreCloud {
  public:
    struct Shared {
        std::mutex mutex;
        // Notified when a download has been recorded and when the request is aborted. Both sides
        // wait with a condition, so a wake-up meant for the other one does no harm.
        std::condition_variable changed;
        // nullopt plays a request that failed, an empty vector a server that answered with
        // nothing; for a listing the model treats the two differently.
        std::optional<std::vector<DisplayTo>> devices = std::vector<DisplayTo>{};
        std::map<std::string, std::optional<std::vector<DisplayTo>>> listings;  // by path ("" = top)
        std::optional<std::vector<DisplayTo>> versions = std::vector<DisplayTo>{};
        std::vector<Text> listed;  // the paths asked for
        std::vector<BackupOrRestoreStatusTo> reports;
        bool reportsFail = false;
        // Called without the mutex held. It may change the element it is given, which is how a
        // test sets restoreCount.
        std::function<int(RestoreElement&)> download = [](RestoreElement&) { return 4; };
        std::vector<RestoreElement> downloads;
        bool blockDownload = false;             // the download waits until aborted
        bool needsPort = false;                 // devices and listings fail without a port
        std::vector<std::optional<int>> ports;  // of every device, listing and version request
        std::optional<int> downloadPort;
        bool aborted = false;
        int nextBatch = 1;
    };
    explicit ScriptedRestoreCloud(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

    // The port is recorded before the refusal, so a failed first try without a port still shows up
    // in ports.
    std::optional<std::vector<DisplayTo>> devices(const std::string&, std::optional<int> port, const Text&) override {
        std::lock_guard lock(s_->mutex);
        s_->ports.push_back(port);
        if (s_->needsPort && !port) return std::nullopt;
        return s_->devices;
    }
    // A refused request reaches ports but not listed. A path without a scripted listing gets an
    // empty one, not a failure; to make a listing fail, store nullopt under its path.
    std::optional<std::vector<DisplayTo>> listing(const std::string&, std::optional<int> port, const Text&, const Text&,
                                                  const Text& path) override {
        std::lock_guard lock(s_->mutex);
        s_->ports.push_back(port);
        if (s_->needsPort && !port) return std::nullopt;
        s_->listed.push_back(path);
        auto it = s_->listings.find(orEmpty(path));
        return it == s_->listings.end() ? std::optional<std::vector<DisplayTo>>(std::vector<DisplayTo>{}) : it->second;
    }
    // Does not look at needsPort, so a version request without a port gets its answer at once.
    std::optional<std::vector<DisplayTo>> versions(const std::string&, std::optional<int> port, const Text&,
                                                   const Text&, const Text&, const Text&) override {
        std::lock_guard lock(s_->mutex);
        s_->ports.push_back(port);
        return s_->versions;
    }
    // The report is kept before the exception is thrown, so failed reports can be counted too. A
    // report with an empty batch id opens a batch and gets the next number, "batch-1" first; one
    // that has an id gets it back.
    Text sendEmailNotification(const BackupOrRestoreStatusTo& status) override {
        std::lock_guard lock(s_->mutex);
        s_->reports.push_back(status);
        if (s_->reportsFail) throw CrawlAdapterException(Text("Exception :no answer"));
        if (orEmpty(status.batchId).empty()) return "batch-" + std::to_string(s_->nextBatch++);
        return status.batchId;
    }
    // Keeps a copy of the element as it was sent, before the script can change it. Waiting on the
    // condition variable gives up the mutex, which lets abortRequest come in and end a blocked
    // download.
    int downloadFileViaGateway1(const std::string&, std::optional<int> port, const Text&, const Text&,
                                RestoreElement& restore) override {
        std::unique_lock lock(s_->mutex);
        s_->downloads.push_back(restore);
        s_->downloadPort = port;
        s_->changed.notify_all();
        if (s_->blockDownload) {
            s_->changed.wait(lock, [&] { return s_->aborted; });
            throw CrawlAdapterException(Text("IOException "));
        }
        // Copied under the lock and run after it, so that a script may lock the mutex itself
        // without a deadlock.
        auto download = s_->download;
        lock.unlock();
        return download(restore);
    }
    // The flag stays set: a later blocked download over the same Shared would throw at once.
    void abortRequest() override {
        std::lock_guard lock(s_->mutex);
        s_->aborted = true;
        s_->changed.notify_all();
    }

  private:
    std::shared_ptr<Shared> s_;
};

class RestoreFixture : public PolicyFixture {
  protected:
    // The flags and settings are static and would carry over from the test before, so each one
    // gets a known value here.
    void SetUp() override {
        PolicyFixture::SetUp();
        BaseAdapter::resetSchemeForTesting();
        HttpClient::setDefaultTimeouts(std::chrono::milliseconds(5000), std::chrono::milliseconds(10000));
        NotificationHelper::resetAll();
        NotificationHelper::restoreStarted = false;
        NotificationHelper::restoreFinished = false;
        NotificationHelper::successfulRestore = 0;
        RestoreHelper::deviceBlocked = false;
        RestoreHelper::sessionExpired = false;
        RestoreHelper::serviceUnavailable = false;
        // Tests expect these values back: the batch report carries dev-1 and tok-12345, and the
        // message for an empty device list names alice.
        SettingHelper::setCloudName("acme");
        SettingHelper::setDeviceUUId("dev-1");
        SettingHelper::setDeviceName("laptop");
        SettingHelper::setUserName("alice");
        SettingHelper::setIsExternalStorageSelected("true");
        SettingHelper::setCurrentCloudIpAddress("cloud.invalid");
        SettingHelper::createTokenFile("tok-12345");
        // historyRows reads this table even in tests where no row is written, so it has to exist
        // from the start.
        RestoreActivityHistoryDAOImpl(files.activityDb).createRestoreActivityHistoryDB();
        out = dir.path() / "out";
        std::filesystem::create_directories(out);
    }

    // The order counts: close on the user-interface thread, wait for the workers, drop the model,
    // and only then let the base fixture go.
    void TearDown() override {
        if (model) {
            ui.postAndWait([&] { model->close(); });
            EXPECT_TRUE(model->waitIdle(scaled(std::chrono::milliseconds(10000))));
            model.reset();
        }
        HttpClient::restoreDefaultTimeouts();
        BaseAdapter::resetSchemeForTesting();
        NotificationHelper::restoreStarted = false;
        PolicyFixture::TearDown();
    }

    // A model over the scripted client.
    void makeScripted() {
        // The lambda holds the Shared itself and not the fixture, so a client made late still has
        // something to point at.
        auto shared = scripted;
        RestoreServices services;
        services.newClient = [shared] { return std::make_shared<ScriptedRestoreCloud>(shared); };
        services.gateway = [] { return Text("gateway.invalid"); };
        services.systemSpace = [] { return std::string("/;100;50|"); };
        make(std::move(services));
    }

    // Fills in just the services left empty, so a test can bring its own feed. The hook counts
    // close requests, as there is no window to close.
    void make(RestoreServices services) {
        if (!services.workers) services.workers = workers;
        if (!services.feed) services.feed = &feed;
        model = RestoreModel::create(ui, boxes, std::move(services));
        RestoreModel::Hooks hooks;
        hooks.closeWindow = [this] { ++closedByModel; };
        model->setHooks(hooks);
    }

    // The holder as it is now reaches the model (on the user-interface thread).
    void publishStatus() {
        feed.publishIfChanged();
        onUi([] {});
    }

    // Runs on the user-interface thread and waits.
    void onUi(const std::function<void()>& task) { ASSERT_TRUE(ui.postAndWait(task)); }

    // Waits until every fetch and the run have ended and their results were
    // handed over (a result may start the next fetch).
    void settle() {
        // Handing over a result can start another fetch, as when an empty folder leads back to its
        // parent. So the loop ends only if the model is still idle after the interface thread has
        // caught up. A failed assertion leaves settle, not the calling test.
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(model->waitIdle(scaled(std::chrono::milliseconds(15000))));
            onUi([] {});
            if (model->waitIdle(std::chrono::milliseconds(0))) return;
        }
        FAIL() << "the restore model did not settle";
    }

    // The uid follows from the name: device("laptop") is later expected in the request as
    // "uuid-laptop".
    static DisplayTo device(const std::string& name, const std::string& user = "alice",
                            const Text& os = Text("Linux")) {
        DisplayTo d;
        d.deviceName = name;
        d.userName = user;
        d.deviceOsType = os;
        d.deviceId = "1";
        d.deviceUid = "uuid-" + name;
        return d;
    }
    // The name goes into filePath and the folder that holds it into fileName. entry("a.txt",
    // "/docs", false) therefore has filePath "a.txt" and fileName "/docs", while the request built
    // from it has them as fileName "a.txt" and devicePath "/docs".
    static DisplayTo entry(const std::string& name, const std::string& folder, bool isFolder,
                           const std::string& backupId = "", bool exists = true) {
        DisplayTo d;
        d.filePath = name;
        d.fileName = folder;
        d.folder = isFolder ? "true" : "false";
        d.backupId = backupId;
        d.exists = exists;
        d.fileUserOwner = "alice";
        return d;
    }

    std::vector<std::string> titles() const {
        std::vector<std::string> list;
        for (const auto& b : boxes.boxes()) list.push_back(b.title);
        return list;
    }
    // Reads the table without the DAO. Ordering by rowid puts an older row before a newer one.
    std::vector<RestoreActivityTO> historyRows() const {
        std::vector<RestoreActivityTO> rows;
        for (const auto& line : shellRows(files.activityDb,
                                          "select restoreBatchID, restoreBatchStatus from RestoreActivityHistory "
                                          "order by rowid")) {
            RestoreActivityTO row;
            auto bar = line.find('|');
            row.restoreBatchId = line.substr(0, bar);
            row.restoreBatchStatus = line.substr(bar + 1);
            rows.push_back(row);
        }
        return rows;
    }

    // Must stay declared before feed, which points to it through a shared_ptr whose deleter does
    // nothing and so does not keep it alive.
    EventLoopDispatcher ui;
    // A feed over the holder, sampled when the test says (publishStatus).
    StatusFeed feed{std::shared_ptr<UiDispatcher>(&ui, [](UiDispatcher*) {})};
    std::shared_ptr<WorkerPool> workers = std::make_shared<WorkerPool>("TestRestore", 4);
    RecordingMessageService boxes;
    // One for the whole test: a test that builds several models finds the records of the earlier
    // ones here unless it clears them.
    std::shared_ptr<ScriptedRestoreCloud::Shared> scripted = std::make_shared<ScriptedRestoreCloud::Shared>();
    // Declared after the dispatcher, feed, workers and boxes it uses, so this pointer is released
    // before they are destroyed.
    std::shared_ptr<RestoreModel> model;
    int closedByModel = 0;
    std::filesystem::path out;
};

}  // namespace quillon::testing
