#pragma once
// A backup run in this process against the test cloud's backup model: the
// profile and databases of BackupFixture, the settings the reports and the
// upload read, one policy with one container, the tree as the backed-up
// folder, and a run whose scripts, service and tray are recorded instead of
// run.

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/BackupCloudSupport.h"
#include "backup/NewBackUpJob.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackupPolicyDAO.h"
#include "model/MD5Generator.h"
#include "status/PolicyManagementServerHelper.h"
#include "support/TimeScale.h"

namespace quillon::testing {

class RecordingBackupJob final : public WindowsBackupJob {
  public:
    using WindowsBackupJob::WindowsBackupJob;
    ~RecordingBackupJob() override { stopAndJoin(); }

    CalloutResult runScripts(const std::string& type, bool) override {
        std::lock_guard lock(mutex_);
        scripts.push_back(type);
        return type == PRE_SCRIPT && !preScriptSucceeds ? preScriptFailure : CalloutResult::Ran;
    }
    bool serviceAnswers() override { return false; }
    void updateSystrayImageAccordingToStage(const std::string&) override {}
    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override {
        std::lock_guard lock(mutex_);
        notices.emplace_back(title, message);
    }
    std::vector<std::pair<std::string, std::string>> noticesShown() const {
        std::lock_guard lock(mutex_);
        return notices;
    }
    std::vector<std::string> scriptsRun() const {
        std::lock_guard lock(mutex_);
        return scripts;
    }

    bool preScriptSucceeds = true;
    // What a pre-backup script that does not succeed gives.
    CalloutResult preScriptFailure = CalloutResult::Failed;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> scripts;
    std::vector<std::pair<std::string, std::string>> notices;
};

class BackupRunFixture : public BackupCloudFixture {
  protected:
    static constexpr const char* kBatchSave = "/ossory/cloud/acme/backupBatch/save";
    static constexpr const char* kStatus = "/ossory/cloud/acme/get/backupstatus";
    static constexpr const char* kUpload = "/ZantrexBuilder/upload/files/all";
    // The server's backup model and validation answers.
    static constexpr const char* kModelOn = R"({"backup_model": {}, "backup_validate": {}})";

    void SetUp() override {
        BackupCloudFixture::SetUp();
        HttpClient::setDefaultTimeouts(scaled(std::chrono::milliseconds(20000)),
                                       scaled(std::chrono::milliseconds(20000)));
        SettingHelper::setUserName(Text("Alice.Smith"));
        SettingHelper::setDeviceUUId(Text("dev-uuid-1"));
        SettingHelper::setDeviceName(Text("alice-pc"));
        SettingHelper::setCloudName(Text("acme"));
        SettingHelper::setOsName(Text("Linux"));
        SettingHelper::setKeystorePath(Text(keystore));
        SettingHelper::setTokenFileUrl(Text((dir / "settings" / "token.cvs").string()));
        SettingHelper::createTokenFile("tok-abc123");
        SettingHelper::setIsExternalStorageSelected(Text("true"));
        SettingHelper::setBackUpDbUrl(files.backUpDb.string());
        SettingHelper::setActivityDBUrl(files.activityDb.string());
        SettingHelper::setBackUpCrawlDbUrl(files.backUpCrawlDb.string());
        PolicyManagementServerHelper::resetServices();
        NotificationHelper::setCurrentContainerName("Docs");
        NotificationHelper::setCurrentContainerType("");
        NotificationHelper::setCurrentContainerJobId("");
        NotificationHelper::setServerBackupType("");
        NotificationHelper::setTotalBackupCount(0);
        cloud().setState(kModelOn);
        setPolicy(0, 4, false);
        setContainer("FS", tree().string());
        BackupFolderTO folder;
        folder.folderPath = tree().string();
        folder.policyName = "";
        BackUpFolderDAOImpl(files.backUpDb).insertAParentFolder(folder);
    }

    void TearDown() override {
        PolicyManagementServerHelper::resetServices();
        NotificationHelper::setCurrentContainerName("");
        NotificationHelper::setCurrentContainerType("");
        BackupCloudFixture::TearDown();
    }

