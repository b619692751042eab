#pragma once
// The run history in the file "ActivityTable": one row per sync run
// (ActivityHistory), per backup run (BackupActivityHistory) and per restore
// batch (RestoreActivityHistory).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/BaseDAO.h"
#include "model/TransferObjects.h"

namespace quillon {

// The run tables keep their newest rows only.
inline constexpr std::int64_t ACTIVITY_HISTORY_MAX_ROWS = 10000;

class ActivityHistoryDAO {
  public:
    virtual ~ActivityHistoryDAO() = default;
    // The new row's id; 0 when none.
    virtual std::int64_t addEventToActivityHistoryTable(const ActivityTO& activity) = 0;
    // Trims the table to its newest rows; false in every case.
    virtual bool cleanActivityHistoryTable() = 0;
    virtual bool createActivityHistoryDB() = 0;
    virtual bool dropActivityHistoryTable() = 0;
    virtual std::optional<std::vector<ActivityTO>> getAllHistoryActivityHistoryTable() = 0;
    virtual std::optional<ActivityTO> getCurrentStatusFromActivityHistoryTable() = 0;
    // `count` rows after skipping `offset`, by id from the newest or the oldest.
    virtual std::optional<std::vector<ActivityTO>> getSelectRecordsFromHistoryActivityHistoryTable(
        bool newestFirst, std::int64_t offset, std::int64_t count) = 0;
    virtual std::optional<ActivityTO> getlastSuccessfullEntryFromActivityHistoryTable() = 0;
    virtual bool updateEventToActivityHistoryTable(const ActivityTO& activity) = 0;
};

class BackupActivityDAO {
  public:
    virtual ~BackupActivityDAO() = default;
    virtual std::int64_t addEventToBackupActivityHistoryTable(const BackupActivityTO& activity) = 0;
    virtual bool alterTable() = 0;
    virtual bool cleanBackupActivityHistoryTable() = 0;
    virtual bool createBackupActivityHistoryDB() = 0;
    virtual bool dropBackupActivityHistoryTable() = 0;
    virtual std::optional<std::vector<BackupActivityTO>> getAllHistoryBackupActivityHistoryTable() = 0;
    virtual std::optional<BackupActivityTO> getCurrentStatusFromBackupActivityHistoryTable() = 0;
    virtual std::optional<BackupActivityTO> getScanStatusFromBackupActivityHistoryTable() = 0;
    virtual std::optional<std::vector<BackupActivityTO>> getSelectRecordsFromBackupHistoryActivityHistoryTable(
        bool newestFirst, std::int64_t offset, std::int64_t count) = 0;
    virtual std::optional<BackupActivityTO> getlastSuccessfullEntryFromBackupActivityHistoryTable() = 0;
    virtual bool updateEventToBackupActivityHistoryTable(const BackupActivityTO& activity) = 0;
    virtual bool updateFailCodeToBackupActivityHistoryTable(const BackupActivityTO& activity) = 0;
    virtual bool updateRestartIdINBackupActivityHistoryTable(const BackupActivityTO& activity) = 0;
};

class RestoreActivityDAO {
  public:
    virtual ~RestoreActivityDAO() = default;
    virtual bool addEventToRestoreActivity(const RestoreActivityTO& activity) = 0;
    virtual bool createRestoreActivityHistoryDB() = 0;
    virtual std::optional<RestoreActivityTO> getCurrentStatusFromRestoreActivityHistoryTable() = 0;
    virtual bool updateEventToRestoreActivityHistoryTable(const RestoreActivityTO& activity) = 0;
};

class ActivityHistoryImpl : public BaseDAO, public ActivityHistoryDAO {
  public:
    explicit ActivityHistoryImpl(std::filesystem::path activityDbFile);

    std::int64_t addEventToActivityHistoryTable(const ActivityTO& activity) override;
    bool cleanActivityHistoryTable() override;
    bool createActivityHistoryDB() override;
    bool dropActivityHistoryTable() override;
    std::optional<std::vector<ActivityTO>> getAllHistoryActivityHistoryTable() override;
    std::optional<ActivityTO> getCurrentStatusFromActivityHistoryTable() override;
    std::optional<std::vector<ActivityTO>> getSelectRecordsFromHistoryActivityHistoryTable(bool newestFirst,
                                                                                           std::int64_t offset,
                                                                                           std::int64_t count) override;
    std::optional<ActivityTO> getlastSuccessfullEntryFromActivityHistoryTable() override;
    bool updateEventToActivityHistoryTable(const ActivityTO& activity) override;

  private:
    std::optional<ActivityTO> readOne(const char* sql, bool withBatchId, Failure failure);
};

class BackupActivityHistoryDAOImpl : public BaseDAO, public BackupActivityDAO {
  public:
    explicit BackupActivityHistoryDAOImpl(std::filesystem::path activityDbFile);

