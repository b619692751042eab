#pragma once
// The index of the entries of the sync folder that are in sync with the server
// (table SyncedFiles, file "SyncedFiles", in write-ahead-log mode so that a
// reader never waits for the sync engine's rewrite).

#include <filesystem>
#include <string>
#include <vector>

#include "db/BaseDAO.h"
#include "db/QuillonSQLConstants.h"

namespace quillon {

class SyncedFilesDAO {
  public:
    static constexpr const char* CREATE_SYNCED_FILES_TABLE_SQL_QUERY =
        QuillonSQLConstants::CREATE_SYNCED_FILES_TABLE_SQL;
    virtual ~SyncedFilesDAO() = default;
    virtual bool createSyncedFilesDB() = 0;
    // Makes the index hold exactly the (folder, name) pairs of the snapshot,
    // in one transaction: a reader sees the old set or the new one.
    virtual bool insertFileTOListToTable(const std::string& snapshotName) = 0;
    // Adds the entries; commits after the rows of index 0, 1000, 2000, ...
    virtual bool insertFileTOListToTable(const std::vector<FileTO>& files) = 0;
};

class SyncedFilesDaoImpl : public BaseDAO, public SyncedFilesDAO {
  public:
    // The index's file and the databases folder, where the snapshots are.
    SyncedFilesDaoImpl(std::filesystem::path syncedFilesDbFile, std::filesystem::path databasesFolder);

    bool createSyncedFilesDB() override;
    bool insertFileTOListToTable(const std::string& snapshotName) override;
    bool insertFileTOListToTable(const std::vector<FileTO>& files) override;
    // Adds the row that stands for the sync folder itself: ("Corvana", "").
    void insertParentFolder();

  private:
    const std::filesystem::path databasesFolder;
};

}  // namespace quillon