    void setPolicy(int pftSize, int chunkSize, bool compression) {
        BackupPolicyDAOImpl dao(files.backUpDb);
        BackupPolicyTO policy;
        policy.policyGroupName = "Default";
        policy.pftSize = pftSize;
        policy.chunkSize = chunkSize;
        policy.compressionEnabled = compression;
        policy.maxVersions = 3;
        policy.networkThrottleSpeed = 1000;  // about 130 MB/s: the limiter does not slow the tests
        auto db = openDb(files.backUpDb);
        db.exec("delete from " + std::string("BACKUP_POLICY"));
        ASSERT_TRUE(dao.insertBackupPolicyDetailsToTable(policy));
    }

    void setContainer(const std::string& type, const std::string& location) {
        BackupPolicyDAOImpl dao(files.backUpDb);
        ASSERT_TRUE(dao.writeInTransaction([&](BackupPolicyWriter& w) {
            w.deleteContainerDetails();
            ContainerDetailsTo c;
            c.containerName = "Docs";
            c.containerType = type;
            c.containerLocation = location;
            c.policyname = "Default";
            w.insertContainerDetails(c);
        }));
    }

    // A run of the backup in this thread, uploading straight to the test cloud.
    std::unique_ptr<RecordingBackupJob> newRun() {
        // Every run at a time of its own (the activity rows are keyed by it).
        fake.fakeClock.advance(std::chrono::milliseconds(60000));
        auto run = std::make_unique<RecordingBackupJob>(false, files);
        run->uploadHooks.chooseGateway = [](const Text&) { return Text(cloud().host()); };
        run->uploadHooks.batchWindow = std::chrono::milliseconds(200);
        run->refreshAddress = [] {};
        return run;
    }

    // The last note of that name in the requests to a path.
    static nlohmann::json lastNote(const std::string& path, const std::string& name) {
        nlohmann::json out;
        for (auto& r : requestsTo(path))
            if (r.notes.contains(name)) out = nlohmann::json::parse(r.notes.at(name));
        return out;
    }
    // What the cloud stores now: local path -> MD5 (asks for the status to read it).
    std::map<std::string, std::string> serverTree() {
        BackupStatusProbe probe(*adapter);
        std::map<std::string, std::string> out;
        const nlohmann::json stored = lastNote(kStatus, "stored");
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            std::string path = it.key();
            if (path.starts_with("ROOT")) path.erase(0, 4);
            out[path] = it.value().get<std::string>();
        }
        return out;
    }
    std::map<std::string, std::string> localTree() const {
        std::map<std::string, std::string> out;
        for (auto& e : std::filesystem::recursive_directory_iterator(tree()))
            if (e.is_regular_file()) out[e.path().string()] = *MD5Generator::generateMD5OfFile(e.path());
        return out;
    }
    // The batches of the model: id -> fields.
    nlohmann::json serverBatches() {
        BackupStatusProbe probe(*adapter);
        return lastNote(kStatus, "model");
    }
    std::optional<BackupActivityTO> latestRow() const {
        return BackupActivityHistoryDAOImpl(files.activityDb).getCurrentStatusFromBackupActivityHistoryTable();
    }
    static std::vector<std::string> uploadedNames() {
        std::vector<std::string> out;
        for (auto& r : requestsTo(kUpload)) {
            if (!r.notes.contains("sections")) continue;
            for (auto& s : nlohmann::json::parse(r.notes.at("sections"))) {
                std::string name;
                bool part = false;
                for (auto& h : s["headers"]) {
                    if (h[0] == "file-name") name = h[1];
                    if (h[0] == "isAChunkFile" && h[1] == "true") part = true;
                }
                if (!part) out.push_back(name);
            }
        }
        return out;
    }

    // Asks the cloud for the backup status: its answer notes the model.
    struct BackupStatusProbe {
        explicit BackupStatusProbe(BackupAdapter& a) {
            a.getBackupStatus(cloud().host(), Text("tok-abc123"), Text("BACKUP"), Text("alice-pc"), Text("dev-uuid-1"),
                              Text("alice.smith"));
        }
    };
};

}  // namespace quillon::testing