    std::int64_t addEventToBackupActivityHistoryTable(const BackupActivityTO& activity) override;
    bool alterTable() override;
    bool cleanBackupActivityHistoryTable() override;
    bool createBackupActivityHistoryDB() override;
    bool dropBackupActivityHistoryTable() override;
    std::optional<std::vector<BackupActivityTO>> getAllHistoryBackupActivityHistoryTable() override;
    std::optional<BackupActivityTO> getCurrentStatusFromBackupActivityHistoryTable() override;
    std::optional<BackupActivityTO> getScanStatusFromBackupActivityHistoryTable() override;
    std::optional<std::vector<BackupActivityTO>> getSelectRecordsFromBackupHistoryActivityHistoryTable(
        bool newestFirst, std::int64_t offset, std::int64_t count) override;
    std::optional<BackupActivityTO> getlastSuccessfullEntryFromBackupActivityHistoryTable() override;
    bool updateEventToBackupActivityHistoryTable(const BackupActivityTO& activity) override;
    bool updateFailCodeToBackupActivityHistoryTable(const BackupActivityTO& activity) override;
    bool updateRestartIdINBackupActivityHistoryTable(const BackupActivityTO& activity) override;
    // The same update on a connection this object keeps open between calls
    // (a run's watermark, stored again and again).
    bool storeRestartIdOnKeptConnection(std::int64_t activityId, std::int64_t restartId);

    // Inserts a SCANNING row together with the rotation of the table
    // generations that its run is about to make (0: the run rotates
    // nothing), in one transaction; the row's id. Only the newest row's
    // rotation is kept.
    std::int64_t addScanningEventToBackupActivityHistoryTable(const BackupActivityTO& activity, std::int64_t rotation);
    // The rotation recorded with the row `activityId` (0: none was due);
    // absent for a row written without one.
    std::optional<std::int64_t> scanRotationOf(std::int64_t activityId);
    // The time of the crawl whose rows a run uploads, kept for a run that
    // resumes an earlier crawl (its row's own time is unique to the row).
    bool storeCrawlTimeOf(std::int64_t activityId, const std::string& crawlTime);
    // The crawl time stored for the row, else the row's own time.
    Text crawlTimeOf(const BackupActivityTO& row);
    // The time of the last crawl of each backup folder whose batch
    // completed, by the folder's path. The server's last crawl is the
    // device's: with containers of other folders backed up in between it is
    // later than a folder's own.
    bool storeFolderCrawlTimes(const std::vector<std::string>& folders, std::int64_t crawlTime);
    std::map<std::string, std::int64_t> folderCrawlTimes();
    // The newest row whose batch completed (absent when none did).
    std::optional<BackupActivityTO> getLastCompletedBatchFromBackupActivityHistoryTable();

    // Who a backup run row belongs to: the container the run was ordered
    // for, and the crawl it uploads: the row of the run that crawled it (its
    // own for a run that crawled; for a run that resumed one, that of the
    // run it resumed) and the crawl tables' rotation marker it has.
    // A run goes on only with a batch of its own container's crawl.
    struct RunOwner {
        std::string container;
        std::int64_t crawlOf = 0;
        std::int64_t rotation = 0;
    };
    bool storeRunOwner(std::int64_t activityId, const RunOwner& owner);
    // Absent for a row written without one.
    std::optional<RunOwner> runOwnerOf(std::int64_t activityId);
    // The newest row that uploads the crawl of that rotation marker.
    std::optional<BackupActivityTO> newestRowOfCrawlRotation(std::int64_t rotation);
    // The newest row whose run opened a batch.
    std::optional<BackupActivityTO> newestRowWithABatch();
    // The newest row of a run that ended (neither SCANNING nor INPROGRESS).
    std::optional<BackupActivityTO> newestEndedRow();

  private:
    enum class Fields { Summary, WithoutRestart, Full };
    std::optional<BackupActivityTO> readOne(const char* sql, Fields fields, Failure failure);
};

class RestoreActivityHistoryDAOImpl : public BaseDAO, public RestoreActivityDAO {
  public:
    explicit RestoreActivityHistoryDAOImpl(std::filesystem::path activityDbFile);

    bool addEventToRestoreActivity(const RestoreActivityTO& activity) override;
    bool createRestoreActivityHistoryDB() override;
    std::optional<RestoreActivityTO> getCurrentStatusFromRestoreActivityHistoryTable() override;
    bool updateEventToRestoreActivityHistoryTable(const RestoreActivityTO& activity) override;
};

// The decimal text of a time in milliseconds since 1970; absent for no time.
Text millisText(const DateTime& time);

}  // namespace quillon
