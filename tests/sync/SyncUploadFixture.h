#pragma once
// The sync upload workers against the test cloud: a temporary sync folder
// "<dir>/home/Corvana", real database files (upload table, snapshot, sync
// policy, activity row), the settings the upload headers read, a recording
// sleeper, and balloons collected by the test's worker subclass.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/CloudFixture.h"
#include "db/ActivityHistoryDAO.h"
#include "db/DatabaseFiles.h"
#include "db/ImageTableDAO.h"
#include "db/ImageTableHistoryDAO.h"
#include "db/QueueTableDAO.h"
#include "db/SyncPolicyDAO.h"
#include "model/MD5Generator.h"
#include "model/NotificationHelper.h"
#include "platform/FakePlatform.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace fsys = std::filesystem;

constexpr std::int64_t kRecorded = 1600000000000;  // the rows' modification time

// Collects the balloons a worker shows.
struct Balloons {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> shown;
    void add(const std::string& title, const std::string& message) {
        std::lock_guard lock(mutex);
        shown.emplace_back(title, message);
    }
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard lock(mutex);
        return shown;
    }
};

class SyncUploadFixture : public CloudFixture {
  protected:
    void SetUp() override {
        CloudFixture::SetUp();
        // Only a guard against a hang: the test cloud takes seconds of
        // processor time over a stream of 10 MiB, which a busy machine
        // stretches well past 20 s of waiting for the answer.
        HttpClient::setDefaultTimeouts(std::chrono::seconds(20), std::chrono::seconds(60));
        fake.fakeClock.set(1700000000000);
        SettingHelper::restoreInitialValues();
        SettingHelper::setActivityDBUrl(files.activityDb.string());
        SettingHelper::setSyncDbUrl(files.syncDb.string());
        SettingHelper::setBaseDBUrl(files.baseDb.string());
        SettingHelper::setUserName(Text("Alice"));
        SettingHelper::setDeviceUUId(Text("dev-1"));
        SettingHelper::setCloudName(Text("acme"));
        SettingHelper::setOsName(Text("Linux(win)"));
        SettingHelper::setKeystorePath(Text(keystore));
        SettingHelper::setTokenFileUrl(Text((dir / "settings" / "token.cvs").string()));
        SettingHelper::createTokenFile("tok-1");
        NotificationHelper::cloudSpaceExceeded = false;
        fsys::create_directories(files.baseDb);
        fsys::create_directories(sync());
        ASSERT_TRUE(UploadTableImpl(files.uploadTableDb).createUploadTable());
        ASSERT_TRUE(ActivityHistoryImpl(files.activityDb).createActivityHistoryDB());
        ImageTableHistoryImpl history(files.imageTableHistoryDb, "1750000000000", files.baseDb);
        ASSERT_TRUE(history.createImageTableHistory());
        ActivityTO activity;
        activity.activityName = "SCANNING";
        activity.activityTimeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1750000000000));
        activity.uploadCount = "0";
        activity.downloadCount = "0";
        activity.batchId = "b-7";
        ASSERT_GT(ActivityHistoryImpl(files.activityDb).addEventToActivityHistoryTable(activity), 0);
        auto created = history.createImageTable(activity);
        ASSERT_TRUE(created);
        snapshot = *created->imageTableName;
    }

    void TearDown() override {
        SettingHelper::restoreInitialValues();
        NotificationHelper::cloudSpaceExceeded = false;
        CloudFixture::TearDown();
    }

    // A new sync folder, databases and cloud state (for a table of cases).
    void fresh() {
        TearDown();
        fsys::remove_all(dir / "databases");
        fsys::remove_all(dir / "home");
        SetUp();
    }

    // Stores the sync policy (the part rule's values).
    void policy(const std::string& pftEnabled = "false", int pftSize = 0, int chunkSize = 4, bool compression = false,
                int throttle = 0) {
        SyncPolicyDAOImpl dao(files.syncDb);
        ASSERT_TRUE(dao.createSyncPolicyTable());
        SyncPolicyTo p;
        p.policyGroupName = "sync-group";
        p.pftEnabled = pftEnabled;
        p.pftSize = pftSize;
        p.chunkSize = chunkSize;
        p.compressionEnabled = compression;
        p.maxVersions = 3;
        p.networkThrottleSpeed = throttle;
        ASSERT_TRUE(dao.insertSyncPolicyDetailsToTable(p));
    }

    fsys::path dev() const { return dir / "home"; }
    fsys::path sync() const { return dir / "home" / "Corvana"; }

    static std::string md5(const std::string& bytes) {
        Md5 m;
        m.update(bytes);
        return m.hexDigest();
    }

    // A file below the sync folder ("docs/a.txt"), its time set to the rows'.
    fsys::path local(const std::string& relative, const std::string& content, std::int64_t mtime = kRecorded) {
        auto p = testing::writeFile(sync() / relative, content);
        setTime(p, mtime);
        return p;
    }
    static void setTime(const fsys::path& p, std::int64_t millis) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = millis / 1000;
        times[0].tv_nsec = times[1].tv_nsec = (millis % 1000) * 1000000;
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }

    // A row of the upload table ("Corvana\docs", "a.txt").
    static FileTO row(const std::string& folder, const std::string& name, const std::string& content = "",
                      bool isFolder = false) {
        FileTO f;
        f.fileName = name;
        f.abstractFilePath = folder;
        f.md5checksum = isFolder ? "null" : md5(content);
        f.metaData = "meta";
        f.miniCloudId = "0";
        f.lastModifiedTimestamp = kRecorded;
        f.isFolder = isFolder;
        f.isExists = true;
        return f;
    }

    // `count` files "<prefix>0.txt", "<prefix>1.txt", ... in the sync folder,
    // each holding "content " and its name, and their rows.
    std::vector<FileTO> localFiles(const std::string& prefix, int count) {
        std::vector<FileTO> rows;
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i) + ".txt";
            local(name, "content " + name);
            rows.push_back(row("Corvana", name, "content " + name));
        }
        return rows;
    }

    // Queues the rows and records them in the run's snapshot.
    void queue(const std::vector<FileTO>& rows) {
        ASSERT_TRUE(UploadTableImpl(files.uploadTableDb).insertListToTable(rows));
        ASSERT_TRUE(ImageTableImpl(files.baseDb / snapshot, files.baseDb).storeImageInformation(rows, snapshot));
    }

    static std::set<std::string> keys(const std::vector<FileTO>& rows) {
        std::set<std::string> out;
        for (const auto& f : rows) out.insert(orEmpty(f.abstractFilePath) + "|" + orEmpty(f.fileName));
        return out;
    }
    std::set<std::string> queued() { return keys(UploadTableImpl(files.uploadTableDb).selectListFromTable()); }
    std::set<std::string> recorded() {
        return keys(ImageTableImpl(files.baseDb / snapshot, files.baseDb)
                        .getImageInformation(snapshot)
                        .value_or(std::vector<FileTO>{}));
    }

    static std::vector<testing::RecordedRequest> requestsTo(const std::string& path) {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : cloud().requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    static constexpr const char* kFolderPut = "/ossory/cloud/acme/upload";
    static constexpr const char* kBatch = "/ZantrexBuilder/sync/upload/files/all";

    // The sections the cloud read from a batch request.
    static nlohmann::json sections(const testing::RecordedRequest& r) {
        auto it = r.notes.find("sections");
        if (it == r.notes.end()) return nlohmann::json::array();
        return nlohmann::json::parse(it->second);
    }
    static std::string header(const nlohmann::json& section, const std::string& name) {
        for (const auto& h : section["headers"])
            if (h[0] == name) return h[1];
        return "<none>";
    }

    platform::FakePlatform fake = platform::FakePlatform::forLinux();
    platform::ScopedPlatform scoped{fake};
    DatabaseFiles files = DatabaseFiles::inFolder(dir / "databases");
    std::string snapshot;
    Balloons balloons;
};

}  // namespace quillon
