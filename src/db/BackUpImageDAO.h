#pragma once
// The earlier backup image (BKIT in "BackupDB") and the flat crawl lists of
// "BackupCrawlDB": CRAWLTABLE_ and the statistics crawl list BKUP_STAT_CRAWL.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/BaseDAO.h"

namespace quillon {

class BackUpImageDAO {
  public:
    virtual ~BackUpImageDAO() = default;
    virtual bool alterTable() = 0;
    virtual void createTable() = 0;
    virtual bool deleteEntireTable() = 0;
    virtual bool insertFileToBackupImageTable(const BackupTO& file) = 0;
    virtual bool insertListIntoTable(const std::vector<BackupTO>& files) = 0;
    virtual bool removeListFromTable(const std::vector<BackupTO>& files) = 0;
    // Sets status and gateway on every row of that file name, in any folder.
    virtual bool updateEventToBackupImageTable(const BackupTO& file) = 0;
    // Every row whose status is not "STARTED" (absent included).
    virtual std::optional<std::vector<BackupTO>> readAllEntriesFromBackupImageTable() = 0;
    virtual std::optional<std::vector<BackupTO>> searchFilename() = 0;
};

class BackUpImageDAOImpl : public BaseDAO, public BackUpImageDAO {
  public:
    explicit BackUpImageDAOImpl(std::filesystem::path backupDbFile);

    bool alterTable() override;
    void createTable() override;
    bool deleteEntireTable() override;
    bool insertFileToBackupImageTable(const BackupTO& file) override;
    bool insertListIntoTable(const std::vector<BackupTO>& files) override;
    bool removeListFromTable(const std::vector<BackupTO>& files) override;
    bool updateEventToBackupImageTable(const BackupTO& file) override;
    std::optional<std::vector<BackupTO>> readAllEntriesFromBackupImageTable() override;
    std::optional<std::vector<BackupTO>> searchFilename() override;

  private:
    std::optional<std::vector<BackupTO>> read(const char* sql, bool withClientData, Failure failure);
};

class BackupCrawlDAO {
  public:
    virtual ~BackupCrawlDAO() = default;
    virtual bool alterTable() = 0;
    virtual bool createBackUpCrawlTable() = 0;
    virtual bool clearEntireTable() = 0;
    virtual bool insertListOfFileNamesIntoTable(const std::vector<std::filesystem::path>& files) = 0;
    // Deletes the rows of the elements' ids.
    virtual bool clearTable(const std::vector<BackUpCrawlFileTO>& files) = 0;
    // The elements' ids, in list order, separated by ",".
    virtual std::string fetchIds(const std::vector<BackUpCrawlFileTO>& files) = 0;
    virtual std::optional<std::vector<BackUpCrawlFileTO>> getCrawlBackUpFiles() = 0;
    // Rows that are not folders.
    virtual std::int64_t getCountOfTable() = 0;

    virtual bool createBackUpStatisticsCrawlTable() = 0;
    virtual bool clearEntireBackupStatCrawlTable() = 0;
    virtual bool insertListOfFileNamesIntoBackupStatCrawlTable(const std::vector<std::filesystem::path>& files) = 0;
    virtual std::optional<std::vector<BackUpCrawlFileTO>> getBackupStatCrawlBackUpFiles() = 0;
};

class BackupCrawlDAOImpl : public BaseDAO, public BackupCrawlDAO {
  public:
    explicit BackupCrawlDAOImpl(std::filesystem::path backupCrawlDbFile);

    bool alterTable() override;
    bool createBackUpCrawlTable() override;
    bool clearEntireTable() override;
    bool insertListOfFileNamesIntoTable(const std::vector<std::filesystem::path>& files) override;
    bool clearTable(const std::vector<BackUpCrawlFileTO>& files) override;
    std::string fetchIds(const std::vector<BackUpCrawlFileTO>& files) override;
    std::optional<std::vector<BackUpCrawlFileTO>> getCrawlBackUpFiles() override;
    std::int64_t getCountOfTable() override;

    bool createBackUpStatisticsCrawlTable() override;
    bool clearEntireBackupStatCrawlTable() override;
    bool insertListOfFileNamesIntoBackupStatCrawlTable(const std::vector<std::filesystem::path>& files) override;
    std::optional<std::vector<BackUpCrawlFileTO>> getBackupStatCrawlBackUpFiles() override;

    // Writes BKUP_STAT_CRAWL rows from what the walk knows (name and absolute
    // path); one transaction per call.
    bool insertBackupStatCrawlRows(const std::vector<LocalFile>& files);
    // Rows of BKUP_STAT_CRAWL with an Id above `afterId`, by Id, at most
    // `limit` (name, path and Id).
    std::optional<std::vector<BackUpCrawlFileTO>> getBackupStatCrawlPage(std::int64_t afterId, std::size_t limit);

  private:
    std::optional<std::vector<BackUpCrawlFileTO>> readList(const char* sql, Failure failure);
};

// A file row of BKIT (or a crawl-generation table) read into a BackupTO.
BackupTO backupImageRow(const db::Stmt& st, const logging::Logger& log, bool withClientData);

}  // namespace quillon
