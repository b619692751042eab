#pragma once
// The earlier backup path against the test cloud: the profile, databases and
// settings of BackupRunFixture, a policy of our own, recording forms of the
// job and the two uploaders (notices kept, 60 s waits recorded by the fake
// platform's sleeper and taking no time).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/BackupRunFixture.h"
#include "backup/superseded/BackUpJob.h"
#include "backup/superseded/BackUpUpload.h"
#include "backup/superseded/NewBackUpUpload.h"
#include "db/ActivityHistoryDAO.h"
#include "db/BackUpImageDAO.h"
#include "db/BackupGenerationsDAO.h"
#include "db/BackupStatisticsDAO.h"
#include "model/Base64.h"
#include "model/elements/ObjectUtils.h"

namespace quillon::testing {

// An uploader whose notices are kept.
template <class Upload>
class Recording final : public Upload {
  public:
    using Upload::Upload;
    void updateSystrayToolTipNotification(const std::string& title, const std::string&) override {
        std::lock_guard lock(mutex_);
        notices_.push_back(title);
    }
    std::vector<std::string> notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    // Runs after each part file is written (the uploader's thread).
    void write(std::string_view bytes, const std::filesystem::path& file) override {
        Upload::write(bytes, file);
        if (afterWrite) afterWrite(file);
    }

    std::function<void(const std::filesystem::path&)> afterWrite;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> notices_;
};

// The job with its tray recorded; the upload is a recording per-file
// uploader (or, with `simulatedUploads`, no upload but that many files
// counted as uploaded).
class TestSupersededJob final : public BackUpJob {
  public:
    using BackUpJob::BackUpJob;
    ~TestSupersededJob() override { stopAndJoin(); }

    void updateSystrayToolTipNotification(const std::string& title, const std::string& message) override {
        notices.emplace_back(title, message);
    }
    void updateSystrayImageAccordingToStage(const std::string& image) override { images.push_back(image); }
    void pauseBackup(bool) override {}
    void scanFileSystemByType(const BackupFolderTO&) override {}
    void startBackUpThread(const std::vector<BackupTO>& list, const std::vector<DedupTO>& dedups) override {
        if (onUpload) onUpload();
        handed = list;
        ++uploads;
        if (simulatedUploads) {
            NotificationHelper::setTotalBackupCount(*simulatedUploads);
            return;
        }
        Recording<BackUpUpload> upload(SettingHelper::getCurrentCloudIpAddress(), std::nullopt, Text("acme"),
                                       SettingHelper::readTokenFromFile(), list, files,
                                       SettingHelper::getKeystorePath(), dedups);
        upload.run();
    }

    std::vector<std::pair<std::string, std::string>> notices;
    std::vector<std::string> images;
    std::vector<BackupTO> handed;
    int uploads = 0;
    std::optional<int> simulatedUploads;
    // Called first when the upload is handed its list.
    std::function<void()> onUpload;
};

class SupersededFixture : public BackupRunFixture {
  protected:
    static constexpr const char* kValidate = "/ossory/cloud/acme/crawl/backup/validate";
    static constexpr const char* kPut = "/ossory/cloud/acme/backup/upload";
    static constexpr const char* kChunk = "/ossory/cloud/acme/files/chunk";
    static constexpr const char* kMerge = "/ossory/cloud/acme/files/chunk/all";
    static constexpr const char* kGatewayFile = "/ZantrexBuilder/upload/file/";

    void SetUp() override {
        BackupRunFixture::SetUp();
        BackUpImageDAOImpl(files.backUpDb).createTable();
        BackupStatisticsDAOImpl(files.backUpDb).createBackupStatisticsTable();
        BackupCrawlDAOImpl(files.backUpCrawlDb).createBackUpCrawlTable();
        NotificationHelper::setTotalBackupCount(0);
        NotificationHelper::setTotalUploadSize(0);
    }

