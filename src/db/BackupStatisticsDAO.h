/*
 * Splits the store into an interface of pure virtual calls and its implementation on BaseDAO, so
 * that callers can depend on the interface alone. The table has to exist in the file before the
 * other calls can succeed, since they all work on that one table.
 */
#pragma once
// Per-file backup statistics (BKUP_STAT in "BackupDB"): one row per file with
// its size and upload outcome ("Failed" until a status update sets
// "Uploaded").

#include <optional>
#include <vector>

#include "db/BaseDAO.h"

namespace quillon {

class BackupStatisticsDAO {
  public:
    // Lets an implementation be deleted through a pointer to this interface.
    virtual ~BackupStatisticsDAO() = default;
    virtual bool alterTable() = 0;
    virtual bool createBackupStatisticsTable() = 0;
    virtual bool clearEntireTable() = 0;
    virtual bool insertFileNameIntoTable(const BackupTO& file) = 0;
    virtual bool insertListOfFileNamesIntoTable(const std::vector<BackupTO>& files) = 0;
    virtual bool updateStatusFileNameIntoTable(const BackupTO& file) = 0;
    virtual bool updateStatusForListOfFileNamesIntoTable(const std::vector<BackupTO>& files) = 0;
    virtual bool updateFailedStatusFileNameIntoTable(const BackupTO& file, const Text& reason) = 0;
    // Absent when the query failed before its first row was reached. A list can be cut short by a
    // later failure, which shows only in the log.
    virtual std::optional<std::vector<BackUpStatFileTO>> getBackUpFiles() = 0;
    virtual std::int64_t getCountOfTable() = 0;
};

class BackupStatisticsDAOImpl : public BaseDAO, public BackupStatisticsDAO {
  public:
    explicit BackupStatisticsDAOImpl(std::filesystem::path backupDbFile);

    bool alterTable() override;
    bool createBackupStatisticsTable() override;
    bool clearEntireTable() override;
    bool insertFileNameIntoTable(const BackupTO& file) override;
    bool insertListOfFileNamesIntoTable(const std::vector<BackupTO>& files) override;
    bool updateStatusFileNameIntoTable(const BackupTO& file) override;
    bool updateStatusForListOfFileNamesIntoTable(const std::vector<BackupTO>& files) override;
    bool updateFailedStatusFileNameIntoTable(const BackupTO& file, const Text& reason) override;
    std::optional<std::vector<BackUpStatFileTO>> getBackUpFiles() override;
    std::int64_t getCountOfTable() override;
};

}  // namespace quillon
