#pragma once
// The sync snapshots' register. Each sync cycle's crawl goes into a snapshot
// table "ImageTable<start time in ms>", alone in a file of the same name in the
// databases folder; the table ImageTableHistory (file "ImageTableHistory")
// lists the snapshots that exist. Creating and dropping a snapshot also
// writes the sync run's row of ActivityHistory, in the same transaction.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/BaseDAO.h"
#include "db/QuillonSQLConstants.h"

namespace quillon {

class ImageTableHistoryDAO {
  public:
    static constexpr const char* CREATE_IMAGE_TABLE_HISTORY_SQLQUERY =
        QuillonSQLConstants::CREATE_IMAGE_TABLE_HISTORY_SQLQUERY;
    virtual ~ImageTableHistoryDAO() = default;
    // Creates the snapshot of this run, registers it and adds the run's
    // activity row; none when anything failed (then nothing was registered
    // and no new file is left behind).
    virtual std::optional<CrawlDbTo> createImageTable(const ActivityTO& activity) = 0;
    virtual bool createImageTableHistory() = 0;
    // Drops the snapshot, rewrites the run's activity row and removes the
    // name from the register (also when the drop failed). A name that is not
    // a snapshot name is refused and touches nothing.
    virtual bool deleteImageTable(const Text& name, const ActivityTO& activity) = 0;
    virtual Text getCurrentImageTableName() = 0;
    virtual Text getOldestImageTableName() = 0;
    virtual Text getPreviousImageTableName() = 0;
};

class ImageTableHistoryImpl : public BaseDAO, public ImageTableHistoryDAO {
  public:
    // The register's file, this run's snapshot time stamp, the databases folder.
    ImageTableHistoryImpl(std::filesystem::path historyDbFile, std::string tableTimeStamp,
                          std::filesystem::path baseURL);

    std::optional<CrawlDbTo> createImageTable(const ActivityTO& activity) override;
    bool createImageTableHistory() override;
    bool deleteImageTable(const Text& name, const ActivityTO& activity) override;
    Text getCurrentImageTableName() override;
    Text getOldestImageTableName() override;
    Text getPreviousImageTableName() override;

    // The time stamp for the next snapshot: now, or one more than the newest
    // registered snapshot's when the clock stands behind it, so a new snapshot
    // always sorts after the previous one.
    std::int64_t nextSnapshotStamp();

  protected:
    void attachImageTableDataInCurrentTable(db::Db& db, const std::string& databaseName);
    void detachImageTableDataInCurrentTable(db::Db& db, const std::string& databaseName);
    bool removeFromImageTableHistory(const Text& name);

  private:
    Text nameQuery(const char* sql, int row, const char* failure);

    const std::string tableTimeStamp;
    const std::filesystem::path baseURL;
};

}  // namespace quillon