    // The stored backup policy (and the policy switch of the settings).
    void setSupersededPolicy(bool policyOn, const std::string& pftEnabled, int pftSize, int chunkSize,
                             int throttle = 1000, int cpu = 101) {
        SettingHelper::setIsEnableBackupPolicy(Text(policyOn ? "true" : "false"));
        auto db = openDb(files.backUpDb);
        db.exec("delete from BACKUP_POLICY");
        BackupPolicyTO policy;
        policy.policyGroupName = "Default";
        policy.pftEnabled = pftEnabled;
        policy.pftSize = pftSize;
        policy.chunkSize = chunkSize;
        policy.cpuUtilization = cpu;
        policy.maxVersions = 3;
        policy.networkThrottleSpeed = throttle;
        ASSERT_TRUE(BackupPolicyDAOImpl(files.backUpDb).insertBackupPolicyDetailsToTable(policy));
    }

    // A file of `size` bytes of a repeating pattern below the tree.
    std::filesystem::path sized(const std::string& relative, std::size_t size, char seed = 'a') {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
        return writeFile(tree() / relative, content);
    }

    // The crawl records of the files, as the job hands them on.
    static std::vector<BackupTO> recordsOf(const std::vector<std::filesystem::path>& paths) {
        std::vector<BackUpCrawlFileTO> rows;
        for (const auto& p : paths) {
            BackUpCrawlFileTO r;
            r.fileName = p.filename().string();
            r.completePath = p.string();
            rows.push_back(r);
        }
        return ObjectUtils::createBackupElementForFileNames(rows);
    }

    // BKIT: file name -> status ("" for none).
    std::map<std::string, std::string> bkit() const {
        std::map<std::string, std::string> out;
        auto db = openDb(files.backUpDb);
        auto st = db.prepare("select filename, ifnull(bkupfilestatus, '') from BKIT");
        while (st.step()) out[st.getString(0)] = st.getString(1);
        return out;
    }
    // NewBkupCrawl: file name -> status ("" for none).
    std::map<std::string, std::string> crawlStatus() const {
        std::map<std::string, std::string> out;
        auto db = openDb(files.backUpCrawlDb);
        auto st = db.prepare("select filename, ifnull(bkupfilestatus, '') from NewBkupCrawl");
        while (st.step()) out[st.getString(0)] = st.getString(1);
        return out;
    }
    std::int64_t count(const std::filesystem::path& db, const std::string& table) const {
        auto d = openDb(db);
        auto st = d.prepare("select count(*) from " + table);
        return st.step() ? st.getInt64(0) : -1;
    }
    // The activity row of a run in progress: batch "batch-1", restart id 0.
    void addRunInProgress() {
        BackupActivityTO row;
        row.backupActivityStatus = "INPROGRESS";
        row.batchStatus = "STARTED";
        row.batchId = "batch-1";
        row.backupActivityTimeStamp = "1";
        row.restartID = 0;
        row.backupActivityID = BackupActivityHistoryDAOImpl(files.activityDb).addEventToBackupActivityHistoryTable(row);
        BackupActivityHistoryDAOImpl(files.activityDb).updateRestartIdINBackupActivityHistoryTable(row);
    }
    // The names the test cloud stores, with their MD5.
    std::map<std::string, std::string> storedFiles() {
        std::map<std::string, std::string> out;
        const auto state = nlohmann::json::parse(cloud().state());
        if (!state.contains("files")) return out;
        for (auto& f : state["files"]) {
            const std::string content = base64Decode(f["content_b64"].get<std::string>()).value_or("");
            out[f["name"].get<std::string>()] = MD5Generator::generateMD5OfString(content);
        }
        return out;
    }
    std::vector<std::chrono::milliseconds> sleeps() const { return fake.fakeSleeper.sleeps(); }
    static std::string md5Of(const std::filesystem::path& p) { return orEmpty(MD5Generator::generateMD5OfFile(p)); }
};

}  // namespace quillon::testing
